// SPDX-License-Identifier: MIT
#include "driver.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>
#if __has_include(<sys/random.h>)
#include <sys/random.h>
#define RAW2ZEL_HAVE_GETRANDOM 1
#endif
#ifdef __linux__
#include <sys/vfs.h>
#endif

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "container_header.h"
#include "raw_volume_name.h"

// Volumes past 2 GiB need 64-bit file offsets, which 32-bit builds get
// only with _FILE_OFFSET_BITS=64.
static_assert(sizeof(off_t) >= 8, "build with -D_FILE_OFFSET_BITS=64");

// Opens a directory only to name files within it, where the system allows.
#ifndef O_PATH
#define O_PATH O_RDONLY
#endif

namespace {

constexpr size_t kChunkSize = kWorkBufferSize;
// Symbolic links followed to the output's real directory entry, as the kernel allows.
constexpr int kMaxLinksFollowed = 40;
constexpr int kTemporaryNameAttempts = 100;

// Lent to the name scan first, then the one chunk the copy holds.
alignas(4096) char workBuffer[kWorkBufferSize];
VolumeDescriptor volume;
char composedName[kTextCapacity];

// Where the conversion goes. A regular file is written as a temporary file
// in the final file's directory and renamed over the final name once it is
// whole, so that the name holds the old file or the complete new one and
// nothing in between. Other outputs (FIFOs, devices) are written directly.
struct Output {
  int fd;
  int directory;      // of the final directory entry, for the temporary file and the rename
  const char* name;   // the final entry within that directory
  bool temporary;     // renamed into place on success, removed on failure
  bool unnamed;       // made with O_TMPFILE: it has no name until the rename is near
  bool regularFiles;  // input and output are both regular files: the kernel can copy
};
Output output = {-1, AT_FDCWD, nullptr, false, false, false};

// The temporary file's name while it has one, for the signal handler to remove.
char temporaryName[NAME_MAX + 1];
volatile sig_atomic_t temporaryNamed = 0;
// Two buffers, so that a link's target can be read while the link's own name
// still stands in the other.
char linkPaths[2][PATH_MAX];

constexpr int kInterruptions[] = {SIGHUP, SIGINT, SIGTERM};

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

// A write that takes nothing would otherwise be retried for ever.
bool writeAll(int fd, const char* buffer, size_t count) {
  while (count > 0) {
    const ssize_t put = write(fd, buffer, count);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    buffer += put;
    count -= static_cast<size_t>(put);
  }
  return true;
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
  writeAll(STDOUT_FILENO, text, length);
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

// Interrupted, the run removes its temporary file and then ends by the same
// signal, so that its caller sees what stopped it.
void removeTemporaryAndResignal(int signal) {
  if (temporaryNamed) unlinkat(output.directory, temporaryName, 0);
  raise(signal);  // the handler was reset, so this ends the process on return
}

void installSignalHandlers() {
  // A reader that closes standard output early must not stop a conversion
  // half way; a vanished reader of the output file, or a file-size limit,
  // shows as a write error instead.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  struct sigaction action = {};
  action.sa_handler = removeTemporaryAndResignal;
  action.sa_flags = static_cast<int>(SA_RESETHAND);
  sigemptyset(&action.sa_mask);
  for (const int interruption : kInterruptions)
    sigaddset(&action.sa_mask, interruption);
  for (const int interruption : kInterruptions) {
    struct sigaction previous;
    // A signal that the caller ignores (nohup, a background job) stays
    // ignored; asked first, so that it is never handled even for a moment.
    if (sigaction(interruption, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) {
      continue;
    }
    sigaction(interruption, &action, nullptr);
  }
}

// Held while the temporary file gets or loses its name, so that a signal
// never finds the name and the flag out of step.
void holdInterruptions(bool hold) {
  sigset_t set;
  sigemptyset(&set);
  for (const int interruption : kInterruptions)
    sigaddset(&set, interruption);
  sigprocmask(hold ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens an output that is written where it stands: a FIFO, a device, or a
// regular file that cannot be replaced. A regular file is truncated only
// after it is known not to be the input itself.
bool openInPlace(const char* path, const struct stat& in) {
  output.fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (output.fd < 0) return false;
  struct stat out;
  // Devices and FIFOs cannot be truncated and need not be.
  if (fstat(output.fd, &out) != 0 || sameFile(in, out) ||
      (S_ISREG(out.st_mode) && out.st_size != 0 && ftruncate(output.fd, 0) != 0)) {
    close(output.fd);
    return false;
  }
  output.regularFiles = S_ISREG(in.st_mode) && S_ISREG(out.st_mode);
  return true;
}

// Splits path in place into its directory and its last entry, and opens
// the directory relative to `from`. Returns the directory, or -1.
int openParentDirectory(int from, char* path, const char** entry) {
  char* slash = std::strrchr(path, '/');
  const char* directory = ".";
  *entry = path;
  if (slash == path) {
    directory = "/";
    *entry = slash + 1;
  } else if (slash != nullptr) {
    *slash = '\0';
    directory = path;
    *entry = slash + 1;
  }
  return openat(from, directory, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

bool onProcFileSystem(int directory) {
#ifdef __linux__
  constexpr long kProcSuperMagic = 0x9fa0;  // linux/magic.h
  struct statfs fileSystem;
  return fstatfs(directory, &fileSystem) == 0 && fileSystem.f_type == kProcSuperMagic;
#else
  static_cast<void>(directory);
  return false;
#endif
}

enum class Location { kFound, kDescriptorLink, kFailed };

// Finds the directory entry that the output's name finally stands for,
// following symbolic links, so that a link stays a link and its target is
// replaced. The links of /proc (/dev/stdout and the like) name open
// descriptors rather than entries, so they are written through instead.
Location locateFinalEntry(const char* path) {
  const size_t length = std::strlen(path);
  if (length >= PATH_MAX) return Location::kFailed;
  std::memcpy(linkPaths[0], path, length + 1);
  char* name = linkPaths[0];
  int from = AT_FDCWD;
  for (int link = 0;; ++link) {
    const int directory = openParentDirectory(from, name, &output.name);
    if (from != AT_FDCWD) close(from);
    if (directory < 0 || output.name[0] == '\0') return Location::kFailed;
    output.directory = from = directory;
    struct stat entry;
    if (fstatat(directory, output.name, &entry, AT_SYMLINK_NOFOLLOW) != 0) {
      return errno == ENOENT ? Location::kFound : Location::kFailed;
    }
    if (!S_ISLNK(entry.st_mode)) return Location::kFound;
    if (onProcFileSystem(directory)) return Location::kDescriptorLink;
    if (link == kMaxLinksFollowed) return Location::kFailed;
    name = linkPaths[(link + 1) % 2];
    const ssize_t read = readlinkat(directory, output.name, name, PATH_MAX);
    if (read <= 0 || read >= PATH_MAX) return Location::kFailed;
    name[read] = '\0';
  }
}

// Names the temporary file after the final one, so that a user who finds
// one left behind by SIGKILL knows what it was for.
void makeTemporaryName() {
  static uint32_t attempts = 0;
  uint32_t random = static_cast<uint32_t>(getpid()) * 2654435761u + ++attempts;
#ifdef RAW2ZEL_HAVE_GETRANDOM
  uint32_t drawn = 0;
  if (getrandom(&drawn, sizeof drawn, GRND_NONBLOCK) == sizeof drawn) random ^= drawn;
#endif
  std::snprintf(temporaryName, sizeof temporaryName, ".%.200s.raw2zel-%08x", output.name, random);
}

// An unnamed file disappears by itself if the process dies, SIGKILL
// included. It can only be given a name through /proc, so it is used only
// where /proc can reach it.
int openUnnamedTemporary(mode_t mode) {
#ifdef O_TMPFILE
  const int fd = openat(output.directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  if (fd < 0) return -1;
  char procPath[64];
  std::snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", fd);
  struct stat reachable;
  if (stat(procPath, &reachable) == 0) return fd;
  close(fd);
#else
  static_cast<void>(mode);
#endif
  return -1;
}

int openNamedTemporary(mode_t mode) {
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    makeTemporaryName();
    const int fd =
        openat(output.directory, temporaryName, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
      temporaryNamed = 1;
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

// The new file takes over the replaced file's permission bits, and its owner
// and group where the user may give them.
void keepAttributes(const struct stat* replaced) {
  // Where neither is the user's to give, the file stays the user's own.
  const bool owned = fchown(output.fd, replaced->st_uid, replaced->st_gid) == 0 ||
                     fchown(output.fd, static_cast<uid_t>(-1), replaced->st_gid) == 0;
  static_cast<void>(owned);
  fchmod(output.fd, replaced->st_mode & 07777);
}

// A new name gets 0666 less the umask, as open() gives it. A file that
// replaces another starts private and takes the old file's bits at once:
// it must never be readable by more users than the old one.
bool createTemporary(const struct stat* replaced) {
  const mode_t mode = replaced == nullptr ? 0666 : 0600;
  output.fd = openUnnamedTemporary(mode);
  output.unnamed = output.fd >= 0;
  if (!output.unnamed) {
    holdInterruptions(true);
    output.fd = openNamedTemporary(mode);
    holdInterruptions(false);
  }
  if (output.fd < 0) return false;
  output.temporary = true;
  if (replaced != nullptr) keepAttributes(replaced);
  return true;
}

// A sticky directory (/tmp) lets only the owner of a file, or of the
// directory, rename over it: another user's file there can be rewritten in
// place at best, and learning that only at the final rename would waste the
// whole copy.
bool replacementRefused(const struct stat& existing) {
  struct stat directory;
  const uid_t user = geteuid();
  return user != 0 && existing.st_uid != user && fstat(output.directory, &directory) == 0 &&
         (directory.st_mode & S_ISVTX) != 0 && directory.st_uid != user;
}

// Opens the output without destroying anything: the input is never the
// output, and an existing regular file keeps its bytes until the new one is
// whole. Nothing is created when this fails.
bool openOutput(const char* path, int input) {
  struct stat in;
  struct stat existing;
  if (fstat(input, &in) != 0) return false;
  const bool exists = stat(path, &existing) == 0;
  if (!exists && errno != ENOENT) return false;
  if (exists && sameFile(in, existing)) return false;
  if (exists && !S_ISREG(existing.st_mode)) return openInPlace(path, in);
  switch (locateFinalEntry(path)) {
    case Location::kFailed:
      return false;
    case Location::kDescriptorLink:
      return openInPlace(path, in);
    case Location::kFound:
      break;
  }
  if (exists && replacementRefused(existing)) return openInPlace(path, in);
  if (createTemporary(exists ? &existing : nullptr)) {
    output.regularFiles = S_ISREG(in.st_mode);
    return true;
  }
  // A directory that refuses new files may still let its files be rewritten.
  return exists && openInPlace(path, in);
}

// Gives the unnamed file a name beside the final one, ready for the rename.
bool nameUnnamedTemporary() {
  char procPath[64];
  std::snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", output.fd);
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    makeTemporaryName();
    if (linkat(AT_FDCWD, procPath, output.directory, temporaryName, AT_SYMLINK_FOLLOW) == 0) {
      temporaryNamed = 1;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

void removeTemporary() {
  if (temporaryNamed) unlinkat(output.directory, temporaryName, 0);
  temporaryNamed = 0;
}

// Closes the output and, for a temporary file, renames it over the final
// name only when every byte is written and the close has succeeded.
bool commitOutput() {
  if (!output.temporary) return close(output.fd) == 0;
  holdInterruptions(true);
  const bool named = !output.unnamed || nameUnnamedTemporary();
  const bool closed = close(output.fd) == 0;
  const bool committed =
      named && closed &&
      renameat(output.directory, temporaryName, output.directory, output.name) == 0;
  if (committed) temporaryNamed = 0;
  removeTemporary();
  holdInterruptions(false);
  return committed;
}

void discardOutput() {
  close(output.fd);
  holdInterruptions(true);
  removeTemporary();
  holdInterruptions(false);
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
    if (filled > 0 && !writeAll(fd, workBuffer, filled)) return false;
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

// Between regular files the kernel copies without a trip through this
// process; pipes, devices and file systems that cannot do that take the
// read/write loop, which ships the `preloaded` bytes with its first chunk.
bool copyVolume(int input, size_t preloaded) {
  if (!output.regularFiles) return copySamples(input, output.fd, preloaded);
  return writeAll(output.fd, workBuffer, preloaded) && copyInKernel(input, output.fd) &&
         copySamples(input, output.fd, 0);
}

int finishCopy(int input, size_t preloaded) {
  const bool copied = copyVolume(input, preloaded);
  close(input);
  if (!copied) {
    discardOutput();
    return kStatusFailure;
  }
  return commitOutput() ? kStatusSuccess : kStatusFailure;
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
  if (!openOutput(outputPath, input)) return kStatusFailure;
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
  installSignalHandlers();
  const char* mode = argv[0];
  const int input = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (input < 0) return kStatusFailure;
  if (mode[0] == 'd') return unpack(input, argv[2]);
  return pack(input, argv[1], argv[2]);
}

int main(int argc, char** argv) {
  return runRaw2zel(argc - 1, argv + 1);
}
