// SPDX-License-Identifier: MIT
// zel-batch pack and unpack: raw2zel's conversion for each file, in this
// process, with a result line per file as soon as it is done and the cause
// of each failure on standard error.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "batch.h"
#include "container_header.h"
#include "conversion.h"
#include "names.h"
#include "path_table.h"
#include "platform.h"
#include "raw_volume_name.h"
#include "tree_access.h"

namespace {

ConversionResult result;

// The directory a failed output was to be written in, for the message.
void outputDirectory(const char* written, char directory[kBatchPathCapacity]) {
  const char* name = nullptr;
  if (!splitPath(written, directory, &name)) std::strcpy(directory, ".");
}

// Says on standard error why the conversion of path failed; directory is
// where its output was to go, as the user would name it.
void explainFailure(const char* path, const char* directory, const char* written) {
  const int error = result.error;
  const char* node = nodeName();
  switch (result.step) {
    case ConversionStep::kScanName:
      return complain(
          "%s: not converted: can't parse input filename: %s is missing or not a "
          "number",
          path,
          result.items.converted < kRawNameItems ? kRawNameItemNames[result.items.converted]
                                                 : "a field");
    case ConversionStep::kFitHeader:
      return complain(
          "%s: not converted: dimensions don't fit the container header "
          "(W and H 0 to 65535, Z 0 to 255, read as W=%d H=%d Z=%d)",
          path, result.volume.w, result.volume.h, result.volume.z);
    case ConversionStep::kReadHeader:
      return complain("%s: not converted: shorter than a container's %d-byte header", path,
                      kHeaderSize);
    case ConversionStep::kRefused:
      return;  // said already, by the one that refused
    case ConversionStep::kOpenInput:
      if (error == ENOENT) return unreachable(path);
      [[fallthrough]];
    case ConversionStep::kReadName:
      return complain("%s: raw2zel failed on %s: the input cannot be read: %s", path, node,
                      std::strerror(error));
    case ConversionStep::kOutputIsInput:
      return complain("%s: raw2zel failed on %s: the output is the input", path, node);
    case ConversionStep::kStandardOutput:
      return complain("%s: raw2zel failed on %s: the output is where standard output goes", path,
                      node);
    case ConversionStep::kComposeName:
      return complain("%s: raw2zel failed on %s: the raw file's name would pass 255 bytes", path,
                      node);
    case ConversionStep::kCreateOutput:
      if (error == ENOENT) {
        return complain("%s: raw2zel failed on %s: the output's directory %s does not exist", path,
                        node, directory);
      }
      if (error == ENOSPC || error == EDQUOT) break;
      return complain("%s: raw2zel failed on %s: cannot create a file in %s: %s", path, node,
                      directory, std::strerror(error));
    case ConversionStep::kCopy:
    case ConversionStep::kCommit:
      if (error == ENOSPC || error == EDQUOT) break;
      return complain("%s: raw2zel failed on %s: a read or write error: %s", path, node,
                      std::strerror(error));
    case ConversionStep::kConflict:
      return complain("%s: not converted (conflict): %s is %s; kept as it is", path, written,
                      result.conflict);
    case ConversionStep::kDone:
      return;
  }
  complain("%s: raw2zel failed on %s: no space left on the device of %s", path, node, directory);
}

// Why a file reached through the tree cannot be converted: the tree
// changed under its path since it was listed, or the file is gone.
void explainUnreachable(const char* path) {
  const int error = errno;
  if (treeChanged(error)) {
    return complain(
        "%s: not converted (changed): a symbolic link, or what is not a directory, stands in "
        "its path since it was listed; nothing was followed",
        path);
  }
  if (error == EINVAL) return complain("%s: not converted (changed): not a regular file", path);
  if (error == ENOENT) return unreachable(path);
  complain("%s: raw2zel failed on %s: the input cannot be read: %s", path, nodeName(),
           std::strerror(error));
}

// Opens a listed file through the tree's directory handles: its directory
// into source (closed by the caller) and the file itself; -1 where it
// cannot be reached, said on standard error.
int openListed(const char* path, TreeEntry& source) {
  if (!openTreeDirectory(path, source)) {
    explainUnreachable(path);
    return -1;
  }
  const int fd = openRegularAt(source.directory, source.name);
  if (fd < 0) {
    explainUnreachable(path);
    close(source.directory);
    source.directory = -1;
  }
  return fd;
}

// The directory of path's output: the original's own, or its place below
// into; -1 where it cannot be made, said on standard error.
int outputDirectoryOf(const char* path, const char* into, const TreeEntry& source,
                      const char* output) {
  if (into == nullptr) return fcntl(source.directory, F_DUPFD_CLOEXEC, 0);
  const std::string_view relative(path, static_cast<size_t>(source.name - path));
  const int fd = openOutputDirectory(into, relative);
  if (fd < 0) {
    complain("%s: raw2zel failed on %s: cannot make the directories of %s: %s", path, nodeName(),
             output, std::strerror(errno));
  }
  return fd;
}

// In a step: which existing containers pack may replace, and the record
// of the containers it writes.
struct ContainerGuard {
  bool (*replaceable)(const char* path, const char* container);
  int record;
};
ContainerGuard guard = {nullptr, -1};

constexpr char kNotOnRecord[] =
    "a file that this directory's records do not show written from this one (it may be the only "
    "copy of another volume)";

// Records that the container was written from path, as a NUL-terminated
// pair in one write, so that the pairs of all workers land whole. False,
// said, where it cannot be: the container is then not on record.
bool recordContainer(const char* path, const char* container) {
  if (guard.record < 0 || appendPair(guard.record, path, container)) return true;
  complain("%s: its container %s was written, but not recorded: %s", path, container,
           std::strerror(errno));
  return false;
}

// Packs one file, its name read as from within its directory (only its
// last entry is scanned), so that white space in a directory's name cannot
// end the base name; the container is the same. The file, its directory
// and the container's are reached through the tree's handles, and the
// container's name is never followed.
int packOne(const char* path, const char* into, bool& whole) {
  if (into != nullptr && !staysBelow(path)) {
    complain("%s: with --into, a listed path must be relative and free of ..", path);
    return kStatusFailure;
  }
  char container[kBatchPathCapacity];
  if (!containerPath(path, into, container)) {
    complain("%s: %s", path, std::strerror(ENAMETOOLONG));
    return kStatusFailure;
  }
  TreeEntry source = {-1, nullptr};
  const int input = openListed(path, source);
  if (input < 0) return kStatusFailure;
  const int directory = outputDirectoryOf(path, into, source, container);
  close(source.directory);
  if (directory < 0) {
    closeFile(input);
    return kStatusFailure;
  }
  // POSIX systems store a name as it is typed: its last entry is its name.
  const char* corrected = correctedName(path);
  const bool replaceable = guard.replaceable == nullptr || guard.replaceable(path, container);
  const ConversionFiles files = {input, corrected != nullptr ? corrected : source.name, directory,
                                 lastEntry(container), replaceable ? nullptr : kNotOnRecord};
  const int status = convertWithin(ConversionMode::kPack, files, nullptr, result);
  close(directory);
  if (status == kStatusSuccess && !recordContainer(path, container)) return kStatusFailure;
  // A container that is not whole (an empty or cut-short input) is on
  // account's list: the job says so too.
  uint64_t expected = 0;
  whole = status == kStatusSuccess && volumeBytes(result.volume, expected) &&
          expected == result.samples;
  // The container's directory: the file's own, or its place below --into.
  if (status != kStatusSuccess) {
    char shown[kBatchPathCapacity];
    outputDirectory(container, shown);
    explainFailure(path, shown, container);
  }
  return status;
}

constexpr const char* kStatusTexts[] = {"0", "1", "2", "3"};

const char* textOf(int status) {
  return status >= 0 && status <= 3 ? kStatusTexts[status] : "1";
}

// Converts one file; sets whole where its output holds all it should.
using ConvertOne = int (*)(const char* file, const char* into, bool& whole);

// A job: each file converted, and its line written as soon as it is done.
// 1 where any file failed or gave an output that is not whole, as account
// will list it, so that the engine's own record flags the job.
int convertEach(ConvertOne convertOne, const char* into, int count, char** files) {
  startResults(STDOUT_FILENO);
  bool failed = false;
  for (int i = 0; i < count; ++i) {
    bool whole = false;
    const int status = convertOne(files[i], into, whole);
    if (!writeResult(textOf(status), files[i])) return kBatchTrouble;
    if (!whole) failed = true;
    showProgress(static_cast<size_t>(i) + 1, static_cast<size_t>(count));
  }
  return failed ? kBatchSomeLeft : kBatchDone;
}

}  // namespace

void guardContainers(int record, bool (*replaceable)(const char* path, const char* container)) {
  guard = {replaceable, record};
}

int packCommand(int argc, char** argv) {
  char intoBuffer[kBatchPathCapacity];
  const char* into = takeInto(argc, argv, intoBuffer);
  takeNames(argc, argv);
  return convertEach(packOne, into, argc, argv);
}

// ---- unpack

namespace {

// The raw files this job wrote, each with the container that wrote it
// kept beside it: a later container of the job that would write one again
// is refused.
PathTable claims;

const char* claimant(const char* written) {
  const uint32_t* claim = findPath(claims, written, std::strlen(written));
  return claim == nullptr ? nullptr : extraOf(claims, claim);
}

void stake(const char* written, const char* container) {
  bool added = false;
  addPath(claims, written, std::strlen(written), 0, added, container);
}

// The container being unpacked and the base its raw file's name is
// composed from, for its announcement.
const char* unpacking;
const char* unpackingBase;

// Refuses a container whose raw file an earlier one of this job wrote,
// once its header is read and before anything is written.
bool refuseClaimed(const char*, const VolumeDescriptor& volume) {
  char written[kBatchPathCapacity];
  // A name that does not fit fails the conversion itself, which says so.
  if (!unpackedPath(unpackingBase, volume, written)) return true;
  const char* earlier = claimant(written);
  if (earlier == nullptr) return true;
  complain("%s: unpacks to %s, as %s does: not converted", unpacking, written, earlier);
  return false;
}

int unpackOne(const char* container, const char* into, bool& whole) {
  char base[kBatchPathCapacity];
  char relative[kBatchPathCapacity];
  unpackBase(container, relative);
  if (std::snprintf(base, sizeof base, "%s/%s", into, relative) >= static_cast<int>(sizeof base)) {
    complain("%s: %s", container, std::strerror(ENAMETOOLONG));
    return kStatusFailure;
  }
  TreeEntry source = {-1, nullptr};
  const int input = openListed(container, source);
  if (input < 0) return kStatusFailure;
  close(source.directory);
  const char* baseName = lastEntry(relative);
  const int directory = openOutputDirectory(
      into, std::string_view(relative, static_cast<size_t>(baseName - relative)));
  if (directory < 0) {
    complain("%s: raw2zel failed on %s: cannot make the directories of %s: %s", container,
             nodeName(), base, std::strerror(errno));
    closeFile(input);
    return kStatusFailure;
  }
  unpacking = container;
  unpackingBase = base;
  const ConversionFiles files = {input, nullptr, directory, baseName, nullptr};
  const int status = convertWithin(ConversionMode::kUnpack, files, refuseClaimed, result);
  close(directory);
  char written[kBatchPathCapacity];
  const bool named = unpackedPath(base, result.volume, written);
  if (status != kStatusSuccess) {
    char shown[kBatchPathCapacity];
    outputDirectory(base, shown);
    explainFailure(container, shown, named ? written : base);
    return status;
  }
  stake(written, container);
  // The file raw2zel composed must hold the container's samples.
  whole = result.inputBytes >= kHeaderSize && result.samples == result.inputBytes - kHeaderSize;
  return status;
}

}  // namespace

int unpackCommand(int argc, char** argv) {
  if (argc < 1) usageError();
  return convertEach(unpackOne, argv[0], argc - 1, argv + 1);
}
