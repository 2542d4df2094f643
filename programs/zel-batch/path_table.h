// SPDX-License-Identifier: MIT
// A set of paths, each with a number: the statuses that results files give
// the paths of a list, the raw files that the containers of a job unpack
// to. Sized for lists of millions of files: 16 bytes a slot and the paths'
// own bytes.
#pragma once

#include <cstddef>
#include <cstdint>

struct PathSlot {
  uint32_t hash;    // 0: free
  uint32_t value;   // the number the path carries
  uint64_t offset;  // where the path stands in the arena
};

struct PathTable {
  PathSlot* slots;
  size_t capacity;  // a power of two
  size_t count;
  char* arena;
  size_t arenaUsed;
  size_t arenaCapacity;
};

// The number that path carries, or null where the table does not hold it.
uint32_t* findPath(const PathTable& table, const char* path, size_t length);
// The number that path carries, adding the path (with value, and a text
// kept beside it where extra is given) where it is new; null where memory
// ran out.
uint32_t* addPath(PathTable& table, const char* path, size_t length, uint32_t value, bool& added,
                  const char* extra = nullptr);
// The text kept beside the path whose number this is ("" where none was).
const char* extraOf(const PathTable& table, const uint32_t* value);
void freePaths(PathTable& table);
