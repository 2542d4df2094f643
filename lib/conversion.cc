// SPDX-License-Identifier: MIT
#include "conversion.h"

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "output_file.h"
#include "platform.h"

namespace {

constexpr size_t kChunkSize = kWorkBufferSize;

// Lent to the name scan first, then the one chunk the copy holds.
alignas(4096) char workBuffer[kWorkBufferSize];
char composedName[kTextCapacity];
FileFacts inputFile;
OutputFile destination;
// Where a batch's output goes: the directory handle, or -1 for a path.
int outputDirectory = -1;
#ifndef _WIN32
// A batch's rule for what stands at the output's name: non-null, it is
// kept whatever it is, for this reason.
const char* keepExisting;
#endif

int fail(ConversionResult& result, int status, ConversionStep step, int error) {
  result.status = status;
  result.step = step;
  result.error = error;
  return status;
}

// The same, for a failure before the copy: the input is closed too, since
// a batch runs many conversions in one process.
int failBeforeCopy(int input, ConversionResult& result, int status, ConversionStep step,
                   int error) {
  closeFile(input);
  return fail(result, status, step, error);
}

// Copies the input to its end after the `preloaded` bytes already in the
// work buffer. Each chunk is filled before it is written, so that writes
// after the first start on the output's chunk boundaries.
bool copySamples(int input, int fd, size_t preloaded, uint64_t& copied) {
  size_t filled = preloaded;
  for (;;) {
    const ptrdiff_t got = readFully(input, workBuffer + filled, kChunkSize - filled);
    if (got < 0) return false;
    filled += static_cast<size_t>(got);
    if (filled > 0 && !writeFully(fd, workBuffer, filled)) return false;
    copied += filled;
    if (filled < kChunkSize) return true;
    filled = 0;
  }
}

// Between regular files the kernel copies without a trip through this
// process; pipes, devices and file systems that cannot do that take the
// read/write loop, which ships the `preloaded` bytes with its first chunk.
// So does a volume that fits one chunk: one read and one write cost less
// than the kernel's copy of a few KiB to an offset past the header.
bool copyVolume(int input, size_t preloaded, uint64_t& copied) {
  if (!destination.regularFile || inputFile.kind != FileKind::kRegular ||
      inputFile.size + preloaded <= kChunkSize) {
    return copySamples(input, destination.fd, preloaded, copied);
  }
  if (!writeFully(destination.fd, workBuffer, preloaded) ||
      !copyInKernel(input, destination.fd, copied)) {
    return false;
  }
  copied += preloaded;
  return copySamples(input, destination.fd, 0, copied);
}

OutputOpening openOutputAt(const char* path, ConversionResult& result) {
#ifndef _WIN32
  if (outputDirectory >= 0) {
    return openComposedOutput(outputDirectory, path, &inputFile, keepExisting, destination,
                              &result.conflict);
  }
#else
  static_cast<void>(result);
#endif
  return openOutputFile(path, &inputFile, destination);
}

// Whether the output is where standard output writes: a batch's composed
// names never are, since its standard output is a record of its own.
bool outputIsStandardOutput(const char* path) {
  return outputDirectory < 0 && namesStandardOutput(path);
}

// Opens the output for a copy from `input`: never the input itself, and
// nothing destroyed until the copy is whole.
int openOutput(const char* path, int input, ConversionResult& result) {
  if (!describeFile(input, inputFile)) {
    return failBeforeCopy(input, result, kStatusFailure, ConversionStep::kOpenInput, errno);
  }
  if (inputFile.kind == FileKind::kRegular) result.inputBytes = inputFile.size;
  const OutputOpening opening = openOutputAt(path, result);
  if (opening == kOutputConflict) {
    return failBeforeCopy(input, result, kStatusFailure, ConversionStep::kConflict, 0);
  }
  if (opening == kOutputIsInput) {
    return failBeforeCopy(input, result, kStatusFailure, ConversionStep::kOutputIsInput, 0);
  }
  if (opening != kOutputOpened) {
    return failBeforeCopy(input, result, kStatusFailure, ConversionStep::kCreateOutput, errno);
  }
  result.written = path;
  return kStatusSuccess;
}

// Copies from the input, then puts the output in place, whole, or drops it.
int finishCopy(int input, size_t preloaded, ConversionResult& result) {
  uint64_t copied = 0;
  const bool whole = copyVolume(input, preloaded, copied);
  const int copyError = errno;
  closeFile(input);
  result.samples = copied > preloaded ? copied - preloaded : 0;
  if (!whole) {
    closeOutputFile(destination, false);
    return fail(result, kStatusFailure, ConversionStep::kCopy, copyError);
  }
  if (!closeOutputFile(destination, true)) {
    return fail(result, kStatusFailure, ConversionStep::kCommit, errno);
  }
  return fail(result, kStatusSuccess, ConversionStep::kDone, 0);
}

int pack(int input, const char* inputPath, const char* outputPath, ConversionAnnounce announce,
         ConversionResult& result, const char* scannedName) {
  VolumeDescriptor& volume = result.volume;
  // The name is read as the file system holds it, however it was typed.
  const char* storedPath = scannedName != nullptr ? scannedName : storedName(inputPath, input);
  if (storedPath == nullptr) {
    return failBeforeCopy(input, result, kStatusFailure, ConversionStep::kReadName, errno);
  }
  if (!parseRawName(storedPath, workBuffer, volume, &result.items)) {
    return failBeforeCopy(input, result, kStatusBadName, ConversionStep::kScanName, 0);
  }
  if (!dimensionsFitHeader(volume)) {
    return failBeforeCopy(input, result, kStatusBadName, ConversionStep::kFitHeader, 0);
  }
  // The file or pipe that standard output writes to cannot hold the data
  // too: the info line would land in it.
  if (outputIsStandardOutput(outputPath)) {
    return failBeforeCopy(input, result, kStatusFailure, ConversionStep::kStandardOutput, 0);
  }
  if (openOutput(outputPath, input, result) != kStatusSuccess) return result.status;
  volume.code = sampleCodeFromToken(volume.token);
  if (announce != nullptr && !announce(volume.baseName, volume)) {
    closeOutputFile(destination, false);
    return failBeforeCopy(input, result, kStatusFailure, ConversionStep::kRefused, 0);
  }
  // The header waits in the work buffer to go out ahead of the samples.
  encodeHeader(volume, reinterpret_cast<uint8_t*>(workBuffer));
  return finishCopy(input, kHeaderSize, result);
}

int unpack(int input, const char* baseName, ConversionAnnounce announce, ConversionResult& result) {
  VolumeDescriptor& volume = result.volume;
  uint8_t header[kHeaderSize];
  if (readFully(input, reinterpret_cast<char*>(header), kHeaderSize) != kHeaderSize) {
    return failBeforeCopy(input, result, kStatusShortContainer, ConversionStep::kReadHeader, 0);
  }
  decodeHeader(header, volume);
  const char* token = sampleTokenFromCode(volume.code);
  std::strcpy(volume.token, token);
  const bool named = composeRawName(baseName, volume.w, volume.h, volume.z, token, composedName);
  // Refused before the info line, which would otherwise go into the data.
  if (named && outputIsStandardOutput(composedName)) {
    return failBeforeCopy(input, result, kStatusFailure, ConversionStep::kStandardOutput, 0);
  }
  if (announce != nullptr && !announce(baseName, volume)) {
    return failBeforeCopy(input, result, kStatusFailure, ConversionStep::kRefused, 0);
  }
  if (!named) {
    return failBeforeCopy(input, result, kStatusFailure, ConversionStep::kComposeName,
                          ENAMETOOLONG);
  }
  if (openOutput(composedName, input, result) != kStatusSuccess) return result.status;
  return finishCopy(input, 0, result);
}

}  // namespace

bool prepareConversions() {
  if (!reserveStandardDescriptors()) return false;
  protectOutputsFromSignals();
  return true;
}

int convert(ConversionMode mode, const char* input, const char* output, ConversionAnnounce announce,
            ConversionResult& result, const char* scannedName) {
  std::memset(&result, 0, sizeof result);
  outputDirectory = -1;
  const int in = openForReading(input, ReadOpening::kStream);
  if (in < 0) return fail(result, kStatusFailure, ConversionStep::kOpenInput, errno);
  if (mode == ConversionMode::kUnpack) return unpack(in, output, announce, result);
  return pack(in, input, output, announce, result, scannedName);
}

#ifndef _WIN32
int convertWithin(ConversionMode mode, const ConversionFiles& files, ConversionAnnounce announce,
                  ConversionResult& result) {
  std::memset(&result, 0, sizeof result);
  outputDirectory = files.outputDirectory;
  keepExisting = files.keepExisting;
  const int status = mode == ConversionMode::kUnpack
                         ? unpack(files.input, files.outputName, announce, result)
                         : pack(files.input, files.scannedName, files.outputName, announce, result,
                                files.scannedName);
  outputDirectory = -1;
  keepExisting = nullptr;
  return status;
}
#endif
