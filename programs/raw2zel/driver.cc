// SPDX-License-Identifier: MIT
// raw2zel's run: the command line, the one line it prints and the exit
// status; the conversion itself is the library's.
#include "driver.h"

#include <cstdio>
#include <cstring>

#include "conversion.h"
#include "platform.h"

namespace {

constexpr char kUsage[] =
    "Usage: raw2zel c vesk10_432x128x8x32f vesk10.zel\n"
    "       raw2zel d vesk10.zel vesk10a\n";
constexpr char kParseError[] = "Error: can't parse input filename\n";
constexpr char kDimensionsError[] = "Error: dimensions don't fit the container header\n";

// Standard output carries messages only, so its failures do not change the
// status: the conversion's own result is what the status reports.
void say(const char* text, size_t length) {
  const TextPiece piece = {text, length};
  writeStandardOutput(&piece, 1);
}

// Never stops the conversion: the line is a message, not a condition.
bool printInfoLine(const char* name, const VolumeDescriptor& descriptor) {
  char tail[64 + kTextCapacity];
  const int length = std::snprintf(tail, sizeof tail, "\" W=%i H=%i Z=%i B=%s=%i\n", descriptor.w,
                                   descriptor.h, descriptor.z, descriptor.token, descriptor.code);
  if (length < 0 || static_cast<size_t>(length) >= sizeof tail) return true;
  // The name is unbounded in unpack mode, so it is written from where it
  // stands rather than copied.
  const TextPiece pieces[] = {
      {"\"", 1}, {name, std::strlen(name)}, {tail, static_cast<size_t>(length)}};
  writeStandardOutput(pieces, 3);
  return true;
}

ConversionResult result;

}  // namespace

int runRaw2zel(int argc, const char* const* argv) {
  if (argc < 3) {
    say(kUsage, sizeof kUsage - 1);
    return kStatusFailure;
  }
  if (!prepareConversions()) return kStatusFailure;
  const ConversionMode mode = argv[0][0] == 'd' ? ConversionMode::kUnpack : ConversionMode::kPack;
  const int status = convert(mode, argv[1], argv[2], printInfoLine, result);
  if (result.step == ConversionStep::kScanName) say(kParseError, sizeof kParseError - 1);
  if (result.step == ConversionStep::kFitHeader) say(kDimensionsError, sizeof kDimensionsError - 1);
  return status;
}

int programMain(int argc, char** argv) {
  return runRaw2zel(argc - 1, argv + 1);
}
