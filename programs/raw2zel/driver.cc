// SPDX-License-Identifier: MIT
#include "driver.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "container_header.h"
#include "output_file.h"
#include "platform.h"
#include "raw_volume_name.h"

namespace {

constexpr size_t kChunkSize = kWorkBufferSize;

// Lent to the name scan first, then the one chunk the copy holds.
alignas(4096) char workBuffer[kWorkBufferSize];
VolumeDescriptor volume;
char composedName[kTextCapacity];
FileFacts inputFile;
OutputFile output;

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

void printInfoLine(const char* name, const VolumeDescriptor& descriptor) {
  char tail[64 + kTextCapacity];
  const int length = std::snprintf(tail, sizeof tail, "\" W=%i H=%i Z=%i B=%s=%i\n", descriptor.w,
                                   descriptor.h, descriptor.z, descriptor.token, descriptor.code);
  if (length < 0 || static_cast<size_t>(length) >= sizeof tail) return;
  // The name is unbounded in unpack mode, so it is written from where it
  // stands rather than copied.
  const TextPiece pieces[] = {
      {"\"", 1}, {name, std::strlen(name)}, {tail, static_cast<size_t>(length)}};
  writeStandardOutput(pieces, 3);
}

// Copies the input to its end after the `preloaded` bytes already in the
// work buffer. Each chunk is filled before it is written, so that writes
// after the first start on the output's chunk boundaries.
bool copySamples(int input, int fd, size_t preloaded) {
  size_t filled = preloaded;
  for (;;) {
    const ptrdiff_t got = readFully(input, workBuffer + filled, kChunkSize - filled);
    if (got < 0) return false;
    filled += static_cast<size_t>(got);
    if (filled > 0 && !writeFully(fd, workBuffer, filled)) return false;
    if (filled < kChunkSize) return true;
    filled = 0;
  }
}

// Opens the output for a copy from `input`: never the input itself, and
// nothing destroyed until the copy is whole.
bool openOutput(const char* path, int input) {
  return describeFile(input, inputFile) &&
         openOutputFile(path, &inputFile, output) == kOutputOpened;
}

// Between regular files the kernel copies without a trip through this
// process; pipes, devices and file systems that cannot do that take the
// read/write loop, which ships the `preloaded` bytes with its first chunk.
bool copyVolume(int input, size_t preloaded) {
  if (!output.regularFile || inputFile.kind != FileKind::kRegular) {
    return copySamples(input, output.fd, preloaded);
  }
  return writeFully(output.fd, workBuffer, preloaded) && copyInKernel(input, output.fd) &&
         copySamples(input, output.fd, 0);
}

int finishCopy(int input, size_t preloaded) {
  const bool copied = copyVolume(input, preloaded);
  closeFile(input);
  return closeOutputFile(output, copied) ? kStatusSuccess : kStatusFailure;
}

int pack(int input, const char* inputPath, const char* outputPath) {
  // The name is read as the file system holds it, however it was typed.
  const char* storedPath = storedName(inputPath, input);
  if (storedPath == nullptr) return kStatusFailure;
  if (!parseRawName(storedPath, workBuffer, volume)) {
    say(kParseError, sizeof kParseError - 1);
    return kStatusBadName;
  }
  if (!dimensionsFitHeader(volume)) {
    say(kDimensionsError, sizeof kDimensionsError - 1);
    return kStatusBadName;
  }
  // The file or pipe that standard output writes to cannot hold the data
  // too: the info line would land in it.
  if (namesStandardOutput(outputPath) || !openOutput(outputPath, input)) return kStatusFailure;
  volume.code = sampleCodeFromToken(volume.token);
  printInfoLine(volume.baseName, volume);
  // The header waits in the work buffer to go out ahead of the samples.
  encodeHeader(volume, reinterpret_cast<uint8_t*>(workBuffer));
  return finishCopy(input, kHeaderSize);
}

int unpack(int input, const char* baseName) {
  uint8_t header[kHeaderSize];
  if (readFully(input, reinterpret_cast<char*>(header), kHeaderSize) != kHeaderSize) {
    return kStatusShortContainer;
  }
  decodeHeader(header, volume);
  const char* token = sampleTokenFromCode(volume.code);
  std::strcpy(volume.token, token);
  const bool named = composeRawName(baseName, volume.w, volume.h, volume.z, token, composedName);
  // Refused before the info line, which would otherwise go into the data.
  if (named && namesStandardOutput(composedName)) return kStatusFailure;
  printInfoLine(baseName, volume);
  if (!named || !openOutput(composedName, input)) return kStatusFailure;
  return finishCopy(input, 0);
}

}  // namespace

int runRaw2zel(int argc, const char* const* argv) {
  if (argc < 3) {
    say(kUsage, sizeof kUsage - 1);
    return kStatusFailure;
  }
  if (!reserveStandardDescriptors()) return kStatusFailure;
  protectOutputsFromSignals();
  const char* mode = argv[0];
  const int input = openForReading(argv[1], ReadOpening::kStream);
  if (input < 0) return kStatusFailure;
  if (mode[0] == 'd') return unpack(input, argv[2]);
  return pack(input, argv[1], argv[2]);
}

int programMain(int argc, char** argv) {
  return runRaw2zel(argc - 1, argv + 1);
}
