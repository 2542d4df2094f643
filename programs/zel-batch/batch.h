// SPDX-License-Identifier: MIT
// zel-batch's commands and what they share. Each command does its per-file
// work in this one process: the conversions are the library's, the look at
// a name is zel-info's, so that a batch's statuses and outputs are exactly
// those of raw2zel and zel-info run on each file alone.
// POSIX only: the walk, the working directory and the removals call the
// system directly.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "container_header.h"

enum BatchStatus {
  kBatchDone = 0,      // every file converted, retired, or consistent
  kBatchSomeLeft = 1,  // a file failed or was kept
  kBatchUsage = 2,
  kBatchTrouble = 3,  // an input or output of the command failed: its records are not whole
};

// ---- Messages, all on standard error and starting with "zel-batch: ".
void complain(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A path the node cannot see: it lacks the shared file system, or the list
// was made elsewhere.
void unreachable(const char* path);
// The name of this machine, for messages of jobs that run on many.
const char* nodeName();
[[noreturn]] void usageError();

// ---- Result lines "status<TAB>path" on standard output, each written
// whole with one write as soon as its file is done, so that a killed job
// leaves the lines of what it did. False once standard output failed.
bool writeResult(const char* status, const char* path);
// A results file that a full disk left ending mid-line gets a line break
// first, so that this run's first line is not glued to the cut one.
void startResults(int fd);
// "done of total" on standard error, where it is a terminal; in a worker
// of a step, one byte a file to the step's own count instead.
void showProgress(size_t done, size_t total);
void reportProgressTo(int fd);
// Names the record that standard output is, in a child of a step, for the
// message should it fail.
void writingRecord(const char* name);
// Says that standard output could not be written, naming the record it is.
void outputFailed(int error);
// Says that a record could not be written; where the disk is full, that
// the last run's records are kept, and how to run again.
void recordFailed(const char* name, int error);

// ---- Records.
// From a step's start on, every record opened by name must be this user's
// own regular file of one link: a link, a FIFO, a device or another user's
// file at a record's name is refused, named on standard error, and nothing
// is written to or read from it; the working directory's permissions do
// not decide it. Before, the names are the user's own choice and opened as
// given (a job's --left-out, --suggest, its list and results).
void recordsAreOwn();
// Opens a record for writing; flags: O_CREAT, O_APPEND, O_TRUNC (emptied
// once known to be a record). -1, said on standard error.
int openRecord(const char* name, int flags);
// Renames a record written whole as temporary over the record name,
// where nothing but this user's own file stands; false, said.
bool replaceRecord(const char* temporary, const char* name);
// Opens a record for reading; null with errno (a refusal is said).
FILE* openRecordForReading(const char* name);

// Appends a NUL-terminated pair to a record of pairs, with one write, so
// that the pairs of processes appending at once land whole; false with
// errno.
bool appendPair(int fd, const char* first, const char* second);

// ---- Paths.
constexpr size_t kBatchPathCapacity = 8192;
// Splits path into its directory (".", or "/" for a file at the root) and
// its last entry, which points into path. False where the directory does
// not fit.
bool splitPath(const char* path, char directory[kBatchPathCapacity], const char** name);
// Whether path is relative and has no ".." entry: it stays below the
// directory it is read from.
bool staysBelow(const char* path);
// The directory into/relative of an output tree, as a handle: into is made
// as mkdir -p makes it, and below it each missing directory with the
// permission bits of the directory of the tree it mirrors (relative, read
// from the working directory), so that what the tree keeps private stays
// private. Nothing below into is reached through a link. -1 with errno.
int openOutputDirectory(const char* into, std::string_view relative);
// Where pack writes the container of path: into/path.zel, or path.zel;
// under its corrected name where it has one.
bool containerPath(const char* path, const char* into, char container[kBatchPathCapacity]);
// The base name unpack gives raw2zel: the container's path less .zel, and
// less a trailing _WxHxZxTYPE where it has the form raw2zel composes.
void unpackBase(const char* container, char base[kBatchPathCapacity]);
// Whether a container is as long as its known type and dimensions make it.
bool containerIsWhole(const char* path);
// Takes "--into DIR" from the front of the arguments, made absolute so
// that it holds wherever a file is opened from; null where it is not given.
const char* takeInto(int& argc, char**& argv, char absolute[kBatchPathCapacity]);
// The raw file that unpacking a container of this volume to base writes:
// base's directories, and the name raw2zel composes from its last entry.
bool unpackedPath(const char* base, const VolumeDescriptor& volume, char path[kBatchPathCapacity]);

// ---- Lists of paths.
// Reads one line without its line break; -1 at the end. A last line that
// has no line break (a full disk cut it short) gives complete false.
ssize_t readLine(FILE* file, char** line, size_t* capacity, bool& complete);
// A growable list of copies of paths, or lines.
struct PathList {
  char** items;
  size_t count;
  size_t capacity;
};
bool appendPath(PathList& list, const char* path);
// In byte order.
void sortPaths(PathList& list);
void freePathList(PathList& list);

// ---- The commands; argv holds the command's own arguments.
int listCommand(int argc, char** argv);
int checkCommand(int argc, char** argv);
int packCommand(int argc, char** argv);
// In a step, before pack runs: an existing container is replaced only
// where replaceable(path, container) says this directory's records show it
// was written from path; anything else at its name is a conflict. Each
// container written is recorded on record as a NUL-terminated pair of the
// path and the container.
void guardContainers(int record, bool (*replaceable)(const char* path, const char* container));
int unpackCommand(int argc, char** argv);
int reckonCommand(bool retiring, int argc, char** argv);
// In a step, before retire runs: each container whose original is about to
// go is recorded on fd as written from none (a NUL-terminated pair of ""
// and the container), synced with the removals' lines.
void recordRemovalsIn(int fd);
// In a step, whose results are one record in the order they were written:
// a path's last result counts, not a 0 of any run.
void countLastResults();
// verify pack [--into DIR] [--names FILE] FILE...: retire's proof for each
// original, without removing anything: "same", or why not.
int verifyCommand(int argc, char** argv);
// The steps on one machine, with directories: check (from checkCommand),
// convert and verify.
int checkStep(bool samples, int argc, char** argv);
int convertStep(int argc, char** argv);
int verifyStep(int argc, char** argv);
// Takes "--names FILE" from the front of the arguments, and loads it.
void takeNames(int& argc, char**& argv);
