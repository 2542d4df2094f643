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

#include "batch.h"
#include "container_header.h"
#include "conversion.h"
#include "names.h"
#include "platform.h"
#include "raw_volume_name.h"

namespace {

constexpr char kUsage[] =
    "Usage:\n"
    "  zel-batch list [--left-out FILE] DIR...\n"
    "  zel-batch check [--check] FILE...\n"
    "  zel-batch pack [--into DIR] FILE...\n"
    "  zel-batch unpack DIR CONTAINER...\n"
    "  zel-batch account pack [--into DIR] LIST RESULT...\n"
    "  zel-batch account unpack LIST DIR RESULT...\n"
    "  zel-batch retire pack [--into DIR] LIST RESULT...\n"
    "  zel-batch retire unpack LIST DIR RESULT...\n"
    "  zel-batch --help\n";

constexpr char kHelp[] =
    "zel-batch: the body of a batch conversion, for a shell loop, GNU parallel\n"
    "(locally or over ssh) or a Slurm job array, and the reckoning after it.\n"
    "\n"
    "  zel-batch list [--left-out FILE] DIR...    the convention's files, one a line\n"
    "  zel-batch check [--check] FILE...          zel-info --name --tsv, as pack reads each\n"
    "  zel-batch pack [--into DIR] FILE...        raw2zel c FILE FILE.zel, in FILE's directory\n"
    "  zel-batch unpack DIR CONTAINER...          raw2zel d CONTAINER DIR/BASE\n"
    "  zel-batch account pack [--into DIR] LIST RESULT...\n"
    "  zel-batch account unpack LIST DIR RESULT...\n"
    "  zel-batch retire pack [--into DIR] LIST RESULT...\n"
    "  zel-batch retire unpack LIST DIR RESULT...\n"
    "\n"
    "list prints every file below the DIRs that follows NAME_WxHxZxTYPE (TYPE\n"
    "16u, 16s or 32f, nothing after it), and with --left-out writes every other\n"
    "entry to FILE as \"reason<TAB>path\": each entry is in exactly one of them.\n"
    "Symbolic links are left out; the files they lead to are listed where the\n"
    "tree holds them.\n"
    "\n"
    "check reads each name from within its directory, as pack does, and prints\n"
    "zel-info's columns with the whole path; a file that cannot be read is\n"
    "flagged \"unreadable\" and named on standard error with the reason. With\n"
    "--check, zel-info also reads the samples: a width, height or type they\n"
    "contradict is a warning, and its columns of the samples follow.\n"
    "\n"
    "pack and unpack print one line per file, \"status<TAB>path\", as soon as\n"
    "that file is done, so a job that dies leaves the lines of what it did.\n"
    "They exit 1 when any file would be on account's list (failed, or its\n"
    "output not whole), so that the engine's own record flags the job, and\n"
    "name the likely cause of each failure on standard error. With --into\n"
    "DIR, pack writes the container of FILE as DIR/FILE.zel (directories made\n"
    "as needed), so a read-only tree converts unchanged. unpack cuts a\n"
    "trailing _WxHxZxTYPE from the container's name only where it has that\n"
    "form, and never lets two containers of one job write one file. raw2zel and\n"
    "zel-info are the ones installed beside this script, whatever PATH a\n"
    "remote shell has.\n"
    "\n"
    "account reads LIST (one input path a line, as the run was given them)\n"
    "and the RESULT files of every run over it (for unpack, DIR is the\n"
    "directory the run unpacked into), and prints \"status<TAB>path\" for each\n"
    "input not converted: the last status raw2zel gave it, \"missing\" where no\n"
    "run reported it (its job never ran, was cancelled or died), \"not-whole\"\n"
    "where raw2zel succeeded but the output is missing or not whole, or\n"
    "\"collision\" where two containers unpack to one file that does not hold\n"
    "this one. Its second column, cut out, is the list for the next run. A\n"
    "results line cut short by a full disk is ignored. It exits 0 when nothing\n"
    "is left, 1 otherwise, and 3 when the list could not be written whole.\n"
    "\n"
    "retire removes each listed original whose output is proven: status 0,\n"
    "whole, its samples byte for byte the original's, its name or header\n"
    "reading back as the original's, and synced to disk before the original\n"
    "goes. It prints \"status<TAB>path\" for every listed file: \"retired\", or\n";

bool writeAll(int fd, const char* text, size_t length) {
  return writeFully(fd, text, length);
}

}  // namespace

void complain(const char* format, ...) {
  char message[2 * kBatchPathCapacity];
  std::memcpy(message, "zel-batch: ", 11);
  va_list arguments;
  va_start(arguments, format);
  const int length = std::vsnprintf(message + 11, sizeof message - 12, format, arguments);
  va_end(arguments);
  if (length < 0) return;
  size_t total = 11 + static_cast<size_t>(length);
  if (total > sizeof message - 2) total = sizeof message - 2;
  message[total++] = '\n';
  // Standard error is the last place left to tell a failure: its own
  // failure has nowhere to go.
  (void)writeAll(STDERR_FILENO, message, total);
}

const char* nodeName() {
  static struct utsname machine;
  static bool known;
  if (!known) known = uname(&machine) == 0;
  return known ? machine.nodename : "this node";
}

void unreachable(const char* path) {
  char here[PATH_MAX];
  if (getcwd(here, sizeof here) == nullptr) std::snprintf(here, sizeof here, ".");
  complain("%s: not found on %s (does it see the same file system at %s?)", path, nodeName(), here);
}

void usageError() {
  (void)writeAll(STDERR_FILENO, kUsage, sizeof kUsage - 1);
  std::exit(kBatchUsage);
}

bool writeResult(const char* status, const char* path) {
  static bool failed;
  if (failed) return false;
  struct iovec pieces[4] = {{const_cast<char*>(status), std::strlen(status)},
                            {const_cast<char*>("\t"), 1},
                            {const_cast<char*>(path), std::strlen(path)},
                            {const_cast<char*>("\n"), 1}};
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
      if (!writeAll(STDOUT_FILENO, static_cast<const char*>(piece.iov_base) + done,
                    piece.iov_len - done)) {
        break;
      }
      done = 0;
    }
    if (done == 0) return true;
  }
  failed = true;
  complain("standard output: %s", std::strerror(errno));
  return false;
}

void startResults() {
  struct stat status;
  if (fstat(STDOUT_FILENO, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size == 0) {
    return;
  }
  // Standard output is open for writing only: its last byte is read
  // through a descriptor of its own.
  const int reader = open("/dev/fd/1", O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (reader < 0) return;
  char last;
  if (pread(reader, &last, 1, status.st_size - 1) == 1 && last != '\n') {
    (void)writeAll(STDOUT_FILENO, "\n", 1);
  }
  close(reader);
}

namespace {
int progressFd = -1;
}  // namespace

void reportProgressTo(int fd) {
  progressFd = fd;
}

void showProgress(size_t done, size_t total) {
  if (progressFd >= 0) {
    (void)writeAll(progressFd, "+", 1);
    return;
  }
  static const bool terminal = isatty(STDERR_FILENO) == 1;
  if (!terminal) return;
  char line[96];
  const int length = std::snprintf(line, sizeof line, "\rzel-batch: %zu of %zu files%s", done,
                                   total, done == total ? "\n" : "");
  if (length > 0) (void)writeAll(STDERR_FILENO, line, static_cast<size_t>(length));
}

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

bool makeParentDirectories(const char* path) {
  char directory[kBatchPathCapacity];
  if (std::snprintf(directory, sizeof directory, "%s", path) >=
      static_cast<int>(sizeof directory)) {
    errno = ENAMETOOLONG;
    return false;
  }
  char* last = std::strrchr(directory, '/');
  if (last == nullptr || last == directory) return true;
  *last = '\0';
  // Each step down the path, made where it is missing.
  for (char* slash = directory + 1;; ++slash) {
    slash = std::strchr(slash, '/');
    if (slash != nullptr) *slash = '\0';
    if (mkdir(directory, 0777) != 0 && errno != EEXIST) return false;
    if (slash == nullptr) break;
    *slash = '/';
  }
  struct stat status;
  if (stat(directory, &status) != 0) return false;
  if (!S_ISDIR(status.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  return true;
}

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
  if (begin == end) return false;
  for (const char* c = begin; c != end; ++c) {
    if (*c < '0' || *c > '9') return false;
  }
  return true;
}

// Whether the entry's text from `tail` on is _WxHxZxTYPE as raw2zel
// composes it: three decimal numbers and a type it writes.
bool composedTail(const char* tail) {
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

void unpackBase(const char* container, char base[kBatchPathCapacity]) {
  std::snprintf(base, kBatchPathCapacity, "%s", container);
  size_t length = std::strlen(base);
  if (length >= 4 && std::strcmp(base + length - 4, ".zel") == 0) base[length -= 4] = '\0';
  char* entry = const_cast<char*>(lastEntry(base));
  char* underscore = std::strrchr(entry, '_');
  if (underscore != nullptr && composedTail(underscore)) *underscore = '\0';
}

bool containerIsWhole(const char* path) {
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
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

void takeNames(int& argc, char**& argv) {
  if (argc == 0 || std::strcmp(argv[0], "--names") != 0) return;
  if (argc < 2) usageError();
  if (!loadCorrectedNames(argv[1])) std::exit(kBatchTrouble);
  argc -= 2;
  argv += 2;
}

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

int programMain(int argc, char** argv) {
  if (argc < 2) usageError();
  const char* command = argv[1];
  if (std::strcmp(command, "-h") == 0 || std::strcmp(command, "--help") == 0) {
    if (!writeAll(STDOUT_FILENO, kHelp, sizeof kHelp - 1)) return kBatchTrouble;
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
  usageError();
}
