// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tree_access.h"
#if defined(__linux__) && __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#include <sys/syscall.h>
#define RAW2ZEL_HAVE_OPENAT2 1
#endif

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#ifndef O_PATH
#define O_PATH O_RDONLY
#endif

namespace {

struct Root {
  std::string path;  // as given, without trailing separators
  int fd;
};

// The directories given, and the first entries met so far: each resolved
// once for the run.
std::vector<Root> givenRoots;
std::vector<Root> firstEntries;

constexpr int kDirectoryFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

std::string_view withoutTrailingSeparators(std::string_view path) {
  while (path.size() > 1 && path.back() == '/')
    path.remove_suffix(1);
  return path;
}

// A directory of the command line or a first entry: followed as typed.
int openGiven(const std::string& path) {
  return open(path.c_str(), kDirectoryFlags);
}

int rootFor(std::vector<Root>& roots, std::string_view path) {
  for (const Root& root : roots) {
    if (root.path == path) return root.fd;
  }
  Root root = {std::string(path), -1};
  root.fd = openGiven(root.path);
  if (root.fd < 0) return -1;
  roots.push_back(root);
  return root.fd;
}

// Whether root leads path: path is root itself or lies below it.
bool leads(std::string_view root, std::string_view path) {
  if (path.substr(0, root.size()) != root) return false;
  return path.size() == root.size() || path[root.size()] == '/' || root == "/";
}

// The root of a directory path and the rest below it.
int splitAtRoot(std::string_view directory, std::string_view& rest) {
  const Root* best = nullptr;
  for (const Root& root : givenRoots) {
    if (leads(root.path, directory) && (best == nullptr || root.path.size() > best->path.size())) {
      best = &root;
    }
  }
  if (best != nullptr) {
    rest = directory.substr(best->path.size());
    return best->fd;
  }
  // The first entry, with the separators of an absolute path.
  size_t start = 0;
  while (start < directory.size() && directory[start] == '/')
    ++start;
  const size_t end = directory.find('/', start);
  const std::string_view first = directory.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : directory.substr(end);
  return rootFor(firstEntries, first.empty() ? "/" : first);
}

int openComponents(int root, std::string_view relative) {
  int current = root;
  while (!relative.empty()) {
    const size_t slash = relative.find('/');
    const std::string_view component = relative.substr(0, slash);
    relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
    if (component.empty() || component == ".") continue;
    const std::string name(component);
    const int next = openat(current, name.c_str(), kDirectoryFlags | O_NOFOLLOW);
    const int error = errno;
    if (current != root) close(current);
    if (next < 0) {
      errno = error;
      return -1;
    }
    current = next;
  }
  return current == root ? fcntl(root, F_DUPFD_CLOEXEC, 0) : current;
}

// Whether a relative path has a ".." entry: such a path is refused,
// though it may stay below its root, as the rest of the batch refuses it.
bool climbs(std::string_view relative) {
  for (size_t start = 0; start <= relative.size();) {
    size_t slash = relative.find('/', start);
    if (slash == std::string_view::npos) slash = relative.size();
    if (relative.substr(start, slash - start) == "..") return true;
    start = slash + 1;
  }
  return false;
}

}  // namespace

bool addTreeRoot(const char* directory) {
  const std::string_view path = withoutTrailingSeparators(directory);
  return path.empty() || rootFor(givenRoots, path) >= 0;
}

int openBeneath(int root, std::string_view relative, bool useOpenat2) {
  if (climbs(relative)) {
    errno = EXDEV;
    return -1;
  }
#ifdef RAW2ZEL_HAVE_OPENAT2
  static bool kernelHasOpenat2 = true;
  if (useOpenat2 && kernelHasOpenat2) {
    const std::string path = relative.empty() ? std::string(".") : std::string(relative);
    open_how how = {};
    how.flags = static_cast<uint64_t>(kDirectoryFlags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = syscall(SYS_openat2, root, path.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
    kernelHasOpenat2 = false;
  }
#else
  static_cast<void>(useOpenat2);
#endif
  return openComponents(root, relative);
}

int openTreeDirectoryPath(std::string_view directory) {
  directory = withoutTrailingSeparators(directory);
  std::string_view rest;
  const int root = splitAtRoot(directory, rest);
  if (root < 0) return -1;
  while (!rest.empty() && rest.front() == '/')
    rest.remove_prefix(1);
  return openBeneath(root, rest);
}

bool openTreeDirectory(const char* path, TreeEntry& entry) {
  const char* slash = std::strrchr(path, '/');
  entry.name = slash == nullptr ? path : slash + 1;
  if (slash == nullptr) {
    entry.directory = openBeneath(rootFor(firstEntries, "."), "");
  } else {
    entry.directory =
        openTreeDirectoryPath(std::string_view(path, slash == path ? 1 : size_t(slash - path)));
  }
  if (entry.directory >= 0 && entry.name[0] == '\0') {
    close(entry.directory);
    entry.directory = -1;
    errno = EISDIR;
  }
  return entry.directory >= 0;
}

int reopenHandle(int handle, int flags) {
  char procPath[64];
  std::snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", handle);
  return open(procPath, flags | O_CLOEXEC);
}

int openRegularAt(int directory, const char* name) {
  // Looked at first through a handle that opens nothing: a link is seen as
  // itself, and a FIFO or device is never opened.
  const int handle = openat(directory, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (handle < 0) return -1;
  struct stat status;
  if (fstat(handle, &status) != 0 || !S_ISREG(status.st_mode)) {
    const bool link = S_ISLNK(status.st_mode);
    close(handle);
    errno = link ? ELOOP : EINVAL;
    return -1;
  }
  // The very file looked at; an open that must wait (a lease) waits, as
  // any reader's would.
  int fd = reopenHandle(handle, O_RDONLY | O_NOCTTY);
  if (fd < 0 && errno == ENOENT) {
    // Without /proc: the name once more, never waiting on what took it.
    fd = openat(directory, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat opened;
    if (fd >= 0 && (fstat(fd, &opened) != 0 || opened.st_dev != status.st_dev ||
                    opened.st_ino != status.st_ino)) {
      close(fd);
      fd = -1;
      errno = EINVAL;
    }
    if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  }
  const int error = errno;
  close(handle);
  errno = error;
  return fd;
}

const char* notOwnFile(const struct stat& status) {
  if (S_ISLNK(status.st_mode)) return "a symbolic link";
  if (S_ISDIR(status.st_mode)) return "a directory";
  if (!S_ISREG(status.st_mode)) return "not a regular file";
  if (status.st_uid != geteuid()) return "another user's file";
  if (status.st_nlink != 1) return "a file with other hard links";
  return nullptr;
}
