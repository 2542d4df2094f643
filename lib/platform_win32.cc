// SPDX-License-Identifier: MIT
// Files are opened through the wide-character API, so that every name the
// file system holds can be given in UTF-8, and read and written through
// their handles: no byte of a file passes the C runtime's text translation.
// Descriptors are the runtime's, wrapping those handles, so that the
// programs hold files the same way on every system.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <initializer_list>

#include "platform.h"

namespace {

// Paths are short in all but rare cases: the plain form takes them, and
// only longer ones need the \\?\ form, which takes no relative parts, no
// forward slashes and no device names.
constexpr size_t kPlainPathLimit = MAX_PATH - 12;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD kLongestTransfer = DWORD{1} << 30;

wchar_t givenPath[kWidePathCapacity];
wchar_t openedPath[kWidePathCapacity];

HANDLE handleOf(int fd) {
  return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

template <typename Char>
bool isSeparator(Char c) {
  return c == '/' || c == '\\';
}

bool startsWith(const wchar_t* text, const wchar_t* prefix) {
  return std::wcsncmp(text, prefix, std::wcslen(prefix)) == 0;
}

// Opens with every kind of sharing, so that the programs never stand in the
// way of another program's open, rename or delete. Directories open too
// (backup semantics), and fail on their first read, as on other systems.
HANDLE openPath(const char* path, DWORD access) {
  if (!widePath(path, openedPath)) return INVALID_HANDLE_VALUE;
  const HANDLE handle =
      CreateFileW(openedPath, access, kShareAll, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (handle == INVALID_HANDLE_VALUE) errno = errnoFromLastError();
  return handle;
}

// Standard output, with each '\n' made "\r\n", gathered so that a line goes
// out in one write. A console takes UTF-16, so that names show as typed
// whatever its code page.
struct TextOutput {
  HANDLE handle;
  bool console;
  char bytes[16384];
  size_t filled;
  wchar_t wide[16384];
};
TextOutput text;

// A UTF-8 sequence cut at the end of the buffer waits for its other bytes.
bool flushText(bool all) {
  size_t ready = all ? text.filled : wholeCharacters(text.bytes, text.filled);
  if (ready == 0) ready = text.filled;
  bool written = true;
  if (text.console) {
    const int wide = MultiByteToWideChar(CP_UTF8, 0, text.bytes, static_cast<int>(ready), text.wide,
                                         static_cast<int>(sizeof text.wide / sizeof text.wide[0]));
    DWORD put = 0;
    written = wide > 0 &&
              WriteConsoleW(text.handle, text.wide, static_cast<DWORD>(wide), &put, nullptr) != 0;
  } else {
    for (size_t done = 0; written && done < ready;) {
      DWORD put = 0;
      written = WriteFile(text.handle, text.bytes + done, static_cast<DWORD>(ready - done), &put,
                          nullptr) != 0 &&
                put > 0;
      done += put;
    }
  }
  std::memmove(text.bytes, text.bytes + ready, text.filled - ready);
  text.filled -= ready;
  return written;
}

}  // namespace

bool describeHandle(void* handle, FileFacts& facts) {
  facts = {FileKind::kOther, 0, {UINT64_MAX, UINT64_MAX}, 0};
  const DWORD type = GetFileType(handle);
  if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) {
    errno = errnoFromLastError();
    return false;
  }
  if (type != FILE_TYPE_DISK) return true;
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(handle, &information)) {
    errno = errnoFromLastError();
    return false;
  }
  const bool directory = (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  facts.kind = directory ? FileKind::kDirectory : FileKind::kRegular;
  facts.size = uint64_t{information.nFileSizeHigh} << 32 | information.nFileSizeLow;
  facts.identity = {information.dwVolumeSerialNumber,
                    uint64_t{information.nFileIndexHigh} << 32 | information.nFileIndexLow};
  facts.permissions = 0;
  return true;
}

int errnoFromLastError() {
  switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_PRIVILEGE_NOT_HELD:
      return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_DELETE_PENDING:
      return EBUSY;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_BUFFER_OVERFLOW:
      return ENAMETOOLONG;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_DIRECTORY:
      return EINVAL;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    default:
      return EIO;
  }
}

bool widePath(const char* path, wchar_t wide[kWidePathCapacity]) {
  const int converted = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, givenPath,
                                            static_cast<int>(kWidePathCapacity));
  if (converted <= 0) {
    errno = GetLastError() == ERROR_INSUFFICIENT_BUFFER ? ENAMETOOLONG : EILSEQ;
    return false;
  }
  if (startsWith(givenPath, L"\\\\?\\") || startsWith(givenPath, L"\\\\.\\")) {
    std::memcpy(wide, givenPath, static_cast<size_t>(converted) * sizeof(wchar_t));
    return true;
  }
  // Always absolute: the working directory does not change during a run,
  // and some calls take the directory from the name they are given.
  // Leaves room for the prefix, which replaces a UNC path's first backslash.
  constexpr DWORD kRoom = static_cast<DWORD>(kWidePathCapacity) - 8;
  const DWORD full = GetFullPathNameW(givenPath, kRoom, wide + 7, nullptr);
  if (full == 0 || full >= kRoom) {
    errno = full == 0 ? errnoFromLastError() : ENAMETOOLONG;
    return false;
  }
  if (full < kPlainPathLimit) {
    std::memmove(wide, wide + 7, (full + 1) * sizeof(wchar_t));
  } else if (startsWith(wide + 7, L"\\\\")) {
    // \\server\share\x becomes \\?\UNC\server\share\x.
    std::memmove(wide + 7, wide + 8, full * sizeof(wchar_t));
    std::memcpy(wide, L"\\\\?\\UNC", 7 * sizeof(wchar_t));
  } else {
    std::memmove(wide + 4, wide + 7, (full + 1) * sizeof(wchar_t));
    std::memcpy(wide, L"\\\\?\\", 4 * sizeof(wchar_t));
  }
  return true;
}

int openForReading(const char* path, ReadOpening) {
  const HANDLE handle = openPath(path, GENERIC_READ);
  if (handle == INVALID_HANDLE_VALUE) return -1;
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(handle);
    errno = EMFILE;
  }
  return fd;
}

void closeFile(int fd) {
  const int error = errno;
  _close(fd);
  errno = error;
}

bool describeFile(int fd, FileFacts& facts) {
  return describeHandle(handleOf(fd), facts);
}

bool describePath(const char* path, FileFacts& facts) {
  const HANDLE handle = openPath(path, FILE_READ_ATTRIBUTES);
  if (handle == INVALID_HANDLE_VALUE) return false;
  const bool described = describeHandle(handle, facts);
  CloseHandle(handle);
  return described;
}

ptrdiff_t readUntilFull(int fd, char* buffer, size_t count, int64_t offset) {
  const HANDLE handle = handleOf(fd);
  const bool positioned = offset != kAtReadPosition;
  size_t done = 0;
  while (done < count) {
    OVERLAPPED at = {};
    const uint64_t position = static_cast<uint64_t>(offset) + done;
    at.Offset = static_cast<DWORD>(position);
    at.OffsetHigh = static_cast<DWORD>(position >> 32);
    DWORD got = 0;
    const DWORD asked =
        static_cast<DWORD>(count - done < kLongestTransfer ? count - done : kLongestTransfer);
    if (!ReadFile(handle, buffer + done, asked, &got, positioned ? &at : nullptr)) {
      // A pipe whose writer has gone, or a positioned read past the end,
      // has reached the end.
      const DWORD error = GetLastError();
      if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) break;
      errno = errnoFromLastError();
      return -1;
    }
    if (got == 0) break;
    done += got;
  }
  return static_cast<ptrdiff_t>(done);
}

bool writeFully(int fd, const char* buffer, size_t count) {
  const HANDLE handle = handleOf(fd);
  while (count > 0) {
    DWORD put = 0;
    const DWORD asked = static_cast<DWORD>(count < kLongestTransfer ? count : kLongestTransfer);
    if (!WriteFile(handle, buffer, asked, &put, nullptr)) {
      errno = errnoFromLastError();
      return false;
    }
    if (put == 0) {
      errno = EIO;
      return false;
    }
    buffer += put;
    count -= put;
  }
  return true;
}

// Windows has no call that copies between two open files; the read/write
// loop does it all.
bool copyInKernel(int, int, uint64_t&) {
  return true;
}

namespace {

bool writeStandardStream(DWORD stream, const TextPiece* pieces, int count) {
  text.handle = GetStdHandle(stream);
  if (text.handle == nullptr || text.handle == INVALID_HANDLE_VALUE) return false;
  DWORD mode = 0;
  text.console = GetConsoleMode(text.handle, &mode) != 0;
  text.filled = 0;
  bool written = true;
  for (int i = 0; i < count; ++i) {
    for (size_t at = 0; at < pieces[i].length; ++at) {
      if (text.filled + 2 > sizeof text.bytes) written = flushText(false) && written;
      if (pieces[i].text[at] == '\n') text.bytes[text.filled++] = '\r';
      text.bytes[text.filled++] = pieces[i].text[at];
    }
  }
  return flushText(true) && written;
}

}  // namespace

bool writeStandardOutput(const TextPiece* pieces, int count) {
  return writeStandardStream(STD_OUTPUT_HANDLE, pieces, count);
}

bool writeStandardError(const TextPiece* pieces, int count) {
  return writeStandardStream(STD_ERROR_HANDLE, pieces, count);
}

// A handle that the parent closed may have been given to the next file
// opened; forget it, so that nothing meant for standard output lands there.
bool reserveStandardDescriptors() {
  for (const DWORD stream : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    const HANDLE handle = GetStdHandle(stream);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) continue;
    SetLastError(NO_ERROR);
    if (GetFileType(handle) == FILE_TYPE_UNKNOWN && GetLastError() == ERROR_INVALID_HANDLE) {
      SetStdHandle(stream, nullptr);
    }
  }
  return true;
}

namespace {

// The same rule for UTF-8 and UTF-16 paths.
template <typename Char>
const Char* lastEntryOf(const Char* path) {
  const Char* entry = path;
  // A drive letter alone ends a directory part too: C:name.
  if (((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
      path[1] == ':') {
    entry = path + 2;
  }
  for (const Char* c = entry; *c != 0; ++c) {
    if (isSeparator(*c)) entry = c + 1;
  }
  return entry;
}

}  // namespace

const char* lastEntry(const char* path) {
  return lastEntryOf(path);
}

const wchar_t* lastEntry(const wchar_t* path) {
  return lastEntryOf(path);
}

// The given directories and the stored last entry, in UTF-8: up to three
// bytes a UTF-16 unit.
char storedPath[3 * kWidePathCapacity];

// The last entry as stored: from the directory entry that the path names.
// Not from the path of the open file, which would name a link's target:
// a link is read under its own name, as on POSIX systems.
const wchar_t* storedEntry(const char* path) {
  static WIN32_FIND_DATAW found;
  if (!widePath(path, openedPath)) return nullptr;
  const HANDLE search =
      FindFirstFileExW(openedPath, FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) {
    errno = errnoFromLastError();
    return nullptr;
  }
  FindClose(search);
  return found.cFileName;
}

// Whether path ends in an entry that only a directory can have: "." or
// "..", or nothing after a separator. Windows drops such an end and opens
// the file before it; POSIX systems refuse a file there.
bool endsInDirectoryEntry(const char* path) {
  const char* entry = lastEntry(path);
  return *entry == '\0' || std::strcmp(entry, ".") == 0 || std::strcmp(entry, "..") == 0;
}

const char* storedName(const char* path, int fd) {
  const HANDLE handle = handleOf(fd);
  FileFacts facts;
  if (!describeHandle(handle, facts)) return nullptr;
  // Devices and pipes have no stored entry: NUL, CON, \\.\pipe\x.
  if (facts.kind != FileKind::kRegular) return path;
  if (endsInDirectoryEntry(path)) {
    errno = ENOTDIR;
    return nullptr;
  }
  const wchar_t* entry = storedEntry(path);
  if (entry == nullptr) return nullptr;
  const size_t directoryLength = static_cast<size_t>(lastEntry(path) - path);
  std::memcpy(storedPath, path, directoryLength);
  const int size =
      WideCharToMultiByte(CP_UTF8, 0, entry, -1, storedPath + directoryLength,
                          static_cast<int>(sizeof storedPath - directoryLength), nullptr, nullptr);
  if (size <= 0) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  return storedPath;
}

bool sameName(const char* a, const char* b) {
  static wchar_t wideA[kWidePathCapacity];
  static wchar_t wideB[kWidePathCapacity];
  constexpr int kCapacity = static_cast<int>(kWidePathCapacity);
  if (MultiByteToWideChar(CP_UTF8, 0, a, -1, wideA, kCapacity) <= 0 ||
      MultiByteToWideChar(CP_UTF8, 0, b, -1, wideB, kCapacity) <= 0) {
    return std::strcmp(a, b) == 0;
  }
  return CompareStringOrdinal(wideA, -1, wideB, -1, TRUE) == CSTR_EQUAL;
}

void withoutLongPrefix(wchar_t* path) {
  if (startsWith(path, L"\\\\?\\UNC\\")) {
    // \\?\UNC\server\share: keep one backslash of the prefix's two.
    const size_t length = wcslen(path + 8);
    std::memmove(path + 2, path + 8, (length + 1) * sizeof(wchar_t));
  } else if (startsWith(path, L"\\\\?\\")) {
    const size_t length = wcslen(path + 4);
    std::memmove(path, path + 4, (length + 1) * sizeof(wchar_t));
  }
}

bool absoluteDirectory(const char* path, char resolved[kPathCapacity]) {
  // The directory part with "." after it: "." alone, "C:.", "dir\.". A
  // \\?\ path is taken verbatim, "." and all: it gets no "." but loses its
  // last separator, unless that ends the root (\\?\C:\).
  const size_t directoryLength = static_cast<size_t>(lastEntry(path) - path);
  char directory[kPathCapacity];
  if (directoryLength + 2 > sizeof directory) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(directory, path, directoryLength);
  const bool verbatim = std::strncmp(path, "\\\\?\\", 4) == 0;
  const bool root = directoryLength >= 2 && directory[directoryLength - 2] == ':';
  if (!verbatim) {
    std::strcpy(directory + directoryLength, ".");
  } else {
    directory[root ? directoryLength : directoryLength - 1] = '\0';
  }
  if (!widePath(directory, openedPath)) return false;
  const wchar_t* full = openedPath;
  const DWORD attributes = GetFileAttributesW(full);
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    errno = attributes == INVALID_FILE_ATTRIBUTES ? errnoFromLastError() : ENOTDIR;
    return false;
  }
  withoutLongPrefix(openedPath);
  const int size = WideCharToMultiByte(CP_UTF8, 0, openedPath, -1, resolved,
                                       static_cast<int>(kPathCapacity) - 1, nullptr, nullptr);
  if (size <= 0) {
    errno = ENAMETOOLONG;
    return false;
  }
  const size_t end = static_cast<size_t>(size) - 1;
  if (end > 0 && !isSeparator(resolved[end - 1])) std::strcpy(resolved + end, "\\");
  return true;
}
