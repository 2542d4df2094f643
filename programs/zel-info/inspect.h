// SPDX-License-Identifier: MIT
// zel-info's look at one file: what raw2zel makes of a container or of a
// raw-volume file's name, its length, and with --check its samples. zel-info
// runs it for each file it is given, and `zel-batch check` for each file of
// a job, in its own process.
#pragma once

enum InspectionStatus {
  kConsistent = 0,
  kUsageError = 1,
  kInconsistent = 2,
  kUnreadable = 3,
};

enum class Form { kText, kTsv, kJson };

struct Options {
  bool names;           // the files are raw-volume files, read by their names
  bool check;           // judge the samples against the name or header
  const char* preview;  // draw the samples into this PNG
  Form form;
  // Read a name as zel-batch pack reads it, from within its directory:
  // only its last entry, so that white space in a directory's name cannot
  // end the base name.
  bool entryOnly;
};

// Opens file, prints its report under the name shown (in the form asked
// for) and returns its status. A file that cannot be read prints nothing:
// kUnreadable, and unreadable says why.
int inspect(const char* file, const char* shown, const Options& options, const char** unreadable);

// After inspect with a check of the samples: the name the file's last
// entry would have under the shape and type its samples suggest, where
// they suggest another than its name's. False where they do not.
bool suggestedName(char* name, int capacity);
