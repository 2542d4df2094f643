// SPDX-License-Identifier: MIT
// zel-retire: the engine of `zel-batch retire`, which removes the originals
// of a batch conversion once their outputs are proven: the output holds
// exactly the original's samples, its name or header reads back as the
// original's, and it is on disk. zel-batch hands it one record per listed
// file on standard input, three NUL-terminated fields: the status the runs
// gave the file ("missing" where none did), the file's path as listed, and
// its output (pack: the container; unpack: the base name raw2zel composed
// the raw file's name from). It prints "status<TAB>path" for every record.
//
// Originals are removed in batches: every output of a batch is verified,
// given the original's times (and owner and group, where the run may), and
// then the file systems holding the outputs are synced once, before any
// original of the batch goes. A power cut at any instant therefore leaves
// each volume as its original, as its verified container, or as both.
//
// POSIX only, as zel-batch is: it calls the system directly.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "container_header.h"
#include "raw_volume_name.h"

namespace {

enum Status { kAllRetired = 0, kSomeKept = 1, kTrouble = 2 };

enum class Mode { kPack, kUnpack };

constexpr size_t kFieldCapacity = PATH_MAX;
constexpr size_t kBatchSize = 256;
constexpr size_t kDevicesCapacity = 16;
constexpr size_t kCompareChunk = 1 << 20;

// One original waiting for its batch's sync.
struct Verified {
  char path[kFieldCapacity];
};

struct Record {
  char status[32];
  char path[kFieldCapacity];
  char output[kFieldCapacity];
};

// A file system that holds outputs of the batch, and one of its files to
// sync it through.
struct Device {
  dev_t device;
  int fd;
};

Record record;
Verified batch[kBatchSize];
size_t batchCount;
Device devices[kDevicesCapacity];
size_t deviceCount;
char tree[PATH_MAX];
char composed[kTextCapacity + kFieldCapacity];
char scratch[kWorkBufferSize];
alignas(4096) char originalChunk[kCompareChunk];
alignas(4096) char outputChunk[kCompareChunk];
bool kept;
bool trouble;

void report(const char* status, const char* path) {
  std::printf("%s\t%s\n", status, path);
  if (std::strcmp(status, "retired") != 0) kept = true;
}

// ---- Reading the records.

// Reads one NUL-terminated field; false at the end of the input or on a
// field that does not fit (which is trouble).
bool readField(char* field, size_t capacity) {
  size_t length = 0;
  for (int c; (c = std::getchar()) != EOF;) {
    if (c == '\0') {
      field[length] = '\0';
      return true;
    }
    if (length + 1 == capacity) {
      std::fprintf(stderr, "zel-retire: a field passes %zu bytes\n", capacity - 1);
      trouble = true;
      return false;
    }
    field[length++] = static_cast<char>(c);
  }
  if (length != 0) {
    std::fprintf(stderr, "zel-retire: the last record is cut short\n");
    trouble = true;
  }
  return false;
}

bool readRecord() {
  return readField(record.status, sizeof record.status) &&
         readField(record.path, sizeof record.path) &&
         readField(record.output, sizeof record.output);
}

// ---- The checks.

const char* lastEntryOf(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash == nullptr ? path : slash + 1;
}

// Whether the path stays within the tree the run started in: relative,
// without a ".." entry, and not led out of it by a linked directory.
bool withinTree(const char* path) {
  if (path[0] == '/') return false;
  for (const char* entry = path; *entry != '\0';) {
    const char* end = std::strchr(entry, '/');
    const size_t length = end == nullptr ? std::strlen(entry) : static_cast<size_t>(end - entry);
    if (length == 2 && entry[0] == '.' && entry[1] == '.') return false;
    if (end == nullptr) break;
    entry = end + 1;
  }
  char directory[kFieldCapacity];
  std::snprintf(directory, sizeof directory, "%s", path);
  char* slash = std::strrchr(directory, '/');
  if (slash == nullptr) return true;
  *slash = '\0';
  char resolved[PATH_MAX];
  if (realpath(directory, resolved) == nullptr) return false;
  const size_t treeLength = std::strlen(tree);
  return std::strncmp(resolved, tree, treeLength) == 0 &&
         (resolved[treeLength] == '/' || resolved[treeLength] == '\0' || treeLength == 1);
}

// Whether the raw-volume name's entry reads back as exactly the header:
// it scans, raw2zel knows its type, and composing it again gives the same
// entry (no octal or hexadecimal number, nothing after the type).
bool readsAs(const char* entry, const uint8_t header[kHeaderSize]) {
  VolumeDescriptor named = {};
  if (!parseRawName(entry, scratch, named) || !dimensionsFitHeader(named)) return false;
  named.code = sampleCodeFromToken(named.token);
  if (named.code == kUnknownSampleCode) return false;
  uint8_t encoded[kHeaderSize];
  encodeHeader(named, encoded);
  char again[kTextCapacity];
  return std::memcmp(encoded, header, kHeaderSize) == 0 &&
         composeRawName(named.baseName, named.w, named.h, named.z, named.token, again) &&
         std::strcmp(again, entry) == 0;
}

uint64_t volumeBytes(const uint8_t header[kHeaderSize]) {
  VolumeDescriptor volume = {};
  decodeHeader(header, volume);
  return static_cast<uint64_t>(volume.w) * static_cast<uint64_t>(volume.h) *
         static_cast<uint64_t>(volume.z) * static_cast<uint64_t>(sampleBytesFromCode(volume.code));
}

bool readHeader(int fd, uint8_t header[kHeaderSize]) {
  return pread(fd, header, kHeaderSize, 0) == kHeaderSize;
}

ssize_t readAt(int fd, char* buffer, size_t count, off_t offset) {
  size_t done = 0;
  while (done < count) {
    const ssize_t got = pread(fd, buffer + done, count - done, offset + static_cast<off_t>(done));
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    done += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

// Whether the raw file holds, byte for byte, the container's samples.
bool sameSamples(int raw, int container, uint64_t bytes) {
  for (uint64_t at = 0; at < bytes;) {
    const size_t want =
        bytes - at < kCompareChunk ? static_cast<size_t>(bytes - at) : kCompareChunk;
    const ssize_t a = readAt(raw, originalChunk, want, static_cast<off_t>(at));
    const ssize_t b = readAt(container, outputChunk, want, static_cast<off_t>(at + kHeaderSize));
    if (a != static_cast<ssize_t>(want) || b != a) return false;
    if (std::memcmp(originalChunk, outputChunk, want) != 0) return false;
    at += want;
  }
  return true;
}

int openRegular(const char* path, struct stat& status) {
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

// The original's times pass to the output, and where the run may (root)
// its owner and group, so that the output stands in for it.
bool carryAttributes(const struct stat& original, int output) {
  const struct timespec times[2] = {original.st_atim, original.st_mtim};
  if (futimens(output, times) != 0) return false;
  if (geteuid() == 0 && fchown(output, original.st_uid, original.st_gid) != 0) return false;
  return true;
}

// Keeps a descriptor of the output's file system, for the batch's sync.
bool rememberDevice(int output, dev_t device) {
  for (size_t i = 0; i < deviceCount; ++i) {
    if (devices[i].device == device) return true;
  }
  if (deviceCount == kDevicesCapacity) return false;
  const int fd = dup(output);
  if (fd < 0) return false;
  devices[deviceCount++] = {device, fd};
  return true;
}

// Verifies one record whose runs succeeded; the status that keeps its
// original, or nullptr when the original may go once the batch is synced.
const char* verify(Mode mode) {
  struct stat original;
  if (lstat(record.path, &original) != 0) return "missing";
  if (S_ISLNK(original.st_mode) || !withinTree(record.path)) return "outside";
  const int in = openRegular(record.path, original);
  if (in < 0) return "missing";
  const char* outputPath = record.output;
  uint8_t header[kHeaderSize];
  const char* verdict = nullptr;
  if (mode == Mode::kUnpack) {
    // The container is the original: its header names the raw file.
    VolumeDescriptor volume = {};
    if (!readHeader(in, header)) {
      close(in);
      return "not-whole";
    }
    decodeHeader(header, volume);
    if (!composeRawName(record.output, volume.w, volume.h, volume.z,
                        sampleTokenFromCode(volume.code), composed)) {
      close(in);
      return "failed";
    }
    outputPath = composed;
  }
  struct stat output;
  const int out = openRegular(outputPath, output);
  if (out < 0) {
    close(in);
    return "not-whole";
  }
  const int container = mode == Mode::kPack ? out : in;
  const int raw = mode == Mode::kPack ? in : out;
  const struct stat& rawStatus = mode == Mode::kPack ? original : output;
  const struct stat& containerStatus = mode == Mode::kPack ? output : original;
  const char* rawEntry = lastEntryOf(mode == Mode::kPack ? record.path : outputPath);
  const uint64_t bytes = readHeader(container, header) ? volumeBytes(header) : 0;
  // The name comes first: where it does not read back, it is the only
  // record of what its author meant, whatever else holds.
  if (original.st_dev == output.st_dev && original.st_ino == output.st_ino) {
    verdict = "differs";
  } else if (containerStatus.st_size < kHeaderSize) {
    verdict = "not-whole";
  } else if (!readsAs(rawEntry, header)) {
    verdict = "renamed";
  } else if (static_cast<uint64_t>(containerStatus.st_size) - kHeaderSize != bytes) {
    verdict = "not-whole";
  } else if (static_cast<uint64_t>(rawStatus.st_size) != bytes ||
             !sameSamples(raw, container, bytes)) {
    verdict = "differs";
  } else if (!carryAttributes(original, out) || !rememberDevice(out, output.st_dev)) {
    std::fprintf(stderr, "zel-retire: %s: %s\n", outputPath, std::strerror(errno));
    verdict = "failed";
  }
  close(in);
  close(out);
  return verdict;
}

// Syncs the file systems that hold the batch's outputs, then removes the
// batch's originals; nothing is removed unless every sync succeeded.
void retireBatch() {
  bool synced = true;
  for (size_t i = 0; i < deviceCount; ++i) {
    if (syncfs(devices[i].fd) != 0) {
      std::fprintf(stderr, "zel-retire: cannot sync the outputs: %s\n", std::strerror(errno));
      synced = false;
    }
    close(devices[i].fd);
  }
  deviceCount = 0;
  for (size_t i = 0; i < batchCount; ++i) {
    if (!synced) {
      report("not-synced", batch[i].path);
    } else if (unlink(batch[i].path) != 0) {
      std::fprintf(stderr, "zel-retire: %s: %s\n", batch[i].path, std::strerror(errno));
      report("not-removed", batch[i].path);
    } else {
      report("retired", batch[i].path);
    }
  }
  batchCount = 0;
}

void judge(Mode mode) {
  if (std::strcmp(record.status, "missing") == 0) return report("missing", record.path);
  if (std::strcmp(record.status, "0") != 0) return report("failed", record.path);
  const char* verdict = verify(mode);
  if (verdict != nullptr) return report(verdict, record.path);
  std::snprintf(batch[batchCount++].path, kFieldCapacity, "%s", record.path);
  if (batchCount == kBatchSize || deviceCount == kDevicesCapacity) retireBatch();
}

int usage() {
  std::fprintf(stderr, "Usage: zel-retire pack|unpack < RECORDS\n");
  return kTrouble;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return usage();
  Mode mode;
  if (std::strcmp(argv[1], "pack") == 0) {
    mode = Mode::kPack;
  } else if (std::strcmp(argv[1], "unpack") == 0) {
    mode = Mode::kUnpack;
  } else {
    return usage();
  }
  if (realpath(".", tree) == nullptr) {
    std::fprintf(stderr, "zel-retire: the working directory: %s\n", std::strerror(errno));
    return kTrouble;
  }
  while (readRecord())
    judge(mode);
  retireBatch();
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "zel-retire: standard output: %s\n", std::strerror(errno));
    return kTrouble;
  }
  return trouble ? kTrouble : kept ? kSomeKept : kAllRetired;
}
