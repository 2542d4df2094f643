// SPDX-License-Identifier: MIT
// The command-line driver: one run of raw2zel from arguments to exit status.
#pragma once

// argv holds argc strings after the program's name is taken off, as the
// process received them; the result is the process's exit status.
int runRaw2zel(int argc, const char* const* argv);
