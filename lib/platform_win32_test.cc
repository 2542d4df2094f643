// SPDX-License-Identifier: MIT
// What of the Windows platform source Wine cannot show through a program's
// run: long-prefixed paths as header files must name them.
#include <windows.h>

#include <cstdio>
#include <cwchar>

#include "platform.h"

int programMain(int, char**) {
  struct Case {
    const wchar_t* full;
    const wchar_t* shown;
  };
  const Case cases[] = {
      {L"\\\\?\\UNC\\srv\\share\\dir\\", L"\\\\srv\\share\\dir\\"},
      {L"\\\\?\\C:\\dir\\", L"C:\\dir\\"},
      {L"C:\\dir\\", L"C:\\dir\\"},
      {L"\\\\srv\\share\\", L"\\\\srv\\share\\"},
  };
  int failures = 0;
  for (const Case& c : cases) {
    wchar_t path[64];
    std::wcscpy(path, c.full);
    withoutLongPrefix(path);
    if (std::wcscmp(path, c.shown) != 0) {
      std::printf("withoutLongPrefix(%ls) gave %ls, not %ls\n", c.full, path, c.shown);
      ++failures;
    }
  }
  const bool same = sameName("z:\\Dir\\", "Z:\\DIR\\") && sameName("x.ZEL", "x.zel") &&
                    !sameName("a.zel", "b.zel");
  if (!same) {
    std::printf("sameName does not match names as Windows does\n");
    ++failures;
  }
  return failures == 0 ? 0 : 1;
}
