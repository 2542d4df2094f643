// SPDX-License-Identifier: MIT
#include "sample_check.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform.h"

namespace {

// A file of up to this many samples is read whole; a larger one in windows
// spread through it that hold as many in all. Judging costs a few passes
// over what was read: this many keep the check of any file faster than
// reading it whole.
constexpr int64_t kWholeReadSamples = int64_t{1} << 15;
constexpr int kMaxWindows = 64;
// Lags past a window are read afresh for each: a run of this many samples
// from this many windows for a first look, whole windows for a second.
constexpr int kFarWindows = 8;
constexpr int64_t kFarRun = 256;
constexpr int kMaxFarDivisors = 32;
// Each window holds this many first samples of pairs, and what lies up to
// the farthest lag after them.
constexpr int64_t kWindowRun = 2048;
// Pairs compared for each lag: the same first samples for every lag, so
// that lags differ by what lies between, not by where they were measured.
constexpr int64_t kPairsPerLag = 4096;
// Every candidate lag is screened with fewer pairs, and only the named one
// and the few best are scored with all: the winner is the same at a
// fraction of the cost.
constexpr int64_t kScreeningPairs = 128;
constexpr int kFinalists = 4;
// Fewer pairs than this, or fewer rows, and a score says nothing: in
// noise, a mean over n pairs strays by about 1/sqrt(n) from lag to lag, and
// the best of thousands of lags must stay within the margin of the named
// one, which grows as the pairs get fewer.
constexpr int64_t kMinPairs = 256;
// A second look at a winner compares up to this many pairs.
constexpr int64_t kSecondLookPairs = int64_t{1} << 16;
// A wrong type differs by far more: a few samples tell.
constexpr int64_t kMinTypeSamples = 64;
constexpr int64_t kMinRows = 3;
// Two slices are one pair of slices: how well they line up says as much
// of that pair as of the height.
constexpr int64_t kMinSlices = 3;
// In narrower rows, samples half a row apart can be as alike as a row
// apart, whatever the width.
constexpr int64_t kMinWidth = 8;
// Every lag from a quarter-row to two rows is tried where they are at most
// this many; past that, the neighbours and the divisors of the product.
constexpr int kAllCandidatesLimit = 4096;
constexpr int kMaxDivisors = 1024;
// The named lag is wrong only when another is clearly better: one off
// scores about 1.5 times the true width on most real scans (1.15 on a CT
// slice with wide even areas), noise within a few percent of it.
constexpr double kClearlyBetter = 1.1;
// A width is taken for a multiple of a period of the content where one of
// its first few parts lines up as well.
constexpr int64_t kContentPeriodParts = 8;
// A length lines up where it scores better than the lengths one shorter
// and one longer by this factor: a slice apart scores 3 to 30% better than
// a slice and a row on real scans; where the scores run flat, as half an
// image away, noise makes dips of a fraction of a percent.
constexpr double kDip = 1.01;
// On the quick look before, with fewer pairs, a length must merely not
// score clearly worse than a neighbour: a lag within a row or slice scores
// half again as much as one a sample or row shorter, or more.
constexpr double kQuickDip = 0.8;
// With fewer pairs than kPairsPerLag, the margin grows by this much for
// each time that the square root of the pairs is fewer: in a piece of a
// few hundred samples, an oblique structure lines up a row or slice
// askew by 20 to 40% better here and there (a margin of 2.6 at 256
// pairs).
constexpr double kMarginGrowth = 0.5;
// The other signedness must fit this many times the crossing neighbours
// to be believed, and at least this many.
constexpr double kClearlySmoother = 2.0;
constexpr int64_t kMinCrossings = 8;
// Unsigned samples are taken for signed only where at least one in this
// many crossing neighbours fits the signed reading.
constexpr int64_t kSignedShare = 5;
// A crossing fits a reading where its difference there is at most this
// many times the mean difference of the neighbours that do not cross.
constexpr int64_t kCrossingFit = 4;
// From one float to the next, the low half changes more than the high half
// this many times as often as the other way round at least.
constexpr int64_t kHalvesDiffer = 4;

float values[kWholeReadSamples];
// A second look at a far lag reads runs at this many places.
constexpr int kSecondLookPlaces = 256;
constexpr int64_t kSecondLookRun = 256;
float farValues[kSecondLookRun];  // a run one slice further on
float nearValues[kSecondLookRun];
unsigned char rawBytes[1 << 20];

struct Piece {
  uint64_t first;  // sample index of values[0]
  int64_t count;
  const float* values;
  const uint16_t* bits;  // of 16-bit samples, as in the file
};
// The bits of 16-bit samples, for the judgements of type that look at
// them: integers in lanes, without a conversion a sample.
uint16_t sampleBits[kWholeReadSamples];
Piece pieces[kMaxWindows];
int pieceCount;
bool wholeFile;
// Whether every sample read is finite: then no pair needs checking.
bool allFinite;

int32_t candidates[kAllCandidatesLimit + kMaxDivisors + 16];
int candidateCount;

// ---- Reading.

// Little-endian samples as floats: one loop a type, which the compiler
// turns into vector instructions.
void convert(const unsigned char* bytes, int64_t count, int8_t code, float* out) {
  if (code == 16) {
    for (int64_t i = 0; i < count; ++i)
      out[i] = static_cast<float>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  } else if (code == -16) {
    for (int64_t i = 0; i < count; ++i)
      out[i] = static_cast<float>(static_cast<int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8));
  } else {
    for (int64_t i = 0; i < count; ++i) {
      const uint32_t bits = bytes[4 * i] | static_cast<uint32_t>(bytes[4 * i + 1]) << 8 |
                            static_cast<uint32_t>(bytes[4 * i + 2]) << 16 |
                            static_cast<uint32_t>(bytes[4 * i + 3]) << 24;
      std::memcpy(&out[i], &bits, sizeof bits);
    }
  }
}

}  // namespace

int64_t readSamples(const SampleSource& source, int8_t code, uint64_t first, int64_t count,
                    float* out) {
  const int64_t size = sampleBytesFromCode(code);
  int64_t done = 0;
  while (done < count) {
    const int64_t asked = std::min<int64_t>(count - done, int64_t{sizeof rawBytes} / size);
    const uint64_t offset =
        source.offset + (first + static_cast<uint64_t>(done)) * static_cast<uint64_t>(size);
    const ptrdiff_t got =
        readUntilFull(source.fd, reinterpret_cast<char*>(rawBytes),
                      static_cast<size_t>(asked * size), static_cast<int64_t>(offset));
    if (got < 0) return -1;
    convert(rawBytes, got / size, code, out + done);
    done += got / size;
    if (got < asked * size) break;
  }
  return done;
}

namespace {

// One window of length samples at each of a spread of places, or the whole
// file as one.
bool readPieces(const SampleSource& source, int8_t code, uint64_t samples, int64_t length) {
  wholeFile = samples <= static_cast<uint64_t>(kWholeReadSamples);
  if (wholeFile) length = static_cast<int64_t>(samples);
  const int64_t windows =
      wholeFile ? 1
                : std::max<int64_t>(1, std::min<int64_t>(kMaxWindows, kWholeReadSamples / length));
  const uint64_t room = samples - static_cast<uint64_t>(length);
  pieceCount = 0;
  for (int64_t k = 0; k < windows; ++k) {
    const uint64_t first =
        windows == 1 ? 0 : room / static_cast<uint64_t>(windows - 1) * static_cast<uint64_t>(k);
    float* out = values + k * length;
    const int64_t got = readSamples(source, code, first, length, out);
    if (got < 0) return false;
    // A window is one read: its bytes are still in rawBytes.
    uint16_t* bits = sampleBits + k * length;
    for (int64_t i = 0; code != 32 && i < got; ++i)
      bits[i] = static_cast<uint16_t>(rawBytes[2 * i] | rawBytes[2 * i + 1] << 8);
    pieces[pieceCount++] = {first, got, out, bits};
  }
  return true;
}

// ---- What the samples are.

bool isFloatLike(uint32_t bits) {
  const int exponent = static_cast<int>(bits >> 23 & 0xFF) - 127;
  if (exponent < -64 || exponent > 64) return false;  // subnormal, NaN and infinity too
  // Two similar 16-bit numbers side by side: the low half of a float's
  // mantissa is as good as random beside its high half.
  const int high = static_cast<int>(bits >> 16);
  const int low = static_cast<int>(bits & 0xFFFF);
  return std::abs(high - low) >= 1024;
}

// Minimum, maximum and sum of the finite samples of a piece, in eight
// lanes: the additions need not wait for each other. 16-bit samples are
// whole numbers, whose sums in a lane stay exact in a double.
void addRange(const float* x, int64_t count, float& low, float& high, double& sum) {
  constexpr int kLanes = 8;
  double sums[kLanes] = {};
  int64_t i = 0;
  for (; i + kLanes <= count; i += kLanes) {
    for (int k = 0; k < kLanes; ++k) {
      low = std::min(low, x[i + k]);
      high = std::max(high, x[i + k]);
      sums[k] += x[i + k];
    }
  }
  for (; i < count; ++i) {
    low = std::min(low, x[i]);
    high = std::max(high, x[i]);
    sum += x[i];
  }
  for (double lane : sums)
    sum += lane;
}

// For floats: the odd values, and how many of the samples that are not
// zero look like floats at all.
void classifyFloats(const float* x, int64_t count, SampleVerdict& verdict, uint64_t& nonZero,
                    uint64_t& floatLike) {
  for (int64_t i = 0; i < count; ++i) {
    uint32_t bits;
    std::memcpy(&bits, &x[i], sizeof bits);
    if ((bits & 0x7FFFFFFF) == 0) continue;
    ++nonZero;
    if (isFloatLike(bits)) ++floatLike;
    if (std::isnan(x[i])) ++verdict.nan;
    if (std::isinf(x[i])) ++verdict.infinite;
    if (std::fpclassify(x[i]) == FP_SUBNORMAL) ++verdict.subnormal;
  }
}

// Minimum, maximum and mean of the finite samples read; for floats the odd
// values, and how many of the samples that are not zero look like floats.
void tally(int8_t code, SampleVerdict& verdict, uint64_t& nonZero, uint64_t& floatLike) {
  float low = INFINITY;
  float high = -INFINITY;
  double sum = 0;
  for (int p = 0; p < pieceCount; ++p) {
    const float* x = pieces[p].values;
    const int64_t count = pieces[p].count;
    verdict.samplesRead += static_cast<uint64_t>(count);
    if (code == 32) classifyFloats(x, count, verdict, nonZero, floatLike);
    if (code != 32 || verdict.nan + verdict.infinite == 0) {
      addRange(x, count, low, high, sum);
      continue;
    }
    for (int64_t i = 0; i < count; ++i) {
      if (std::isfinite(x[i])) addRange(x + i, 1, low, high, sum);
    }
  }
  const uint64_t finite = verdict.samplesRead - verdict.nan - verdict.infinite;
  verdict.anyFinite = finite > 0;
  allFinite = finite == verdict.samplesRead;
  verdict.minimum = verdict.anyFinite ? low : 0;
  verdict.maximum = verdict.anyFinite ? high : 0;
  verdict.mean = verdict.anyFinite ? sum / static_cast<double>(finite) : 0;
}

// The sum of |x[i + lag] - x[i]| for i = 0, step, ... below usable, each
// where every sample is finite. Eight running
// sums, so that the additions need not wait for each other and go side by
// side in vector registers.
double sumOfDifferences(const float* x, int64_t usable, int64_t step, int64_t lag) {
  constexpr int kLanes = 8;
  float sums[kLanes] = {};
  int64_t i = 0;
  if (step == 1) {
    for (; i + kLanes <= usable; i += kLanes)
      for (int k = 0; k < kLanes; ++k)
        sums[k] += std::fabs(x[i + k + lag] - x[i + k]);
  } else {
    for (; i + (kLanes - 1) * step < usable; i += kLanes * step) {
      for (int k = 0; k < kLanes; ++k) {
        const float* a = x + i + k * step;
        sums[k] += std::fabs(a[lag] - a[0]);
      }
    }
  }
  double sum = 0;
  for (; i < usable; i += step)
    sum += std::fabs(x[i + lag] - x[i]);
  for (float lane : sums)
    sum += lane;
  return sum;
}

// The same where some samples are not finite: those pairs are left out.
double sumOfFiniteDifferences(const float* x, int64_t usable, int64_t step, int64_t lag,
                              int64_t& pairs) {
  double sum = 0;
  for (int64_t i = 0; i < usable; i += step) {
    if (!std::isfinite(x[i]) || !std::isfinite(x[i + lag])) continue;
    sum += std::fabs(static_cast<double>(x[i + lag]) - x[i]);
    ++pairs;
  }
  return sum;
}

// The mean difference between samples lag apart, over pairs whose first
// samples are the same for every lag up to span.
double lagScore(int64_t lag, int64_t span, int64_t pairsWanted, int64_t& pairs) {
  double sum = 0;
  pairs = 0;
  for (int p = 0; p < pieceCount; ++p) {
    const int64_t usable = pieces[p].count - span;
    if (usable <= 0) continue;
    const int64_t step = std::max<int64_t>(1, usable * pieceCount / pairsWanted);
    const float* x = pieces[p].values;
    if (!allFinite) {
      sum += sumOfFiniteDifferences(x, usable, step, lag, pairs);
      continue;
    }
    sum += sumOfDifferences(x, usable, step, lag);
    pairs += (usable + step - 1) / step;
  }
  return pairs > 0 ? sum / static_cast<double>(pairs) : 0;
}

// The same, for a lag too far for a window: each window's run is compared
// with the run that lies lag samples further on, read for the purpose.
// Adds |b[i] - a[i]| over the finite pairs of two runs.
void addRunDifferences(const float* a, const float* b, int64_t n, bool finite, double& sum,
                       int64_t& pairs) {
  if (finite) {
    float lane = 0;
    for (int64_t i = 0; i < n; ++i)
      lane += std::fabs(b[i] - a[i]);
    sum += lane;
    pairs += n;
    return;
  }
  for (int64_t i = 0; i < n; ++i) {
    if (!std::isfinite(a[i]) || !std::isfinite(b[i])) continue;
    sum += std::fabs(static_cast<double>(b[i]) - a[i]);
    ++pairs;
  }
}

// The same, for a lag too far for a window: for a first look, a run of a
// few windows is compared with the run that lies lag samples further on,
// read for the purpose; for a second look, runs at many more places, both
// read for the purpose.
bool farLagScore(const SampleSource& source, int8_t code, int64_t lag, uint64_t samples,
                 bool secondLook, double& score, int64_t& pairs) {
  double sum = 0;
  pairs = 0;
  const bool finite = allFinite;
  if (!secondLook) {
    for (int p = 0; p < pieceCount; p += std::max(1, pieceCount / kFarWindows)) {
      const uint64_t far = pieces[p].first + static_cast<uint64_t>(lag);
      if (far + kFarRun > samples) continue;
      const int64_t got = readSamples(source, code, far, kFarRun, farValues);
      if (got < 0) return false;
      addRunDifferences(pieces[p].values, farValues, std::min(got, pieces[p].count), finite, sum,
                        pairs);
    }
  } else if (samples > static_cast<uint64_t>(lag + kSecondLookRun)) {
    const uint64_t room = samples - static_cast<uint64_t>(lag + kSecondLookRun);
    for (int k = 0; k < kSecondLookPlaces; ++k) {
      const uint64_t first = room / (kSecondLookPlaces - 1) * static_cast<uint64_t>(k);
      const int64_t got = readSamples(source, code, first, kSecondLookRun, nearValues);
      const int64_t gotFar = got < 0 ? -1
                                     : readSamples(source, code, first + static_cast<uint64_t>(lag),
                                                   kSecondLookRun, farValues);
      if (gotFar < 0) return false;
      addRunDifferences(nearValues, farValues, std::min(got, gotFar), finite, sum, pairs);
    }
  }
  score = pairs > 0 ? sum / static_cast<double>(pairs) : 0;
  return true;
}

// ---- Which lags to try.

void addCandidate(int64_t lag, int64_t limit) {
  if (lag < 2 || lag > limit) return;
  for (int i = 0; i < candidateCount; ++i)
    if (candidates[i] == lag) return;
  candidates[candidateCount++] = static_cast<int32_t>(lag);
}

// The named length first, then its near neighbours, the length it would
// have if swapped with its neighbour dimension, and every length from low
// to twice it where everyLength asks and those are not too many, or else
// up to maxDivisors divisors of the product the name promises in that
// range.
void collectCandidates(int64_t named, int64_t swapped, int64_t product, int64_t low, int64_t limit,
                       bool everyLength, int maxDivisors) {
  candidateCount = 0;
  addCandidate(named, limit);
  for (int64_t d = 1; d <= 4; ++d) {
    addCandidate(named - d, limit);
    addCandidate(named + d, limit);
  }
  addCandidate(swapped, limit);
  addCandidate(named * 2, limit);
  addCandidate(named / 2, limit);
  const int extras = candidateCount;
  const int64_t high = std::min(2 * named, limit);
  const auto addNew = [&](int64_t lag) {
    for (int i = 0; i < extras; ++i)
      if (candidates[i] == lag) return;
    candidates[candidateCount++] = static_cast<int32_t>(lag);
  };
  if (everyLength && high - low < kAllCandidatesLimit) {
    for (int64_t lag = low; lag <= high; ++lag)
      addNew(lag);
    return;
  }
  const int cap = extras + maxDivisors;
  for (int64_t d = 1; d * d <= product && candidateCount < cap; ++d) {
    if (product % d != 0) continue;
    if (d >= low && d <= high) addNew(d);
    const int64_t pair = product / d;
    if (pair != d && pair >= low && pair <= high && candidateCount < cap) addNew(pair);
  }
}

int32_t largestCandidate() {
  int32_t largest = 0;
  for (int i = 0; i < candidateCount; ++i)
    largest = std::max(largest, candidates[i]);
  return largest;
}

// ---- Judging.

void warn(SampleVerdict& verdict, const char* format, ...) __attribute__((format(printf, 2, 3)));
void warn(SampleVerdict& verdict, const char* format, ...) {
  constexpr int kWarnings = sizeof verdict.warnings / sizeof verdict.warnings[0];
  if (verdict.warningCount == kWarnings) return;
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(verdict.warnings[verdict.warningCount++], sizeof verdict.warnings[0], format,
                 arguments);
  va_end(arguments);
}

// Neighbours that differ in the sign bit read differently as 16u and as
// 16s: their differences in the two readings add up to 65536, so one of
// them is small at most. Signed samples read as unsigned jump near 65536
// wherever they cross zero, and unsigned ones read as signed wherever they
// cross 32767; so in each reading count the crossing neighbours whose
// difference is no larger than the neighbours' that do not cross. A
// difference larger than that (a bright sample beside the background, an
// edge) fits neither reading and says nothing.
struct Crossings {
  int64_t fitUnsigned;
  int64_t fitSigned;
  int64_t misfits;  // crossing neighbours that fit neither reading
};

Crossings countCrossings(int64_t w) {
  const int64_t lags[2] = {1, std::max<int64_t>(1, w)};
  // Sums in integers, without branches: the loops go side by side in
  // vector registers.
  int64_t sum = 0, plain = 0;
  for (int p = 0; p < pieceCount; ++p) {
    const uint16_t* x = pieces[p].bits;
    for (int64_t lag : lags) {
      const int64_t n = pieces[p].count - lag;
      uint32_t lanePlain = 0;
      uint64_t laneSum = 0;
      // Every 4th pair tells the mean well enough.
      for (int64_t i = 0; i < n; i += 4) {
        const uint32_t same = ((x[i] ^ x[i + lag]) >> 15) ^ 1u;
        const int32_t d = static_cast<int32_t>(x[i]) - x[i + lag];
        laneSum += same * static_cast<uint32_t>(d < 0 ? -d : d);
        lanePlain += same;
      }
      sum += static_cast<int64_t>(laneSum);
      plain += lanePlain;
    }
  }
  // Four times the mean, and never as far as a quarter of the range, so
  // that no difference fits both readings.
  const int32_t fits = static_cast<int32_t>(std::min<int64_t>(
      16384, std::max<int64_t>(4, kCrossingFit * sum / std::max<int64_t>(1, plain))));
  Crossings counted = {0, 0, 0};
  for (int p = 0; p < pieceCount; ++p) {
    const uint16_t* x = pieces[p].bits;
    for (int64_t lag : lags) {
      const int64_t n = pieces[p].count - lag;
      uint32_t crossing = 0, fitUnsigned = 0, fitSigned = 0;
      for (int64_t i = 0; i < n; ++i) {
        const uint32_t crosses = (x[i] ^ x[i + lag]) >> 15;
        int32_t d = static_cast<int32_t>(x[i]) - x[i + lag];
        d = d < 0 ? -d : d;
        crossing += crosses;
        fitUnsigned += crosses & static_cast<uint32_t>(d <= fits);
        fitSigned += crosses & static_cast<uint32_t>(65536 - d <= fits);
      }
      counted.fitUnsigned += fitUnsigned;
      counted.fitSigned += fitSigned;
      counted.misfits += crossing - fitUnsigned - fitSigned;
    }
  }
  return counted;
}

// Warns where one signedness is clearly the likelier: where its reading
// leaves smooth neighbours smooth that the other wraps by 65536. All
// samples from 0 to 32767 read alike either way: nothing to say. A bright
// unsigned sample beside a zero background looks like a small negative
// number beside zero; unsigned samples are taken for signed only where a
// good share of the crossing neighbours fit, as where signed samples
// cross zero inside the volume, not only at its edges.
void judgeSignedness(int8_t code, int64_t w, SampleVerdict& verdict) {
  const Crossings c = countCrossings(w);
  const int64_t named = code == 16 ? c.fitUnsigned : c.fitSigned;
  const int64_t other = code == 16 ? c.fitSigned : c.fitUnsigned;
  const int64_t crossings = c.fitUnsigned + c.fitSigned + c.misfits;
  if (code == 16 && other * kSignedShare < crossings) return;
  if (other < kMinCrossings ||
      static_cast<double>(other) < kClearlySmoother * static_cast<double>(named))
    return;
  if (code == 16) {
    warn(verdict, "the samples read smoother as 16s: signed samples named 16u?");
  } else {
    warn(verdict, "the samples read smoother as 16u: unsigned samples named 16s?");
  }
}

// A 32-bit float read as two 16-bit samples gives a low half, the end of
// its mantissa, and a high half, its sign, exponent and first mantissa
// bits. Along a row the two alternate and differ in kind: the high halves
// are as smooth as the values, the low ones noisy (or all zero, where the
// floats hold small whole numbers), and every high half holds an exponent
// that measured values have.
void judgeFloatPairs(const VolumeDescriptor& v, SampleVerdict& verdict) {
  int64_t pairs = 0, exponentLike = 0, lowEndsInZero = 0, highEndsInZero = 0;
  int64_t lowSteeper = 0, highSteeper = 0;
  for (int p = 0; p < pieceCount; ++p) {
    const uint16_t* x = pieces[p].bits;
    // Floats start at even sample indexes.
    const int64_t start = static_cast<int64_t>(pieces[p].first % 2);
    uint32_t counts[6] = {};
    for (int64_t i = start; i + 3 < pieces[p].count; i += 2) {
      const uint32_t low = x[i], high = x[i + 1];
      const uint32_t any = (low | high) != 0;
      const uint32_t exponent = high >> 7 & 0xFF;  // biased by 127
      const int32_t lowStep = std::abs(static_cast<int32_t>(x[i + 2]) - static_cast<int32_t>(low));
      const int32_t highStep =
          std::abs(static_cast<int32_t>(x[i + 3]) - static_cast<int32_t>(high));
      counts[0] += any;
      counts[1] += any & static_cast<uint32_t>(exponent >= 63 && exponent <= 191);
      counts[2] += any & static_cast<uint32_t>((low & 0xFF) == 0);
      counts[3] += any & static_cast<uint32_t>((high & 0xFF) == 0);
      counts[4] += any & static_cast<uint32_t>(lowStep > highStep);
      counts[5] += any & static_cast<uint32_t>(highStep > lowStep);
    }
    pairs += counts[0];
    exponentLike += counts[1];
    lowEndsInZero += counts[2];
    highEndsInZero += counts[3];
    lowSteeper += counts[4];
    highSteeper += counts[5];
  }
  if (pairs < kMinTypeSamples || exponentLike < pairs * 9 / 10) return;
  // Whole numbers below 65536 use no more than the mantissa's first 16
  // bits: the last byte of every low half is zero.
  const bool wholeNumbers = lowEndsInZero >= pairs * 9 / 10 && highEndsInZero <= pairs / 2;
  // Other values: the low half is the noisier.
  const bool noisyLow = lowSteeper >= kHalvesDiffer * std::max<int64_t>(1, highSteeper);
  if (!wholeNumbers && !noisyLow) return;
  if (v.w % 2 == 0) {
    warn(verdict,
         "even and odd samples differ in kind: 32-bit floats read as 16-bit samples? "
         "%dx%dx%dx32f?",
         v.w / 2, v.h, v.z);
  } else {
    warn(verdict, "even and odd samples differ in kind: 32-bit floats read as 16-bit samples?");
  }
}

// 16-bit samples read as floats have exponents far out of any measured
// range, or two halves alike, since neighbouring samples are.
void judgeFloats(uint64_t nonZero, uint64_t floatLike, SampleVerdict& verdict) {
  if (nonZero < static_cast<uint64_t>(kMinTypeSamples) || floatLike * 2 > nonZero) return;
  warn(verdict,
       "%lld%% of the samples that are not zero do not look like floats (wild exponents, or "
       "two alike 16-bit halves): 16-bit samples named 32f?",
       static_cast<long long>((nonZero - floatLike) * 100 / nonZero));
}

double scores[kAllCandidatesLimit + kMaxDivisors + 16];
bool finalist[kAllCandidatesLimit + kMaxDivisors + 16];
bool tried[kAllCandidatesLimit + kMaxDivisors + 16];

// How lags are measured: in units of samples (1 for widths, a row for
// heights), among the samples in memory or, for lags past a window, from
// runs read for the purpose.
struct Ruler {
  const SampleSource* source;
  int8_t code;
  uint64_t samples;
  int64_t unit;
  bool far;
  // What a true length divides, the file holding a whole volume: its
  // samples for a width, its rows for a height.
  uint64_t holds;
};

// The mean difference at a lag of units, with kPairsPerLag pairs or, for a
// second look, with as many as there are: false on a read error.
bool measure(const Ruler& r, int64_t units, int64_t span, bool secondLook, double& score,
             int64_t& pairs) {
  if (!r.far) {
    score = lagScore(units * r.unit, span * r.unit, secondLook ? kSecondLookPairs : kPairsPerLag,
                     pairs);
    return true;
  }
  return farLagScore(*r.source, r.code, units * r.unit, r.samples, secondLook, score, pairs);
}

// How much better than the named length another must score: more where
// fewer pairs were compared, since a mean over n pairs strays by about
// 1/sqrt(n) from lag to lag.
double marginFor(int64_t pairs) {
  const double fewer = std::sqrt(static_cast<double>(kPairsPerLag) /
                                 static_cast<double>(std::max<int64_t>(1, pairs)));
  return kClearlyBetter + kMarginGrowth * std::max(0.0, fewer - 1);
}

// A second look at a candidate, with many more pairs: whether it lines up
// better than the lengths one shorter and one longer, as a true width or
// height does. In a smooth volume any shorter lag scores better than a
// longer one within the same row or slice, so a mere shorter length never
// passes. at: its score, compared with named's, at the same places.
bool linesUp(const Ruler& r, int64_t candidate, int64_t named, double& at, double& namedScore,
             int64_t& pairs, bool& failed) {
  const int64_t span = std::max(candidate + 1, named);
  double shorter = 0, longer = 0;
  pairs = 0;
  // A quick look first, with as few pairs as the first scores: most
  // candidates fall there, a mere shorter lag by far.
  failed = !measure(r, candidate, span, false, at, pairs) ||
           !measure(r, candidate - 1, span, false, shorter, pairs) ||
           !measure(r, candidate + 1, span, false, longer, pairs);
  if (failed || at * kQuickDip >= std::min(shorter, longer)) return false;
  failed = !measure(r, candidate, span, true, at, pairs) ||
           !measure(r, candidate - 1, span, true, shorter, pairs) ||
           !measure(r, candidate + 1, span, true, longer, pairs) ||
           !measure(r, named, span, true, namedScore, pairs);
  return !failed && pairs >= kMinPairs && at * kDip < std::min(shorter, longer);
}

// Whether a width that lines up is a multiple of a period of the content
// rather than the rows' length: samples a half, a third, ... of it apart,
// within a row, are as alike as samples all of it apart (stripes, a
// grating, a checkerboard repeat so); a part of a true row of a scan is
// not. at: the width's score.
bool isContentPeriod(const Ruler& r, int64_t width, double at, bool& failed) {
  if (r.far || r.unit != 1) return false;
  for (int64_t parts = 2; parts <= kContentPeriodParts; ++parts) {
    if (width % parts != 0 || width / parts < 2) continue;
    double part = 0;
    int64_t pairs = 0;
    failed = !measure(r, width / parts, width + 1, true, part, pairs);
    if (failed) return false;
    if (part <= at * kClearlyBetter) return true;
  }
  return false;
}

// The likeliest length: the named one (the first candidate) unless another
// scores clearly better and, on a second look, lines up and still beats
// it. Rows, and slices, line up again two or more apart, as the slices of
// a series of volumes do one volume apart: a multiple of the named length
// is no reason to doubt it where the named length lines up itself, and for
// heights, of a height and its divisors
// that line up the smallest is taken. (Not for widths: half a row can line
// up too, in an image with a ghost half its width away.) False on a read
// error.
bool likeliest(const Ruler& r, int64_t pairs, int32_t& chosen) {
  const int32_t named = candidates[0];
  chosen = named;
  const double margin = marginFor(pairs);
  // A length that leaves part of a row or slice over is no volume's: in
  // a small one, such a length can line up better here and there by
  // chance, or as an oblique structure runs.
  for (int i = 0; i < candidateCount; ++i)
    tried[i] = i == 0 || r.holds % static_cast<uint64_t>(candidates[i]) != 0;
  bool failed = false;
  int namedLinesUp = -1;  // not yet looked at
  for (int attempt = 0; attempt < kFinalists; ++attempt) {
    int best = -1;
    for (int i = 1; i < candidateCount; ++i)
      if (!tried[i] && (best < 0 || scores[i] < scores[best])) best = i;
    if (best < 0 || !(scores[best] * margin < scores[0])) break;
    tried[best] = true;
    double at = 0, namedScore = 0;
    int64_t looked = 0;
    // A named length that lines up itself is a length the content
    // repeats at: a period of the content (a grating, a lattice, a
    // checkerboard) may line up better, but does not show the name wrong.
    // A part of the named length is the exception: a name that doubles
    // the width lines up too, two rows apart.
    if (named % candidates[best] != 0 && namedLinesUp < 0) {
      namedLinesUp = linesUp(r, named, named, at, namedScore, looked, failed);
      if (failed) return false;
    }
    if (named % candidates[best] != 0 && namedLinesUp == 1) continue;
    const bool lines = linesUp(r, candidates[best], named, at, namedScore, looked, failed);
    if (failed) return false;
    if (lines && isContentPeriod(r, candidates[best], at, failed)) continue;
    if (failed) return false;
    if (lines && at * marginFor(looked) < namedScore) {
      chosen = candidates[best];
      break;
    }
  }
  for (int i = 1; (r.far || r.unit > 1) && chosen != named && i < candidateCount; ++i) {
    const int32_t d = candidates[i];
    if (d >= chosen || chosen % d != 0) continue;
    double at = 0, namedScore = 0;
    int64_t looked = 0;
    if (linesUp(r, d, named, at, namedScore, looked, failed)) chosen = d;
    if (failed) return false;
  }
  return true;
}

// Scores the candidates, as lags of unit samples, each with up to
// kPairsPerLag pairs whose first samples are the same for every lag up to
// span; false where those are too few. Where there are many, each is
// screened with a few pairs first, and the ones that cannot win score
// infinity. pairs: the fewest compared for one.
bool scoreCandidates(int64_t unit, int64_t span, int64_t& pairs) {
  const bool screening = candidateCount > kFinalists + 1;
  for (int i = 0; i < candidateCount; ++i) {
    finalist[i] = !screening || i == 0;
    if (screening) scores[i] = lagScore(candidates[i] * unit, span, kScreeningPairs, pairs);
  }
  for (int chosen = 0; screening && chosen < kFinalists; ++chosen) {
    int lowest = -1;
    for (int i = 1; i < candidateCount; ++i)
      if (!finalist[i] && (lowest < 0 || scores[i] < scores[lowest])) lowest = i;
    finalist[lowest] = true;
  }
  int64_t fewest = INT64_MAX;
  for (int i = 0; i < candidateCount; ++i) {
    if (!finalist[i]) {
      scores[i] = INFINITY;
      continue;
    }
    scores[i] = lagScore(candidates[i] * unit, span, kPairsPerLag, pairs);
    if (pairs < kMinPairs) return false;
    fewest = std::min(fewest, pairs);
  }
  pairs = fewest;
  return true;
}

// Where rows line up: the lag with the smallest difference. Returns false
// where too few pairs or rows say nothing.
bool judgeRows(const VolumeDescriptor& v, uint64_t samples, SampleVerdict& verdict) {
  const long long w = v.w, h = v.h, z = v.z;
  if (w < kMinWidth || static_cast<uint64_t>(w) * kMinRows > samples) return false;
  const int64_t limit = static_cast<int64_t>(samples / 2);
  // Rows are as far apart as samples in a row, and a few samples along a
  // row are as close as the next row: the search starts past them.
  // Where the file's length is the name's, a true width divides W x H;
  // where it is not, any width may be true.
  const bool lengthMatches = samples == static_cast<uint64_t>(w * h * z);
  collectCandidates(w, h, w * h, std::min<long long>(16, std::max<long long>(2, w / 2)), limit,
                    !lengthMatches, kMaxDivisors);
  int64_t pairs = 0;
  if (!scoreCandidates(1, largestCandidate() + 1, pairs)) return false;
  const Ruler ruler = {nullptr, v.code, samples, 1, false, samples};
  int32_t best = 0;
  likeliest(ruler, pairs, best);
  verdict.rowWidth = best;
  if (best == w) return true;
  if (best == h) {
    warn(verdict, "rows line up at width %d, not %lld: W and H swapped?", best, w);
  } else if (w * h % best == 0) {
    warn(verdict, "rows line up at width %d, not %lld: %dx%lldx%lld?", best, w, best, w * h / best,
         z);
  } else if (z > 0 && samples % static_cast<uint64_t>(best * z) == 0) {
    // The file's length, not the name's, fits the width: the name is off
    // in its length too.
    warn(verdict, "rows line up at width %d, not %lld: %dx%llux%lld?", best, w, best,
         static_cast<unsigned long long>(samples / static_cast<uint64_t>(best * z)), z);
  } else {
    warn(verdict, "rows line up at width %d, not %lld", best, w);
  }
  return true;
}

// Heights to try beyond those near the named one: Z, where H and Z are
// swapped, and every divisor of the rows the name promises and of the rows
// the file holds, since a true height divides them.
void addDivisors(int64_t product, int64_t limit, int cap) {
  for (int64_t d = 2; d * d <= product && candidateCount < cap; ++d) {
    if (product % d != 0) continue;
    addCandidate(d, limit);
    addCandidate(product / d, limit);
  }
}

// Where slices line up, the rows being right: the same at lags of whole
// rows.
bool judgeSlices(const SampleSource& source, const VolumeDescriptor& v, uint64_t samples,
                 SampleVerdict& verdict) {
  const long long w = v.w, h = v.h, z = v.z;
  if (z < kMinSlices || h < 2) return true;
  // Room for the candidate and a row past it, for the second look, and
  // for as many slices of it as are judged at least.
  const int64_t rows = static_cast<int64_t>(samples) / w;
  const int64_t limit = std::min<int64_t>(
      rows / kMinSlices, (wholeFile ? (static_cast<int64_t>(samples) - kMinPairs) / w
                                    : static_cast<int64_t>(samples - kWindowRun) / w) -
                             1);
  const long long low = std::max<long long>(2, h / 2);
  const bool lengthMatches = samples == static_cast<uint64_t>(w * h * z);
  collectCandidates(h, z, h * z, low, limit, wholeFile && !lengthMatches,
                    wholeFile ? kMaxDivisors : kMaxFarDivisors);
  if (candidateCount == 0 || candidates[0] != h) return true;  // too few slices to say
  const int cap = candidateCount + (wholeFile ? kMaxDivisors : kMaxFarDivisors);
  addDivisors(h * z, limit, cap);
  addDivisors(static_cast<int64_t>(samples) / w, limit, cap);
  int64_t pairs = INT64_MAX;
  if (wholeFile && !scoreCandidates(w, (largestCandidate() + 1) * w, pairs)) return true;
  for (int i = 0; !wholeFile && i < candidateCount; ++i) {
    int64_t got = 0;
    if (!farLagScore(source, v.code, candidates[i] * w, samples, false, scores[i], got))
      return false;
    // A lag that few windows reach is left out; the named one, never.
    if (got < kMinPairs && i == 0) return true;
    if (got < kMinPairs) scores[i] = INFINITY;
    if (got >= kMinPairs) pairs = std::min(pairs, got);
  }
  const Ruler ruler = {&source, v.code, samples, w, !wholeFile, samples / static_cast<uint64_t>(w)};
  int32_t best = 0;
  if (!likeliest(ruler, pairs, best)) return false;
  verdict.sliceHeight = best;
  if (best == h) return true;
  if (best == z) {
    warn(verdict, "slices line up at height %d, not %lld: H and Z swapped?", best, h);
  } else if (h * z % best == 0) {
    warn(verdict, "slices line up at height %d, not %lld: %lldx%dx%lld?", best, h, w, best,
         h * z / best);
  } else {
    // The height divides the rows the file holds: the name is off in its
    // length too.
    warn(verdict, "slices line up at height %d, not %lld: %lldx%dx%llu?", best, h, w, best,
         static_cast<unsigned long long>(samples / static_cast<uint64_t>(w * best)));
  }
  return true;
}

}  // namespace

bool checkSamples(const SampleSource& source, const VolumeDescriptor& volume,
                  SampleVerdict& verdict) {
  std::memset(&verdict, 0, sizeof verdict);
  const int size = sampleBytesFromCode(volume.code);
  const uint64_t samples = source.sampleBytes / static_cast<uint64_t>(size);
  verdict.samplesInFile = samples;
  verdict.notJudged = kTooSmallToJudge;
  if (samples == 0) return true;
  // Each window reaches two rows, or a swapped width, past its run.
  const int64_t reach = std::max<int64_t>(2 * int64_t{volume.w}, volume.h);
  if (!readPieces(source, volume.code, samples,
                  std::min<int64_t>(reach + kWindowRun, kWholeReadSamples))) {
    return false;
  }
  uint64_t nonZero = 0, floatLike = 0;
  tally(volume.code, verdict, nonZero, floatLike);
  if (!verdict.anyFinite || verdict.minimum == verdict.maximum) return true;
  // A wrong type makes every difference meaningless: the shape is judged
  // only where the type holds.
  const int typeWarnings = verdict.warningCount;
  if (volume.code == 32) {
    judgeFloats(nonZero, floatLike, verdict);
  } else {
    judgeFloatPairs(volume, verdict);
    // Where no sample has its sign bit set, both readings are the same.
    const bool signBits = volume.code == 16 ? verdict.maximum > 32767 : verdict.minimum < 0;
    if (verdict.warningCount == typeWarnings && signBits)
      judgeSignedness(volume.code, volume.w, verdict);
  }
  if (verdict.warningCount > typeWarnings) {
    verdict.notJudged = kTypeInDoubt;
    return true;
  }
  if (!judgeRows(volume, samples, verdict)) return true;
  verdict.notJudged = nullptr;
  if (verdict.rowWidth != volume.w) return true;
  return judgeSlices(source, volume, samples, verdict);
}
