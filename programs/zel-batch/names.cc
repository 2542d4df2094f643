// SPDX-License-Identifier: MIT
#include "names.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "batch.h"
#include "path_table.h"

namespace {

PathTable corrections;
// The pairs as read, in their order: kept as the step's copy.
std::vector<std::string> pairPaths;
std::string pairsText;

// Reads one NUL-terminated field; false at the end of the file.
bool readField(FILE* file, char** field, size_t* capacity, bool& cut) {
  const ssize_t length = getdelim(field, capacity, '\0', file);
  if (length <= 0) return false;
  cut = (*field)[length - 1] != '\0';
  return true;
}

// Why a pair may not be used, or null.
const char* pairFault(const char* path, const char* corrected) {
  if (path[0] == '\0') return "the path is empty";
  if (corrected[0] == '\0' || std::strchr(corrected, '/') != nullptr ||
      std::strlen(corrected) > kLongestCorrectedName) {
    return "the corrected name must be one entry of 1 to 250 bytes, without '/'";
  }
  if (findPath(corrections, path, std::strlen(path)) != nullptr) return "the path is given twice";
  return nullptr;
}

// Checks and adds one pair; the status of the load so far.
int addPair(const char* file, size_t number, const char* path, const char* corrected) {
  if (const char* fault = pairFault(path, corrected)) {
    complain("%s: pair %zu (%s): %s; nothing was done", file, number, path, fault);
    return kBatchUsage;
  }
  bool added = false;
  if (addPath(corrections, path, std::strlen(path), 0, added, corrected) == nullptr) {
    complain("%s: out of memory", file);
    return kBatchTrouble;
  }
  pairPaths.emplace_back(path);
  pairsText.append(path, std::strlen(path) + 1);
  pairsText.append(corrected, std::strlen(corrected) + 1);
  return kBatchDone;
}

}  // namespace

int loadCorrectedNames(const char* name) {
  // The pairs of this file only, whatever was loaded before.
  freePaths(corrections);
  pairPaths.clear();
  pairsText.clear();
  FILE* file = openRecordForReading(name);
  if (file == nullptr) {
    complain("%s: cannot be read: %s", name, std::strerror(errno));
    return kBatchTrouble;
  }
  char* path = nullptr;
  char* corrected = nullptr;
  size_t pathCapacity = 0;
  size_t correctedCapacity = 0;
  bool cut = false;
  int status = kBatchDone;
  for (size_t number = 1; status == kBatchDone && readField(file, &path, &pathCapacity, cut);
       ++number) {
    if (cut || !readField(file, &corrected, &correctedCapacity, cut) || cut) {
      // A path without its name: the pairs are cut short, or separated
      // by something else than NULs (line breaks, say).
      path[std::strcspn(path, "\n")] = '\0';
      complain(
          "%s: pair %zu (%s) is cut short: each path and each name must end in a NUL; nothing "
          "was done",
          name, number, path);
      status = kBatchUsage;
    } else {
      status = addPair(name, number, path, corrected);
    }
  }
  if (status == kBatchDone && std::ferror(file)) {
    complain("%s: cannot be read", name);
    status = kBatchTrouble;
  }
  std::free(path);
  std::free(corrected);
  std::fclose(file);
  return status;
}

const char* correctedName(const char* path) {
  const uint32_t* found = findPath(corrections, path, std::strlen(path));
  return found == nullptr ? nullptr : extraOf(corrections, found);
}

bool correctedPathsAreKnown(const char* file, bool (*known)(const char* path)) {
  for (size_t i = 0; i < pairPaths.size(); ++i) {
    if (!known(pairPaths[i].c_str())) {
      complain("%s: pair %zu (%s): not a file of the trees given; nothing was done", file, i + 1,
               pairPaths[i].c_str());
      return false;
    }
  }
  return true;
}

const std::string& loadedNamesText() {
  return pairsText;
}
