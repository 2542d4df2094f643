// SPDX-License-Identifier: MIT
// Serves bytes through a named pipe, as a program that streams a volume to
// raw2zel does. Usage: pipe-server NAME FLAG FILE: creates \\.\pipe\NAME,
// makes FLAG once it waits for its reader, writes the bytes of FILE (up to
// 64 KiB) to the one reader that connects, and ends.
#include <windows.h>

#include <cwchar>

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) return 2;
  wchar_t name[512];
  std::swprintf(name, 512, L"\\\\.\\pipe\\%ls", argv[1]);
  const HANDLE pipe = CreateNamedPipeW(name, PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1,
                                       65536, 65536, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return 1;
  CloseHandle(CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return 1;
  static char bytes[65536];
  DWORD length = 0;
  const HANDLE file = CreateFileW(argv[3], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  const bool read =
      file != INVALID_HANDLE_VALUE && ReadFile(file, bytes, sizeof bytes, &length, nullptr) != 0;
  if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  DWORD written = 0;
  const bool sent = read && WriteFile(pipe, bytes, length, &written, nullptr) && written == length;
  FlushFileBuffers(pipe);
  CloseHandle(pipe);
  return sent ? 0 : 1;
}
