// SPDX-License-Identifier: MIT
// The steps of a tree's conversion on one machine, one command each, run
// from the directory that holds the tree: check, convert (and keep only
// the containers), verify. Each writes the records the recipes write, in
// the working directory, so that the rerun and engine recipes continue
// from them: pack.list and left-out.tsv (the list), check.tsv and
// suspicious.tsv, pack.tsv (the results), pack-failed.tsv (the failure
// list), retired.tsv, verify.tsv. Each command of the recipes runs here in
// a child of its own with its standard output on its record, the per-file
// work in one worker per core, and a summary closes the step on standard
// error.
#include <fcntl.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "batch.h"
#include "container_header.h"
#include "names.h"
#include "platform.h"
#include "preview.h"
#include "raw_volume_name.h"
#include "review_page.h"
#include "tree_access.h"

namespace {

constexpr char kList[] = "pack.list";
constexpr char kLeftOut[] = "left-out.tsv";
constexpr char kResults[] = "pack.tsv";
constexpr char kFailed[] = "pack-failed.tsv";
constexpr char kRetired[] = "retired.tsv";
constexpr char kCheck[] = "check.tsv";
constexpr char kSuspicious[] = "suspicious.tsv";
constexpr char kVerify[] = "verify.tsv";
constexpr char kNames[] = "pack.names";
constexpr char kSuggested[] = "suggested-names";
constexpr char kLock[] = "zel-batch.lock";
constexpr char kContainers[] = "pack.containers";
constexpr char kPage[] = "check.html";

// Checks the directories, the --into directory and the --names file a
// step was given, before any record is opened: a mistyped one must not
// empty the records of the last run. --into may be missing where the step
// makes it. Exits 2, saying which, where one is wrong.
void checkArguments(int argc, char** argv, const char* names, const char* into = nullptr,
                    bool intoMade = false) {
  struct stat status;
  for (int i = 0; i < argc; ++i) {
    if (stat(argv[i], &status) != 0) {
      complain("%s: %s; nothing was done", argv[i], std::strerror(errno));
      std::exit(kBatchUsage);
    }
  }
  const bool intoFound = into != nullptr && stat(into, &status) == 0;
  if (into != nullptr && (intoFound ? !S_ISDIR(status.st_mode) : !intoMade || errno != ENOENT)) {
    complain("--into %s: %s; nothing was done", into, std::strerror(intoFound ? ENOTDIR : errno));
    std::exit(kBatchUsage);
  }
  if (names != nullptr && access(names, R_OK) != 0) {
    complain("--names %s: %s; nothing was done", names, std::strerror(errno));
    std::exit(kBatchUsage);
  }
}

// One step at a time in a working directory: the lock is held for the
// step's life (its workers share it, and end with it). A second step says
// which process holds it and touches nothing. Exits 3 where it cannot be
// had.
void lockWorkingDirectory() {
  const int fd = openRecord(kLock, O_CREAT);
  if (fd < 0) std::exit(kBatchTrouble);
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    char holder[32] = "";
    if (FILE* file = openRecordForReading(kLock)) {
      if (std::fgets(holder, sizeof holder, file) == nullptr) holder[0] = '\0';
      std::fclose(file);
    }
    holder[std::strcspn(holder, "\n")] = '\0';
    if (error == EWOULDBLOCK) {
      complain(
          "another step works in this directory (process %s holds %s): wait for it to end, or "
          "run from another directory; nothing was done",
          holder[0] != '\0' ? holder : "?", kLock);
    } else {
      complain("%s: %s", kLock, std::strerror(error));
    }
    std::exit(kBatchTrouble);
  }
  char pid[32];
  const int length = std::snprintf(pid, sizeof pid, "%ld\n", static_cast<long>(getpid()));
  if (ftruncate(fd, 0) != 0 || !writeFully(fd, pid, static_cast<size_t>(length))) {
    complain("%s: %s", kLock, std::strerror(errno));
    std::exit(kBatchTrouble);
  }
  // Held open, and so locked, until the step ends.
}

// ---- Children and workers.

// Ends a child of the step with the step, however the step ends (SIGKILL
// included): the kernel sends it `signal` when the step goes, and a step
// that went before the request was made is found at once.
void bindToStep(pid_t step, int signal) {
#ifdef __linux__
  if (prctl(PR_SET_PDEATHSIG, signal) != 0) _exit(kBatchTrouble);
#else
  static_cast<void>(signal);
#endif
  if (getppid() != step) _exit(kBatchTrouble);
}

// Runs command (a zel-batch command's function) in a child whose standard
// output is the record file opened as opened, with flags (shown is its name
// in messages); its exit status, or kBatchTrouble where it could not run.
int runInto(const char* opened, const char* shown, int flags, int (*command)(int, char**),
            char** argv) {
  const int fd = openRecord(opened, flags);
  if (fd < 0) return kBatchTrouble;
  std::fflush(nullptr);
  const pid_t step = getpid();
  const pid_t child = fork();
  if (child == 0) {
    // retire among them: not one removal once the step is gone.
    bindToStep(step, SIGKILL);
    if (dup2(fd, STDOUT_FILENO) < 0) _exit(kBatchTrouble);
    writingRecord(shown);
    int argc = 0;
    while (argv[argc] != nullptr)
      ++argc;
    const int status = command(argc, argv);
    std::fflush(nullptr);
    _exit(status);
  }
  close(fd);
  if (child < 0) {
    complain("cannot start a child: %s", std::strerror(errno));
    return kBatchTrouble;
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : kBatchTrouble;
}

// ---- Records the steps rebuild: written whole under a temporary name, then
// synced and renamed over the last run's, so that a full disk, a failure
// or a kill leaves the last run's record as it was, never an empty one.

std::string partOf(const char* record) {
  return std::string(record) + ".part";
}

void dropPart(const char* record) {
  unlink(partOf(record).c_str());
}

// Puts a rebuilt record in place of the last run's; false, said, where it
// cannot be (the last run's is kept).
bool putInPlace(const char* record) {
  const std::string part = partOf(record);
  const int fd = openRecord(part.c_str(), 0);
  const bool synced = fd >= 0 && fdatasync(fd) == 0;
  if (fd >= 0 && !synced) recordFailed(record, errno);
  if (fd >= 0) close(fd);
  if (synced && replaceRecord(part.c_str(), record)) return true;
  dropPart(record);
  return false;
}

// Writes a rebuilt record from text; false, said, where it cannot be (the
// last run's is kept).
bool writeWhole(const char* record, const std::string& text) {
  const std::string part = partOf(record);
  const int fd = openRecord(part.c_str(), O_CREAT | O_TRUNC);
  if (fd < 0) return false;
  const bool written = writeFully(fd, text.data(), text.size());
  if (!written) recordFailed(record, errno);
  close(fd);
  if (!written) {
    dropPart(record);
    return false;
  }
  return putInPlace(record);
}

// Runs command into a rebuilt record; its status, or kBatchTrouble where
// the record could not be put in place.
int rebuildInto(const char* record, int (*command)(int, char**), char** argv) {
  const std::string part = partOf(record);
  const int status = runInto(part.c_str(), record, O_CREAT | O_TRUNC, command, argv);
  if (status > kBatchSomeLeft) {
    dropPart(record);
    return status;
  }
  return putInPlace(record) ? status : kBatchTrouble;
}

int accountCommand(int argc, char** argv) {
  return reckonCommand(false, argc, argv);
}

int retireCommand(int argc, char** argv) {
  return reckonCommand(true, argc, argv);
}

long workerCount() {
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  return cores < 1 ? 1 : cores > 64 ? 64 : cores;
}

// The lines of a record, or its column after the first tab (column 2 on).
bool readLines(const char* record, bool afterTab, PathList& paths) {
  FILE* file = openRecordForReading(record);
  if (file == nullptr) return false;
  char* line = nullptr;
  size_t capacity = 0;
  bool complete = true;
  bool good = true;
  while (good && readLine(file, &line, &capacity, complete) >= 0) {
    const char* tab = std::strchr(line, '\t');
    if (afterTab && tab == nullptr) continue;
    good = appendPath(paths, afterTab ? tab + 1 : line);
  }
  good = good && !std::ferror(file);
  std::free(line);
  std::fclose(file);
  return good;
}

// Runs command over the paths in one worker per core, each worker's
// standard output on the record (opened for appending, so that the lines
// of all land whole), with the options before the paths. Shows the
// progress of them all on a terminal. The worst status of the workers.
int appendWorkers(const char* opened, const char* record, int (*command)(int, char**),
                  char** options, int optionCount, const PathList& paths, int flags) {
  if (paths.count == 0) return kBatchDone;
  const size_t workers = static_cast<size_t>(workerCount()) < paths.count
                             ? static_cast<size_t>(workerCount())
                             : paths.count;
  int progress[2];
  if (pipe2(progress, O_CLOEXEC) != 0) return kBatchTrouble;
  const int fd = openRecord(opened, O_APPEND | O_CREAT | flags);
  if (fd < 0) {
    close(progress[0]);
    close(progress[1]);
    return kBatchTrouble;
  }
  std::fflush(nullptr);
  pid_t children[64];
  size_t started = 0;
  const pid_t step = getpid();
  for (; started < workers; ++started) {
    const pid_t child = fork();
    if (child < 0) break;
    if (child == 0) {
      // A step stopped by a signal stops its workers too, each of which then
      // removes the output it was writing.
      bindToStep(step, SIGTERM);
      close(progress[0]);
      if (dup2(fd, STDOUT_FILENO) < 0) _exit(kBatchTrouble);
      writingRecord(record);
      reportProgressTo(progress[1]);
      // Worker k takes every workers-th path from k on: large and small
      // files of a directory spread over all of them.
      const size_t share = (paths.count - started + workers - 1) / workers;
      char** argv = static_cast<char**>(
          std::malloc((static_cast<size_t>(optionCount) + share + 1) * sizeof *argv));
      if (argv == nullptr) _exit(kBatchTrouble);
      int argc = 0;
      for (int i = 0; i < optionCount; ++i)
        argv[argc++] = options[i];
      for (size_t i = started; i < paths.count; i += workers)
        argv[argc++] = paths.items[i];
      argv[argc] = nullptr;
      const int status = command(argc, argv);
      std::fflush(nullptr);
      _exit(status);
    }
    children[started] = child;
  }
  close(fd);
  close(progress[1]);
  size_t done = 0;
  char ticks[256];
  for (ssize_t got; (got = read(progress[0], ticks, sizeof ticks)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    done += static_cast<size_t>(got);
    showProgress(done, paths.count);
  }
  close(progress[0]);
  int worst = started == workers ? kBatchDone : kBatchTrouble;
  for (size_t i = 0; i < started; ++i) {
    int status = 0;
    while (waitpid(children[i], &status, 0) < 0 && errno == EINTR) {
    }
    const int exit = WIFEXITED(status) ? WEXITSTATUS(status) : kBatchTrouble;
    if (exit > worst) worst = exit;
  }
  return worst;
}

// The workers' lines appended to the record.
int runWorkers(const char* record, int (*command)(int, char**), char** options, int optionCount,
               const PathList& paths) {
  return appendWorkers(record, record, command, options, optionCount, paths, 0);
}

// The workers' lines as a rebuilt record, put in place unless a worker
// failed to write its lines.
int rebuildWorkers(const char* record, int (*command)(int, char**), char** options, int optionCount,
                   const PathList& paths) {
  const std::string part = partOf(record);
  const int status =
      appendWorkers(part.c_str(), record, command, options, optionCount, paths, O_TRUNC);
  if (status >= kBatchTrouble) {
    dropPart(record);
    return status;
  }
  // No worker ran for an empty list: the record is made empty all the same.
  if (paths.count == 0) {
    const int fd = openRecord(part.c_str(), O_CREAT | O_TRUNC);
    if (fd < 0) return kBatchTrouble;
    close(fd);
  }
  return putInPlace(record) ? status : kBatchTrouble;
}

// ---- Counting for the summaries.

struct Tally {
  const char* name;
  size_t count;
};

// The path of a record's line "status<TAB>path"; empty where it has none.
std::string_view pathOfLine(const char* line) {
  const char* tab = std::strchr(line, '\t');
  return tab == nullptr ? std::string_view() : std::string_view(tab + 1);
}

// The lines of a record from byte offset on, where lastPerPath keeps only
// the last line of each path (the one that counts), in their order.
bool readRecordLines(const char* record, long offset, bool lastPerPath, PathList& lines) {
  PathList all = {};
  if (!readLines(record, false, all)) return false;
  // The lines before offset are skipped by their lengths.
  size_t first = 0;
  for (long skipped = 0; first < all.count && skipped < offset; ++first)
    skipped += static_cast<long>(std::strlen(all.items[first])) + 1;
  std::unordered_map<std::string_view, size_t> last;
  for (size_t i = first; lastPerPath && i < all.count; ++i)
    last[pathOfLine(all.items[i])] = i;
  bool stored = true;
  for (size_t i = first; stored && i < all.count; ++i) {
    if (!lastPerPath || last[pathOfLine(all.items[i])] == i) {
      stored = appendPath(lines, all.items[i]);
    }
  }
  freePathList(all);
  return stored;
}

// Counts the first column's values of a record's lines (see
// readRecordLines), into at most capacity kinds; the total of lines.
size_t tally(const char* record, Tally* kinds, size_t capacity, size_t& kindCount, long offset = 0,
             bool lastPerPath = false) {
  kindCount = 0;
  PathList lines = {};
  if (!readRecordLines(record, offset, lastPerPath, lines)) return 0;
  sortPaths(lines);
  for (size_t i = 0; i < lines.count; ++i) {
    char* tab = std::strchr(lines.items[i], '\t');
    if (tab != nullptr) *tab = '\0';
    size_t kind = 0;
    while (kind < kindCount && std::strcmp(kinds[kind].name, lines.items[i]) != 0)
      ++kind;
    if (kind == kindCount && kindCount < capacity) {
      kinds[kindCount++] = {strdup(lines.items[i]), 0};
    }
    if (kind < kindCount) ++kinds[kind].count;
  }
  const size_t total = lines.count;
  freePathList(lines);
  return total;
}

// "a 1, b 2" into text, each kind under its label.
void describeTally(const Tally* kinds, size_t kindCount, const char* (*label)(const char*),
                   char* text, size_t capacity) {
  size_t used = 0;
  for (size_t i = 0; i < kindCount && used < capacity; ++i) {
    const int length = std::snprintf(text + used, capacity - used, "%s%s %zu", i == 0 ? "" : ", ",
                                     label(kinds[i].name), kinds[i].count);
    if (length < 0) break;
    used += static_cast<size_t>(length);
  }
  if (kindCount == 0) std::snprintf(text, capacity, "none");
}

void freeTally(Tally* kinds, size_t kindCount) {
  for (size_t i = 0; i < kindCount; ++i)
    std::free(const_cast<char*>(kinds[i].name));
}

// A record's lines by kind, described into text; the total of lines, and
// where kind is given, how many of that kind.
size_t summarize(const char* record, const char* (*label)(const char*), char* text, size_t capacity,
                 const char* kind = nullptr, size_t* ofKind = nullptr, long offset = 0,
                 bool lastPerPath = false) {
  Tally kinds[32];
  size_t kindCount = 0;
  const size_t total = tally(record, kinds, 32, kindCount, offset, lastPerPath);
  describeTally(kinds, kindCount, label, text, capacity);
  for (size_t i = 0; kind != nullptr && i < kindCount; ++i) {
    if (std::strcmp(kinds[i].name, kind) == 0) *ofKind = kinds[i].count;
  }
  freeTally(kinds, kindCount);
  return total;
}

const char* asIs(const char* kind) {
  return kind;
}

// A failure list's status, for the summary.
const char* failureLabel(const char* status) {
  if (std::strcmp(status, "1") == 0) return "status 1";
  if (std::strcmp(status, "2") == 0) return "status 2";
  if (std::strcmp(status, "3") == 0) return "status 3";
  return status;
}

void sayRecords(const char* records) {
  complain("records in the working directory: %s", records);
}

// ---- The list.

constexpr int kMaxTrees = 256;

// Lists the trees into the temporaries of pack.list and left-out.tsv; the
// number of entries left out, by reason, is said in the summary.
int listTrees(int argc, char** argv) {
  const std::string leftOut = partOf(kLeftOut);
  char* command[kMaxTrees + 4] = {const_cast<char*>("--left-out"),
                                  const_cast<char*>(leftOut.c_str())};
  if (argc > kMaxTrees) {
    complain("at most %d directories at once", kMaxTrees);
    return kBatchUsage;
  }
  for (int i = 0; i < argc; ++i) {
    command[2 + i] = argv[i];
  }
  command[2 + argc] = nullptr;
  return runInto(partOf(kList).c_str(), kList, O_CREAT | O_TRUNC, listCommand, command);
}

// Lists the trees and reads the list back; where accepted is given, the
// list is put in place only if it accepts it (else the step ends with
// status 2, the last run's records as they were). list's status, or
// kBatchTrouble where the list cannot be read or put in place.
int listedPaths(int argc, char** argv, PathList& list,
                bool (*accepted)(const PathList&) = nullptr) {
  // The directories given are each resolved once, for the whole step: a
  // link below one is never followed, whatever appears during the run.
  for (int i = 0; i < argc; ++i)
    addTreeRoot(argv[i]);
  const int listed = listTrees(argc, argv);
  bool read = listed < kBatchUsage && readLines(partOf(kList).c_str(), false, list);
  if (listed < kBatchUsage && !read) complain("%s: %s", kList, std::strerror(errno));
  if (read && accepted != nullptr && !accepted(list)) {
    dropPart(kList);
    dropPart(kLeftOut);
    freePathList(list);
    return kBatchUsage;
  }
  if (!read) {
    dropPart(kList);
    dropPart(kLeftOut);
    freePathList(list);
    return listed >= kBatchUsage ? listed : kBatchTrouble;
  }
  if (!putInPlace(kList) || !putInPlace(kLeftOut)) {
    freePathList(list);
    return kBatchTrouble;
  }
  return listed;
}

// Takes the options the steps share; the trees are what is left.
struct StepOptions {
  const char* into;
  const char* names;
  bool removeFiles;
};

void takeStepOptions(int& argc, char**& argv, StepOptions& options, bool converting) {
  while (argc > 0 && argv[0][0] == '-') {
    if (std::strcmp(argv[0], "--into") == 0 && argc > 1 && argv[1][0] != '\0') {
      options.into = argv[1];
    } else if (converting && std::strcmp(argv[0], "--names") == 0 && argc > 1) {
      options.names = argv[1];
    } else if (converting && std::strcmp(argv[0], "--remove-files") == 0) {
      options.removeFiles = true;
      --argc;
      ++argv;
      continue;
    } else if (std::strcmp(argv[0], "--") == 0) {
      --argc;
      ++argv;
      break;
    } else {
      complain("%s: not an option of this step", argv[0]);
      usageError();
    }
    argc -= 2;
    argv += 2;
  }
  if (argc < 1) {
    complain("no directory given");
    usageError();
  }
}

// The options that account, retire and pack take from the step's.
int reckoningOptions(const StepOptions& options, char** out) {
  int count = 0;
  if (options.into != nullptr) {
    out[count++] = const_cast<char*>("--into");
    out[count++] = const_cast<char*>(options.into);
  }
  if (options.names != nullptr) {
    out[count++] = const_cast<char*>("--names");
    out[count++] = const_cast<char*>(options.names);
  }
  return count;
}

// ---- What the records of earlier runs say.

// The paths listed now and those of earlier results: a corrected name may
// be given for either (a file retired since is listed no more).
std::unordered_set<std::string> knownPaths;
const char* namesFile;

bool knownPath(const char* path) {
  return knownPaths.count(path) != 0;
}

bool namesFitList(const PathList& list) {
  for (size_t i = 0; i < list.count; ++i)
    knownPaths.emplace(list.items[i]);
  return namesFile == nullptr || correctedPathsAreKnown(namesFile, knownPath);
}

// Takes the paths of the earlier results into knownPaths.
bool readEarlierResults() {
  if (access(kResults, F_OK) != 0) return true;
  PathList paths = {};
  const bool read = readLines(kResults, true, paths);
  for (size_t i = 0; i < paths.count; ++i)
    knownPaths.emplace(paths.items[i]);
  freePathList(paths);
  if (!read) complain("%s: cannot be read: %s", kResults, std::strerror(errno));
  return read;
}

// The paths whose last line in a record (with anyLine, any line) has this
// status; none where the record is not there.
bool pathsWithStatus(const char* record, const char* status, bool anyLine,
                     std::unordered_set<std::string>& paths) {
  if (access(record, F_OK) != 0) return true;
  PathList lines = {};
  const bool read = readRecordLines(record, 0, !anyLine, lines);
  const size_t length = std::strlen(status);
  for (size_t i = 0; i < lines.count; ++i) {
    if (std::strncmp(lines.items[i], status, length) == 0 && lines.items[i][length] == '\t') {
      paths.emplace(lines.items[i] + length + 1);
    }
  }
  freePathList(lines);
  if (!read) complain("%s: cannot be read: %s", record, std::strerror(errno));
  return read;
}

// Each container this directory's runs wrote, and the path it was written
// from: the last pair of each container counts.
std::unordered_map<std::string, std::string> containerSources;
// Paths whose original a run of this directory retired, on any line: a
// file there now may be another volume (even where a later run kept it),
// and the container may be the only copy of the one retired.
std::unordered_set<std::string> retiredPaths;

// Calls take(first, second) for each pair of a record of NUL-terminated
// pairs, in order; a last pair that a full disk or a kill cut short is not
// read. True where the record is not there; false, said, where it cannot
// be read.
template <typename Take>
bool readPairs(const char* record, Take take) {
  FILE* file = openRecordForReading(record);
  if (file == nullptr) {
    if (errno == ENOENT) return true;
    if (errno != EPERM) complain("%s: cannot be read: %s", record, std::strerror(errno));
    return false;
  }
  char* first = nullptr;
  char* second = nullptr;
  size_t firstCapacity = 0;
  size_t secondCapacity = 0;
  ssize_t length = 0;
  while (getdelim(&first, &firstCapacity, '\0', file) > 0 &&
         (length = getdelim(&second, &secondCapacity, '\0', file)) > 0 &&
         second[length - 1] == '\0') {
    take(first, second);
  }
  const bool read = !std::ferror(file);
  std::free(first);
  std::free(second);
  std::fclose(file);
  if (!read) complain("%s: cannot be read", record);
  return read;
}

bool readContainerRecord() {
  return readPairs(kContainers, [](const char* path, const char* container) {
    containerSources[container] = path;
  });
}

// Whether the container may be written over: this directory's records
// show it was written from path, and no original there was ever retired.
bool writtenFrom(const char* path, const char* container) {
  const auto source = containerSources.find(container);
  return source != containerSources.end() && source->second == path &&
         retiredPaths.count(path) == 0;
}

// The names this run uses are kept with the records (pack.names), for a
// rerun, verify, account and retire: written whole from the pairs loaded,
// so that passing the kept copy back leaves it as it was.
bool keepNames() {
  return writeWhole(kNames, loadedNamesText());
}

// The names of the run: those given, checked before anything is written,
// or else the ones an earlier run kept. Its status.
int loadStepNames(StepOptions& options) {
  if (options.names == nullptr && access(kNames, F_OK) == 0) options.names = kNames;
  namesFile = options.names;
  return options.names == nullptr ? kBatchDone : loadCorrectedNames(options.names);
}

// Adds to left each listed path whose container an earlier verify or
// retire found not to hold its samples: it is written again.
bool addDiffering(const PathList& list, PathList& left) {
  std::unordered_set<std::string> differing;
  if (!pathsWithStatus(kVerify, "differs", false, differing) ||
      !pathsWithStatus(kRetired, "differs", false, differing)) {
    return false;
  }
  for (size_t i = 0; i < left.count; ++i)
    differing.erase(left.items[i]);
  for (size_t i = 0; i < list.count; ++i) {
    if (differing.count(list.items[i]) != 0 && !appendPath(left, list.items[i])) return false;
  }
  return true;
}

// Names on standard error each file the failure list holds whose cause
// pack did not say: a container that is not whole, a file no run reported.
void nameUnsaidFailures() {
  PathList lines = {};
  readLines(kFailed, false, lines);
  for (size_t i = 0; i < lines.count; ++i) {
    const std::string_view path = pathOfLine(lines.items[i]);
    const int length = static_cast<int>(path.size());
    if (std::strncmp(lines.items[i], "not-whole\t", 10) == 0) {
      complain(
          "%.*s: not whole: its container holds less than its name promises (its input is empty "
          "or cut short, or of a type raw2zel does not know)",
          length, path.data());
    } else if (std::strncmp(lines.items[i], "missing\t", 8) == 0) {
      complain("%.*s: not converted: no job reported it", length, path.data());
    }
  }
  freePathList(lines);
}

}  // namespace

// ---- convert

namespace {

// The files this run packs: all listed on a first run; on a rerun, what
// earlier runs left (failed, not whole, or found to differ). False, said,
// where the earlier records cannot be read.
bool filesToPack(const PathList& list, char** reckoning, PathList& toPack, bool& rerun) {
  rerun = access(kResults, F_OK) == 0;
  if (!rerun) return true;
  if (rebuildInto(kFailed, accountCommand, reckoning) > kBatchSomeLeft ||
      !readLines(kFailed, true, toPack) || !addDiffering(list, toPack)) {
    complain("%s: the earlier results cannot be accounted; nothing converted", kResults);
    return false;
  }
  return true;
}

// Packs the files in the workers, each container guarded and recorded.
int packFiles(char** packOptions, int packOptionCount, const PathList& files) {
  if (!readContainerRecord() || !pathsWithStatus(kRetired, "retired", true, retiredPaths)) {
    return kBatchTrouble;
  }
  const int record = openRecord(kContainers, O_CREAT | O_APPEND);
  // The results of this run follow those of the earlier ones, on a line of
  // their own.
  const int results = record < 0 ? -1 : openRecord(kResults, O_APPEND | O_CREAT);
  if (results < 0) {
    if (record >= 0) close(record);
    return kBatchTrouble;
  }
  startResults(results);
  close(results);
  guardContainers(record, writtenFrom);
  const int packed = runWorkers(kResults, packCommand, packOptions, packOptionCount, files);
  guardContainers(-1, nullptr);
  close(record);
  if (packed >= kBatchTrouble) complain("a job could not write its results");
  return packed;
}

// The closing summary of convert.
void summarizeConversion(const PathList& list, bool removeFiles, long retiredBefore) {
  char reasonText[1024];
  char failureText[1024];
  size_t notWhole = 0;
  const size_t leftOut = summarize(kLeftOut, asIs, reasonText, sizeof reasonText);
  const size_t failed =
      summarize(kFailed, failureLabel, failureText, sizeof failureText, "not-whole", &notWhole);
  const size_t entries = list.count + leftOut;
  complain("%zu %s: %zu converted, %zu not (%s), %zu left out (%s)", entries,
           entries == 1 ? "entry" : "entries", list.count - failed, failed, failureText, leftOut,
           reasonText);
  if (notWhole > 0) {
    complain(
        "%zu %s not whole (named above): fix the inputs and run again, which writes them again; "
        "retire never takes them",
        notWhole, notWhole == 1 ? "container is" : "containers are");
  }
  if (removeFiles) {
    char retiredText[1024];
    // One count per original, by its last line of this run.
    const size_t reckoned = summarize(kRetired, asIs, retiredText, sizeof retiredText, nullptr,
                                      nullptr, retiredBefore, true);
    complain("originals: %zu reckoned (%s); retired.tsv says why each kept one stays", reckoned,
             retiredText);
  }
  sayRecords(removeFiles ? "pack.list, left-out.tsv, pack.tsv, pack-failed.tsv, retired.tsv"
                         : "pack.list, left-out.tsv, pack.tsv, pack-failed.tsv");
}

}  // namespace

int convertStep(int argc, char** argv) {
  recordsAreOwn();
  StepOptions options = {nullptr, nullptr, false};
  takeStepOptions(argc, argv, options, true);
  checkArguments(argc, argv, options.names, options.into, true);
  lockWorkingDirectory();
  countLastResults();
  const bool namesGiven = options.names != nullptr;
  const int named = loadStepNames(options);
  if (named != kBatchDone) return named;
  if (!readEarlierResults()) return kBatchTrouble;
  PathList list = {};
  const int listed = listedPaths(argc, argv, list, namesFitList);
  if (listed >= kBatchUsage) return listed;
  if (namesGiven && !keepNames()) {
    freePathList(list);
    return kBatchTrouble;
  }
  if (options.names != nullptr) options.names = kNames;
  // account and retire take pack's options, then the list and the results.
  char* reckoning[8] = {const_cast<char*>("pack")};
  char** packOptions = reckoning + 1;
  const int packOptionCount = reckoningOptions(options, packOptions);
  packOptions[packOptionCount] = const_cast<char*>(kList);
  packOptions[packOptionCount + 1] = const_cast<char*>(kResults);
  packOptions[packOptionCount + 2] = nullptr;
  // What is left of earlier runs: a container proven already is not
  // written again.
  PathList left = {};
  bool rerun = false;
  if (!filesToPack(list, reckoning, left, rerun)) {
    freePathList(left);
    freePathList(list);
    return kBatchTrouble;
  }
  const int packed = packFiles(packOptions, packOptionCount, rerun ? left : list);
  freePathList(left);
  const int accounted = rebuildInto(kFailed, accountCommand, reckoning);
  if (accounted > kBatchSomeLeft) {
    complain(
        "%s: the results cannot be accounted: nothing was removed, and what was converted "
        "is not known; run again",
        kResults);
    freePathList(list);
    return kBatchTrouble;
  }
  nameUnsaidFailures();
  int retired = kBatchDone;
  long retiredBefore = 0;
  if (options.removeFiles) {
    // Appended to: the records of earlier removals are kept, and this
    // run's lines are those after them.
    struct stat earlier;
    retiredBefore = stat(kRetired, &earlier) == 0 ? static_cast<long>(earlier.st_size) : 0;
    const int record = openRecord(kContainers, O_CREAT | O_APPEND);
    recordRemovalsIn(record);
    retired = record < 0
                  ? kBatchTrouble
                  : runInto(kRetired, kRetired, O_CREAT | O_APPEND, retireCommand, reckoning);
    recordRemovalsIn(-1);
    if (record >= 0) close(record);
  }
  // The summary: every entry of the trees is converted, failed or left out.
  summarizeConversion(list, options.removeFiles, retiredBefore);
  freePathList(list);
  int worst = listed;
  if (accounted > worst) worst = accounted;
  if (retired > worst) worst = retired;
  if (packed >= kBatchTrouble && worst < kBatchTrouble) worst = kBatchTrouble;
  return worst;
}

// ---- verify

int verifyStep(int argc, char** argv) {
  recordsAreOwn();
  StepOptions options = {nullptr, nullptr, false};
  takeStepOptions(argc, argv, options, false);
  checkArguments(argc, argv, nullptr, options.into, false);
  lockWorkingDirectory();
  const int named = loadStepNames(options);
  if (named != kBatchDone) return named;
  PathList list = {};
  const int listed = listedPaths(argc, argv, list);
  if (listed >= kBatchUsage) return listed;
  char* verifyOptions[8] = {const_cast<char*>("pack")};
  const int count = 1 + reckoningOptions(options, verifyOptions + 1);
  const int verified = rebuildWorkers(kVerify, verifyCommand, verifyOptions, count, list);
  if (verified >= kBatchTrouble) {
    freePathList(list);
    return verified;
  }
  char text[1024];
  const size_t total = summarize(kVerify, asIs, text, sizeof text);
  // Every one that is not the same is named on standard output.
  PathList lines = {};
  readLines(kVerify, false, lines);
  sortPaths(lines);
  for (size_t i = 0; i < lines.count; ++i) {
    if (std::strncmp(lines.items[i], "same\t", 5) != 0) std::printf("%s\n", lines.items[i]);
  }
  freePathList(lines);
  complain("%zu %s compared with %s: %s", total, total == 1 ? "original" : "originals",
           total == 1 ? "its container" : "their containers", text);
  // Every listed original has its line, or a worker gave up on some.
  const bool allCompared = total == list.count;
  freePathList(list);
  sayRecords("pack.list, left-out.tsv, verify.tsv");
  if (std::fflush(stdout) != 0) return kBatchTrouble;
  if (verified >= kBatchUsage) return verified;
  return verified == kBatchDone && allCompared ? kBatchDone : kBatchSomeLeft;
}

// ---- check of whole trees

namespace {

// A TSV line of check is suspicious where its verdict is not "whole" or it
// has warnings: column 10 and 11.
bool suspicious(const char* line) {
  const char* column = line;
  for (int i = 0; i < 9 && column != nullptr; ++i) {
    column = std::strchr(column, '\t');
    if (column != nullptr) ++column;
  }
  if (column == nullptr) return true;
  const char* end = std::strchr(column, '\t');
  const size_t length = end == nullptr ? std::strlen(column) : static_cast<size_t>(end - column);
  const bool whole = length == 5 && std::strncmp(column, "whole", 5) == 0;
  return !whole || (end != nullptr && end[1] != '\t' && end[1] != '\0');
}

}  // namespace

namespace {

// The suggested names of the check, by path.
std::unordered_map<std::string, std::string> suggestionsByPath() {
  std::unordered_map<std::string, std::string> suggestions;
  readPairs(kSuggested,
            [&suggestions](const char* path, const char* name) { suggestions[path] = name; });
  return suggestions;
}

// The middle slices of the listed file as a PNG, its samples read as
// entry (its own name, or the one suggested) says; empty where they
// cannot be.
std::string pictureOf(const std::string& path, const std::string& entry) {
  static char scratch[kWorkBufferSize];
  VolumeDescriptor volume = {};
  if (!parseRawName(entry.c_str(), scratch, volume) || !dimensionsFitHeader(volume)) return "";
  volume.code = sampleCodeFromToken(volume.token);
  if (volume.code == kUnknownSampleCode) return "";
  TreeEntry place = {-1, nullptr};
  if (!openTreeDirectory(path.c_str(), place)) return "";
  const int fd = openRegularAt(place.directory, place.name);
  close(place.directory);
  struct stat status;
  std::string png;
  if (fd >= 0 && fstat(fd, &status) == 0) {
    const SampleSource source = {fd, 0, static_cast<uint64_t>(status.st_size)};
    if (previewPng(source, volume, png) != PreviewOutcome::kWritten) png.clear();
  }
  if (fd >= 0) close(fd);
  return png;
}

// Writes check.html: a panel for each suspicious volume, its pictures as
// named and as suggested side by side. False, said, where it cannot be.
bool writeReviewPage(std::vector<ReviewPanel>& panels, int argc, char** argv) {
  const auto suggestions = suggestionsByPath();
  for (ReviewPanel& panel : panels) {
    const auto suggested = suggestions.find(panel.path);
    if (suggested != suggestions.end()) panel.suggested = suggested->second;
    panel.named = pictureOf(panel.path, lastEntry(panel.path.c_str()));
    if (!panel.suggested.empty()) panel.likelier = pictureOf(panel.path, panel.suggested);
  }
  std::string trees;
  for (int i = 0; i < argc; ++i) {
    if (i > 0) trees += ' ';
    trees += argv[i];
  }
  return writeWhole(kPage, reviewPage(panels, trees));
}

}  // namespace

int checkStep(bool samples, int argc, char** argv) {
  recordsAreOwn();
  checkArguments(argc, argv, nullptr);
  lockWorkingDirectory();
  PathList list = {};
  const int listed = listedPaths(argc, argv, list);
  if (listed >= kBatchUsage) return listed;
  const std::string suggestions = partOf(kSuggested);
  char* checkOptions[3] = {const_cast<char*>("--check"), const_cast<char*>("--suggest"),
                           const_cast<char*>(suggestions.c_str())};
  const int emptied = openRecord(suggestions.c_str(), O_CREAT | O_TRUNC);
  if (emptied >= 0) close(emptied);
  const int checked = emptied < 0
                          ? kBatchTrouble
                          : rebuildWorkers(kCheck, checkCommand, checkOptions + (samples ? 0 : 1),
                                           samples ? 3 : 2, list);
  if (checked >= kBatchTrouble || !putInPlace(kSuggested)) {
    dropPart(kSuggested);
    freePathList(list);
    return kBatchTrouble;
  }
  PathList lines = {};
  readLines(kCheck, false, lines);
  sortPaths(lines);
  std::vector<ReviewPanel> panels;
  const int suspiciousFd = openRecord(partOf(kSuspicious).c_str(), O_CREAT | O_TRUNC);
  FILE* out = suspiciousFd < 0 ? nullptr : fdopen(suspiciousFd, "w");
  size_t count = 0;
  for (size_t i = 0; i < lines.count; ++i) {
    if (!suspicious(lines.items[i])) continue;
    ++count;
    if (out != nullptr) std::fprintf(out, "%s\n", lines.items[i]);
    // The path, the verdict and the warnings.
    char* fields[11] = {};
    char* at = lines.items[i];
    for (int f = 0; f < 11 && at != nullptr; ++f) {
      fields[f] = at;
      at = std::strchr(at, '\t');
      if (at != nullptr) *at++ = '\0';
    }
    complain("%s: %s%s%s", fields[0], fields[9] != nullptr ? fields[9] : "?",
             fields[10] != nullptr && fields[10][0] != '\0' ? ": " : "",
             fields[10] != nullptr ? fields[10] : "");
    std::string reason = fields[9] != nullptr ? fields[9] : "?";
    if (fields[10] != nullptr && fields[10][0] != '\0') reason.append(": ").append(fields[10]);
    panels.push_back({fields[0], reason, "", "", ""});
  }
  bool written = out != nullptr && std::fclose(out) == 0;
  if (out != nullptr && !written) recordFailed(kSuspicious, errno);
  written = written ? putInPlace(kSuspicious) : (dropPart(kSuspicious), false);
  written = writeReviewPage(panels, argc, argv) && written;
  char reasonText[1024];
  const size_t leftOut = summarize(kLeftOut, asIs, reasonText, sizeof reasonText);
  const size_t entries = list.count + leftOut;
  complain("%zu %s: %zu %s, %zu of them suspicious (named above, in %s), %zu left out (%s)",
           entries, entries == 1 ? "entry" : "entries", list.count,
           list.count == 1 ? "volume" : "volumes", count, kSuspicious, leftOut, reasonText);
  struct stat suggested;
  if (stat(kSuggested, &suggested) == 0 && suggested.st_size > 0) {
    complain(
        "the samples of some suggest another name: open %s in a browser to see each as named "
        "and as suggested, tick the names to keep and save them as a names file; convert "
        "them under those names, without renaming them, with --names FILE (%s holds every "
        "suggestion: tr '\\0' '\\n' < %s | paste - -)",
        kPage, kSuggested, kSuggested);
  }
  if (!samples && count < list.count) {
    complain(
        "with --check, the samples are read too: W and H swapped, a width one off, the "
        "wrong signedness or type show there only");
  }
  freePathList(lines);
  freePathList(list);
  sayRecords("pack.list, left-out.tsv, check.tsv, suspicious.tsv, suggested-names, check.html");
  if (!written) return kBatchTrouble;
  if (checked >= kBatchTrouble || listed == kBatchSomeLeft) return kBatchTrouble;
  return count > 0 ? 2 : kBatchDone;
}
