// SPDX-License-Identifier: MIT
#include "driver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "container_header.h"
#include "output_file.h"
#include "raw_volume_name.h"

// Volumes past 2 GiB need 64-bit file offsets, which 32-bit builds get
// only with _FILE_OFFSET_BITS=64.
static_assert(sizeof(off_t) >= 8, "build with -D_FILE_OFFSET_BITS=64");

namespace {

constexpr size_t kChunkSize = kWorkBufferSize;

// Lent to the name scan first, then the one chunk the copy holds.
alignas(4096) char workBuffer[kWorkBufferSize];
VolumeDescriptor volume;
char composedName[kTextCapacity];
struct stat inputStatus;
OutputFile output;

constexpr char kUsage[] =
    "Usage: raw2zel c vesk10_432x128x8x32f vesk10.zel\n"
    "       raw2zel d vesk10.zel vesk10a\n";
constexpr char kParseError[] = "Error: can't parse input filename\n";
constexpr char kDimensionsError[] = "Error: dimensions don't fit the container header\n";

// Reads until count bytes arrived or the input ended; -1 on a read error.
ssize_t readFull(int fd, char* buffer, size_t count) {
  size_t done = 0;
  while (done < count) {
    const ssize_t got = read(fd, buffer + done, count - done);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    done += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

bool writeAllParts(int fd, iovec* parts, int count) {
  while (count > 0) {
    ssize_t put = writev(fd, parts, count);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    for (; count > 0 && static_cast<size_t>(put) >= parts->iov_len; ++parts, --count) {
      put -= static_cast<ssize_t>(parts->iov_len);
    }
    if (count > 0) {
      parts->iov_base = static_cast<char*>(parts->iov_base) + put;
      parts->iov_len -= static_cast<size_t>(put);
    }
  }
  return true;
}

// Standard output carries messages only, so its failures do not change the
// status: the conversion's own result is what the status reports.
void say(const char* text, size_t length) {
  writeFully(STDOUT_FILENO, text, length);
}

void printInfoLine(const char* name, const VolumeDescriptor& descriptor) {
  char tail[64 + kTextCapacity];
  const int length = std::snprintf(tail, sizeof tail, "\" W=%i H=%i Z=%i B=%s=%i\n", descriptor.w,
                                   descriptor.h, descriptor.z, descriptor.token, descriptor.code);
  if (length < 0 || static_cast<size_t>(length) >= sizeof tail) return;
  // The name is unbounded in unpack mode, so it is written from where it
  // stands rather than copied.
  char quote[] = "\"";
  iovec parts[] = {{quote, 1},
                   {const_cast<char*>(name), std::strlen(name)},
                   {tail, static_cast<size_t>(length)}};
  writeAllParts(STDOUT_FILENO, parts, 3);
}

// A closed standard descriptor would be handed to the input or output by
// open(), and messages meant for standard output would land in the output
// file. Fill the gaps with /dev/null first, or give up before any file is
// opened.
bool reserveStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR) != fd) return false;
  }
  return true;
}

// Copies the input to its end after the `preloaded` bytes already in the
// work buffer. Each chunk is filled before it is written, so that writes
// after the first start on the output's chunk boundaries.
bool copySamples(int input, int fd, size_t preloaded) {
  size_t filled = preloaded;
  for (;;) {
    const ssize_t got = readFull(input, workBuffer + filled, kChunkSize - filled);
    if (got < 0) return false;
    filled += static_cast<size_t>(got);
    if (filled > 0 && !writeFully(fd, workBuffer, filled)) return false;
    if (filled < kChunkSize) return true;
    filled = 0;
  }
}

// Lets the kernel move the samples from file to file, where it can; a build
// without copy_file_range leaves everything to the read/write loop. It streams them through
// its own 16-page pipe whatever the length asked for, so one long call holds
// no more than a chunk and saves the per-call set-up of many short ones.
// Returns false on an error after some data moved; where the call is not
// supported, or once it reports the end, read() has the last word.
bool copyInKernel(int input, int fd) {
#ifndef RAW2ZEL_KERNEL_COPY
  static_cast<void>(input);
  static_cast<void>(fd);
  return true;
#else
  constexpr size_t kLongestCall = size_t{1} << 30;
  for (bool first = true;; first = false) {
    const ssize_t copied = copy_file_range(input, nullptr, fd, nullptr, kLongestCall, 0);
    if (copied > 0) continue;
    if (copied == 0) return true;
    if (errno == EINTR) continue;
    const bool unsupported = errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                             errno == EOPNOTSUPP || errno == EBADF;
    return first && unsupported;
  }
#endif
}

// Opens the output for a copy from `input`: never the input itself, and
// nothing destroyed until the copy is whole.
bool openOutput(const char* path, int input) {
  return fstat(input, &inputStatus) == 0 &&
         openOutputFile(path, &inputStatus, output) == kOutputOpened;
}

// Between regular files the kernel copies without a trip through this
// process; pipes, devices and file systems that cannot do that take the
// read/write loop, which ships the `preloaded` bytes with its first chunk.
bool copyVolume(int input, size_t preloaded) {
  if (!output.regularFile || !S_ISREG(inputStatus.st_mode)) {
    return copySamples(input, output.fd, preloaded);
  }
  return writeFully(output.fd, workBuffer, preloaded) && copyInKernel(input, output.fd) &&
         copySamples(input, output.fd, 0);
}

int finishCopy(int input, size_t preloaded) {
  const bool copied = copyVolume(input, preloaded);
  close(input);
  return closeOutputFile(output, copied) ? kStatusSuccess : kStatusFailure;
}

int pack(int input, const char* inputPath, const char* outputPath) {
  if (!parseRawName(inputPath, workBuffer, volume)) {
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
  if (readFull(input, reinterpret_cast<char*>(header), kHeaderSize) != kHeaderSize) {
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
  const int input = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (input < 0) return kStatusFailure;
  if (mode[0] == 'd') return unpack(input, argv[2]);
  return pack(input, argv[1], argv[2]);
}

int main(int argc, char** argv) {
  return runRaw2zel(argc - 1, argv + 1);
}
