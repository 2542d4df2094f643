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

// Reads the pairs; false, with a message, where the file cannot be read or
// a pair is malformed (a name with a '/', empty, or cut short).
bool loadCorrectedNames(const char* file);
// The corrected last entry of path, or null where it has none.
const char* correctedName(const char* path);
