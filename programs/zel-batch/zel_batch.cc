// SPDX-License-Identifier: MIT
// zel-batch: the body of a batch conversion, for a shell loop, GNU parallel
// (locally or over ssh) or a Slurm job array, and the reckoning after it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "batch.h"
#include "container_header.h"
#include "conversion.h"
#include "names.h"
#include "platform.h"
#include "raw_volume_name.h"
#include "tree_access.h"

namespace {

// This usage text is written in two places: usageError sends it to standard error, and --help
// prints it to standard output between kHelpIntro and kHelpMore. Any edit here shows in both.
constexpr char kUsage[] =
    "Usage:\n"
    "  zel-batch check [--check] DIR...                 check a tree: check.tsv, suspicious.tsv\n"
    "  zel-batch convert [--into OUT] [--names FILE] [--remove-files] DIR...\n"
    "                                                   pack a tree: pack.tsv, pack-failed.tsv\n"
    "  zel-batch verify [--into OUT] DIR...             compare each container with its original\n"
    "  zel-batch list [--left-out FILE] DIR...          the convention's files, one a line\n"
    "  zel-batch check [--check] FILE...                zel-info --name --tsv, as pack reads each\n"
    "  zel-batch pack [--into DIR] FILE...\n"
    "  zel-batch unpack DIR CONTAINER...\n"
    "  zel-batch account pack [--into DIR] LIST RESULT...\n"
    "  zel-batch account unpack LIST DIR RESULT...\n"
    "  zel-batch retire pack [--into DIR] LIST RESULT...\n"
    "  zel-batch retire unpack LIST DIR RESULT...\n"
    "  (pack, account pack and retire pack take --names FILE after --into DIR)\n"
    "  zel-batch --help\n";

constexpr char kHelpIntro[] =
    "zel-batch: converts whole trees of raw-volume files with raw2zel's own\n"
    "conversion, and accounts for every file.\n"
    "\n";

constexpr char kHelpMore[] =
    "\n"
    "The steps (check, convert, verify) run from the directory that holds the\n"
    "tree, one worker per core, and write their records there: pack.list and\n"
    "left-out.tsv (the list), pack.tsv (the results), pack-failed.tsv (the\n"
    "failure list), retired.tsv with --remove-files, which removes each original\n"
    "once its container is proven. A summary closes each on standard error.\n"
    "\n"
    "pack and unpack are the body of a job of a shell loop, GNU parallel or a\n"
    "Slurm job array: one line \"status<TAB>path\" per file as soon as it is done.\n"
    "account prints every listed file that is not converted; retire removes the\n"
    "originals whose outputs are proven, writing each one's line before it goes.\n"
    "--names FILE: NUL-terminated pairs of a path and the name its last entry\n"
    "should have; such a file packs under the corrected name, without renaming.\n"
    "\n"
    "See zel-batch(1) and docs/batch.md.\n";

}  // namespace

// The message is built as "zel-batch: " plus the formatted text in a stack buffer of twice
// kBatchPathCapacity, so a message quoting one full path fits. Longer text is cut short, and the
// line is always ended with a newline.
void complain(const char* format, ...) {
  char message[2 * kBatchPathCapacity];
  std::memcpy(message, "zel-batch: ", 11);
  va_list arguments;
  va_start(arguments, format);
  // vsnprintf gets sizeof message - 12 bytes after the 11-byte prefix, which keeps one byte spare.
  // Its return value is the untruncated length, which is why total is clamped below.
  const int length = std::vsnprintf(message + 11, sizeof message - 12, format, arguments);
  va_end(arguments);
  if (length < 0) return;
  size_t total = 11 + static_cast<size_t>(length);
  // Worked case with a 100-byte buffer: a 200-character text gives length 200 and total 211,
  // clamped to 98. The newline then overwrites the terminating NUL at index 98, and 99 bytes are
  // written.
  if (total > sizeof message - 2) total = sizeof message - 2;
  message[total++] = '\n';
  // Standard error is the last place left to tell a failure: its own
  // failure has nowhere to go.
  // A progress line on the terminal is cleared first: the message gets
  // a line of its own, and the progress is drawn again below it.
  static const bool terminal = isatty(STDERR_FILENO) == 1;
  // "\r\033[K" returns to the first column and erases the rest of the line. Whether standard error
  // is a terminal is looked up once and kept for the whole process.
  if (terminal) (void)writeFully(STDERR_FILENO, "\r\033[K", 4);
  (void)writeFully(STDERR_FILENO, message, total);
}

// uname is tried on each call until it succeeds once. The result is kept in a static, so the
// returned pointer stays valid. Until uname succeeds, the literal "this node" is returned.
const char* nodeName() {
  static struct utsname machine;
  static bool known;
  if (!known) known = uname(&machine) == 0;
  return known ? machine.nodename : "this node";
}

// Reports a path as not found and names this node and the working directory, or "." when getcwd
// fails. This lets a job run on another machine show where it looked.
void unreachable(const char* path) {
  char here[PATH_MAX];
  if (getcwd(here, sizeof here) == nullptr) std::snprintf(here, sizeof here, ".");
  complain("%s: not found on %s (does it see the same file system at %s?)", path, nodeName(), here);
}

// Writes the usage to standard error and exits with kBatchUsage; it does not return to its caller.
void usageError() {
  (void)writeFully(STDERR_FILENO, kUsage, sizeof kUsage - 1);
  std::exit(kBatchUsage);
}

// The status, tab, path and newline go out in one writev where the descriptor takes them whole, so
// each result line is a single write. After the first failure, every later call returns false at
// once, so a broken output is reported only once.
bool writeResult(const char* status, const char* path) {
  static bool failed;
  if (failed) return false;
  struct iovec pieces[4] = {{const_cast<char*>(status), std::strlen(status)},
                            {const_cast<char*>("\t"), 1},
                            {const_cast<char*>(path), std::strlen(path)},
                            {const_cast<char*>("\n"), 1}};
  // The 2 counts the tab and the newline.
  const size_t total = pieces[0].iov_len + pieces[2].iov_len + 2;
  ssize_t written;
  do {
    written = writev(STDOUT_FILENO, pieces, 4);
  } while (written < 0 && errno == EINTR);
  if (written == static_cast<ssize_t>(total)) return true;
  // A short write: the rest goes piece by piece, still before the next file.
  size_t done = written < 0 ? 0 : static_cast<size_t>(written);
  if (written >= 0) {
    for (const iovec& piece : pieces) {
      if (done >= piece.iov_len) {
        done -= piece.iov_len;
        continue;
      }
      if (!writeFully(STDOUT_FILENO, static_cast<const char*>(piece.iov_base) + done,
                      piece.iov_len - done)) {
        break;
      }
      done = 0;
    }
    if (done == 0) return true;
  }
  // A negative writev result, or a failure while writing the rest, marks standard output as failed
  // for good. outputFailed then names the record being written, if one is set.
  failed = true;
  outputFailed(errno);
  return false;
}

namespace {
// The name of the record that standard output is currently written to, set by writingRecord.
// nullptr means the output is plain standard output.
const char* recordWritten;
}  // namespace

void writingRecord(const char* name) {
  recordWritten = name;
}

void outputFailed(int error) {
  if (recordWritten == nullptr) return complain("standard output: %s", std::strerror(error));
  recordFailed(recordWritten, error);
}

// A trailing ".part" is hidden from the name shown: "pack.tsv.part" (13 bytes) is shown as its
// first 8, "pack.tsv". A name that is exactly ".part" is shown whole, because the test needs more
// than 5 bytes.
void recordFailed(const char* name, int error) {
  // A record rebuilt under its temporary name is named as the user knows it.
  const size_t length = std::strlen(name);
  const int shown = static_cast<int>(
      length > 5 && std::strcmp(name + length - 5, ".part") == 0 ? length - 5 : length);
  // Only a full disk or an exceeded quota gets the longer advice about where to run from.
  if (error != ENOSPC && error != EDQUOT) {
    return complain("%.*s: %s", shown, name, std::strerror(error));
  }
  complain(
      "%.*s: %s: the records of the last run are kept; make room, or run again from a "
      "directory on another file system (the records are written to the working directory), "
      "or with --into on another file system",
      shown, name, std::strerror(error));
}

// When the results file is a nonempty regular file whose last byte is not a newline, one newline
// is added. This makes the next line appended start on its own line. Empty files, other kinds of
// file and any failure to read are left as they are.
void startResults(int fd) {
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size == 0) return;
  // The results are open for writing only: their last byte is read through
  // a descriptor of its own.
  char readerPath[32];
  // "/dev/fd/" plus any int fits in 32 bytes. pread below reads at an offset, so it moves no file
  // position.
  std::snprintf(readerPath, sizeof readerPath, "/dev/fd/%d", fd);
  const int reader = open(readerPath, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (reader < 0) return;
  char last;
  if (pread(reader, &last, 1, status.st_size - 1) == 1 && last != '\n') {
    (void)writeFully(fd, "\n", 1);
  }
  close(reader);
}

namespace {
// When set, each finished file writes one "+" byte to this descriptor in place of the terminal
// line. -1 means progress is drawn on standard error.
int progressFd = -1;
}  // namespace

void reportProgressTo(int fd) {
  progressFd = fd;
}

// Example: done 3 of total 10 draws "\rzel-batch: 3 of 10 files" over the previous line. When done
// equals total, the line ends with a newline. Nothing is drawn when standard error is not a
// terminal. 96 bytes hold two 20-digit counts.
void showProgress(size_t done, size_t total) {
  if (progressFd >= 0) {
    (void)writeFully(progressFd, "+", 1);
    return;
  }
  static const bool terminal = isatty(STDERR_FILENO) == 1;
  if (!terminal) return;
  char line[96];
  const int length = std::snprintf(line, sizeof line, "\rzel-batch: %zu of %zu files%s", done,
                                   total, done == total ? "\n" : "");
  if (length > 0) (void)writeFully(STDERR_FILENO, line, static_cast<size_t>(length));
}

// Splits at the last slash. "a/b/c.raw" gives directory "a/b" and name "c.raw". "/c.raw" gives
// directory "/", because a length of 1 is kept for the root. "c.raw" gives ".". The result is
// false when the directory does not fit, though name is already set.
bool splitPath(const char* path, char directory[kBatchPathCapacity], const char** name) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) {
    std::strcpy(directory, ".");
    *name = path;
    return true;
  }
  *name = slash + 1;
  const size_t length = slash == path ? 1 : static_cast<size_t>(slash - path);
  if (length >= kBatchPathCapacity) return false;
  std::memcpy(directory, path, length);
  directory[length] = '\0';
  return true;
}

// This is a check on the text only; links are not looked at. "a/../b" and "/x" are false. "a/..b",
// ".." inside a longer entry, and the empty path are true.
bool staysBelow(const char* path) {
  if (path[0] == '/') return false;
  for (const char* entry = path;;) {
    const char* end = std::strchr(entry, '/');
    const size_t length = end == nullptr ? std::strlen(entry) : static_cast<size_t>(end - entry);
    if (length == 2 && entry[0] == '.' && entry[1] == '.') return false;
    if (end == nullptr) return true;
    entry = end + 1;
  }
}

namespace {

// Set by recordsAreOwn. From then on, records are opened through openOwnRecord, and the name is
// checked before replaceRecord renames over it.
bool ownRecords = false;

void refuseRecord(const char* name, const char* why) {
  complain(
      "%s: refused: %s stands at the record's name; records are written and read only as this "
      "user's own regular files (remove it, or run from a directory of your own)",
      name, why);
  // EPERM tells openRecord that the refusal has already been reported, so it is not reported a
  // second time.
  errno = EPERM;
}

// Opens a record of the working directory as this user's own regular
// file: looked at first through a handle that opens nothing and follows no
// link, then opened as that very file; created where nothing stands.
int openOwnRecord(const char* name, int access, bool create) {
  // The attempts bound a race: the O_PATH look finds nothing, then O_EXCL creation finds a file
  // made in between. After eight such rounds the call gives up with EAGAIN.
  for (int attempt = 0; attempt < 8; ++attempt) {
    // O_PATH with O_NOFOLLOW opens a symbolic link itself instead of its target, so fstat judges
    // what stands at the name.
    const int handle = open(name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (handle < 0 && errno == ENOENT && create) {
      const int fd = open(name, access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd >= 0 || errno != EEXIST) return fd;
      continue;  // made by another meanwhile: looked at as it is
    }
    if (handle < 0) return -1;
    struct stat status;
    const char* why = fstat(handle, &status) != 0 ? std::strerror(errno) : notOwnFile(status);
    if (why != nullptr) {
      close(handle);
      refuseRecord(name, why);
      return -1;
    }
    // The file that was inspected is the one reopened. errno is saved across close, so the caller
    // sees the reopen's error.
    const int fd = reopenHandle(handle, access);
    const int error = errno;
    close(handle);
    errno = error;
    return fd;
  }
  errno = EAGAIN;
  return -1;
}

}  // namespace

void recordsAreOwn() {
  ownRecords = true;
}

int openRecord(const char* name, int flags) {
  // Records are always opened write-only. O_APPEND, O_CREAT and O_TRUNC are the only flags used.
  // O_TRUNC is never passed to open; it is applied below, so a refused file is never emptied.
  const int access = O_WRONLY | (flags & O_APPEND);
  const int fd = ownRecords ? openOwnRecord(name, access, (flags & O_CREAT) != 0)
                            : open(name, access | (flags & O_CREAT) | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (errno != EPERM || !ownRecords) recordFailed(name, errno);
    return -1;
  }
  // Emptied only once it is known to be this user's own; a device given
  // by name (/dev/null) has nothing to empty.
  struct stat status;
  if ((flags & O_TRUNC) != 0 && fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
      ftruncate(fd, 0) != 0) {
    recordFailed(name, errno);
    close(fd);
    return -1;
  }
  return fd;
}

// Writes "first\0second\0" with a single writeFully call. This is the pair form that a --names
// file holds.
bool appendPair(int fd, const char* first, const char* second) {
  std::string pair(first);
  pair.append(1, '\0').append(second).append(1, '\0');
  return writeFully(fd, pair.data(), pair.size());
}

// With own records, whatever stands at the name is judged by lstat, so a link is judged as itself,
// before rename puts the temporary over it. A name where nothing stands passes.
bool replaceRecord(const char* temporary, const char* name) {
  struct stat standing;
  if (ownRecords && lstat(name, &standing) == 0) {
    if (const char* why = notOwnFile(standing)) {
      refuseRecord(name, why);
      return false;
    }
  }
  if (rename(temporary, name) == 0) return true;
  recordFailed(name, errno);
  return false;
}

// Returns nullptr without reporting anything. The descriptor is closed if fdopen fails; once
// fdopen succeeds, fclose releases it.
FILE* openRecordForReading(const char* name) {
  const int fd =
      ownRecords ? openOwnRecord(name, O_RDONLY, false) : open(name, O_RDONLY | O_CLOEXEC);
  FILE* file = fd < 0 ? nullptr : fdopen(fd, "r");
  if (fd >= 0 && file == nullptr) close(fd);
  return file;
}

namespace {

// Makes path and its missing parents, as mkdir -p does: a directory the
// user typed, followed where it is a link.
bool makeGivenDirectory(const char* path) {
  std::string directory(path);
  // The search starts at index 1, so a leading "/" makes no empty first step. "a/b/c" makes "a",
  // "a/b" and "a/b/c". EEXIST counts as success even for a non-directory, which the later
  // O_DIRECTORY open rejects.
  for (size_t slash = directory.find('/', 1);; slash = directory.find('/', slash + 1)) {
    const std::string step = directory.substr(0, slash);
    if (mkdir(step.c_str(), 0777) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) return true;
  }
}

// The permission bits that a directory of the output tree may have: those
// of its counterpart in the tree it mirrors, or none where that cannot be
// looked at.
mode_t mirroredMode(std::string_view source) {
  const int fd = openTreeDirectoryPath(source);
  struct stat status;
  const bool known = fd >= 0 && fstat(fd, &status) == 0;
  if (fd >= 0) close(fd);
  // When the counterpart cannot be opened or looked at, 0700 (owner-only) is used.
  return known ? (status.st_mode & 0777) : 0700;
}

// One directory below parent, made where missing with mode (less the
// umask), never reached through a link; one of the runner's own that is
// more open than mode is narrowed to it.
int mirrorDirectory(int parent, const std::string& name, mode_t mode) {
  if (mkdirat(parent, name.c_str(), mode) != 0 && errno != EEXIST) return -1;
  // O_NOFOLLOW with O_DIRECTORY makes a link at the name fail the open instead of being followed.
  const int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat status;
  if (fd < 0 || fstat(fd, &status) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  const mode_t granted = status.st_mode & 0777;
  // Modes are only narrowed, never widened: granted 0777 with mode 0755 becomes 0755, while
  // granted 0700 stays 0700. A directory the effective user does not own is left as it is.
  if (status.st_uid == geteuid() && (granted & ~mode) != 0 && fchmod(fd, granted & mode) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// The given directory is made and opened once per process. The last relative directory keeps a
// cached descriptor, and each call returns a fresh duplicate for the caller to close.
int openOutputDirectory(const char* into, std::string_view relative) {
  // Files of one directory come together: the one made or found last is
  // there still.
  static std::string known;
  static int knownFd = -1;
  if (knownFd >= 0 && known == relative) return fcntl(knownFd, F_DUPFD_CLOEXEC, 0);
  static int intoFd = -1;
  if (intoFd < 0) {
    if (!makeGivenDirectory(into)) return -1;
    intoFd = open(into, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (intoFd < 0) return -1;
  }
  int current = fcntl(intoFd, F_DUPFD_CLOEXEC, 0);
  for (size_t start = 0; current >= 0 && start < relative.size();) {
    size_t slash = relative.find('/', start);
    if (slash == std::string_view::npos) slash = relative.size();
    const std::string name(relative.substr(start, slash - start));
    start = slash + 1;
    // Empty and "." entries are skipped, so "a//./b" walks through "a" and then "b".
    if (name.empty() || name == ".") continue;
    // Each level takes the mode of the same prefix in the source tree: for "a/b", "a" mirrors
    // source "a" and "b" mirrors "a/b".
    const int next = mirrorDirectory(current, name, mirroredMode(relative.substr(0, slash)));
    const int error = errno;
    close(current);
    errno = error;
    current = next;
  }
  if (current < 0) return -1;
  // The cache is replaced only after the whole walk succeeded.
  if (knownFd >= 0) close(knownFd);
  known = relative;
  knownFd = fcntl(current, F_DUPFD_CLOEXEC, 0);
  return current;
}

// Example: into "/out", path "d/old" and corrected name "new" give "/out/d/new.zel". Without a
// corrected name, the whole path gets ".zel". A result that does not fit fails with ENAMETOOLONG.
bool containerPath(const char* path, const char* into, char container[kBatchPathCapacity]) {
  // A corrected name stands in for the path's last entry.
  const char* corrected = correctedName(path);
  const int kept = corrected == nullptr ? static_cast<int>(std::strlen(path))
                                        : static_cast<int>(lastEntry(path) - path);
  if (corrected == nullptr) corrected = "";
  const int length = into != nullptr ? std::snprintf(container, kBatchPathCapacity, "%s/%.*s%s.zel",
                                                     into, kept, path, corrected)
                                     : std::snprintf(container, kBatchPathCapacity, "%.*s%s.zel",
                                                     kept, path, corrected);
  if (length < 0 || length >= static_cast<int>(kBatchPathCapacity)) {
    errno = ENAMETOOLONG;
    return false;
  }
  return true;
}

namespace {

bool allDigits(const char* begin, const char* end) {
  // An empty run of digits is rejected, so "_x1x2x16u" fails.
  if (begin == end) return false;
  for (const char* c = begin; c != end; ++c) {
    if (*c < '0' || *c > '9') return false;
  }
  return true;
}

// Whether the entry's text from `tail` on is _WxHxZxTYPE as raw2zel
// composes it: three decimal numbers and a type it writes.
bool composedTail(const char* tail) {
  // "_512x512x64x16u" is accepted; "_512x512x64x16u.bak" is not, because the type must end the
  // text.
  if (*tail != '_') return false;
  const char* at = tail + 1;
  for (int i = 0; i < 3; ++i) {
    const char* x = std::strchr(at, 'x');
    if (x == nullptr || !allDigits(at, x)) return false;
    at = x + 1;
  }
  return std::strcmp(at, "16u") == 0 || std::strcmp(at, "16s") == 0 ||
         std::strcmp(at, "32f") == 0 || std::strcmp(at, kUnknownSampleToken) == 0;
}

}  // namespace

// Example: "d/scan_512x512x64x16u.zel" gives "d/scan", and "d/a_b.zel" stays "d/a_b". Only the
// last underscore of the last entry is tried.
void unpackBase(const char* container, char base[kBatchPathCapacity]) {
  std::snprintf(base, kBatchPathCapacity, "%s", container);
  size_t length = std::strlen(base);
  if (length >= 4 && std::strcmp(base + length - 4, ".zel") == 0) base[length -= 4] = '\0';
  char* entry = const_cast<char*>(lastEntry(base));
  char* underscore = std::strrchr(entry, '_');
  if (underscore != nullptr && composedTail(underscore)) *underscore = '\0';
}

// A container is whole when it is a regular file, its full header reads, and its length past the
// header equals the bytes the header promises. A type that volumeBytes rejects counts as not
// whole.
bool containerIsWhole(const char* path) {
  TreeEntry entry = {-1, nullptr};
  if (!openTreeDirectory(path, entry)) return false;
  const int fd = openRegularAt(entry.directory, entry.name);
  close(entry.directory);
  if (fd < 0) return false;
  struct stat status;
  uint8_t header[kHeaderSize];
  VolumeDescriptor volume = {};
  uint64_t bytes = 0;
  bool whole = fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
               readFromStart(fd, reinterpret_cast<char*>(header), kHeaderSize) == kHeaderSize;
  if (whole) {
    decodeHeader(header, volume);
    whole =
        volumeBytes(volume, bytes) && static_cast<uint64_t>(status.st_size) - kHeaderSize == bytes;
  }
  close(fd);
  return whole;
}

// Consumes "--names FILE" only at the front of the remaining arguments. A loader status other than
// kBatchDone becomes the exit status.
void takeNames(int& argc, char**& argv) {
  if (argc == 0 || std::strcmp(argv[0], "--names") != 0) return;
  if (argc < 2) usageError();
  const int loaded = loadCorrectedNames(argv[1]);
  if (loaded != kBatchDone) std::exit(loaded);
  argc -= 2;
  argv += 2;
}

namespace {

// A relative directory is joined to getcwd. The result is false when getcwd fails or the joined
// path does not fit.
bool absoluteInto(const char* into, char absolute[kBatchPathCapacity]) {
  if (into[0] == '/') {
    return std::snprintf(absolute, kBatchPathCapacity, "%s", into) <
           static_cast<int>(kBatchPathCapacity);
  }
  char here[PATH_MAX];
  if (getcwd(here, sizeof here) == nullptr) return false;
  return std::snprintf(absolute, kBatchPathCapacity, "%s/%s", here, into) <
         static_cast<int>(kBatchPathCapacity);
}

// The qsort comparator for an array of char* entries; it orders them byte by byte.
int byText(const void* a, const void* b) {
  return std::strcmp(*static_cast<char* const*>(a), *static_cast<char* const*>(b));
}

}  // namespace

// Consumes "--into DIR" only at the front of the remaining arguments. A missing or empty DIR is a
// usage error. The absolute form is kept in the caller's buffer and returned.
const char* takeInto(int& argc, char**& argv, char absolute[kBatchPathCapacity]) {
  if (argc == 0 || std::strcmp(argv[0], "--into") != 0) return nullptr;
  if (argc < 2 || argv[1][0] == '\0') usageError();
  if (!absoluteInto(argv[1], absolute)) {
    complain("%s: %s", argv[1], std::strerror(errno));
    std::exit(kBatchTrouble);
  }
  // The output tree is reached from the directory given, as typed.
  addTreeRoot(absolute);
  argc -= 2;
  argv += 2;
  return absolute;
}

// The directory part of base is kept, and its last entry is replaced by the name composed from the
// volume's dimensions and type token.
bool unpackedPath(const char* base, const VolumeDescriptor& volume, char path[kBatchPathCapacity]) {
  char name[kTextCapacity];
  const char* entry = lastEntry(base);
  return composeRawName(entry, volume.w, volume.h, volume.z, sampleTokenFromCode(volume.code),
                        name) &&
         std::snprintf(path, kBatchPathCapacity, "%.*s%s", static_cast<int>(entry - base), base,
                       name) < static_cast<int>(kBatchPathCapacity);
}

// Example: "a\tb\n" has length 4 and returns 3 with complete true. A last line without a newline
// returns its full length with complete false. End of input and read errors both give -1.
ssize_t readLine(FILE* file, char** line, size_t* capacity, bool& complete) {
  const ssize_t length = getline(line, capacity, file);
  if (length <= 0) return -1;
  complete = (*line)[length - 1] == '\n';
  if (complete) (*line)[length - 1] = '\0';
  return complete ? length - 1 : length;
}

// Capacity starts at 64 and doubles when full. A failed strdup still counts as an entry, a null
// one, which freePathList frees without effect.
bool appendPath(PathList& list, const char* path) {
  if (list.count == list.capacity) {
    const size_t capacity = list.capacity == 0 ? 64 : 2 * list.capacity;
    char** grown = static_cast<char**>(std::realloc(list.items, capacity * sizeof *list.items));
    if (grown == nullptr) return false;
    list.items = grown;
    list.capacity = capacity;
  }
  list.items[list.count] = strdup(path);
  return list.items[list.count++] != nullptr;
}

void sortPaths(PathList& list) {
  if (list.count > 1) std::qsort(list.items, list.count, sizeof *list.items, byText);
}

// Resets the list to empty, so it can be filled again.
void freePathList(PathList& list) {
  for (size_t i = 0; i < list.count; ++i)
    std::free(list.items[i]);
  std::free(list.items);
  list = {};
}

// Help is answered before prepareConversions runs. argv is moved past the program and command
// names, so each command sees only its own arguments. An unknown command complains, then exits
// through usageError.
int programMain(int argc, char** argv) {
  if (argc < 2) usageError();
  const char* command = argv[1];
  if (std::strcmp(command, "-h") == 0 || std::strcmp(command, "--help") == 0) {
    // The usage stands once, in the help and in a usage error alike.
    if (!writeFully(STDOUT_FILENO, kHelpIntro, sizeof kHelpIntro - 1) ||
        !writeFully(STDOUT_FILENO, kUsage, sizeof kUsage - 1) ||
        !writeFully(STDOUT_FILENO, kHelpMore, sizeof kHelpMore - 1)) {
      return kBatchTrouble;
    }
    return kBatchDone;
  }
  if (!prepareConversions()) return kBatchTrouble;
  argc -= 2;
  argv += 2;
  if (std::strcmp(command, "list") == 0) return listCommand(argc, argv);
  if (std::strcmp(command, "check") == 0) return checkCommand(argc, argv);
  if (std::strcmp(command, "pack") == 0) return packCommand(argc, argv);
  if (std::strcmp(command, "unpack") == 0) return unpackCommand(argc, argv);
  if (std::strcmp(command, "convert") == 0) return convertStep(argc, argv);
  if (std::strcmp(command, "verify") == 0) return verifyStep(argc, argv);
  if (std::strcmp(command, "account") == 0) return reckonCommand(false, argc, argv);
  if (std::strcmp(command, "retire") == 0) return reckonCommand(true, argc, argv);
  complain("%s: no such command", command);
  usageError();
}
