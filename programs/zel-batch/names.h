// SPDX-License-Identifier: MIT
// Corrected names: a file of a misnamed volume packed under the name that
// describes it, without renaming the file (a read-only tree, an archive).
// The names come in a file of NUL-terminated pairs, the path as listed and
// the name its last entry should have, so that any path a list can hold
// (tabs and backslashes included) can be corrected:
//   printf '%s\0%s\0' data/scan_64x128x10x16u scan_128x64x10x16u >> names
// pack, account and retire read the corrected name as the file's name: the
// header comes from it, the container is named after it, and retire reads
// it back, never the misleading one.
#pragma once

#include <cstddef>
#include <string>

// The longest corrected name: NAME.zel must fit in an entry of 255 bytes.
constexpr size_t kLongestCorrectedName = 250;

// Reads and checks the pairs, all of them before any is used: every pair
// whole (a path and a name, each ending in a NUL), a path not empty and
// not given twice, a name of 1 to kLongestCorrectedName bytes without '/'.
// kBatchDone; kBatchUsage naming the first bad pair; kBatchTrouble where
// the file cannot be read. Said on standard error.
int loadCorrectedNames(const char* file);
// The corrected last entry of path, or null where it has none.
const char* correctedName(const char* path);
// Says that pair index names a path that known (the list, the earlier
// results) does not hold, and returns false; true where every pair's path
// is known. file is the names file, for the message.
bool correctedPathsAreKnown(const char* file, bool (*known)(const char* path));
// The pairs loaded, as they were read.
const std::string& loadedNamesText();
