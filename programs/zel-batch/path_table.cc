// SPDX-License-Identifier: MIT
#include "path_table.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

// Hashes exactly length bytes, folds the 64-bit result to 32 bits by xoring its halves, and maps 0
// to 1, because a slot hash of 0 marks a free slot.
uint32_t hashOf(const char* text, size_t length) {
  uint64_t hash = 1469598103934665603u;  // FNV-1a
  for (size_t i = 0; i < length; ++i)
    hash = (hash ^ static_cast<unsigned char>(text[i])) * 1099511628211u;
  const uint32_t folded = static_cast<uint32_t>(hash ^ (hash >> 32));
  return folded == 0 ? 1 : folded;
}

bool samePath(const PathTable& table, const PathSlot& slot, const char* path, size_t length) {
  const char* stored = table.arena + slot.offset;
  // Only the first length bytes are compared, and then the stored path must end there, so a stored
  // "a/bc" does not match "a/b".
  return std::strncmp(stored, path, length) == 0 && stored[length] == '\0';
}

// The slot that holds path, or the free one where it would go.
PathSlot* slotFor(const PathTable& table, const char* path, size_t length, uint32_t hash) {
  // Linear probing from the masked hash needs capacity to be a power of two, and the loop ends
  // only because addPath keeps the table at most half full.
  size_t index = hash & (table.capacity - 1);
  for (;;) {
    PathSlot& slot = table.slots[index];
    if (slot.hash == 0 || (slot.hash == hash && samePath(table, slot, path, length))) return &slot;
    index = (index + 1) & (table.capacity - 1);
  }
}

bool grow(PathTable& table) {
  // The table starts at 1024 slots and then doubles. Old slots are placed again by their stored
  // hash alone, since their paths are already distinct.
  const size_t capacity = table.capacity == 0 ? 1024 : 2 * table.capacity;
  PathSlot* slots = static_cast<PathSlot*>(std::calloc(capacity, sizeof *slots));
  if (slots == nullptr) return false;
  PathTable grown = table;
  grown.slots = slots;
  grown.capacity = capacity;
  for (size_t i = 0; i < table.capacity; ++i) {
    const PathSlot& old = table.slots[i];
    if (old.hash == 0) continue;
    size_t index = old.hash & (capacity - 1);
    while (slots[index].hash != 0)
      index = (index + 1) & (capacity - 1);
    slots[index] = old;
  }
  // The old slots are freed only after every slot has moved, so a failed calloc leaves the table
  // as it was.
  std::free(table.slots);
  table = grown;
  return true;
}

// Stores path and extra, each ending in a NUL.
bool store(PathTable& table, const char* path, size_t length, const char* extra, uint64_t& offset) {
  const size_t extraLength = std::strlen(extra);
  // For example, path "ab" with extra "xy" needs 2+1+2+1 = 6 bytes. The arena starts at 65536
  // bytes and doubles until they fit.
  const size_t needed = length + 1 + extraLength + 1;
  if (table.arenaUsed + needed > table.arenaCapacity) {
    size_t capacity = table.arenaCapacity == 0 ? 1 << 16 : table.arenaCapacity;
    while (table.arenaUsed + needed > capacity)
      capacity *= 2;
    char* arena = static_cast<char*>(std::realloc(table.arena, capacity));
    // Slots keep offsets, not pointers, so a realloc that moves the arena leaves them valid.
    if (arena == nullptr) return false;
    table.arena = arena;
    table.arenaCapacity = capacity;
  }
  offset = table.arenaUsed;
  std::memcpy(table.arena + offset, path, length);
  table.arena[offset + length] = '\0';
  std::memcpy(table.arena + offset + length + 1, extra, extraLength + 1);
  table.arenaUsed += needed;
  return true;
}

}  // namespace

uint32_t* findPath(const PathTable& table, const char* path, size_t length) {
  if (table.count == 0) return nullptr;
  PathSlot* slot = slotFor(table, path, length, hashOf(path, length));
  return slot->hash == 0 ? nullptr : &slot->value;
}

uint32_t* addPath(PathTable& table, const char* path, size_t length, uint32_t value, bool& added,
                  const char* extra) {
  added = false;
  // At most half full, so that a look-up ends soon.
  if (2 * (table.count + 1) > table.capacity && !grow(table)) return nullptr;
  const uint32_t hash = hashOf(path, length);
  PathSlot* slot = slotFor(table, path, length, hash);
  // A path already held keeps its value and extra; the ones given now are ignored.
  if (slot->hash != 0) return &slot->value;
  uint64_t offset = 0;
  // The bytes are stored before the slot is filled, so a failed store leaves the slot free.
  if (!store(table, path, length, extra == nullptr ? "" : extra, offset)) return nullptr;
  *slot = {hash, value, offset};
  ++table.count;
  added = true;
  return &slot->value;
}

const char* extraOf(const PathTable& table, const uint32_t* value) {
  // value must come from findPath or addPath on this table, with no grow since then. The slot is
  // found from its value field, and the extra follows the path's NUL.
  const PathSlot* slot = reinterpret_cast<const PathSlot*>(reinterpret_cast<const char*>(value) -
                                                           offsetof(PathSlot, value));
  const char* path = table.arena + slot->offset;
  return path + std::strlen(path) + 1;
}

void freePaths(PathTable& table) {
  std::free(table.slots);
  std::free(table.arena);
  // The zeroed table can be used again: findPath returns null, and the next addPath allocates 1024
  // slots.
  table = {};
}
