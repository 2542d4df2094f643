// SPDX-License-Identifier: MIT
// What a volume's samples say of the name or header that describes them.
// A name can misread a volume without changing its length: W and H swapped,
// a width off by one with a height to match, H and Z swapped, signed
// samples named 16u or unsigned ones named 16s, floats named 16-bit at
// twice their width, pairs of 16-bit samples named 32f. Such a file
// converts and opens everywhere without an error; only its samples tell.
// In a smooth volume, as every scan is, a sample is closest to its
// neighbours: the one beside it in its row, the one a row further on, the
// one a slice further on. So the width at which samples one width apart
// differ least, and less than one width shorter or longer, is the width of
// the rows, and the same holds for slices; neighbours read with the wrong
// signedness jump by 65536 where they cross the sign bit; floats read as
// 16-bit samples alternate a noisy or zero low half with an exponent; and
// 16-bit pairs read as floats have wild exponents or two halves alike.
#pragma once

#include <cstdint>

#include "container_header.h"

// Where a volume's samples lie in its file.
struct SampleSource {
  int fd;                // a regular file
  uint64_t offset;       // of the first sample: past the header in a container
  uint64_t sampleBytes;  // from there to the end of the file
};

struct SampleVerdict {
  uint64_t samplesInFile;
  uint64_t samplesRead;  // all of them, or a spread of them in a large file
  bool anyFinite;
  double minimum;  // of the finite samples read
  double maximum;
  double mean;
  uint64_t nan;  // for 32f samples
  uint64_t infinite;
  uint64_t subnormal;
  // Why the shape was not judged: kTooSmallToJudge, where the rows are
  // too short or too few, too few pairs of samples lie a width apart, or
  // the samples are all alike; or kTypeInDoubt; null where it was.
  const char* notJudged;
  int32_t rowWidth;     // the width at which rows line up best; 0 if not judged
  int32_t sliceHeight;  // the height at which slices line up best; 0 if not judged
  char warnings[4][160];
  int warningCount;
};

constexpr char kTooSmallToJudge[] = "too small to judge";

// Reads up to count samples of the type with this code, from sample index
// first on, into out as floats: the count read, fewer at the end of the
// file, or -1 with errno.
int64_t readSamples(const SampleSource& source, int8_t code, uint64_t first, int64_t count,
                    float* out);
constexpr char kTypeInDoubt[] = "the sample type is in doubt";

// Reads the samples of a volume of a known type and judges them against
// it. A file is read whole up to 32 Ki samples; past that, as many in
// windows spread through it, and short runs further on for the heights
// tried, so that a volume of any size costs about the same, and less than
// reading it. False, with errno, on a read error.
bool checkSamples(const SampleSource& source, const VolumeDescriptor& volume,
                  SampleVerdict& verdict);
