// SPDX-License-Identifier: MIT
// zel-batch list: every file below the directories given whose name follows
// NAME_WxHxZxTYPE, and every other entry with the reason it is left out.
// Links given on the command line are followed; links below them are not
// (they are left out, and the files they lead to are listed where the tree
// holds them). Entries are taken in byte order of their names, so that two
// walks of one tree give the same list.
#include <dirent.h>
#include <fcntl.h>
#include <regex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "batch.h"

namespace {

struct Rule {
  const char* pattern;  // an extended regular expression on the entry's name
  const char* reason;   // null: the name follows the convention
  regex_t compiled;
};

// The first rule that matches a regular file's name decides.
Rule rules[] = {
    {"_.*x.*x.*x(16u|16s|32f)$", nullptr, {}},
    {"\\.zel$", "container", {}},
    {"_.*x.*x.*x(16u|16s|32f)\\.raw$", ".raw after the type", {}},
    {"_.*x.*x.*x(16u|16s|32f).", "text after the type", {}},
    {"_.*X.*X.*X(16u|16s|32f)", "uppercase X between the fields", {}},
    {"_.*x.*x.*x[^x]*$", "unknown type", {}},
};

struct Walk {
  FILE* listed;
  FILE* leftOut;
  bool trouble;  // a directory could not be read, or a record not written
};

// Why the entry is left out, or null where it is listed.
const char* reasonFor(const char* name, const struct stat& status) {
  if (S_ISLNK(status.st_mode)) return "symbolic link";
  if (!S_ISREG(status.st_mode)) return "not a regular file";
  for (const Rule& rule : rules) {
    if (regexec(&rule.compiled, name, 0, nullptr, 0) == 0) return rule.reason;
  }
  return "no dimensions and type";
}

void record(Walk& walk, const char* path, const char* name, const struct stat& status) {
  const char* reason = reasonFor(name, status);
  const int written = reason == nullptr ? std::fprintf(walk.listed, "%s\n", path)
                                        : std::fprintf(walk.leftOut, "%s\t%s\n", reason, path);
  if (written < 0) walk.trouble = true;
}

// The names in a directory, sorted; false with errno where it cannot be
// read. Takes directory over.
bool readNames(int directory, PathList& names) {
  DIR* stream = fdopendir(directory);
  if (stream == nullptr) {
    close(directory);
    return false;
  }
  bool stored = true;
  errno = 0;
  for (dirent* entry; stored && (entry = readdir(stream)) != nullptr; errno = 0) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    stored = appendPath(names, entry->d_name);
  }
  const int error = stored ? errno : ENOMEM;
  closedir(stream);
  if (error != 0) {
    freePathList(names);
    errno = error;
    return false;
  }
  sortPaths(names);
  return true;
}

void walkDirectory(Walk& walk, int directory, const char* path);

void walkEntry(Walk& walk, int parent, const char* path, const char* name) {
  struct stat status;
  if (fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
    complain("%s: %s", path, std::strerror(errno));
    walk.trouble = true;
    return;
  }
  if (!S_ISDIR(status.st_mode)) return record(walk, path, name, status);
  const int directory = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (directory < 0) {
    complain("%s: %s", path, std::strerror(errno));
    walk.trouble = true;
    return;
  }
  walkDirectory(walk, directory, path);
}

// Takes directory over: it is closed once walked.
void walkDirectory(Walk& walk, int directory, const char* path) {
  // The stream that reads the names closes its descriptor; entries are
  // looked up through a second one.
  const int again = dup(directory);
  PathList names = {};
  if (!readNames(directory, names)) {
    complain("%s: %s", path, std::strerror(errno));
    walk.trouble = true;
    if (again >= 0) close(again);
    return;
  }
  const size_t pathLength = std::strlen(path);
  const bool slashed = pathLength > 0 && path[pathLength - 1] == '/';
  for (size_t i = 0; i < names.count; ++i) {
    const char* name = names.items[i];
    char child[kBatchPathCapacity];
    const int length = std::snprintf(child, sizeof child, "%s%s%s", path, slashed ? "" : "/", name);
    if (again < 0 || length < 0 || length >= static_cast<int>(sizeof child)) {
      complain("%s/%s: %s", path, name, std::strerror(again < 0 ? errno : ENAMETOOLONG));
      walk.trouble = true;
    } else {
      walkEntry(walk, again, child, name);
    }
  }
  freePathList(names);
  if (again >= 0) close(again);
}

// A path given on the command line: followed where it is a link.
void walkGiven(Walk& walk, const char* path) {
  struct stat status;
  if (stat(path, &status) != 0) {
    complain("%s: %s", path, std::strerror(errno));
    walk.trouble = true;
    return;
  }
  if (!S_ISDIR(status.st_mode)) {
    const char* slash = std::strrchr(path, '/');
    return record(walk, path, slash == nullptr ? path : slash + 1, status);
  }
  const int directory = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) {
    complain("%s: %s", path, std::strerror(errno));
    walk.trouble = true;
    return;
  }
  walkDirectory(walk, directory, path);
}

}  // namespace

int listCommand(int argc, char** argv) {
  const char* leftOutPath = "/dev/null";
  if (argc > 0 && std::strcmp(argv[0], "--left-out") == 0) {
    if (argc < 3) usageError();
    leftOutPath = argv[1];
    argc -= 2;
    argv += 2;
  }
  if (argc < 1) usageError();
  for (Rule& rule : rules) {
    if (regcomp(&rule.compiled, rule.pattern, REG_EXTENDED | REG_NOSUB) != 0) return kBatchTrouble;
  }
  const int leftOut = openRecord(leftOutPath, O_CREAT | O_TRUNC);
  Walk walk = {stdout, leftOut < 0 ? nullptr : fdopen(leftOut, "w"), false};
  if (walk.leftOut == nullptr) {
    if (leftOut >= 0) close(leftOut);
    return kBatchTrouble;
  }
  for (int i = 0; i < argc; ++i)
    walkGiven(walk, argv[i]);
  if (std::fclose(walk.leftOut) != 0) {
    recordFailed(leftOutPath, errno);
    return kBatchTrouble;
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    outputFailed(errno);
    return kBatchTrouble;
  }
  return walk.trouble ? kBatchSomeLeft : kBatchDone;
}
