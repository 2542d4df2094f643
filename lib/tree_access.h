// SPDX-License-Identifier: MIT
// Reaching the files of a tree that other users may write, as a batch run
// by root does: every file is reached from the handle of the directory the
// run was given, one entry at a time, and no symbolic link below that
// directory is ever followed. A link, or a file where a directory stood,
// that appears in a path during the run therefore makes the lookup fail
// rather than lead elsewhere; and whatever is removed or written through a
// directory handle is in the directory that was checked, however its path
// is renamed meanwhile.
//
// A path's root is the longest directory given with addTreeRoot that
// leads it, or else its first entry ("data" of "data/a/v"; "." for a
// path of one entry): that directory is resolved once, as typed, links
// included, and kept open for the run.
// POSIX only.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <string_view>

// Registers a directory the run was given, so that the paths below it are
// reached from it rather than from their first entry. False, with errno,
// where it cannot be opened.
bool addTreeRoot(const char* directory);

// The directory that holds a path's last entry, reached as said above;
// directory is -1 on failure, with errno: ELOOP or ENOTDIR where a link
// or something that is not a directory stands in the way.
struct TreeEntry {
  int directory;     // to be closed by the caller
  const char* name;  // the last entry, within the path
};
bool openTreeDirectory(const char* path, TreeEntry& entry);

// Opens the directory path names (a path's directories, without a last
// entry), as openTreeDirectory reaches directories; -1 with errno.
int openTreeDirectoryPath(std::string_view directory);

// Opens the entry name of directory for reading, as a regular file only:
// never through a link (ELOOP), never a FIFO or device (EINVAL); -1 with
// errno. Nothing is opened that is not a regular file, so a FIFO cannot
// hold the run and a device cannot be touched.
int openRegularAt(int directory, const char* name);

// Opens, with flags (O_RDONLY, O_WRONLY, O_APPEND), the very file that an
// O_PATH handle names, through /proc: nothing can take its place between
// the look at the handle and the open. -1 with errno (ENOENT without /proc).
int reopenHandle(int handle, int flags);

// Opens below root the relative path, one entry at a time, following no
// link, as a handle that names a directory. -1 with errno. useOpenat2
// chooses the kernel's one-call lookup where it exists (tests try both).
int openBeneath(int root, std::string_view relative, bool useOpenat2 = true);

// Whether the last lookup failed because the tree changed under it: a
// link or a file stood where a directory was looked for.
inline bool treeChanged(int error) {
  return error == ELOOP || error == ENOTDIR || error == EXDEV;
}

// Why what stands at a name is not a regular file of this user's own with
// no other name (a symbolic link, a directory, not a regular file, another
// user's file, a file with other hard links), or null where it is one:
// only such a file may be written or replaced at a name other users may
// have put something at.
const char* notOwnFile(const struct stat& status);
