// SPDX-License-Identifier: MIT
#include "inspect.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "container_header.h"
#include "platform.h"
#include "preview.h"
#include "raw_volume_name.h"
#include "sample_check.h"
#include "text_output.h"

namespace {

// What is known of one file once it has been looked at.
struct Report {
  const char* file;
  int fd;  // open while the file is looked at; -1 once closed
  FileFacts facts;
  uint64_t sampleOffset;  // where the samples start: past a container's header
  bool scanned;           // the name scans, or the container has a header
  bool headerKnown;       // a container's header, or the one raw2zel would write
  VolumeDescriptor volume;
  uint8_t header[kHeaderSize];
  uint64_t sampleBytes;  // the file's bytes of samples
  bool expectedKnown;
  uint64_t expectedBytes;  // W x H x Z x sample size
  char verdict[96];
  char warnings[8][320];
  int warningCount;
  // With --check: why the samples were not read, or null where they were.
  const char* uncheckedBecause;
  SampleVerdict samples;
};

char workBuffer[kWorkBufferSize];
Report report;

void warn(const char* format, const char* detail = "") {
  if (report.warningCount == static_cast<int>(sizeof report.warnings / sizeof report.warnings[0]))
    return;
  std::snprintf(report.warnings[report.warningCount++], sizeof report.warnings[0], format, detail);
}

// The expected length, where W, H, Z and the type make one.
void expectLength() {
  report.expectedKnown = volumeBytes(report.volume, report.expectedBytes);
}

void judgeLength(const char* unknownType) {
  if (!report.expectedKnown) {
    std::snprintf(report.verdict, sizeof report.verdict, "%s", unknownType);
  } else if (report.sampleBytes == report.expectedBytes) {
    std::snprintf(report.verdict, sizeof report.verdict, "whole");
  } else if (report.sampleBytes < report.expectedBytes) {
    std::snprintf(report.verdict, sizeof report.verdict, "short by %" PRIu64 " bytes",
                  report.expectedBytes - report.sampleBytes);
  } else {
    std::snprintf(report.verdict, sizeof report.verdict, "%" PRIu64 " bytes over",
                  report.sampleBytes - report.expectedBytes);
  }
}

// ---- Containers.

// Where a file cannot be read for a reason errno does not name.
const char* unreadableBecause;

// Whether the file's name scans as a raw volume's and its whole length is
// what that name promises: a raw volume given without --name.
bool looksLikeRawVolume(const char* file, uint64_t size) {
  static VolumeDescriptor named;
  if (!parseRawName(file, workBuffer, named)) return false;
  named.code = sampleCodeFromToken(named.token);
  uint64_t bytes = 0;
  return volumeBytes(named, bytes) && bytes == size;
}

// Returns false, with errno, when the file cannot be read.
bool inspectContainer(const char* file) {
  const int fd = report.fd = openForReading(file, ReadOpening::kImmediately);
  if (fd < 0) return false;
  const FileFacts& status = report.facts;
  ptrdiff_t got = -1;
  const bool known = describeFile(fd, report.facts);
  if (known && status.kind == FileKind::kDirectory) {
    errno = EISDIR;
  } else if (known && status.kind != FileKind::kRegular) {
    // A pipe or a device has no length to check against the header.
    unreadableBecause = "not a regular file, so its length is unknown";
  } else if (known) {
    got = readFromStart(fd, reinterpret_cast<char*>(report.header), kHeaderSize);
  }
  if (got < 0) return false;
  if (got < kHeaderSize || status.size < kHeaderSize) {
    std::snprintf(report.verdict, sizeof report.verdict, "shorter than the header");
    return true;
  }
  report.scanned = report.headerKnown = true;
  decodeHeader(report.header, report.volume);
  std::strcpy(report.volume.token, sampleTokenFromCode(report.volume.code));
  report.sampleOffset = kHeaderSize;
  report.sampleBytes = status.size - kHeaderSize;
  expectLength();
  judgeLength("unknown type code");
  if (std::strcmp(report.verdict, "whole") != 0 && looksLikeRawVolume(file, status.size)) {
    warn(
        "its name scans and its length matches the name rather than the header: "
        "a raw volume? Read it with --name");
  }
  return true;
}

// ---- Raw-volume names.

bool startsNumberWith(const char* text, size_t length, const char* prefix) {
  if (length > 0 && (text[0] == '+' || text[0] == '-')) {
    ++text;
    --length;
  }
  const size_t prefixLength = std::strlen(prefix);
  return length > prefixLength && std::strncmp(text, prefix, prefixLength) == 0;
}

bool hasWhiteSpace(const char* text) {
  return std::strpbrk(text, " \t\n\v\f\r") != nullptr;
}

// Where the white space stands decides the cure: a directory's is left
// behind by converting from within it; a file's own name must change.
void warnAboutWhiteSpace(const char* path) {
  if (!hasWhiteSpace(path)) return;
  if (hasWhiteSpace(lastEntry(path))) {
    warn(
        "white space in the file's name: the base name ends at the first; rename the file, "
        "or pack it under a corrected name (zel-batch --names)");
  } else {
    warn(
        "white space in the path: the base name ends at the first; convert from within the "
        "directory");
  }
}

// The traps of the convention: every way a name that scans can read
// other than its author meant.
void warnAboutName(const char* file, const RawNameItems& items) {
  warnAboutWhiteSpace(file);
  for (int item = 1; item <= 3; ++item) {
    const char* text = file + items.start[item];
    const size_t length = items.end[item] - items.start[item];
    if (startsNumberWith(text, length, "0x") || startsNumberWith(text, length, "0X")) {
      warn("%s is read as a hexadecimal number", kRawNameItemNames[item]);
    } else if (startsNumberWith(text, length, "0")) {
      warn("%s has a leading zero: it is read as an octal number", kRawNameItemNames[item]);
    }
  }
  if (report.volume.code == kUnknownSampleCode) {
    warn("unknown type token: it packs with code 0 and unpacks as XXX");
  }
  if (items.end[4] < std::strlen(file)) warn("text after the type is ignored");
  char composed[kTextCapacity];
  const VolumeDescriptor& v = report.volume;
  const bool fits = composeRawName(v.baseName, v.w, v.h, v.z, v.token, composed);
  if (!fits || std::strcmp(composed, file) != 0) {
    warn("the name does not read back as itself: raw2zel reads %s",
         fits ? composed : "it otherwise");
  }
}

bool inspectName(const char* file, bool entryOnly) {
  // Opened, not only looked up: raw2zel fails a file it cannot open,
  // whatever its name says.
  report.fd = openForReading(file, ReadOpening::kImmediately);
  if (report.fd < 0) return false;
  const FileFacts& status = report.facts;
  if (!describeFile(report.fd, report.facts)) return false;
  if (status.kind == FileKind::kDirectory) {
    errno = EISDIR;
    return false;
  }
  report.sampleBytes = status.size;
  // Read as raw2zel reads it: the last entry as the file system holds it,
  // whatever case, trailing dots or link led to the file.
  const char* stored = storedName(file, report.fd);
  if (stored == nullptr) return false;
  const char* name = entryOnly ? lastEntry(stored) : stored;
  RawNameItems items;
  if (!parseRawName(name, workBuffer, report.volume, &items)) {
    const char* missing = items.converted < kRawNameItems ? kRawNameItemNames[items.converted] : "";
    std::snprintf(report.verdict, sizeof report.verdict, "does not scan");
    warn("%s cannot be read (missing, not a number, or too long)", missing);
    // The usual cause: the scan stops at white space in a directory's name.
    warnAboutWhiteSpace(name);
    return true;
  }
  report.scanned = true;
  report.volume.code = sampleCodeFromToken(report.volume.token);
  if (!dimensionsFitHeader(report.volume)) {
    // raw2zel refuses the name with this text, and writes nothing.
    std::snprintf(report.verdict, sizeof report.verdict,
                  "dimensions don't fit the container header");
    warnAboutName(name, items);
    return true;
  }
  report.headerKnown = true;
  encodeHeader(report.volume, report.header);
  expectLength();
  judgeLength("unknown type");
  warnAboutName(name, items);
  return true;
}

// ---- Printing.

void printJsonString(const char* text) {
  outputChar('"');
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c != 0; ++c) {
    if (*c == '"' || *c == '\\') {
      outputf("\\%c", *c);
    } else if (*c < 0x20) {
      outputf("\\u%04x", *c);
    } else {
      outputChar(static_cast<char>(*c));
    }
  }
  outputChar('"');
}

// Tab-separated fields can hold no tab or line break.
void printTsvField(const char* text) {
  for (const char* c = text; *c != 0; ++c)
    outputChar(*c == '\t' || *c == '\n' || *c == '\r' ? ' ' : *c);
}

void printHeaderBytes() {
  for (int i = 0; i < kHeaderSize; ++i)
    outputf(i == 0 ? "%02X" : " %02X", report.header[i]);
}

// What --check found: the samples read, their range and mean, where rows
// and slices line up, or why that could not be told.
void printSamplesText() {
  const SampleVerdict& s = report.samples;
  outputf("%s: samples: ", report.file);
  if (report.uncheckedBecause != nullptr) {
    outputf("not read: %s\n", report.uncheckedBecause);
    return;
  }
  outputf("%" PRIu64 " of %" PRIu64 " read", s.samplesRead, s.samplesInFile);
  if (s.anyFinite) {
    outputf(", min %g, max %g, mean %g", s.minimum, s.maximum, s.mean);
  } else if (s.samplesRead > 0) {
    outputf(", none finite");
  }
  if (report.volume.code == 32) {
    outputf(", %" PRIu64 " NaN, %" PRIu64 " infinite, %" PRIu64 " subnormal", s.nan, s.infinite,
            s.subnormal);
  }
  if (s.notJudged != nullptr) {
    outputf("; %s\n", s.notJudged);
    return;
  }
  outputf("; rows line up at width %d", s.rowWidth);
  if (s.sliceHeight > 0) outputf(", slices at height %d", s.sliceHeight);
  outputChar('\n');
}

// samples_read, min, max, mean, nan, infinite, subnormal, row_width,
// slice_height and judgement, empty where not known.
void printSamplesTsv() {
  const SampleVerdict& s = report.samples;
  if (report.uncheckedBecause != nullptr) {
    outputf("\t\t\t\t\t\t\t\t\t\tnot read: %s", report.uncheckedBecause);
    return;
  }
  outputf("\t%" PRIu64, s.samplesRead);
  if (s.anyFinite) {
    outputf("\t%.9g\t%.9g\t%.9g", s.minimum, s.maximum, s.mean);
  } else {
    outputf("\t\t\t");
  }
  outputf("\t%" PRIu64 "\t%" PRIu64 "\t%" PRIu64 "\t", s.nan, s.infinite, s.subnormal);
  if (s.rowWidth > 0) outputf("%d", s.rowWidth);
  outputChar('\t');
  if (s.sliceHeight > 0) outputf("%d", s.sliceHeight);
  outputf("\t%s", s.notJudged != nullptr ? s.notJudged : "judged");
}

void printSamplesJson() {
  const SampleVerdict& s = report.samples;
  outputf(", \"samples\": {");
  if (report.uncheckedBecause != nullptr) {
    outputf("\"read\": 0, \"judgement\": ");
    printJsonString(report.uncheckedBecause);
    outputChar('}');
    return;
  }
  outputf("\"read\": %" PRIu64 ", \"in_file\": %" PRIu64, s.samplesRead, s.samplesInFile);
  if (s.anyFinite) {
    outputf(", \"min\": %.9g, \"max\": %.9g, \"mean\": %.9g", s.minimum, s.maximum, s.mean);
  }
  outputf(", \"nan\": %" PRIu64 ", \"infinite\": %" PRIu64 ", \"subnormal\": %" PRIu64, s.nan,
          s.infinite, s.subnormal);
  if (s.rowWidth > 0) outputf(", \"row_width\": %d", s.rowWidth);
  if (s.sliceHeight > 0) outputf(", \"slice_height\": %d", s.sliceHeight);
  outputf(", \"judgement\": ");
  printJsonString(s.notJudged != nullptr ? s.notJudged : "judged");
  outputChar('}');
}

void printText(const Options& options) {
  const VolumeDescriptor& v = report.volume;
  outputf("%s: ", report.file);
  if (report.scanned) {
    if (options.names) outputf("\"%s\" ", v.baseName);
    outputf("W=%d H=%d Z=%d B=%s=%d, ", v.w, v.h, v.z, v.token, v.code);
    if (options.names && report.headerKnown) {
      outputf("header ");
      printHeaderBytes();
      outputf(", ");
    }
    outputf("%" PRIu64 " bytes of samples", report.sampleBytes);
    if (report.expectedKnown) outputf(", %" PRIu64 " expected", report.expectedBytes);
    outputf(": ");
  }
  outputf("%s\n", report.verdict);
  if (options.check) printSamplesText();
  for (int i = 0; i < report.warningCount; ++i)
    outputf("%s: warning: %s\n", report.file, report.warnings[i]);
}

void printTsv(const Options& options) {
  const VolumeDescriptor& v = report.volume;
  printTsvField(report.file);
  if (options.names) {
    outputChar('\t');
    if (report.scanned) printTsvField(v.baseName);
  }
  if (report.scanned) {
    outputf("\t%d\t%d\t%d\t", v.w, v.h, v.z);
    printTsvField(v.token);
    outputf("\t%d\t%" PRIu64 "\t", v.code, report.sampleBytes);
    if (report.expectedKnown) outputf("%" PRIu64, report.expectedBytes);
  } else {
    outputf("\t\t\t\t\t\t\t");
  }
  outputf("\t%s\t", report.verdict);
  for (int i = 0; i < report.warningCount; ++i)
    outputf(i == 0 ? "%s" : "; %s", report.warnings[i]);
  if (options.check) printSamplesTsv();
  outputChar('\n');
}

void printJson(const Options& options) {
  const VolumeDescriptor& v = report.volume;
  outputf("{\"file\": ");
  printJsonString(report.file);
  if (report.scanned) {
    if (options.names) {
      outputf(", \"base\": ");
      printJsonString(v.baseName);
    }
    outputf(", \"w\": %d, \"h\": %d, \"z\": %d, \"type\": ", v.w, v.h, v.z);
    printJsonString(v.token);
    outputf(", \"code\": %d", v.code);
    if (report.headerKnown) {
      outputf(", \"header\": \"");
      printHeaderBytes();
      outputChar('"');
    }
    outputf(", \"sample_bytes\": %" PRIu64, report.sampleBytes);
    if (report.expectedKnown) outputf(", \"expected_bytes\": %" PRIu64, report.expectedBytes);
  }
  outputf(", \"verdict\": ");
  printJsonString(report.verdict);
  outputf(", \"warnings\": [");
  for (int i = 0; i < report.warningCount; ++i) {
    if (i > 0) outputf(", ");
    printJsonString(report.warnings[i]);
  }
  outputChar(']');
  if (options.check) printSamplesJson();
  outputf("}\n");
}

void printReport(const Options& options) {
  switch (options.form) {
    case Form::kText:
      printText(options);
      break;
    case Form::kTsv:
      printTsv(options);
      break;
    case Form::kJson:
      printJson(options);
      break;
  }
}

// ---- The samples.

// Why the samples of the file cannot be read as the volume, or null.
const char* samplesUnreadableBecause() {
  if (!report.headerKnown) return "no header or name gives its volume";
  if (sampleBytesFromCode(report.volume.code) == 0) return "the sample type is unknown";
  if (report.facts.kind != FileKind::kRegular) return "not a regular file";
  return nullptr;
}

SampleSource sampleSource() {
  return {report.fd, report.sampleOffset, report.sampleBytes};
}

// Reads the samples and adds what they say; false, with errno, on a read
// error. A file whose type is not known has no samples to judge.
bool judgeSamples() {
  report.uncheckedBecause = samplesUnreadableBecause();
  if (report.uncheckedBecause != nullptr) return true;
  if (!checkSamples(sampleSource(), report.volume, report.samples)) return false;
  for (int i = 0; i < report.samples.warningCount; ++i)
    warn("%s", report.samples.warnings[i]);
  return true;
}

// Draws the preview; returns the status it adds.
int drawPreview(const char* picture) {
  const char* because = samplesUnreadableBecause();
  if (because == nullptr) {
    const PreviewOutcome outcome =
        writePreview(sampleSource(), report.volume, report.facts, picture);
    const int error = errno;
    switch (outcome) {
      case PreviewOutcome::kWritten:
        return kConsistent;
      case PreviewOutcome::kNotWritten:
        errorf("zel-info: %s: %s\n", picture, std::strerror(error));
        return kUnreadable;
      case PreviewOutcome::kIsInput:
        errorf("zel-info: %s: is the file being read; not written\n", picture);
        return kUnreadable;
      case PreviewOutcome::kNoSamples:
        because = "the volume has no samples";
        break;
      case PreviewOutcome::kTooShort:
        because = "the file is shorter than its volume";
        break;
      case PreviewOutcome::kUnavailable:
        errorf(
            "zel-info: --preview: this zel-info was built without a PNG writer "
            "(Debian: libstb-dev)\n");
        return kUnreadable;
    }
  }
  errorf("zel-info: %s: no preview: %s\n", report.file, because);
  return kUnreadable;
}

}  // namespace

// Looks at one file and prints what it found; returns its status.
int inspect(const char* file, const char* shown, const Options& options, const char** unreadable) {
  std::memset(&report, 0, sizeof report);
  report.file = shown;
  report.fd = -1;
  unreadableBecause = nullptr;
  const bool read = options.names ? inspectName(file, options.entryOnly) : inspectContainer(file);
  if (!read || (options.check && !judgeSamples())) {
    *unreadable = unreadableBecause != nullptr ? unreadableBecause : std::strerror(errno);
    if (report.fd >= 0) closeFile(report.fd);
    return kUnreadable;
  }
  printReport(options);
  const bool consistent = std::strcmp(report.verdict, "whole") == 0 && report.warningCount == 0;
  int status = consistent ? kConsistent : kInconsistent;
  if (options.preview != nullptr) status = std::max(status, drawPreview(options.preview));
  closeFile(report.fd);
  return status;
}

namespace {

bool warned(const char* text) {
  for (int i = 0; i < report.samples.warningCount; ++i) {
    if (std::strstr(report.samples.warnings[i], text) != nullptr) return true;
  }
  return false;
}

}  // namespace

bool suggestedName(char* name, int capacity) {
  const VolumeDescriptor& named = report.volume;
  if (!report.scanned || !report.headerKnown || report.uncheckedBecause != nullptr) return false;
  const int64_t w = named.w;
  const int64_t h = named.h;
  const int64_t z = named.z;
  int64_t likelyW = w;
  int64_t likelyH = h;
  int64_t likelyZ = z;
  int8_t code = named.code;
  // Rows and slices were judged in samples of the named type: where the
  // type itself is wrong, they say nothing of the true shape.
  bool shapeJudged = true;
  if (warned("floats read as 16-bit") && w % 2 == 0) {
    code = 32;
    likelyW = w / 2;
    shapeJudged = false;
  } else if (warned("signed samples named 16u")) {
    code = -16;
  } else if (warned("unsigned samples named 16s")) {
    code = 16;
  }
  const SampleVerdict& samples = report.samples;
  // Rows first: the slice keeps its area; then slices: the volume keeps
  // its samples.
  if (shapeJudged && samples.rowWidth > 0 && samples.rowWidth != likelyW &&
      (likelyW * h) % samples.rowWidth == 0) {
    likelyH = likelyW * h / samples.rowWidth;
    likelyW = samples.rowWidth;
  }
  if (shapeJudged && samples.sliceHeight > 0 && samples.sliceHeight != likelyH &&
      (likelyH * z) % samples.sliceHeight == 0) {
    likelyZ = likelyH * z / samples.sliceHeight;
    likelyH = samples.sliceHeight;
  }
  if (likelyW == w && likelyH == h && likelyZ == z && code == named.code) return false;
  if (likelyW > kMaxHeaderWidth || likelyH > kMaxHeaderHeight || likelyZ > kMaxHeaderDepth) {
    return false;
  }
  const char* entry = lastEntry(named.baseName);
  const int length =
      std::snprintf(name, static_cast<size_t>(capacity), "%s_%lldx%lldx%lldx%s", entry,
                    static_cast<long long>(likelyW), static_cast<long long>(likelyH),
                    static_cast<long long>(likelyZ), sampleTokenFromCode(code));
  return length > 0 && length < capacity;
}
