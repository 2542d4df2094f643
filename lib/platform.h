// SPDX-License-Identifier: MIT
// What every program of raw2zel needs of the operating system besides its
// output file: the command line, standard output and the files it reads.
// platform_posix.cc and platform_win32.cc hold the two implementations,
// main_posix.cc and main_win32.cc the two starts; the programs themselves
// hold no platform code.
//
// Paths are UTF-8 strings on every platform, taken and passed on as bytes:
// the name scan sees the same bytes the user typed.
#pragma once

#include <cstddef>
#include <cstdint>

// Each program defines this instead of main. The platform's main
// (main_posix.cc, main_win32.cc) calls it with the arguments as UTF-8
// strings, split and unquoted, with wildcard patterns expanded where the
// platform's shells leave that to the program.
int programMain(int argc, char** argv);

// Longest path the programs compose themselves (header files' names, their
// data-file lines); paths from the command line have no such bound.
constexpr size_t kPathCapacity = 4096;

enum class FileKind { kRegular, kDirectory, kOther };

// Two names of one file give the same identity, whatever links, mounts or
// drive letters lead to it.
struct FileIdentity {
  uint64_t volume;  // the device, or the volume's serial number
  uint64_t index;   // the inode, or the file index
};

struct FileFacts {
  FileKind kind;
  uint64_t size;  // in bytes, for regular files
  FileIdentity identity;
  uint32_t permissions;  // read, write and execute for owner, group and others; 0 on Windows
};

// How openForReading treats a FIFO without a writer.
enum class ReadOpening {
  kStream,      // waits for it, as a stream of data should
  kImmediately  // opens at once, for a look at what is there
};

// Opens an existing file for reading bytes; -1, with errno, on failure.
int openForReading(const char* path, ReadOpening how);
// Closes a file that was only read: nothing of it can be lost, so errno
// keeps what an earlier call said.
void closeFile(int fd);
bool describeFile(int fd, FileFacts& facts);
bool describePath(const char* path, FileFacts& facts);

// Reads until count bytes arrived or the file ended: the count read, or -1
// on a read error. From the read position (offset kAtReadPosition), or from
// the given offset wherever the read position stands.
constexpr int64_t kAtReadPosition = -1;
ptrdiff_t readUntilFull(int fd, char* buffer, size_t count, int64_t offset);
inline ptrdiff_t readFully(int fd, char* buffer, size_t count) {
  return readUntilFull(fd, buffer, count, kAtReadPosition);
}
inline ptrdiff_t readFromStart(int fd, char* buffer, size_t count) {
  return readUntilFull(fd, buffer, count, 0);
}
// Writes all count bytes, retrying short writes; a write that takes nothing
// fails rather than loop for ever.
bool writeFully(int fd, const char* buffer, size_t count);

// Lets the system move the rest of input to output without a trip through
// this process, where it can. Returns false on an error after some data
// moved; where it cannot, or once it reports the end, it returns true and
// the caller's read/write loop has the last word. moved grows by the bytes
// the system moved.
bool copyInKernel(int input, int output, uint64_t& moved);

// Standard output is a text stream: each '\n' in the pieces ends a line the
// platform's way. The pieces go out as one write where the platform allows,
// so that lines of parallel runs do not mix.
struct TextPiece {
  const char* text;
  size_t length;
};
bool writeStandardOutput(const TextPiece* pieces, int count);
// The same for standard error: a Windows console gets UTF-16 there too.
bool writeStandardError(const TextPiece* pieces, int count);

// A closed standard descriptor would be handed to the next file opened, and
// messages meant for standard output would land in it. Fills the gaps, or
// returns false before any file is opened.
bool reserveStandardDescriptors();

// The directory that holds path's last entry, absolute and ending in a
// separator; false when it does not exist.
bool absoluteDirectory(const char* path, char resolved[kPathCapacity]);
// The part of path after its last separator (or drive).
const char* lastEntry(const char* path);

// How many of the count bytes at text form whole UTF-8 characters: count,
// or less where the last character is cut. Text cut there stays valid
// UTF-8, which Windows needs to convert it.
inline size_t wholeCharacters(const char* text, size_t count) {
  size_t end = count;
  while (end > 0 && (static_cast<unsigned char>(text[end - 1]) & 0xC0) == 0x80)
    --end;
  if (end == 0) return count;
  const unsigned char lead = static_cast<unsigned char>(text[end - 1]);
  const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  return count - (end - 1) >= length ? count : end - 1;
}
// The same for text's first bytes, at most limit of them.
inline int wholeCharactersWithin(const char* text, size_t limit) {
  size_t length = 0;
  while (length < limit && text[length] != '\0')
    ++length;
  return static_cast<int>(wholeCharacters(text, length));
}

// Whether two names name the same entry, as the file system compares
// names: byte for byte on POSIX systems, without regard to case on Windows.
bool sameName(const char* a, const char* b);

// The name under which the file system holds the file that fd reads from
// path: the directories as given, the last entry as stored. Where names
// match without regard to case or to trailing dots and spaces (Windows),
// the name typed can differ from the file's, and what is read from a name
// must not depend on how it was typed. Elsewhere, path itself. Null, with
// errno, where the stored name cannot be had.
const char* storedName(const char* path, int fd);

#ifdef _WIN32
// For the Windows sources alone: path as the wide-character API takes it,
// absolute, with the \\?\ prefix where it is too long for the plain form.
// False, with errno, where it cannot be converted or does not fit.
constexpr size_t kWidePathCapacity = 32768;
bool widePath(const char* path, wchar_t wide[kWidePathCapacity]);
// errno for the calling thread's last Windows error.
int errnoFromLastError();
// A full path as users and readers write it: without the \\?\ prefix, and
// \\?\UNC\server\share as \\server\share. In place.
void withoutLongPrefix(wchar_t* path);
// lastEntry of a wide-character path.
const wchar_t* lastEntry(const wchar_t* path);
// describeFile for a handle: a HANDLE, which this header does not name.
bool describeHandle(void* handle, FileFacts& facts);
#endif
