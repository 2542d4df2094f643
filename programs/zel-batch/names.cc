// SPDX-License-Identifier: MIT
#include "names.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "batch.h"
#include "container_header.h"
#include "path_table.h"

namespace {

PathTable corrections;

// Reads one NUL-terminated field; false at the end of the file.
bool readField(FILE* file, char** field, size_t* capacity, bool& cut) {
  const ssize_t length = getdelim(field, capacity, '\0', file);
  if (length <= 0) return false;
  cut = (*field)[length - 1] != '\0';
  return true;
}

}  // namespace

bool loadCorrectedNames(const char* name) {
  FILE* file = openRecordForReading(name);
  if (file == nullptr) {
    complain("%s: cannot be read: %s", name, std::strerror(errno));
    return false;
  }
  char* path = nullptr;
  char* corrected = nullptr;
  size_t pathCapacity = 0;
  size_t correctedCapacity = 0;
  bool cut = false;
  bool good = true;
  while (good && readField(file, &path, &pathCapacity, cut)) {
    if (cut || !readField(file, &corrected, &correctedCapacity, cut) || cut) {
      complain("%s: the last pair is cut short (each path and name ends in a NUL)", name);
      good = false;
    } else if (corrected[0] == '\0' || std::strchr(corrected, '/') != nullptr ||
               std::strlen(corrected) >= static_cast<size_t>(kTextCapacity)) {
      complain("%s: %s: the corrected name must be one entry of 1 to 255 bytes", name, path);
      good = false;
    } else {
      bool added = false;
      if (addPath(corrections, path, std::strlen(path), 0, added, corrected) == nullptr) {
        complain("%s: out of memory", name);
        good = false;
      }
    }
  }
  if (good && std::ferror(file)) {
    complain("%s: cannot be read", name);
    good = false;
  }
  std::free(path);
  std::free(corrected);
  std::fclose(file);
  return good;
}

const char* correctedName(const char* path) {
  const uint32_t* found = findPath(corrections, path, std::strlen(path));
  return found == nullptr ? nullptr : extraOf(corrections, found);
}
