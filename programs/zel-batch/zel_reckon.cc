// SPDX-License-Identifier: MIT
// zel-reckon: the engine of `zel-batch account` and `zel-batch retire`,
// which set a batch conversion's results against its list. zel-batch hands
// it one record per listed file on standard input, three NUL-terminated
// fields: the status the runs gave the file ("missing" where none did), the
// file's path as listed, and its output (pack: the container; unpack: the
// base name raw2zel composed the raw file's name from).
//
// account prints "status<TAB>path" for every file not converted: the runs'
// status, or "not-whole" where the output is missing or its length is not
// what the header promises, or "collision" where two inputs of an unpack
// write one output and it does not hold this one's samples.
//
// retire removes the originals once their outputs are proven: the output
// holds exactly the original's samples, its name or header reads back as
// the original's, and it is on disk. It prints "status<TAB>path" for every
// record. Originals are removed in batches: every output of a batch is verified,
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
#include "platform.h"
#include "raw_volume_name.h"

namespace {

enum Status { kNothingLeft = 0, kSomeLeft = 1, kUsage = 2, kTrouble = 3 };

enum class Mode { kPack, kUnpack };

constexpr size_t kFieldCapacity = PATH_MAX;
constexpr size_t kBatchSize = 256;
constexpr size_t kDevicesCapacity = 16;
constexpr size_t kCompareChunk = 1 << 20;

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
// The originals waiting for their batch's sync.
char batch[kBatchSize][kFieldCapacity];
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

// ---- Outputs claimed by the inputs of an unpack, to find two that write
// one file: a hash of each output's name, and where its first claimant's
// path is kept.
constexpr size_t kClaimSlots = size_t{1} << 20;
constexpr size_t kArenaSize = size_t{32} << 20;

struct Claim {
  uint64_t hash;      // 0: free
  uint32_t claimant;  // offset of the first claimant's path in the arena
  bool reported;      // the first claimant is listed already
};

Claim claims[kClaimSlots];
char arena[kArenaSize];
size_t arenaUsed;
size_t claimCount;

uint64_t hashOf(const char* text) {
  uint64_t hash = 1469598103934665603u;  // FNV-1a
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c != 0; ++c)
    hash = (hash ^ *c) * 1099511628211u;
  return hash == 0 ? 1 : hash;
}

// The claim on output, made by path where it was free; nullptr when the
// table or the arena is full (then collisions go unseen, and are said so).
Claim* claim(const char* output, const char* path, bool& first) {
  const uint64_t hash = hashOf(output);
  size_t slot = hash & (kClaimSlots - 1);
  while (claims[slot].hash != 0 && claims[slot].hash != hash)
    slot = (slot + 1) & (kClaimSlots - 1);
  first = claims[slot].hash == 0;
  if (!first) return &claims[slot];
  const size_t length = std::strlen(path) + 1;
  if (claimCount + 1 >= kClaimSlots / 2 || arenaUsed + length > kArenaSize) {
    static bool told;
    if (!told) std::fprintf(stderr, "zel-reckon: too many files to look for collisions in all\n");
    told = true;
    return nullptr;
  }
  std::memcpy(arena + arenaUsed, path, length);
  claims[slot] = {hash, static_cast<uint32_t>(arenaUsed), false};
  arenaUsed += length;
  ++claimCount;
  return &claims[slot];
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
      std::fprintf(stderr, "zel-reckon: a field passes %zu bytes\n", capacity - 1);
      trouble = true;
      return false;
    }
    field[length++] = static_cast<char>(c);
  }
  if (length != 0) {
    std::fprintf(stderr, "zel-reckon: the last record is cut short\n");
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

// The bytes of samples the header promises; false for an unknown type
// code, which promises none (an empty volume promises 0).
bool samplesOf(const uint8_t header[kHeaderSize], uint64_t& bytes) {
  VolumeDescriptor volume = {};
  decodeHeader(header, volume);
  return volumeBytes(volume, bytes);
}

// The header, read wherever the file's read position stands.
bool readHeader(int fd, uint8_t header[kHeaderSize]) {
  return readFromStart(fd, reinterpret_cast<char*>(header), kHeaderSize) == kHeaderSize;
}

// Composes into `composed` the name of the raw file that unpacking the
// container with this header from `base` writes.
bool composeUnpackedName(const uint8_t header[kHeaderSize], const char* base) {
  VolumeDescriptor volume = {};
  decodeHeader(header, volume);
  return composeRawName(base, volume.w, volume.h, volume.z, sampleTokenFromCode(volume.code),
                        composed);
}

// Whether the raw file holds, byte for byte, the container's samples; both
// read from their first byte on.
bool sameSamples(int raw, int container, uint64_t bytes) {
  if (readFully(container, outputChunk, kHeaderSize) != kHeaderSize) return false;
  for (uint64_t at = 0; at < bytes;) {
    const size_t want =
        bytes - at < kCompareChunk ? static_cast<size_t>(bytes - at) : kCompareChunk;
    const ptrdiff_t got = readFully(raw, originalChunk, want);
    if (got != static_cast<ptrdiff_t>(want) || readFully(container, outputChunk, want) != got ||
        std::memcmp(originalChunk, outputChunk, want) != 0) {
      return false;
    }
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

// Whether the raw file at `raw` is as long as the samples of `container`,
// and with `compare`, holds exactly them.
bool rawHoldsSamplesOf(const char* raw, const char* container, bool compare) {
  struct stat rawStatus;
  struct stat containerStatus;
  const int r = openRegular(raw, rawStatus);
  const int c = openRegular(container, containerStatus);
  const bool same = r >= 0 && c >= 0 && containerStatus.st_size >= kHeaderSize &&
                    rawStatus.st_size == containerStatus.st_size - kHeaderSize &&
                    (!compare || sameSamples(r, c, static_cast<uint64_t>(rawStatus.st_size)));
  if (r >= 0) close(r);
  if (c >= 0) close(c);
  return same;
}

// Whether a pack's container is whole: as long as its known type and
// dimensions make it.
bool wholeContainer(const char* path) {
  struct stat status;
  const int fd = openRegular(path, status);
  if (fd < 0) return false;
  uint8_t header[kHeaderSize];
  uint64_t bytes = 0;
  const bool whole = readHeader(fd, header) && samplesOf(header, bytes) &&
                     static_cast<uint64_t>(status.st_size) - kHeaderSize == bytes;
  close(fd);
  return whole;
}

// The raw file an unpack of the container composed from base, into
// composed; false where the container has no header.
bool unpackedName(const char* container, const char* base) {
  struct stat status;
  const int fd = openRegular(container, status);
  if (fd < 0) return false;
  uint8_t header[kHeaderSize];
  const bool read = readHeader(fd, header);
  close(fd);
  return read && composeUnpackedName(header, base);
}

// Accounts one record: prints it where the file is not converted.
void account(Mode mode) {
  if (std::strcmp(record.status, "0") != 0) return report(record.status, record.path);
  if (mode == Mode::kPack) {
    if (!wholeContainer(record.output)) report("not-whole", record.path);
    return;
  }
  if (!unpackedName(record.path, record.output)) return report("not-whole", record.path);
  bool first = false;
  Claim* claimed = claim(composed, record.path, first);
  if (claimed != nullptr && !first) {
    // Two inputs of the run write one file: each whose samples it does not
    // hold is listed (zel-batch unpack converts only the first of a job).
    const char* earlier = arena + claimed->claimant;
    if (!claimed->reported && !rawHoldsSamplesOf(composed, earlier, true)) {
      report("collision", earlier);
      claimed->reported = true;
    }
    if (!rawHoldsSamplesOf(composed, record.path, true)) report("collision", record.path);
    return;
  }
  if (!rawHoldsSamplesOf(composed, record.path, false)) report("not-whole", record.path);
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
    if (!readHeader(in, header)) {
      close(in);
      return "not-whole";
    }
    if (!composeUnpackedName(header, record.output)) {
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
  const char* rawEntry = lastEntry(mode == Mode::kPack ? record.path : outputPath);
  // An unpack read the container's header already.
  const bool headed = mode == Mode::kUnpack || readHeader(container, header);
  // An unknown type fails to read back as a name below, before bytes count.
  uint64_t bytes = 0;
  if (headed) samplesOf(header, bytes);
  // The name comes first: where it does not read back, it is the only
  // record of what its author meant, whatever else holds.
  if (original.st_dev == output.st_dev && original.st_ino == output.st_ino) {
    verdict = "differs";
  } else if (!headed || containerStatus.st_size < kHeaderSize) {
    verdict = "not-whole";
  } else if (!readsAs(rawEntry, header)) {
    verdict = "renamed";
  } else if (static_cast<uint64_t>(containerStatus.st_size) - kHeaderSize != bytes) {
    verdict = "not-whole";
  } else if (static_cast<uint64_t>(rawStatus.st_size) != bytes ||
             !sameSamples(raw, container, bytes)) {
    verdict = "differs";
  } else if (!carryAttributes(original, out) || !rememberDevice(out, output.st_dev)) {
    std::fprintf(stderr, "zel-reckon: %s: %s\n", outputPath, std::strerror(errno));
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
      std::fprintf(stderr, "zel-reckon: cannot sync the outputs: %s\n", std::strerror(errno));
      synced = false;
    }
    close(devices[i].fd);
  }
  deviceCount = 0;
  // Nothing goes whose removal could not be written down.
  if (std::fflush(stdout) != 0) synced = false;
  for (size_t i = 0; i < batchCount; ++i) {
    if (!synced) {
      report("not-synced", batch[i]);
    } else if (unlink(batch[i]) != 0) {
      std::fprintf(stderr, "zel-reckon: %s: %s\n", batch[i], std::strerror(errno));
      report("not-removed", batch[i]);
    } else {
      report("retired", batch[i]);
    }
  }
  batchCount = 0;
}

void retire(Mode mode) {
  if (std::strcmp(record.status, "missing") == 0) return report("missing", record.path);
  if (std::strcmp(record.status, "0") != 0) return report("failed", record.path);
  const char* verdict = verify(mode);
  if (verdict != nullptr) return report(verdict, record.path);
  std::snprintf(batch[batchCount++], kFieldCapacity, "%s", record.path);
  if (batchCount == kBatchSize || deviceCount == kDevicesCapacity) retireBatch();
}

int usage() {
  std::fprintf(stderr, "Usage: zel-reckon account|retire pack|unpack < RECORDS\n");
  return kUsage;
}

}  // namespace

// Exit status: 0 nothing left (every file converted, or retired), 1 some
// left, 2 usage, 3 the records could not be read or the list not written
// whole (a full disk): then nothing printed can be trusted.
int main(int argc, char** argv) {
  if (argc != 3) return usage();
  const bool accounting = std::strcmp(argv[1], "account") == 0;
  if (!accounting && std::strcmp(argv[1], "retire") != 0) return usage();
  Mode mode;
  if (std::strcmp(argv[2], "pack") == 0) {
    mode = Mode::kPack;
  } else if (std::strcmp(argv[2], "unpack") == 0) {
    mode = Mode::kUnpack;
  } else {
    return usage();
  }
  if (realpath(".", tree) == nullptr) {
    std::fprintf(stderr, "zel-reckon: the working directory: %s\n", std::strerror(errno));
    return kTrouble;
  }
  while (!std::ferror(stdout) && readRecord()) {
    if (accounting) {
      account(mode);
    } else {
      retire(mode);
    }
  }
  retireBatch();
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "zel-reckon: cannot write the list: %s\n", std::strerror(errno));
    return kTrouble;
  }
  return trouble ? kTrouble : kept ? kSomeLeft : kNothingLeft;
}
