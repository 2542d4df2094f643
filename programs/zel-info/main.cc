// SPDX-License-Identifier: MIT
// zel-info: tells, before or after converting, what raw2zel makes of a
// file. For a container: its header and whether its length matches it.
// With --name, for a raw-volume file: how raw2zel reads its name, the
// header it would write, whether the file's length matches, and the traps
// that make a name read other than its author meant. It reads the 6 header
// bytes and the length of each file and nothing more, unless asked to look
// at the samples (--check) or to draw them (--preview).
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "inspect.h"
#include "output_file.h"
#include "platform.h"
#include "text_output.h"

namespace {

constexpr char kUsage[] =
    "Usage: zel-info [--name] [--check] [--tsv | --json] [--] FILE...\n"
    "       zel-info [--name] [--check] --preview OUT.png [--] FILE\n"
    "       zel-info --help | --version\n"
    "Tells what raw2zel makes of each FILE: for a container its header and whether\n"
    "its length matches; with --name, for a raw-volume file, how raw2zel reads its\n"
    "name, the header it would write, whether its length matches, and the traps\n"
    "that make a name read other than meant.\n"
    "  --name     the files are raw-volume files NAME_WxHxZxTYPE, not containers\n"
    "  --check    also read the samples: a width, height or type they contradict\n"
    "             is a warning; their minimum, maximum and mean\n"
    "  --preview OUT.png  draw the middle XY, XZ and YZ slices of FILE into OUT.png\n"
    "  --tsv      one tab-separated line per file, for scripts\n"
    "  --json     one JSON object per line, for scripts\n"
    "  --help     this text\n"
    "  --version  the version\n"
    "Exit status: 0 every file is consistent; 1 usage; 2 a file is inconsistent\n"
    "(its samples too, with --check); 3 a file cannot be read or the preview\n"
    "cannot be written (it wins over 2).\n";

int usageError(const char* problem, const char* detail) {
  errorf("zel-info: %s%s\n%s", problem, detail, kUsage);
  return kUsageError;
}

// Standard output must have taken every byte: a full disk is a failure.
int finishOutput(int status) {
  if (!flushOutput()) {
    errorf("zel-info: standard output: %s\n", std::strerror(errno));
    return kUnreadable;
  }
  return status;
}

}  // namespace

int programMain(int argc, char** argv) {
  Options options = {false, false, nullptr, Form::kText, false};
  const char* formOption = nullptr;
  int first = 1;
  for (; first < argc && argv[first][0] == '-' && argv[first][1] != '\0'; ++first) {
    const char* option = argv[first];
    if (std::strcmp(option, "--") == 0) {
      ++first;
      break;
    }
    if (std::strcmp(option, "--help") == 0) {
      outputf("%s", kUsage);
      return finishOutput(kConsistent);
    }
    if (std::strcmp(option, "--version") == 0) {
      outputf("zel-info (raw2zel) %s\n", RAW2ZEL_VERSION);
      return finishOutput(kConsistent);
    }
    const bool tsv = std::strcmp(option, "--tsv") == 0;
    const bool json = std::strcmp(option, "--json") == 0;
    if (std::strcmp(option, "--name") == 0) {
      options.names = true;
    } else if (std::strcmp(option, "--check") == 0) {
      options.check = true;
    } else if (std::strcmp(option, "--preview") == 0) {
      if (++first == argc) return usageError("--preview needs a file to write", "");
      options.preview = argv[first];
    } else if (!tsv && !json) {
      return usageError("unknown option ", option);
    } else if (formOption != nullptr && std::strcmp(formOption, option) != 0) {
      char conflict[64];
      std::snprintf(conflict, sizeof conflict, "%s and %s", formOption, option);
      return usageError(conflict, " cannot be given together");
    } else {
      formOption = option;
      options.form = tsv ? Form::kTsv : Form::kJson;
    }
  }
  if (first == argc) return usageError("no file named", "");
  if (options.preview != nullptr && argc - first > 1)
    return usageError("--preview draws one file", "");
  // A picture being written is removed, not left half-made, by a signal.
  if (options.preview != nullptr) protectOutputsFromSignals();
  int status = kConsistent;
  for (int i = first; i < argc; ++i) {
    const char* unreadable = nullptr;
    const int fileStatus = inspect(argv[i], argv[i], options, &unreadable);
    if (fileStatus == kUnreadable && unreadable != nullptr) {
      errorf("zel-info: %s: %s\n", argv[i], unreadable);
    }
    if (fileStatus > status) status = fileStatus;
  }
  return finishOutput(status);
}
