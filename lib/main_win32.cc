// SPDX-License-Identifier: MIT
// The start of every program on Windows. cmd.exe and PowerShell pass
// wildcard patterns on unexpanded, so the start expands them, as the shells
// of other systems do: an argument with * or ? outside quotes becomes the
// names it matches, in order, or stays as typed where it matches nothing.
// Hidden and system files are left out, as copy, del and dir leave them
// out, and as Linux shells leave out dot files. The arguments arrive as
// wide strings, which hold every name the file system can; the programs
// take UTF-8, which keeps the bytes the name scan reads the same on every
// system.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "platform.h"

extern "C" {
// The C runtime's own expansion cannot leave hidden files out: off.
int _dowildcard = 0;
}

namespace {

bool isBlank(wchar_t c) {
  return c == L' ' || c == L'\t';
}

// Which arguments of the command line hold a * or ? outside quotes, read
// by the rules the C runtime splits it by; argument 0 is the program's
// name. False where the count differs from the runtime's own.
bool findPatterns(int argc, bool* pattern) {
  const wchar_t* c = GetCommandLineW();
  int argument = 0;
  // The program's name: up to a blank outside quotes, without escapes.
  for (bool quoted = false; *c != L'\0' && (quoted || !isBlank(*c)); ++c) {
    if (*c == L'"') quoted = !quoted;
  }
  for (;;) {
    while (isBlank(*c))
      ++c;
    if (*c == L'\0') break;
    if (++argument >= argc) return false;
    pattern[argument] = false;
    for (bool quoted = false; *c != L'\0' && (quoted || !isBlank(*c));) {
      size_t backslashes = 0;
      while (*c == L'\\') {
        ++backslashes;
        ++c;
      }
      if (*c == L'"') {
        // An even run of backslashes lets the quote toggle; an odd one
        // escapes it. Inside quotes, "" stands for one quote.
        if (backslashes % 2 == 0) {
          if (quoted && c[1] == L'"') {
            ++c;
          } else {
            quoted = !quoted;
          }
        }
        ++c;
        continue;
      }
      if (backslashes > 0) continue;
      if (!quoted && (*c == L'*' || *c == L'?')) pattern[argument] = true;
      ++c;
    }
  }
  return argument == argc - 1;
}

bool hidden(const WIN32_FIND_DATAW& found) {
  const bool dots =
      std::wcscmp(found.cFileName, L".") == 0 || std::wcscmp(found.cFileName, L"..") == 0;
  return dots || (found.dwFileAttributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) != 0;
}

char* utf8(const wchar_t* wide) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return nullptr;
  char* text = static_cast<char*>(std::malloc(static_cast<size_t>(size)));
  if (text != nullptr &&
      WideCharToMultiByte(CP_UTF8, 0, wide, -1, text, size, nullptr, nullptr) != size) {
    return nullptr;
  }
  return text;
}

struct Arguments {
  char** items;
  int count;
  int capacity;
};

bool add(Arguments& arguments, char* item) {
  if (item == nullptr) return false;
  if (arguments.count + 1 >= arguments.capacity) {
    arguments.capacity = arguments.capacity * 2 + 8;
    void* grown =
        std::realloc(arguments.items, static_cast<size_t>(arguments.capacity) * sizeof(char*));
    if (grown == nullptr) return false;
    arguments.items = static_cast<char**>(grown);
  }
  arguments.items[arguments.count++] = item;
  arguments.items[arguments.count] = nullptr;
  return true;
}

int byName(const void* a, const void* b) {
  return CompareStringOrdinal(*static_cast<const wchar_t* const*>(a), -1,
                              *static_cast<const wchar_t* const*>(b), -1, TRUE) -
         CSTR_EQUAL;
}

enum class Expansion { kExpanded, kNoMatch, kFailed };

// The names a pattern matches, with its directory part as typed, sorted as
// Windows compares names. A name left out for lack of memory would shift the
// arguments after it: the start fails instead.
Expansion expand(const wchar_t* typed, Arguments& arguments) {
  WIN32_FIND_DATAW found;
  const HANDLE search =
      FindFirstFileExW(typed, FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return Expansion::kNoMatch;
  bool complete = true;
  const size_t directory = static_cast<size_t>(lastEntry(typed) - typed);
  wchar_t** names = nullptr;
  size_t count = 0;
  do {
    if (hidden(found)) continue;
    const size_t length = directory + std::wcslen(found.cFileName);
    void* grown = std::realloc(names, (count + 1) * sizeof(wchar_t*));
    wchar_t* name = static_cast<wchar_t*>(std::malloc((length + 1) * sizeof(wchar_t)));
    if (grown == nullptr || name == nullptr) {
      complete = false;
      break;
    }
    names = static_cast<wchar_t**>(grown);
    std::wmemcpy(name, typed, directory);
    std::wcscpy(name + directory, found.cFileName);
    names[count++] = name;
  } while (FindNextFileW(search, &found));
  FindClose(search);
  if (!complete) return Expansion::kFailed;
  if (count == 0) return Expansion::kNoMatch;
  std::qsort(names, count, sizeof(wchar_t*), byName);
  for (size_t i = 0; i < count; ++i) {
    if (!add(arguments, utf8(names[i]))) return Expansion::kFailed;
  }
  return Expansion::kExpanded;
}

// The run allocates nothing; the arguments, whose number the patterns
// decide, are made once here.
char** utf8Arguments(int argc, wchar_t** wide) {
  bool* pattern = static_cast<bool*>(std::calloc(static_cast<size_t>(argc) + 1, sizeof(bool)));
  if (pattern == nullptr) return nullptr;
  const bool found = findPatterns(argc, pattern);
  Arguments arguments = {nullptr, 0, 0};
  for (int i = 0; i < argc; ++i) {
    const Expansion expansion =
        found && pattern[i] ? expand(wide[i], arguments) : Expansion::kNoMatch;
    if (expansion == Expansion::kFailed) return nullptr;
    if (expansion == Expansion::kExpanded) continue;
    if (!add(arguments, utf8(wide[i]))) return nullptr;
  }
  return arguments.items;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // Errors of removable drives are the run's to report, not a dialog box's.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  char** arguments = utf8Arguments(argc, argv);
  if (arguments == nullptr) return 1;
  int count = 0;
  while (arguments[count] != nullptr)
    ++count;
  return programMain(count, arguments);
}
