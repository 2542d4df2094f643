// SPDX-License-Identifier: MIT
// zel-batch account and retire: a batch conversion's results set against
// its list.
//
// account prints "status<TAB>path" for every listed file not converted:
// the runs' status, "missing" where none reported it, "not-whole" where the
// output is missing or its length is not what the header promises, or
// "collision" where two inputs of an unpack write one output and it does
// not hold this one's samples.
//
// retire removes the originals whose outputs are proven: the output holds
// exactly the original's samples, its name or header reads back as the
// original's, and it is on disk. Originals go in batches: every output of a
// batch is verified and given the original's times (and owner and group,
// where the run may), the file systems holding the outputs are synced once,
// and only then, one by one, is each original's "retired" line written
// out and the original removed. A power cut at any instant therefore
// leaves each volume as its original, as its verified output, or both; and
// nothing goes whose removal is not on record first.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "batch.h"
#include "container_header.h"
#include "names.h"
#include "path_table.h"
#include "platform.h"
#include "raw_volume_name.h"
#include "tree_access.h"

namespace {

enum class Mode { kPack, kUnpack };

// Each original of a batch keeps two directory handles until its removal.
constexpr size_t kBatchSize = 128;
constexpr size_t kDevicesCapacity = 16;
constexpr size_t kCompareChunk = 1 << 20;
// The status a record has where no run reported its file.
constexpr uint32_t kMissing = UINT32_MAX;

struct Reckoning {
  Mode mode;
  bool retiring;
  const char* into;      // pack: where the containers are, or null beside the originals
  const char* unpacked;  // unpack: the directory the runs unpacked into
  bool kept;             // some file is left, or kept
  bool trouble;          // the records could not be read, or the list not written
  int error;             // why the list could not be written
};

// One listed file and its output (pack: the container; unpack: the base
// name raw2zel composed the raw file's name from).
struct Record {
  uint32_t status;
  const char* path;
  char output[kBatchPathCapacity];
};

// A file system that holds outputs of the batch, and one of its files to
// sync it through.
struct Device {
  dev_t device;
  int fd;
};

// What a file was when it was compared: should any of it differ when
// the original is about to go, the file is not the one proven. Every
// write, and every change of its times, moves the change time.
struct FileIdentity {
  dev_t device;
  ino_t inode;
  off_t size;
  struct timespec changed;
};

// A file's directory, as a handle, and its entry there.
struct Place {
  int directory;
  const char* name;
};

// How the original is held from before its comparison to its removal.
struct Hold {
  int fd;       // open for reading, holding the lease where there is one
  bool leased;  // a read lease: any open for writing breaks it
  bool coarse;  // its times count whole seconds only
};

// An original proven by its output, waiting for the batch's sync.
struct Proven {
  char* path;
  Place original;  // the original's directory, checked, and its entry
  Place output;
  FileIdentity originalIdentity;
  FileIdentity copy;
  bool packing;    // the output is the container
  uint64_t bytes;  // of samples
  Hold hold;
  bool going;       // its "retired" line is written
  char* container;  // pack: the container's path, as pack recorded it
};

PathTable statuses;
// A step's results are one record, appended in order, and a rerun may
// write again a container found to differ: there the last result counts.
bool lastResultCounts;
Proven batch[kBatchSize];
size_t batchCount;
Device devices[kDevicesCapacity];
size_t deviceCount;
char composed[kBatchPathCapacity];
char scratch[kWorkBufferSize];
alignas(4096) char originalChunk[kCompareChunk];
alignas(4096) char outputChunk[kCompareChunk];
// Unpack's outputs claimed by listed containers, for account's collisions.
PathTable claims;

// ---- Reading the results and the list.

// A status as the runs write it: a decimal number.
bool parseStatus(const char* text, size_t length, uint32_t& status) {
  if (length == 0 || length > 9) return false;
  status = 0;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    status = status * 10 + static_cast<uint32_t>(text[i] - '0');
  }
  return true;
}

// Takes in one results file: "status<TAB>path" a line. Of several results
// for a path a 0 wins, since a later run only retries what had not
// succeeded (in a step, the last one: see lastResultCounts); otherwise the
// latest counts. A last line that a full disk cut
// short, and a line without a status, are not read.
bool readResults(const char* name) {
  FILE* file = openRecordForReading(name);
  if (file == nullptr) {
    if (errno != EPERM) complain("%s: cannot be read: %s", name, std::strerror(errno));
    return false;
  }
  char* line = nullptr;
  size_t capacity = 0;
  bool complete = true;
  bool stored = true;
  for (ssize_t length; stored && (length = readLine(file, &line, &capacity, complete)) >= 0;) {
    if (!complete) break;
    const char* tab =
        static_cast<const char*>(std::memchr(line, '\t', static_cast<size_t>(length)));
    uint32_t status = 0;
    if (tab == nullptr || !parseStatus(line, static_cast<size_t>(tab - line), status)) continue;
    const char* path = tab + 1;
    const size_t pathLength = static_cast<size_t>(line + length - path);
    bool added = false;
    uint32_t* known = addPath(statuses, path, pathLength, status, added);
    if (known == nullptr) stored = false;
    if (known != nullptr && !added && (*known != 0 || lastResultCounts)) *known = status;
  }
  const bool failed = std::ferror(file) != 0;
  std::free(line);
  std::fclose(file);
  if (!stored) complain("%s: out of memory", name);
  if (failed) complain("%s: cannot be read", name);
  return stored && !failed;
}

// ---- The checks.

// Whether the entry of a raw-volume name reads back as exactly the header:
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

bool readHeader(int fd, uint8_t header[kHeaderSize]) {
  return readFromStart(fd, reinterpret_cast<char*>(header), kHeaderSize) == kHeaderSize;
}

// Composes into `composed` the name of the raw file that unpacking the
// container with this header from base writes.
bool composeUnpackedName(const uint8_t header[kHeaderSize], const char* base) {
  VolumeDescriptor volume = {};
  decodeHeader(header, volume);
  return unpackedPath(base, volume, composed);
}

// Whether the raw file holds, byte for byte, the container's samples; both
// read from their first byte on.
bool sameSamples(int raw, int container, uint64_t bytes) {
  if (lseek(container, kHeaderSize, SEEK_SET) != kHeaderSize || lseek(raw, 0, SEEK_SET) != 0) {
    return false;
  }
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

// A listed file or an output, reached through the tree's directory
// handles and never through a link; its directory is kept in `place`
// where one is given. -1 with errno.
int openRegular(const char* path, struct stat& status, Place* place = nullptr) {
  TreeEntry entry = {-1, nullptr};
  if (!openTreeDirectory(path, entry)) return -1;
  const int fd = openRegularAt(entry.directory, entry.name);
  if (fd >= 0 && fstat(fd, &status) != 0) {
    close(fd);
    close(entry.directory);
    return -1;
  }
  if (fd >= 0 && place != nullptr) {
    *place = {entry.directory, entry.name};
  } else {
    const int error = errno;
    close(entry.directory);
    errno = error;
  }
  return fd;
}

// Whether a raw file is as long as a container's samples.
bool holdsLengthOf(const struct stat& raw, const struct stat& container) {
  return container.st_size >= kHeaderSize && raw.st_size == container.st_size - kHeaderSize;
}

// Whether the raw file at raw is as long as the samples of container, and
// with compare, holds exactly them.
bool rawHoldsSamplesOf(const char* raw, const char* container, bool compare) {
  struct stat rawStatus;
  struct stat containerStatus;
  const int r = openRegular(raw, rawStatus);
  const int c = openRegular(container, containerStatus);
  const bool same = r >= 0 && c >= 0 && holdsLengthOf(rawStatus, containerStatus) &&
                    (!compare || sameSamples(r, c, static_cast<uint64_t>(rawStatus.st_size)));
  if (r >= 0) close(r);
  if (c >= 0) close(c);
  return same;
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

// ---- Where a listed path may lead.

// Why a listed path is not within the directory given to list, by its
// form, or null where it may be: relative and free of "..". Whether a link
// leads it out is found when it is opened, through the tree's handles.
const char* leadsOutside(const char* path) {
  if (path[0] == '/') return "an absolute path";
  if (!staysBelow(path)) return "a path with ..";
  return nullptr;
}

constexpr char kLinkInTheWay[] =
    "a link leads it out of the directory given to list, or stands in its path or at its name "
    "(nothing was followed)";

// ---- Reporting.

// account's lines go through standard output's buffer: none of them
// removes anything.
void accountLine(Reckoning& reckoning, const char* status, const char* path) {
  reckoning.kept = true;
  if (std::printf("%s\t%s\n", status, path) < 0 && !reckoning.trouble) {
    reckoning.trouble = true;
    reckoning.error = errno;
  }
}

// retire's lines are written whole at once: a line may be the only record
// of a removal.
void retireLine(Reckoning& reckoning, const char* status, const char* path) {
  if (std::strcmp(status, "retired") != 0) reckoning.kept = true;
  if (!writeResult(status, path)) reckoning.trouble = true;
}

// Why a listed original is kept, on standard error.
void explainKept(const char* path, const char* status, const char* why) {
  complain("%s: kept (%s): %s", path, status, why);
}

// ---- account

void statusText(uint32_t status, char text[16]) {
  if (status == kMissing) {
    std::strcpy(text, "missing");
  } else {
    std::snprintf(text, 16, "%u", status);
  }
}

void account(Reckoning& reckoning, const Record& record) {
  if (record.status != 0) {
    char text[16];
    statusText(record.status, text);
    return accountLine(reckoning, text, record.path);
  }
  if (reckoning.mode == Mode::kPack) {
    if (!containerIsWhole(record.output)) accountLine(reckoning, "not-whole", record.path);
    return;
  }
  if (!unpackedName(record.path, record.output)) {
    return accountLine(reckoning, "not-whole", record.path);
  }
  // Each output claimed keeps its first claimant, and whether that one is
  // listed already.
  bool first = false;
  uint32_t* reported = addPath(claims, composed, std::strlen(composed), 0, first, record.path);
  if (reported == nullptr) {
    reckoning.trouble = true;
    reckoning.error = ENOMEM;
    return;
  }
  if (!first) {
    // Two inputs of the runs write one file: each whose samples it does
    // not hold is listed (zel-batch unpack converts only the first of a
    // job).
    const char* earlier = extraOf(claims, reported);
    if (*reported == 0 && !rawHoldsSamplesOf(composed, earlier, true)) {
      accountLine(reckoning, "collision", earlier);
      *reported = 1;
    }
    if (!rawHoldsSamplesOf(composed, record.path, true)) {
      accountLine(reckoning, "collision", record.path);
    }
    return;
  }
  if (!rawHoldsSamplesOf(composed, record.path, false)) {
    accountLine(reckoning, "not-whole", record.path);
  }
}

// ---- retire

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

struct Verdict {
  const char* status;  // null: the original may go once the batch is synced
  const char* why;
};

// Where the verdict lets the original go: its output, and both as compared.
struct Compared {
  Place original;  // handles the caller closes, where the verdict lets it go
  Place output;
  FileIdentity originalIdentity;
  FileIdentity copy;
  uint64_t bytes;  // of samples
  Hold hold;       // retire: the original, held
};

FileIdentity identityOf(const struct stat& status) {
  return {status.st_dev, status.st_ino, status.st_size, status.st_ctim};
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether the entry still names the file that was compared, as it was
// then, in the very directory it was found in.
bool stillIs(const Place& place, const FileIdentity& identity) {
  struct stat now;
  return fstatat(place.directory, place.name, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
         now.st_dev == identity.device && now.st_ino == identity.inode &&
         now.st_size == identity.size && sameTime(now.st_ctim, identity.changed);
}

void closePlace(Place& place) {
  if (place.directory >= 0) close(place.directory);
  place.directory = -1;
}

// Why a listed original cannot be opened, as a verdict.
Verdict unreachableOriginal(int error) {
  if (treeChanged(error)) return {"outside", kLinkInTheWay};
  if (error == ENOENT) return {"missing", std::strerror(error)};
  return {"missing", "not a regular file, or it cannot be read"};
}

// Takes a read lease on the original before it is compared, so that a
// writer the change time cannot show (a writable shared mapping, a write
// within the same second on a file system of whole seconds) keeps it: the
// lease cannot be had while any process holds the file open for writing,
// and any open for writing breaks it. False where some process holds it
// so; where the file system or the kernel gives no lease, it is held
// unleased.
bool holdOriginal(int fd, const struct stat& status, Hold& hold) {
  hold = {fd, false, status.st_ctim.tv_nsec == 0 && status.st_mtim.tv_nsec == 0};
#ifdef F_SETLEASE
  // The break's signal names the descriptor, whose lease is let go at once.
  if (fcntl(fd, F_SETSIG, SIGIO) == 0 && fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
    hold.leased = true;
    return true;
  }
  return errno != EAGAIN;
#else
  return true;
#endif
}

// A writer that opens a leased original waits until the lease is let go:
// it is let go as soon as the kernel says so, and the original is kept.
void letLeaseGo(int, siginfo_t* info, void*) {
#ifdef F_SETLEASE
  const int error = errno;
  (void)fcntl(info->si_fd, F_SETLEASE, F_UNLCK);
  errno = error;
#else
  static_cast<void>(info);
#endif
}

// Whether the lease taken is unbroken: no process opened the original for
// writing since.
bool stillHeld(const Hold& hold) {
#ifdef F_GETLEASE
  return !hold.leased || fcntl(hold.fd, F_GETLEASE) == F_RDLCK;
#else
  return true;
#endif
}

void release(Hold& hold) {
  if (hold.fd >= 0) close(hold.fd);
  hold.fd = -1;
}

// Whether the file lives in memory only: no sync makes it last.
bool keepsNothingAcrossReboots(int fd) {
  constexpr long kTmpfs = 0x01021994;  // linux/magic.h
  constexpr long kRamfs = static_cast<long>(0x858458f6);
  struct statfs fileSystem;
  return fstatfs(fd, &fileSystem) == 0 && (static_cast<long>(fileSystem.f_type) == kTmpfs ||
                                           static_cast<long>(fileSystem.f_type) == kRamfs);
}

// Verifies one record whose runs succeeded. Where the verdict lets the
// original go, compared holds the handles of both directories.
Verdict verify(const Reckoning& reckoning, const Record& record, Compared& compared) {
  if (const char* why = leadsOutside(record.path)) return {"outside", why};
  struct stat original;
  Place originalPlace = {-1, nullptr};
  const int in = openRegular(record.path, original, &originalPlace);
  if (in < 0) return unreachableOriginal(errno);
  Hold hold = {-1, false, false};
  if (reckoning.retiring && !holdOriginal(in, original, hold)) {
    close(in);
    closePlace(originalPlace);
    return {"in-use", "another process holds it open for writing, or mapped for writing"};
  }
  const bool packing = reckoning.mode == Mode::kPack;
  const char* outputPath = record.output;
  uint8_t header[kHeaderSize];
  if (!packing) {
    // The container is the original: its header names the raw file.
    if (!readHeader(in, header)) {
      close(in);
      closePlace(originalPlace);
      return {"not-whole", "the container is shorter than its header"};
    }
    if (!composeUnpackedName(header, record.output)) {
      close(in);
      closePlace(originalPlace);
      return {"failed", "the raw file's name does not fit"};
    }
    outputPath = composed;
  }
  struct stat output;
  Place outputPlace = {-1, nullptr};
  const int out = openRegular(outputPath, output, &outputPlace);
  if (out < 0) {
    close(in);
    closePlace(originalPlace);
    return {reckoning.retiring ? "not-whole" : "no-container", "the output is missing"};
  }
  const int container = packing ? out : in;
  const int raw = packing ? in : out;
  const struct stat& rawStatus = packing ? original : output;
  const struct stat& containerStatus = packing ? output : original;
  // A corrected name is the original's name: it is what must read back.
  const char* corrected = packing ? correctedName(record.path) : nullptr;
  const char* rawEntry =
      corrected != nullptr ? corrected : lastEntry(packing ? record.path : outputPath);
  const bool headed = !packing || readHeader(container, header);
  // An unknown type fails to read back as a name below, before bytes count.
  uint64_t bytes = 0;
  if (headed) samplesOf(header, bytes);
  Verdict verdict = {nullptr, nullptr};
  // The name comes first: where it does not read back, it is the only
  // record of what its author meant, whatever else holds.
  if (original.st_dev == output.st_dev && original.st_ino == output.st_ino) {
    verdict = {"differs", "the output is the original itself"};
  } else if (!headed || containerStatus.st_size < kHeaderSize) {
    verdict = {"not-whole", "the container is shorter than its header"};
  } else if (!readsAs(rawEntry, header)) {
    verdict = {"renamed", "the name does not read back as the header"};
  } else if (static_cast<uint64_t>(containerStatus.st_size) - kHeaderSize != bytes) {
    verdict = {"not-whole", "the container's length is not what its header says"};
  } else if (static_cast<uint64_t>(rawStatus.st_size) != bytes) {
    verdict = {"differs", "the original's length changed since it was converted"};
  } else if (!sameSamples(raw, container, bytes)) {
    verdict = {"differs", "the samples differ"};
  } else if (reckoning.retiring &&
             (!carryAttributes(original, out) || !rememberDevice(out, output.st_dev))) {
    verdict = {"failed", std::strerror(errno)};
  } else if (reckoning.retiring && keepsNothingAcrossReboots(out)) {
    verdict = {"not-synced",
               "its output is on tmpfs or ramfs, which keeps nothing across a reboot"};
  } else if (fstat(out, &output) != 0) {
    // As it is now that it carries the original's times.
    verdict = {"failed", std::strerror(errno)};
  } else {
    compared = {originalPlace, outputPlace, identityOf(original), identityOf(output), bytes, hold};
  }
  // A proven original stays open, and leased, until its removal.
  if (verdict.status != nullptr || !reckoning.retiring) close(in);
  close(out);
  if (verdict.status != nullptr) {
    closePlace(originalPlace);
    closePlace(outputPlace);
  }
  return verdict;
}

// Whether the output, synced, holds the original's samples as the disk
// holds them: its cached pages are dropped first, so that what is read
// comes from the storage, not from pages a failed writeback left behind.
// The original is read through the descriptor held since its comparison.
bool heldByTheDisk(const Proven& proven) {
  const int output = openRegularAt(proven.output.directory, proven.output.name);
  const int original = proven.hold.fd;
  bool held = output >= 0 && fdatasync(output) == 0 &&
              posix_fadvise(output, 0, 0, POSIX_FADV_DONTNEED) == 0;
  if (held) {
    held = proven.packing ? sameSamples(original, output, proven.bytes)
                          : sameSamples(output, original, proven.bytes);
  }
  if (output >= 0) close(output);
  return held;
}

// In a step, the record of the containers written from each original: a
// container whose original goes is recorded as written from none, so that
// it is never written over from a new file that takes the original's name.
int containerRecord = -1;

// Appends the pair of a path ("" for none) and the container; false where
// it cannot be.
bool recordSource(const char* path, const char* container) {
  return containerRecord < 0 || appendPair(containerRecord, path, container);
}

// Keeps a proven original, saying why, with its line; one whose removal
// was on record has its container recorded as its own again.
void keep(Reckoning& reckoning, const Proven& proven, const char* status, const char* why) {
  explainKept(proven.path, status, why);
  retireLine(reckoning, status, proven.path);
  if (proven.going) (void)recordSource(proven.path, proven.container);
}

// Whether the original may go now: its lease unbroken, it and its output
// as they were compared, and with compareAgain, on a file system of whole
// seconds, where a same-size write within the second shows in no time,
// holding its output's samples still. Kept, with its line, where not.
bool mayGoNow(Reckoning& reckoning, const Proven& proven, bool compareAgain) {
  if (!stillHeld(proven.hold)) {
    keep(reckoning, proven, "in-use",
         "another process opened it for writing after it was compared");
    return false;
  }
  if (!stillIs(proven.original, proven.originalIdentity) || !stillIs(proven.output, proven.copy) ||
      (compareAgain && proven.hold.coarse && !heldByTheDisk(proven))) {
    // Written to, replaced or removed while the batch waited for its sync.
    keep(reckoning, proven, "differs", "it or its output changed after they were compared");
    return false;
  }
  return true;
}

// Removes a proven original through the handle of the directory it was
// compared in: never by its path, which a rename or a link may have made
// lead elsewhere since.
void removeOriginal(Reckoning& reckoning, const Proven& proven) {
  if (unlinkat(proven.original.directory, proven.original.name, 0) != 0) {
    keep(reckoning, proven, "not-removed", std::strerror(errno));
  }
}

// The records' lines reach the disk before what they record is done. A
// record that is a pipe or a terminal has nothing to sync.
bool syncRecord() {
  if ((fdatasync(STDOUT_FILENO) == 0 || errno == EINVAL) &&
      (containerRecord < 0 || fdatasync(containerRecord) == 0)) {
    return true;
  }
  complain("the record of the removals cannot be synced: %s", std::strerror(errno));
  return false;
}

// Syncs the file systems that hold the outputs of the batch.
bool syncOutputs() {
  bool synced = true;
  for (size_t i = 0; i < deviceCount; ++i) {
    if (syncfs(devices[i].fd) != 0) {
      complain("cannot sync the outputs: %s", std::strerror(errno));
      synced = false;
    }
    close(devices[i].fd);
  }
  deviceCount = 0;
  return synced;
}

// Proves each original of the batch from the disk, and writes the
// "retired" line of each that may go.
void proveBatch(Reckoning& reckoning, bool synced) {
  for (size_t i = 0; i < batchCount; ++i) {
    Proven& proven = batch[i];
    if (!synced || reckoning.trouble) {
      if (!synced) explainKept(proven.path, "not-synced", "its output could not be synced");
      retireLine(reckoning, "not-synced", proven.path);
    } else if (!heldByTheDisk(proven)) {
      keep(reckoning, proven, "differs",
           "its output, read back from the disk, does not hold its samples");
    } else if (mayGoNow(reckoning, proven, false)) {
      retireLine(reckoning, "retired", proven.path);
      proven.going = !reckoning.trouble;
    }
  }
}

// Syncs the file systems that hold the batch's outputs and proves each
// original from the disk; writes the "retired" lines of those that may go
// and syncs them; then, one by one, removes each original that is still
// as it was proven. Nothing is removed unless every sync succeeded, and
// nothing whose line is not on the disk.
void retireBatch(Reckoning& reckoning) {
  proveBatch(reckoning, syncOutputs());
  bool recorded = !reckoning.trouble;
  bool anyGoing = false;
  for (size_t i = 0; i < batchCount && recorded; ++i) {
    if (batch[i].going) {
      anyGoing = true;
      recorded = recordSource("", batch[i].container);
    }
  }
  if (recorded && anyGoing) recorded = syncRecord();
  for (size_t i = 0; i < batchCount; ++i) {
    Proven& proven = batch[i];
    if (proven.going && !recorded) {
      keep(reckoning, proven, "not-synced", "the record of its removal could not be synced");
    } else if (proven.going && mayGoNow(reckoning, proven, true)) {
      removeOriginal(reckoning, proven);
    }
    release(proven.hold);
    closePlace(proven.original);
    closePlace(proven.output);
    std::free(proven.path);
    std::free(proven.container);
    std::free(const_cast<char*>(proven.output.name));
  }
  batchCount = 0;
}

void retire(Reckoning& reckoning, const Record& record) {
  if (record.status == kMissing) {
    explainKept(record.path, "missing", "no run reported it");
    return retireLine(reckoning, "missing", record.path);
  }
  if (record.status != 0) {
    char why[64];
    std::snprintf(why, sizeof why, "its conversion failed with status %u", record.status);
    explainKept(record.path, "failed", why);
    return retireLine(reckoning, "failed", record.path);
  }
  Compared compared = {{-1, nullptr}, {-1, nullptr}, {}, {}, 0, {-1, false, false}};
  const Verdict verdict = verify(reckoning, record, compared);
  if (verdict.status != nullptr) {
    explainKept(record.path, verdict.status, verdict.why);
    return retireLine(reckoning, verdict.status, record.path);
  }
  // The entries' names point into the paths: the output's stays in the
  // output's own copy, the original's in this one.
  Proven proven = {strdup(record.path),
                   compared.original,
                   compared.output,
                   compared.originalIdentity,
                   compared.copy,
                   reckoning.mode == Mode::kPack,
                   compared.bytes,
                   compared.hold,
                   false,
                   strdup(record.output)};
  char* outputName = strdup(compared.output.name);
  if (proven.path == nullptr || outputName == nullptr || proven.container == nullptr) {
    std::free(proven.path);
    std::free(outputName);
    std::free(proven.container);
    release(proven.hold);
    closePlace(proven.original);
    closePlace(proven.output);
    explainKept(record.path, "failed", std::strerror(ENOMEM));
    return retireLine(reckoning, "failed", record.path);
  }
  proven.original.name = lastEntry(proven.path);
  proven.output.name = outputName;
  batch[batchCount++] = proven;
  if (batchCount == kBatchSize || deviceCount == kDevicesCapacity) retireBatch(reckoning);
}

// ---- The list.

bool outputOf(const Reckoning& reckoning, const char* path, char output[kBatchPathCapacity]) {
  if (reckoning.mode == Mode::kPack) return containerPath(path, reckoning.into, output);
  char base[kBatchPathCapacity];
  unpackBase(path, base);
  return std::snprintf(output, kBatchPathCapacity, "%s/%s", reckoning.unpacked, base) <
         static_cast<int>(kBatchPathCapacity);
}

// Goes through the list, one record per line, in its order.
bool reckonList(Reckoning& reckoning, const char* listName) {
  FILE* list = openRecordForReading(listName);
  if (list == nullptr) {
    if (errno != EPERM) complain("%s: cannot be read: %s", listName, std::strerror(errno));
    return false;
  }
  char* line = nullptr;
  size_t capacity = 0;
  bool complete = true;
  Record record;
  for (ssize_t length;
       !reckoning.trouble && (length = readLine(list, &line, &capacity, complete)) >= 0;) {
    const uint32_t* status = findPath(statuses, line, static_cast<size_t>(length));
    record.status = status == nullptr ? kMissing : *status;
    record.path = line;
    if (!outputOf(reckoning, line, record.output)) {
      complain("%s: %s", line, std::strerror(ENAMETOOLONG));
      record.status = record.status == 0 ? 1 : record.status;
    }
    if (reckoning.retiring) {
      retire(reckoning, record);
    } else {
      account(reckoning, record);
    }
  }
  const bool failed = std::ferror(list) != 0;
  std::free(line);
  std::fclose(list);
  if (failed) complain("%s: cannot be read", listName);
  return !failed;
}

// Sets mode, into or unpacked, and the list from the arguments; returns
// how many it took.
int takeReckoning(Reckoning& reckoning, int argc, char** argv, char into[kBatchPathCapacity]) {
  if (argc < 1) usageError();
  int taken = 1;
  if (std::strcmp(argv[0], "pack") == 0) {
    reckoning.mode = Mode::kPack;
    int rest = argc - taken;
    char** after = argv + taken;
    reckoning.into = takeInto(rest, after, into);
    takeNames(rest, after);
    taken = argc - rest;
  } else if (std::strcmp(argv[0], "unpack") == 0) {
    reckoning.mode = Mode::kUnpack;
    if (argc < 3) usageError();
    reckoning.unpacked = argv[2];
    // The raw files are reached from the directory they were unpacked
    // into, as given.
    addTreeRoot(reckoning.unpacked);
  } else {
    usageError();
  }
  if (argc <= taken) usageError();
  return taken;
}

}  // namespace

int reckonCommand(bool retiring, int argc, char** argv) {
  if (argc < 2) usageError();
  Reckoning reckoning = {Mode::kPack, retiring, nullptr, nullptr, false, false, 0};
  char into[kBatchPathCapacity];
  const int taken = takeReckoning(reckoning, argc, argv, into);
  const char* list = argv[taken];
  const int firstResult = taken + (reckoning.mode == Mode::kUnpack ? 2 : 1);
  for (int i = taken; i < argc; ++i) {
    if (i == taken + 1 && reckoning.mode == Mode::kUnpack) continue;
    if (access(argv[i], R_OK) != 0) {
      complain("%s: cannot be read", argv[i]);
      return kBatchUsage;
    }
  }
  for (int i = firstResult; i < argc; ++i) {
    if (!readResults(argv[i])) return kBatchTrouble;
  }
  if (retiring) {
    startResults(STDOUT_FILENO);
    // A broken lease is let go at once, and looked at before each removal.
    struct sigaction action = {};
    action.sa_sigaction = letLeaseGo;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGIO, &action, nullptr);
  }
  const bool read = reckonList(reckoning, list);
  if (retiring) retireBatch(reckoning);
  freePaths(statuses);
  freePaths(claims);
  if (!retiring && !reckoning.trouble && std::fflush(stdout) != 0) {
    reckoning.trouble = true;
    reckoning.error = errno;
  }
  if (reckoning.trouble) {
    // retire said so at the failed line already.
    if (!retiring) outputFailed(reckoning.error);
    return kBatchTrouble;
  }
  if (!read) return kBatchTrouble;
  return reckoning.kept ? kBatchSomeLeft : kBatchDone;
}

void countLastResults() {
  lastResultCounts = true;
}

void recordRemovalsIn(int fd) {
  containerRecord = fd;
}

int verifyCommand(int argc, char** argv) {
  if (argc < 1 || std::strcmp(argv[0], "pack") != 0) usageError();
  Reckoning reckoning = {Mode::kPack, false, nullptr, nullptr, false, false, 0};
  --argc;
  ++argv;
  char into[kBatchPathCapacity];
  reckoning.into = takeInto(argc, argv, into);
  takeNames(argc, argv);
  Record record;
  record.status = 0;
  for (int i = 0; i < argc; ++i) {
    record.path = argv[i];
    Verdict verdict = {"failed", std::strerror(ENAMETOOLONG)};
    Compared compared = {{-1, nullptr}, {-1, nullptr}, {}, {}, 0, {-1, false, false}};
    if (outputOf(reckoning, argv[i], record.output)) verdict = verify(reckoning, record, compared);
    closePlace(compared.original);
    closePlace(compared.output);
    if (verdict.status != nullptr) complain("%s: %s: %s", argv[i], verdict.status, verdict.why);
    if (!writeResult(verdict.status == nullptr ? "same" : verdict.status, argv[i])) {
      return kBatchTrouble;
    }
    if (verdict.status != nullptr) reckoning.kept = true;
    showProgress(static_cast<size_t>(i) + 1, static_cast<size_t>(argc));
  }
  return reckoning.kept ? kBatchSomeLeft : kBatchDone;
}
