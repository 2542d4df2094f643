// SPDX-License-Identifier: MIT
#include "text_output.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform.h"

namespace {

char gathered[65536];
size_t filled = 0;
bool failed = false;
int failure = 0;

// Writes the first `count` bytes and keeps the rest.
void writeOut(size_t count) {
  if (!failed && count > 0) {
    const TextPiece piece = {gathered, count};
    if (!writeStandardOutput(&piece, 1)) {
      failed = true;
      failure = errno != 0 ? errno : EIO;
    }
  }
  std::memmove(gathered, gathered + count, filled - count);
  filled -= count;
}

// Makes room for `needed` bytes, writing whole lines, so that no character
// is cut between two writes.
void makeRoom(size_t needed) {
  if (filled + needed <= sizeof gathered) return;
  size_t lines = filled;
  while (lines > 0 && gathered[lines - 1] != '\n')
    --lines;
  writeOut(lines > 0 ? lines : filled);
}

}  // namespace

void outputf(const char* format, ...) {
  char line[8192];
  va_list arguments;
  va_start(arguments, format);
  const int length = std::vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  if (length <= 0) return;
  const size_t size =
      static_cast<size_t>(length) < sizeof line ? static_cast<size_t>(length) : sizeof line - 1;
  makeRoom(size);
  std::memcpy(gathered + filled, line, size);
  filled += size;
}

void outputChar(char c) {
  makeRoom(1);
  gathered[filled++] = c;
}

bool flushOutput() {
  writeOut(filled);
  if (failed) errno = failure;
  return !failed;
}
