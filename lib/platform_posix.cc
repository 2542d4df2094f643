// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform.h"

// Volumes past 2 GiB need 64-bit file offsets, which 32-bit builds get
// only with _FILE_OFFSET_BITS=64.
static_assert(sizeof(off_t) >= 8, "build with -D_FILE_OFFSET_BITS=64");

namespace {

// Every stat result maps to one of three kinds, and size is copied whatever the kind. The 0777
// mask keeps only the nine permission bits and drops the type, setuid, setgid and sticky bits:
// mode 0100644 gives kRegular and 0644.
void describe(const struct stat& status, FileFacts& facts) {
  facts.kind = S_ISREG(status.st_mode)   ? FileKind::kRegular
               : S_ISDIR(status.st_mode) ? FileKind::kDirectory
                                         : FileKind::kOther;
  facts.size = static_cast<uint64_t>(status.st_size);
  facts.identity = {static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)};
  facts.permissions = static_cast<uint32_t>(status.st_mode & 0777);
}

}  // namespace

int openForReading(const char* path, ReadOpening how) {
  // O_NONBLOCK lets a FIFO without a writer open at once instead of waiting. The flag stays set on
  // the descriptor after the open.
  const int nonBlocking = how == ReadOpening::kImmediately ? O_NONBLOCK : 0;
  // O_CLOEXEC keeps the descriptor out of programs started later. O_NOCTTY stops a terminal from
  // becoming the controlling terminal.
  return open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | nonBlocking);
}

void closeFile(int fd) {
  // close can overwrite errno, so the earlier value is saved and put back.
  const int error = errno;
  close(fd);
  errno = error;
}

bool describeFile(int fd, FileFacts& facts) {
  struct stat status;
  if (fstat(fd, &status) != 0) return false;
  describe(status, facts);
  return true;
}

bool describePath(const char* path, FileFacts& facts) {
  struct stat status;
  if (stat(path, &status) != 0) return false;
  describe(status, facts);
  return true;
}

ptrdiff_t readUntilFull(int fd, char* buffer, size_t count, int64_t offset) {
  size_t done = 0;
  while (done < count) {
    // pread leaves the read position where it stands. Its offset moves on by what already arrived:
    // with offset 0, asked 3 and first given 2, the second pread asks for 1 byte at offset 2.
    const ssize_t got = offset == kAtReadPosition ? read(fd, buffer + done, count - done)
                                                  : pread(fd, buffer + done, count - done,
                                                          offset + static_cast<off_t>(done));
    // End of file ends the loop, and the short count is the result.
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    done += static_cast<size_t>(got);
  }
  return static_cast<ptrdiff_t>(done);
}

bool writeFully(int fd, const char* buffer, size_t count) {
  while (count > 0) {
    const ssize_t put = write(fd, buffer, count);
    // An interrupted write is retried. A write that takes nothing fails instead of looping.
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    buffer += put;
    count -= static_cast<size_t>(put);
  }
  return true;
}

// Streams through the kernel's own 16-page pipe whatever the length asked
// for, so one long call holds no more than a chunk and saves the per-call
// set-up of many short ones. A build without copy_file_range leaves
// everything to the read/write loop.
bool copyInKernel(int input, int output, uint64_t& moved) {
#ifndef RAW2ZEL_KERNEL_COPY
  static_cast<void>(input);
  static_cast<void>(output);
  static_cast<void>(moved);
  return true;
#else
  // The calls themselves are capped at 1 GiB each.
  constexpr size_t kLongestCall = size_t{1} << 30;
  // first stays true only until a call has moved data.
  for (bool first = true;; first = false) {
    // Null offsets make the kernel use and advance both descriptors' positions, so a read/write
    // loop afterwards goes on where the copy stopped.
    const ssize_t copied = copy_file_range(input, nullptr, output, nullptr, kLongestCall, 0);
    if (copied > 0) {
      moved += static_cast<uint64_t>(copied);
      continue;
    }
    if (copied == 0) return true;
    if (errno == EINTR) continue;
    // These errors say the kernel cannot copy between these two descriptors. Only on the first
    // call does that return true, leaving everything to the caller's loop; any other first error,
    // or any error after data moved, returns false.
    const bool unsupported = errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                             errno == EOPNOTSUPP || errno == EBADF;
    return first && unsupported;
  }
#endif
}

namespace {

// Newlines are the platform's own: the pieces go out as they are.
bool writePieces(int fd, const TextPiece* pieces, int count) {
  constexpr int kMostPieces = 8;
  iovec parts[kMostPieces];
  // More than eight pieces returns false before anything is written.
  if (count > kMostPieces) return false;
  for (int i = 0; i < count; ++i) {
    parts[i] = {const_cast<char*>(pieces[i].text), pieces[i].length};
  }
  iovec* part = parts;
  while (count > 0) {
    ssize_t put = writev(fd, part, count);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    // Parts written in full are skipped, and the rest of put trims the next part. With lengths 5
    // and 10 and put 7, the first part goes and the second starts 2 bytes in, with 8 left.
    for (; count > 0 && static_cast<size_t>(put) >= part->iov_len; ++part, --count) {
      put -= static_cast<ssize_t>(part->iov_len);
    }
    if (count > 0) {
      part->iov_base = static_cast<char*>(part->iov_base) + put;
      part->iov_len -= static_cast<size_t>(put);
    }
  }
  return true;
}

}  // namespace

bool writeStandardOutput(const TextPiece* pieces, int count) {
  return writePieces(STDOUT_FILENO, pieces, count);
}

bool writeStandardError(const TextPiece* pieces, int count) {
  return writePieces(STDERR_FILENO, pieces, count);
}

bool reserveStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    // F_GETFD fails only on a closed descriptor. Opening /dev/null takes the lowest free number,
    // and with lower descriptors already checked in order, that is fd itself.
    if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR) != fd) return false;
  }
  return true;
}

bool absoluteDirectory(const char* path, char resolved[kPathCapacity]) {
  static_assert(kPathCapacity >= PATH_MAX, "realpath writes up to PATH_MAX bytes");
  char directory[kPathCapacity];
  // snprintf returns the untruncated length, so a result of the capacity or more means the copy
  // was cut.
  if (std::snprintf(directory, sizeof directory, "%s", path) >= static_cast<int>(kPathCapacity)) {
    errno = ENAMETOOLONG;
    return false;
  }
  // "name" becomes ".", "/x" becomes "/", and "/etc/passwd" becomes "/etc".
  char* slash = std::strrchr(directory, '/');
  if (slash == nullptr) {
    std::strcpy(directory, ".");
  } else if (slash == directory) {
    slash[1] = '\0';
  } else {
    *slash = '\0';
  }
  // realpath fails when the directory does not exist. It resolves links, "." and "..".
  if (realpath(directory, resolved) == nullptr) return false;
  const size_t length = std::strlen(resolved);
  // Only the root comes back from realpath already ending in a slash.
  if (resolved[length - 1] == '/') return true;
  if (length + 1 >= kPathCapacity) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::strcpy(resolved + length, "/");
  return true;
}

const char* lastEntry(const char* path) {
  // A path ending in '/' gives an empty entry.
  const char* slash = std::strrchr(path, '/');
  return slash == nullptr ? path : slash + 1;
}

bool sameName(const char* a, const char* b) {
  return std::strcmp(a, b) == 0;
}

// Names match byte for byte: the name given is the name stored.
const char* storedName(const char* path, int) {
  return path;
}
