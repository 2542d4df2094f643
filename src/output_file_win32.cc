// SPDX-License-Identifier: MIT
// The output on Windows. What stands under the name is opened for writing
// first, so that the system's own checks decide what may be replaced: a
// read-only file, one whose ACL denies writing, one that another program
// holds without sharing, are refused, as a plain open would refuse them.
// The new data goes to a temporary file beside it, marked for deletion
// until it is whole, so that the system removes it however the run ends.
// ReplaceFileW then puts it in the old file's place, carrying over the old
// file's attributes, ACL, alternate streams and short name; a new name is
// taken with MoveFileExW, which never replaces anything.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "output_file.h"

namespace {

enum class Method {
  kDirect,     // a device or pipe, written as it stands
  kInPlace,    // a file whose directory takes no new entries, truncated and written
  kTemporary,  // a temporary file that takes the name, or the old file's place, once whole
};

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr int kTemporaryNameAttempts = 100;
// How often the name is looked at again when it changed meaning between
// two looks, before the run gives up.
constexpr int kLookups = 8;

struct Pending {
  Method method;
  const char* path;
  FileIdentity input;
  bool hasInput;
  wchar_t target[kWidePathCapacity];
  wchar_t temporary[kWidePathCapacity];
};
Pending pending;
// Set while the temporary file stands under its name without the mark that
// deletes it, for the console handler to remove.
volatile LONG temporaryExposed = 0;
char temporaryName[kPathCapacity];

bool sameIdentity(const FileIdentity& a, const FileIdentity& b) {
  return a.volume == b.volume && a.index == b.index;
}

// What stands under the name: opened for writing through it, or nothing.
struct Target {
  HANDLE handle;  // INVALID_HANDLE_VALUE where nothing stands
  FileFacts facts;
};

bool openTarget(Target& target) {
  target.handle = CreateFileW(pending.target, GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (target.handle == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return true;
    errno = errnoFromLastError();
    return false;
  }
  if (describeHandle(target.handle, target.facts)) return true;
  CloseHandle(target.handle);
  return false;
}

bool isInput(const Target& target) {
  return pending.hasInput && target.facts.kind == FileKind::kRegular &&
         sameIdentity(target.facts.identity, pending.input);
}

// Names the temporary file after the final one, as .NAME.raw2zel-XXXXXXXX
// in the same directory, so that ReplaceFileW and MoveFileExW stay within
// one volume, and a user who finds one left behind knows what it was for.
bool makeTemporaryName(uint32_t attempt) {
  const char* entry = lastEntry(pending.path);
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  const uint32_t random =
      static_cast<uint32_t>(now.QuadPart) * 2654435761u ^ GetCurrentProcessId() * 40503u ^ attempt;
  const int length =
      std::snprintf(temporaryName, sizeof temporaryName, "%.*s.%.200s.raw2zel-%08x",
                    static_cast<int>(entry - pending.path), pending.path, entry, random);
  if (length < 0 || static_cast<size_t>(length) >= sizeof temporaryName) {
    errno = ENAMETOOLONG;
    return false;
  }
  return widePath(temporaryName, pending.temporary);
}

bool markForDeletion(HANDLE handle, bool deleted) {
  FILE_DISPOSITION_INFO disposition = {};
  disposition.DeleteFile = deleted ? TRUE : FALSE;
  return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                    sizeof disposition) != 0;
}

HANDLE createTemporary() {
  for (uint32_t attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    if (!makeTemporaryName(attempt)) return INVALID_HANDLE_VALUE;
    const HANDLE handle = CreateFileW(pending.temporary, GENERIC_WRITE | DELETE, FILE_SHARE_READ,
                                      nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      if (markForDeletion(handle, true)) return handle;
      errno = errnoFromLastError();
      DeleteFileW(pending.temporary);
      CloseHandle(handle);
      return INVALID_HANDLE_VALUE;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
  }
  errno = errnoFromLastError();
  return INVALID_HANDLE_VALUE;
}

OutputOpening opened(HANDLE handle, Method method, OutputFile& output) {
  output.fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
  if (output.fd < 0) {
    if (method == Method::kTemporary) markForDeletion(handle, true);
    CloseHandle(handle);
    errno = EMFILE;
    return kOutputFailed;
  }
  pending.method = method;
  output.regularFile = method != Method::kDirect;
  return kOutputOpened;
}

// A directory that takes no new entries for lack of permission leaves the
// file to be written where it stands, as copying onto it would.
OutputOpening openInPlace(Target& target, OutputFile& output) {
  FILE_END_OF_FILE_INFO end = {};
  if (!SetFileInformationByHandle(target.handle, FileEndOfFileInfo, &end, sizeof end)) {
    errno = errnoFromLastError();
    CloseHandle(target.handle);
    return kOutputFailed;
  }
  return opened(target.handle, Method::kInPlace, output);
}

void removeTemporary() {
  if (InterlockedExchange(&temporaryExposed, 0) != 0) DeleteFileW(pending.temporary);
}

// ReplaceFileW carries the old file's attributes over by itself; setting
// them beforehand keeps them where an implementation of it does not.
// Read-only is never among them: such a file is not replaced.
void keepAttributes(HANDLE old) {
  constexpr DWORD kKept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                          FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(old, &information)) return;
  const DWORD kept = information.dwFileAttributes & kKept;
  SetFileAttributesW(pending.temporary, kept != 0 ? kept : FILE_ATTRIBUTE_NORMAL);
}

// The last look before the name changes hands: whatever stands there now
// must still be a file the user may write, and not the input.
bool placeTemporary() {
  for (int look = 0; look < kLookups; ++look) {
    Target target;
    if (!openTarget(target)) return false;
    if (target.handle == INVALID_HANDLE_VALUE) {
      if (MoveFileExW(pending.temporary, pending.target, MOVEFILE_WRITE_THROUGH)) return true;
      const DWORD error = GetLastError();
      if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) continue;
      errno = errnoFromLastError();
      return false;
    }
    const bool replaceable = target.facts.kind == FileKind::kRegular && !isInput(target);
    if (replaceable) keepAttributes(target.handle);
    CloseHandle(target.handle);
    if (!replaceable) {
      errno = EEXIST;
      return false;
    }
    if (ReplaceFileW(pending.target, pending.temporary, nullptr, 0, nullptr, nullptr)) return true;
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) continue;
    // The old file is gone and the new one still has the temporary name:
    // give it the right one, or leave it there rather than lose it.
    if (error == ERROR_UNABLE_TO_MOVE_REPLACEMENT) {
      if (MoveFileExW(pending.temporary, pending.target, MOVEFILE_WRITE_THROUGH)) return true;
      InterlockedExchange(&temporaryExposed, 0);
    }
    SetLastError(error);
    errno = errnoFromLastError();
    return false;
  }
  errno = EAGAIN;
  return false;
}

bool commitTemporary(int fd) {
  const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  InterlockedExchange(&temporaryExposed, 1);
  if (!markForDeletion(handle, false)) {
    errno = errnoFromLastError();
    InterlockedExchange(&temporaryExposed, 0);
    _close(fd);
    return false;
  }
  // A failed close may have lost data that the disk did not take.
  if (_close(fd) != 0) {
    errno = EIO;
    return false;
  }
  return placeTemporary();
}

// Ctrl-C, Ctrl-Break, and the console closing or the user logging off.
// The temporary file would go with the process anyway while it is marked;
// this covers the moment between its mark's removal and its new name. The
// process then ends as Windows ends it for Ctrl-C, so that the caller sees
// that the run was stopped.
BOOL WINAPI consoleHandler(DWORD) {
  removeTemporary();
  ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
}

}  // namespace

void protectOutputsFromSignals() {
  SetConsoleCtrlHandler(consoleHandler, TRUE);
}

bool namesStandardOutput(const char* path) {
  const HANDLE standardOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  if (standardOutput == nullptr || standardOutput == INVALID_HANDLE_VALUE) return false;
  // A redirection opens the file for writing alone, which does not let its
  // identity be read: a second handle to it may.
  const HANDLE reopened = ReOpenFile(standardOutput, FILE_READ_ATTRIBUTES, kShareAll, 0);
  FileFacts out;
  const bool described =
      describeHandle(reopened != INVALID_HANDLE_VALUE ? reopened : standardOutput, out);
  if (reopened != INVALID_HANDLE_VALUE) CloseHandle(reopened);
  // A device (CON, NUL) takes both without harm.
  if (!described || out.kind != FileKind::kRegular) return false;
  FileFacts named;
  return describePath(path, named) && sameIdentity(out.identity, named.identity);
}

OutputOpening openOutputFile(const char* path, const FileIdentity* input, OutputFile& output) {
  pending.path = path;
  pending.hasInput = input != nullptr;
  if (input != nullptr) pending.input = *input;
  output.fd = -1;
  output.regularFile = false;
  if (!widePath(path, pending.target)) return kOutputFailed;
  Target target;
  if (!openTarget(target)) return kOutputFailed;
  if (isInput(target)) {
    CloseHandle(target.handle);
    return kOutputIsInput;
  }
  const bool stands = target.handle != INVALID_HANDLE_VALUE;
  if (stands && target.facts.kind != FileKind::kRegular) {
    return opened(target.handle, Method::kDirect, output);
  }
  const HANDLE temporary = createTemporary();
  if (temporary == INVALID_HANDLE_VALUE) {
    if (stands && errno == EACCES) return openInPlace(target, output);
    if (stands) CloseHandle(target.handle);
    return kOutputFailed;
  }
  if (stands) CloseHandle(target.handle);
  return opened(temporary, Method::kTemporary, output);
}

bool closeOutputFile(OutputFile& output, bool keep) {
  const int fd = output.fd;
  output.fd = -1;
  if (pending.method != Method::kTemporary) return _close(fd) == 0 && keep;
  if (!keep) {
    // Marked for deletion: closing removes it.
    _close(fd);
    return false;
  }
  const bool committed = commitTemporary(fd);
  const int error = errno;
  removeTemporary();
  errno = error;
  return committed;
}
