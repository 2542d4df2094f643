// SPDX-License-Identifier: MIT
// Holds a file open without delete sharing, as a virus scanner or an
// indexer does for a moment after a file is written, until the test lets
// it go. Usage: hold-open FILE FLAG. Makes FLAG once the file is held, and
// closes the file once FLAG is gone.
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 2;
  const HANDLE held = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (held == INVALID_HANDLE_VALUE) return 1;
  CloseHandle(CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  while (GetFileAttributesW(argv[2]) != INVALID_FILE_ATTRIBUTES)
    Sleep(10);
  CloseHandle(held);
  return 0;
}
