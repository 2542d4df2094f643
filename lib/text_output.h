// SPDX-License-Identifier: MIT
// Standard output of the companion programs: their text gathered in a
// buffer and written whole lines at a time through the platform, which ends
// lines the platform's way and writes a Windows console in UTF-16, as
// raw2zel's own info line is written.
#pragma once

// Adds formatted text; after a failed write, nothing more is written.
void outputf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void outputChar(char c);

// Writes what is gathered. False, with errno, if any write failed.
bool flushOutput();

// A message on standard error, written at once and the same way: UTF-16 to
// a Windows console. Whatever standard output has gathered goes first.
void errorf(const char* format, ...) __attribute__((format(printf, 1, 2)));
