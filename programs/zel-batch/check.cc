// SPDX-License-Identifier: MIT
// zel-batch check: zel-info --name --tsv for each file, its name read as
// pack reads it, from within the file's directory, and printed with the
// whole path first; a file that cannot be read is flagged unreadable.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "batch.h"
#include "container_header.h"
#include "inspect.h"
#include "platform.h"
#include "text_output.h"

namespace {

// The columns of a line for a file that was not read: the path, nine empty
// columns, the verdict and the reason, and with --check the samples' ten.
void printUnread(const char* path, const char* verdict, const char* reason, bool samples) {
  for (const char* c = path; *c != '\0'; ++c)
    outputChar(*c == '\t' || *c == '\n' || *c == '\r' ? ' ' : *c);
  outputf("\t\t\t\t\t\t\t\t\t%s\t%s%s\n", verdict, reason, samples ? "\t\t\t\t\t\t\t\t\t\t" : "");
}

// Where the likelier names go, as NUL-terminated pairs of the path and
// its corrected name (names.h): -1 where not asked for.
int suggestions = -1;
const char* suggestionsName;

void suggest(const char* path) {
  char name[kTextCapacity];
  if (suggestions < 0 || !suggestedName(name, sizeof name)) return;
  const size_t pathLength = std::strlen(path) + 1;
  const size_t nameLength = std::strlen(name) + 1;
  char pair[kBatchPathCapacity + kTextCapacity];
  if (pathLength + nameLength > sizeof pair) return;
  std::memcpy(pair, path, pathLength);
  std::memcpy(pair + pathLength, name, nameLength);
  // One write a pair: the workers of a step append to one file.
  if (!writeFully(suggestions, pair, pathLength + nameLength)) {
    recordFailed(suggestionsName, errno);
  }
}

// Looks at one file, its name read from within its directory; returns
// its status.
int checkOne(const char* path, const Options& options) {
  struct stat status;
  if (lstat(path, &status) != 0 && errno == ENOENT) {
    unreachable(path);
    printUnread(path, "missing", "", options.check);
    return kUnreadable;
  }
  const char* reason = nullptr;
  const int result = inspect(path, path, options, &reason);
  if (result == kUnreadable) {
    complain("%s: %s", path, reason);
    printUnread(path, "unreadable", reason, options.check);
  } else {
    suggest(path);
  }
  return result;
}

}  // namespace

int checkCommand(int argc, char** argv) {
  Options options = {true, false, nullptr, Form::kTsv, true};
  if (argc > 0 && std::strcmp(argv[0], "--check") == 0) {
    options.check = true;
    --argc;
    ++argv;
  }
  if (argc > 1 && std::strcmp(argv[0], "--suggest") == 0) {
    suggestionsName = argv[1];
    suggestions = openRecord(argv[1], O_APPEND | O_CREAT);
    if (suggestions < 0) return kBatchTrouble;
    argc -= 2;
    argv += 2;
  }
  // Directories are trees to check as a step, with its records; the
  // first argument tells, so that a job of files costs no look more.
  struct stat first;
  if (argc > 0 && stat(argv[0], &first) == 0 && S_ISDIR(first.st_mode)) {
    return checkStep(options.check, argc, argv);
  }
  int worst = kConsistent;
  for (int i = 0; i < argc; ++i) {
    const int status = checkOne(argv[i], options);
    if (status > worst) worst = status;
    showProgress(static_cast<size_t>(i) + 1, static_cast<size_t>(argc));
  }
  if (!flushOutput()) {
    outputFailed(errno);
    return kBatchTrouble;
  }
  return worst;
}
