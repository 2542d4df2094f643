// SPDX-License-Identifier: MIT
// The start of every program: the shell has split the command line and
// expanded its patterns already.
#include "platform.h"

int main(int argc, char** argv) {
  return programMain(argc, argv);
}
