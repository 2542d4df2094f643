// SPDX-License-Identifier: MIT
#include "text_output.h"

#include <algorithm>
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
  va_list arguments;
  va_start(arguments, format);
  va_list again;
  va_copy(again, arguments);
  const int length = std::vsnprintf(nullptr, 0, format, arguments);
  va_end(arguments);
  if (length > 0) {
    makeRoom(static_cast<size_t>(length) + 1);  // with vsnprintf's terminating NUL
    // A text longer than the whole buffer is cut to it.
    const size_t room = sizeof gathered - filled;
    const int written = std::vsnprintf(gathered + filled, room, format, again);
    if (written > 0) filled += std::min(static_cast<size_t>(written), room - 1);
  }
  va_end(again);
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

void errorf(const char* format, ...) {
  const int error = errno;
  flushOutput();
  char message[8192];
  va_list arguments;
  va_start(arguments, format);
  const int length = std::vsnprintf(message, sizeof message, format, arguments);
  va_end(arguments);
  if (length > 0) {
    const TextPiece piece = {message, std::min(static_cast<size_t>(length), sizeof message - 1)};
    writeStandardError(&piece, 1);
  }
  errno = error;
}
