// SPDX-License-Identifier: MIT
// The output on Windows. What stands under the name is opened for writing
// first, so that the system's own checks decide what may be replaced: a
// read-only file, one whose ACL denies writing, one that another program
// holds without sharing, are refused, as a plain open would refuse them.
// The new data goes to a temporary file beside it, marked for deletion
// until it is whole, so that the system removes it however the run ends.
// Before the mark is lifted, the name is looked at and, where it holds a
// file, the new data is flushed to the disk; ReplaceFileW then puts it in
// the old file's place, carrying over the old
// file's attributes, ACL, alternate streams and short name; the old file
// passes through a backup name, so that no outcome of ReplaceFileW leaves
// the name without one of the two files. A new name is taken with
// MoveFileExW, which never replaces anything. Names of devices with an
// extension (nul.zel, com1.zel), which Windows maps to the device, are
// refused; the bare names (NUL, CON) are written directly.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "output_file.h"

namespace {

// Who ends the process on a Ctrl-C. Windows runs the console handler on a
// thread of its own while the main thread goes on. Ending a running thread
// from outside ends it wherever it is, under Wine even inside one of the
// system's own locks, which another thread then waits for forever; and a
// file changing hands must not be left half done. So the main thread marks
// the steps that create and commit the temporary file: a Ctrl-C during
// one is left to the main thread, which ends the process itself at the
// next point where the name is whole; at any other moment the handler
// stops the main thread and ends the process, with nothing to clean up,
// since the temporary file is then absent or marked for deletion.
enum RunState : LONG {
  kRunning,    // outside the steps: the handler may stop the main thread
  kInStep,     // creating or committing the temporary file
  kStopAsked,  // a Ctrl-C came during a step: the main thread ends the process
  kStopped,    // the handler is ending the process
  kExiting,    // the run is over: a Ctrl-C lets it end as it would
};
volatile LONG runState = kRunning;

bool stopAsked() {
  return InterlockedCompareExchange(&runState, kStopAsked, kStopAsked) == kStopAsked;
}

}  // namespace

namespace seams {
#ifdef RAW2ZEL_TEST_SEAMS
// A test build only: faults and holds taken from the environment.
//   RAW2ZEL_SEAM_REPLACE  Windows error codes that the next calls of
//                         ReplaceFileW give, in order, comma-separated;
//                         each leaves the files as the documentation says
//   RAW2ZEL_SEAM_HOLD     POINT:FILE: at POINT of the commit, make FILE and
//                         wait until it is gone or a Ctrl-C comes; at
//                         "replacing", just before ReplaceFileW, as a
//                         system call would, whatever comes
//   RAW2ZEL_SEAM_RETRIES  how often a busy file is tried again
//   RAW2ZEL_SEAM_RETRY_LOG  a file that each try again appends a line to,
//                         saying whether a Ctrl-C had come
char text[256];

const char* variable(const char* name) {
  const DWORD length = GetEnvironmentVariableA(name, text, sizeof text);
  return length > 0 && length < sizeof text ? text : nullptr;
}

bool holding(const char* point) {
  const char* setting = variable("RAW2ZEL_SEAM_HOLD");
  const size_t length = std::strlen(point);
  return setting != nullptr && std::strncmp(setting, point, length) == 0 && setting[length] == ':';
}

void hold(const char* point, bool heedCtrlC = true) {
  if (!holding(point)) return;
  const char* file = text + std::strlen(point) + 1;
  CloseHandle(CreateFileA(file, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  while (GetFileAttributesA(file) != INVALID_FILE_ATTRIBUTES && !(heedCtrlC && stopAsked()))
    Sleep(10);
}

BOOL replaceFile(const wchar_t* target, const wchar_t* temporary, const wchar_t* backup) {
  hold("replacing", false);
  static int call = 0;
  const char* codes = variable("RAW2ZEL_SEAM_REPLACE");
  for (int skipped = 0; codes != nullptr && skipped < call; ++skipped) {
    codes = std::strchr(codes, ',');
    if (codes != nullptr) ++codes;
  }
  ++call;
  const DWORD code = codes != nullptr ? std::strtoul(codes, nullptr, 10) : 0;
  if (code == 0) return ReplaceFileW(target, temporary, backup, 0, nullptr, nullptr);
  if (code == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) MoveFileExW(target, backup, 0);
  SetLastError(code);
  return FALSE;
}

size_t retries(size_t usual) {
  const char* setting = variable("RAW2ZEL_SEAM_RETRIES");
  return setting != nullptr ? std::strtoul(setting, nullptr, 10) : usual;
}

void noteRetry() {
  const char* log = variable("RAW2ZEL_SEAM_RETRY_LOG");
  if (log == nullptr) return;
  const HANDLE file = CreateFileA(log, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_ALWAYS, 0, nullptr);
  const char* line = stopAsked() ? "retry after a Ctrl-C\n" : "retry\n";
  DWORD written = 0;
  WriteFile(file, line, static_cast<DWORD>(std::strlen(line)), &written, nullptr);
  CloseHandle(file);
}
#else
BOOL replaceFile(const wchar_t* target, const wchar_t* temporary, const wchar_t* backup) {
  return ReplaceFileW(target, temporary, backup, 0, nullptr, nullptr);
}
void hold(const char*) {}
size_t retries(size_t usual) {
  return usual;
}
void noteRetry() {}
#endif
}  // namespace seams

namespace {

enum class Method {
  kDirect,     // a device or pipe, written as it stands
  kInPlace,    // a file whose directory takes no new entries, truncated and written
  kTemporary,  // a temporary file that takes the name, or the old file's place, once whole
};

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr int kTemporaryNameAttempts = 100;
// Virus scanners, indexers and sync clients open a file that was just
// written, for a moment; a replacement that meets one is tried again for
// about a second in all, as other Windows tools do.
constexpr DWORD kBusyRetryDelays[] = {10, 20, 40, 80, 160, 320, 400};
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
  wchar_t backup[kWidePathCapacity];  // the old file's name while it is replaced
  bool onDisk;                        // the temporary file's data has reached the disk
};
Pending pending;
// Set while the temporary file stands under its name without the mark that
// deletes it, for whoever ends the run to remove.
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
  const int length = std::snprintf(temporaryName, sizeof temporaryName, "%.*s.%.*s.raw2zel-%08x",
                                   static_cast<int>(entry - pending.path), pending.path,
                                   wholeCharactersWithin(entry, 200), entry, random);
  if (length < 0 || static_cast<size_t>(length) >= sizeof temporaryName) {
    errno = ENAMETOOLONG;
    return false;
  }
  if (!widePath(temporaryName, pending.temporary)) return false;
  const size_t wideLength = wcslen(pending.temporary);
  if (wideLength + 5 > kWidePathCapacity) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(pending.backup, pending.temporary, wideLength * sizeof(wchar_t));
  std::memcpy(pending.backup + wideLength, L".old", 5 * sizeof(wchar_t));
  return true;
}

// Removes the temporary file where it still stands under its name. Stopped
// inside ReplaceFileW, or after it and before the backup's removal, the old
// file stands under the backup's name: it goes back, over the new one
// where that has taken the name, so that a run stopped before its end
// leaves the name as it was. Where there is no backup this fails and
// changes nothing.
void removeTemporary() {
  if (InterlockedExchange(&temporaryExposed, 0) == 0) return;
  DeleteFileW(pending.temporary);
  MoveFileExW(pending.backup, pending.target, MOVEFILE_REPLACE_EXISTING);
}

// On the main thread, at a point of a step where the name is whole: where
// a Ctrl-C has come, leaves the name as it was and ends the process as
// Windows ends it for Ctrl-C, so that the caller sees the run stopped.
void endIfStopAsked() {
  if (!stopAsked()) return;
  removeTemporary();
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(STATUS_CONTROL_C_EXIT));
}

// A Ctrl-C that came first is the handler's to finish: the main thread
// waits here to be stopped.
void beginStep() {
  if (InterlockedCompareExchange(&runState, kInStep, kRunning) != kRunning) Sleep(INFINITE);
}

void endStep() {
  if (InterlockedCompareExchange(&runState, kRunning, kInStep) != kInStep) endIfStopAsked();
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
    // Shared for deletion, so that it can be deleted by name at any
    // instant, even while this handle is open.
    beginStep();
    const HANDLE handle =
        CreateFileW(pending.temporary, GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                    nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      const bool marked = markForDeletion(handle, true);
      if (!marked) {
        errno = errnoFromLastError();
        CloseHandle(handle);
        DeleteFileW(pending.temporary);
      }
      endStep();
      return marked ? handle : INVALID_HANDLE_VALUE;
    }
    endStep();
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

// ReplaceFileW carries the old file's attributes over by itself; setting
// them beforehand keeps them where an implementation of it does not.
// Read-only is never among them: such a file is not replaced. Set through
// the handle, which works while the file is marked for deletion.
void keepAttributes(HANDLE old, HANDLE temporary) {
  constexpr DWORD kKept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                          FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(old, &information)) return;
  FILE_BASIC_INFO basic = {};  // times of 0 stay as they are
  basic.FileAttributes = information.dwFileAttributes & kKept;
  if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  SetFileInformationByHandle(temporary, FileBasicInfo, &basic, sizeof basic);
}

// The temporary file through the given handle, or opened again by name
// once that is closed.
HANDLE temporaryHandle(HANDLE open) {
  if (open != INVALID_HANDLE_VALUE) return open;
  return CreateFileW(pending.temporary, GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The temporary file takes the old one's attributes, and its data reaches
// the disk: NTFS, like xfs, may commit the rename of ReplaceFileW before
// the data, and a power cut would then leave an empty file where the old
// one was. A new name needs no flush.
bool readyToReplace(HANDLE old, HANDLE open) {
  const HANDLE temporary = temporaryHandle(open);
  bool ready = temporary != INVALID_HANDLE_VALUE;
  if (ready) {
    keepAttributes(old, temporary);
    ready = pending.onDisk || FlushFileBuffers(temporary) != 0;
  }
  if (ready) pending.onDisk = true;
  if (!ready) errno = errnoFromLastError();
  if (temporary != open && temporary != INVALID_HANDLE_VALUE) CloseHandle(temporary);
  return ready;
}

// What stands under the name now: `stands` tells whether a file does,
// which must then be a file the user may write, and not the input, and is
// readied to be replaced. `temporary` is the temporary file's handle while
// it is open.
bool lookAtTarget(HANDLE temporary, bool& stands) {
  Target target;
  if (!openTarget(target)) return false;
  stands = target.handle != INVALID_HANDLE_VALUE;
  if (!stands) return true;
  const bool replaceable = target.facts.kind == FileKind::kRegular && !isInput(target);
  const bool ready = replaceable && readyToReplace(target.handle, temporary);
  CloseHandle(target.handle);
  if (!replaceable) errno = EEXIST;
  return ready;
}

// Where ReplaceFileW left the old file in the backup's name and the new
// one in the temporary's: the old one goes back, or else the new one takes
// the name. Neither is ever deleted here: should both moves fail, both
// stay, and the run fails.
bool recoverFromBackup() {
  if (MoveFileExW(pending.backup, pending.target, MOVEFILE_WRITE_THROUGH)) return false;
  if (MoveFileExW(pending.temporary, pending.target, MOVEFILE_WRITE_THROUGH)) {
    InterlockedExchange(&temporaryExposed, 0);
    return true;
  }
  InterlockedExchange(&temporaryExposed, 0);
  return false;
}

bool busy(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
         error == ERROR_UNABLE_TO_REMOVE_REPLACED || error == ERROR_ACCESS_DENIED;
}

// Waits before another try of a file that another program holds, for
// about a second in all; false once the tries are spent, or where the
// error is not that.
bool waitWhileBusy(DWORD error, size_t& attempt) {
  if (!busy(error) || attempt >= seams::retries(std::size(kBusyRetryDelays))) return false;
  endIfStopAsked();
  seams::noteRetry();
  Sleep(kBusyRetryDelays[std::min(attempt, std::size(kBusyRetryDelays) - 1)]);
  ++attempt;
  return true;
}

enum class Replacement { kDone, kFailed, kGone };

// Puts the temporary file in the old one's place, trying again while
// another program holds the old one for a moment. Every documented outcome
// leaves the name with the old file or the new one.
Replacement replaceOldFile() {
  for (size_t attempt = 0;;) {
    if (seams::replaceFile(pending.target, pending.temporary, pending.backup)) {
      // Until the backup is gone, an interruption puts the old file back.
      seams::hold("replaced");
      endIfStopAsked();
      DeleteFileW(pending.backup);
      InterlockedExchange(&temporaryExposed, 0);
      return Replacement::kDone;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return Replacement::kGone;
    if (error == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
      if (recoverFromBackup()) {
        DeleteFileW(pending.backup);
        return Replacement::kDone;
      }
    } else if (waitWhileBusy(error, attempt)) {
      // Both files still stand under their own names: try again.
      continue;
    }
    // The old file stands under its name: after a busy file that never
    // let go, after ERROR_UNABLE_TO_MOVE_REPLACEMENT (which, with a backup
    // name given, leaves both files under their own names), and after the
    // old file came back from the backup.
    SetLastError(error);
    errno = errnoFromLastError();
    return Replacement::kFailed;
  }
}

// Gives the temporary file the name, or the old file's place where one
// `stands`. Should the name change meaning meanwhile, it is looked at again.
bool placeTemporary(bool stands) {
  for (int look = 0; look < kLookups; ++look) {
    if (look > 0 && !lookAtTarget(INVALID_HANDLE_VALUE, stands)) return false;
    if (!stands) {
      // The new file, just written, may be held for a moment too.
      DWORD error = NO_ERROR;
      size_t attempt = 0;
      do {
        if (MoveFileExW(pending.temporary, pending.target, MOVEFILE_WRITE_THROUGH)) {
          InterlockedExchange(&temporaryExposed, 0);
          return true;
        }
        error = GetLastError();
      } while (waitWhileBusy(error, attempt));
      if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) continue;
      SetLastError(error);
      errno = errnoFromLastError();
      return false;
    }
    switch (replaceOldFile()) {
      case Replacement::kDone:
        return true;
      case Replacement::kFailed:
        return false;
      case Replacement::kGone:
        continue;
    }
  }
  errno = EAGAIN;
  return false;
}

// Every step that can fail, the last look at the name and the flush
// included, comes while the temporary file is still marked for deletion,
// so that a run killed or failing before the name changes hands leaves
// nothing; once the mark is lifted, only the close and the rename remain.
bool commitTemporary(int fd) {
  const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  bool stands = false;
  if (!lookAtTarget(handle, stands)) {
    const int error = errno;
    _close(fd);
    errno = error;
    return false;
  }
  InterlockedExchange(&temporaryExposed, 1);
  if (!markForDeletion(handle, false)) {
    errno = errnoFromLastError();
    InterlockedExchange(&temporaryExposed, 0);
    _close(fd);
    return false;
  }
  seams::hold("unmarked");
  endIfStopAsked();
  // A failed close may have lost data that the disk did not take.
  if (_close(fd) != 0) {
    errno = EIO;
    return false;
  }
  seams::hold("closed");
  endIfStopAsked();
  return placeTemporary(stands);
}

// The thread that runs the program, for the console handler to stop.
HANDLE mainThread = nullptr;
DWORD mainThreadId = 0;

// Stops the main thread and waits until it stands still: reading a
// thread's context waits for its suspension to take effect. A thread ended
// while it runs is ended wherever it is, and under Wine that can be inside
// a lock of the system's own, which another thread then waits for forever.
// A suspended thread stands where no such lock is held.
void stopMainThread() {
  // Windows runs the handler on a thread of its own; should it ever run
  // on the main thread, that thread would never wake.
  if (mainThread == nullptr || GetCurrentThreadId() == mainThreadId) return;
  if (SuspendThread(mainThread) == static_cast<DWORD>(-1)) return;
  alignas(16) CONTEXT context{};
  context.ContextFlags = CONTEXT_CONTROL;
  GetThreadContext(mainThread, &context);
}

// A step should end within a second or so; one stuck in a system call
// for longer is cut short all the same, after this long.
constexpr DWORD kStepWaitMilliseconds = 10000;

// Ctrl-C, Ctrl-Break, and the console closing or the user logging off.
// The process ends as Windows ends it for Ctrl-C, at once rather than
// through ExitProcess, which waits for the other threads to reach a point
// where they can stop and can hang on one that holds a lock of the loader.
BOOL WINAPI consoleHandler(DWORD) {
  for (;;) {
    const LONG state = InterlockedCompareExchange(&runState, kStopped, kRunning);
    if (state == kRunning) break;
    if (state == kInStep) {
      if (InterlockedCompareExchange(&runState, kStopAsked, kInStep) != kInStep) continue;
      // The main thread ends the process at its next whole point.
      Sleep(kStepWaitMilliseconds);
      removeTemporary();
      break;
    }
    // The run is over, or another Ctrl-C is ending it already: this
    // thread waits to be ended with the process rather than end on its
    // own while the process ends, which under Wine can hang.
    Sleep(INFINITE);
  }
  stopMainThread();
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(STATUS_CONTROL_C_EXIT));
  return TRUE;
}

// At the run's end, before the process exits: from here on a Ctrl-C lets
// it exit as it would, rather than stop a thread that is ending it.
void noteExit() {
  if (InterlockedCompareExchange(&runState, kExiting, kRunning) == kRunning) {
    seams::hold("exiting");
    return;
  }
  endIfStopAsked();
  Sleep(INFINITE);
}

}  // namespace

void protectOutputsFromSignals() {
  DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &mainThread,
                  THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT, FALSE, 0);
  mainThreadId = GetCurrentThreadId();
  std::atexit(noteExit);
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

// A name Windows would refuse, or read as something else: a colon names a
// stream of another file (out.zel:s), which could never take the output's
// place. Refused before anything is created.
bool acceptableEntry(const char* entry) {
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(entry); *c != 0; ++c) {
    if (*c < 0x20 || std::strchr("<>:\"|?*", *c) != nullptr) return false;
  }
  return true;
}

// NUL, CON, PRN, AUX, COM1-9 and LPT1-9 name devices in every folder, with
// any extension: `nul.zel` writes to NUL and `com1.zel` to a serial port,
// though the user meant a file. The bare names keep their meaning.
bool deviceWithExtension(const char* entry) {
  const char* dot = std::strchr(entry, '.');
  if (dot == nullptr) return false;
  size_t length = static_cast<size_t>(dot - entry);
  while (length > 0 && entry[length - 1] == ' ')
    --length;  // Windows drops the spaces before the extension too
  char base[5] = {};
  if (length < 3 || length > 4) return false;
  for (size_t i = 0; i < length; ++i)
    base[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(entry[i])));
  for (const char* device : {"NUL", "CON", "PRN", "AUX"}) {
    if (std::strcmp(base, device) == 0) return true;
  }
  const bool numbered = std::strncmp(base, "COM", 3) == 0 || std::strncmp(base, "LPT", 3) == 0;
  return numbered && length == 4 && base[3] >= '1' && base[3] <= '9';
}

OutputOpening openOutputFile(const char* path, const FileFacts* input, OutputFile& output) {
  pending.path = path;
  pending.onDisk = false;
  const char* entry = lastEntry(path);
  if (!acceptableEntry(entry) || deviceWithExtension(entry)) {
    errno = EINVAL;
    return kOutputFailed;
  }
  pending.hasInput = input != nullptr;
  // Windows has no permission bits to carry: a new file takes its
  // directory's inherited ACL, as copy gives it.
  if (input != nullptr) pending.input = input->identity;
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
  beginStep();
  const bool committed = commitTemporary(fd);
  const int error = errno;
  removeTemporary();
  endStep();
  errno = error;
  return committed;
}
