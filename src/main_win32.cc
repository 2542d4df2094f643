// SPDX-License-Identifier: MIT
// The start of every program on Windows. cmd.exe and PowerShell pass
// wildcard patterns on unexpanded, so the C runtime's start-up expands them
// (_dowildcard), as the shells of other systems do. The arguments arrive as
// wide strings, which hold every name the file system can; the programs
// take UTF-8, which keeps the bytes the name scan reads the same on every
// system.
#include <windows.h>

#include <cstdlib>

#include "platform.h"

extern "C" {
int _dowildcard = -1;
}

namespace {

// The run allocates nothing; the arguments, whose number the patterns
// decide, are converted once here, as the runtime has allocated them.
char** utf8Arguments(int argc, wchar_t** wide) {
  char** arguments = static_cast<char**>(std::calloc(static_cast<size_t>(argc) + 1, sizeof(char*)));
  if (arguments == nullptr) return nullptr;
  for (int i = 0; i < argc; ++i) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    if (size <= 0) return nullptr;
    arguments[i] = static_cast<char*>(std::malloc(static_cast<size_t>(size)));
    if (arguments[i] == nullptr || WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, arguments[i], size,
                                                       nullptr, nullptr) != size) {
      return nullptr;
    }
  }
  return arguments;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // Errors of removable drives are the run's to report, not a dialog box's.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  char** arguments = utf8Arguments(argc, argv);
  if (arguments == nullptr) return 1;
  return programMain(argc, arguments);
}
