#!/bin/sh
# SPDX-License-Identifier: MIT
# The Windows programs, as a test of the Linux build: cross-builds them with
# the windows preset and runs their tests under Wine. Usage: SOURCE_DIR.
cd "$1" || exit 1
if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null 2>&1; then
  echo "MinGW-w64 is not installed (Debian package g++-mingw-w64-x86-64-posix)"
  exit 77
fi
exec cmake --workflow --preset windows
