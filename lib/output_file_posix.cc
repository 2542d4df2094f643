// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "output_file.h"
#include "tree_access.h"
#if __has_include(<sys/random.h>)
#include <sys/random.h>
#define RAW2ZEL_HAVE_GETRANDOM 1
#endif
#ifdef __linux__
#include <linux/capability.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#endif

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

// Opens a directory only to name files within it, where the system allows.
#ifndef O_PATH
#define O_PATH O_RDONLY
#endif

namespace {

// Symbolic links followed to the output's real directory entry, as the kernel allows.
constexpr int kMaxLinksFollowed = 40;
constexpr int kTemporaryNameAttempts = 100;
// How often the output's name is looked up again when it changed meaning
// between two looks, before the run gives up.
constexpr int kLookups = 8;

enum class Method {
  kInPlace,  // written where it stands: no temporary file
  kReplace,  // a temporary file that takes an existing file's attributes and place
  kCreate,   // a temporary file that becomes a new name
};

// The output being written. Static, so that the signal handler finds it.
struct Pending {
  Method method;
  const char* path;  // as given, for looking again before the rename
  const FileFacts* input;
  int directory;  // of the final entry, where the temporary file lives
  struct stat directoryStatus;
  char entry[NAME_MAX + 1];
  char temporary[NAME_MAX + 1];
  bool unnamed;          // made with O_TMPFILE
  struct stat replaced;  // kReplace: the file whose attributes the temporary carries
  bool onDisk;           // the temporary's data has reached the disk
  bool composed;         // a name a batch composed: never followed, never looked up by path
};
Pending pending;
// Set while the temporary file has a name, for the signal handler to remove.
volatile sig_atomic_t temporaryNamed = 0;

// What the output's path stands for, as the kernel and then the walk of
// its links found it.
struct Target {
  int fd;             // opened for writing through the path; -1 where nothing stands
  struct stat file;   // of fd
  int directory;      // of the final entry; -1 for a descriptor link of /proc
  const char* entry;  // within directory
  struct stat parent;
};

// Two buffers, so that a link's target can be read while the link's own name
// still stands in the other.
char linkPaths[2][PATH_MAX];
// Extended attributes on their way from the replaced file to the new one.
char attributeNames[65536];
char attributeValue[65536];

constexpr char kAccessAcl[] = "system.posix_acl_access";

bool isFile(const struct stat& status, const FileIdentity& identity) {
  return static_cast<uint64_t>(status.st_dev) == identity.volume &&
         static_cast<uint64_t>(status.st_ino) == identity.index;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void closeKeepingErrno(int fd) {
  const int error = errno;
  close(fd);
  errno = error;
}

void releaseTarget(Target& target) {
  if (target.fd >= 0) closeKeepingErrno(target.fd);
  if (target.directory >= 0) closeKeepingErrno(target.directory);
  target.fd = target.directory = -1;
}

// ---- The kernel's protections for shared directories, as open() applies them.

enum Protection { kProtectedSymlinks, kProtectedRegular, kProtectedFifos };

// The value of a switch under /proc/sys/fs, read once; where it cannot be
// read, the protection is taken to be on.
int protectionLevel(Protection protection) {
  static constexpr const char* kSwitches[] = {"/proc/sys/fs/protected_symlinks",
                                              "/proc/sys/fs/protected_regular",
                                              "/proc/sys/fs/protected_fifos"};
  static int levels[] = {-1, -1, -1};
  int& level = levels[protection];
  if (level >= 0) return level;
  level = 1;
  const int fd = open(kSwitches[protection], O_RDONLY | O_CLOEXEC);
  if (fd < 0) return level;
  char digit = '1';
  if (read(fd, &digit, 1) == 1 && digit >= '0' && digit <= '9') level = digit - '0';
  close(fd);
  return level;
}

// A link in a sticky world-writable directory is followed only by its
// owner, or where the directory's owner owns it too.
bool mayFollowLink(const struct stat& directory, const struct stat& link) {
  constexpr mode_t kShared = S_ISVTX | S_IWOTH;
  if ((directory.st_mode & kShared) != kShared || link.st_uid == geteuid()) return true;
  return link.st_uid == directory.st_uid || protectionLevel(kProtectedSymlinks) == 0;
}

// In a sticky directory, the shell's `>` refuses another user's file or
// FIFO that the directory's owner does not own either.
bool mayCreateInSticky(const struct stat& directory, const struct stat& file) {
  if ((directory.st_mode & S_ISVTX) == 0) return true;
  if (file.st_uid == geteuid() || file.st_uid == directory.st_uid) return true;
  int level = 0;
  if (S_ISREG(file.st_mode)) level = protectionLevel(kProtectedRegular);
  if (S_ISFIFO(file.st_mode)) level = protectionLevel(kProtectedFifos);
  if (level == 0) return true;
  if ((directory.st_mode & S_IWOTH) != 0) return false;
  return (directory.st_mode & S_IWGRP) == 0 || level < 2;
}

// ---- Finding the directory entry the path stands for.

// Splits path in place into its directory and its last entry, and opens
// the directory relative to `from`. Returns the directory, or -1.
int openParentDirectory(int from, char* path, const char** entry) {
  char* slash = std::strrchr(path, '/');
  const char* directory = ".";
  *entry = path;
  if (slash == path) {
    directory = "/";
    *entry = slash + 1;
  } else if (slash != nullptr) {
    *slash = '\0';
    directory = path;
    *entry = slash + 1;
  }
  return openat(from, directory, O_PATH | O_DIRECTORY | O_CLOEXEC);
}

bool onProcFileSystem(int directory) {
#ifdef __linux__
  constexpr long kProcSuperMagic = 0x9fa0;  // linux/magic.h
  struct statfs fileSystem;
  return fstatfs(directory, &fileSystem) == 0 && fileSystem.f_type == kProcSuperMagic;
#else
  static_cast<void>(directory);
  return false;
#endif
}

enum class Location { kFound, kDescriptorLink, kFailed };

// Follows the path's last symbolic links to the directory entry they end
// at, so that a link stays a link and its target is replaced; a link is
// followed only where the kernel would follow it for this user. The links
// of /proc (/dev/stdout and the like) name open descriptors rather than
// entries. `stands` tells whether the entry exists, and `entry` is its status.
Location locateFinalEntry(const char* path, Target& target, struct stat& entry, bool& stands) {
  const size_t length = std::strlen(path);
  if (length >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return Location::kFailed;
  }
  std::memcpy(linkPaths[0], path, length + 1);
  char* name = linkPaths[0];
  int from = AT_FDCWD;
  for (int link = 0;; ++link) {
    const int directory = openParentDirectory(from, name, &target.entry);
    if (from != AT_FDCWD) closeKeepingErrno(from);
    if (directory < 0) return Location::kFailed;
    target.directory = from = directory;
    if (target.entry[0] == '\0' || fstat(directory, &target.parent) != 0) {
      if (target.entry[0] == '\0') errno = EISDIR;
      return Location::kFailed;
    }
    stands = fstatat(directory, target.entry, &entry, AT_SYMLINK_NOFOLLOW) == 0;
    if (!stands) return errno == ENOENT ? Location::kFound : Location::kFailed;
    if (!S_ISLNK(entry.st_mode)) return Location::kFound;
    if (onProcFileSystem(directory)) return Location::kDescriptorLink;
    if (link == kMaxLinksFollowed) {
      errno = ELOOP;
      return Location::kFailed;
    }
    if (!mayFollowLink(target.parent, entry)) {
      errno = EACCES;
      return Location::kFailed;
    }
    name = linkPaths[(link + 1) % 2];
    const ssize_t read = readlinkat(directory, target.entry, name, PATH_MAX);
    if (read <= 0 || read >= PATH_MAX) {
      if (read >= 0) errno = ENAMETOOLONG;
      return Location::kFailed;
    }
    name[read] = '\0';
  }
}

// Has the kernel open the path for writing, with every check that the
// shell's `>` would meet (permissions, read-only and immutable files,
// protected links), then finds the directory entry of the very file it
// opened. A name that changes meaning between the two is looked up again.
// Where nothing stands, target.fd is -1 and the entry is where a new file
// goes. `nonBlocking` keeps a FIFO that appeared meanwhile from hanging.
bool resolveTarget(const char* path, Target& target, bool nonBlocking) {
  const int flags = O_WRONLY | O_NOCTTY | O_CLOEXEC | (nonBlocking ? O_NONBLOCK : 0);
  for (int look = 0; look < kLookups; ++look) {
    target.directory = -1;
    target.fd = open(path, flags);
    if (target.fd < 0 && errno != ENOENT) return false;
    if (target.fd >= 0 && fstat(target.fd, &target.file) != 0) {
      releaseTarget(target);
      return false;
    }
    struct stat entry;
    bool stands = false;
    switch (locateFinalEntry(path, target, entry, stands)) {
      case Location::kFailed:
        releaseTarget(target);
        return false;
      case Location::kDescriptorLink:
        closeKeepingErrno(target.directory);
        target.directory = -1;
        if (target.fd < 0) errno = ENOENT;
        return target.fd >= 0;
      case Location::kFound:
        break;
    }
    if (target.fd < 0 ? !stands : (stands && sameFile(entry, target.file))) return true;
    releaseTarget(target);
  }
  errno = EAGAIN;
  return false;
}

// A FIFO under the name would hold open() until a reader comes; where the
// protection of shared directories forbids it, the shell's `>` fails at
// once, and so does this, before opening it.
bool protectedFifo(const char* path) {
  struct stat status;
  if (stat(path, &status) != 0 || !S_ISFIFO(status.st_mode)) return false;
  Target target = {-1, {}, -1, nullptr, {}};
  struct stat entry;
  bool stands = false;
  const bool found = locateFinalEntry(path, target, entry, stands) == Location::kFound && stands;
  const bool refused = found && S_ISFIFO(entry.st_mode) && !mayCreateInSticky(target.parent, entry);
  releaseTarget(target);
  return refused;
}

// ---- Directories that take new entries but keep the old ones.

bool appendOnlyDirectory(int directory) {
#if defined(__linux__) && defined(FS_IOC_GETFLAGS)
  const int fd = openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  const bool appendOnly = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_APPEND_FL) != 0;
  close(fd);
  return appendOnly;
#else
  static_cast<void>(directory);
  return false;
#endif
}

// ---- Temporary files.

// Names the temporary file after the final one, so that a user who finds
// one left behind by SIGKILL knows what it was for.
void makeTemporaryName() {
  static uint32_t attempts = 0;
  uint32_t random = static_cast<uint32_t>(getpid()) * 2654435761u + ++attempts;
#ifdef RAW2ZEL_HAVE_GETRANDOM
  uint32_t drawn = 0;
  if (getrandom(&drawn, sizeof drawn, GRND_NONBLOCK) == sizeof drawn) random ^= drawn;
#endif
  std::snprintf(pending.temporary, sizeof pending.temporary, ".%.*s.raw2zel-%08x",
                wholeCharactersWithin(pending.entry, 200), pending.entry, random);
}

// Held while the temporary file gets or loses its name, so that a signal
// never finds the name and its flag out of step.
sigset_t fatalSignals;

void holdSignals(bool hold) {
  sigprocmask(hold ? SIG_BLOCK : SIG_UNBLOCK, &fatalSignals, nullptr);
}

void removeTemporary() {
  if (temporaryNamed) unlinkat(pending.directory, pending.temporary, 0);
  temporaryNamed = 0;
}

int openDescriptorPath(char* path, size_t capacity, int fd) {
  return std::snprintf(path, capacity, "/proc/self/fd/%d", fd);
}

// An unnamed file disappears by itself if the process dies, SIGKILL
// included. It can only be given a name through /proc, so it is used only
// where /proc can reach it. Fails with EOPNOTSUPP where it cannot be had.
int openUnnamedTemporary(mode_t mode) {
#ifdef O_TMPFILE
  const int fd = openat(pending.directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  if (fd < 0) {
    // File systems without unnamed files answer in several ways.
    if (errno == EISDIR || errno == EINVAL || errno == ENOENT) errno = EOPNOTSUPP;
    return -1;
  }
  // Once /proc has reached one, it reaches every later one: a batch looks
  // only once.
  static bool procReaches = false;
  char procPath[64];
  openDescriptorPath(procPath, sizeof procPath, fd);
  struct stat reachable;
  if (procReaches || stat(procPath, &reachable) == 0) {
    procReaches = true;
    return fd;
  }
  close(fd);
#else
  static_cast<void>(mode);
#endif
  errno = EOPNOTSUPP;
  return -1;
}

int openNamedTemporary(mode_t mode) {
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    makeTemporaryName();
    holdSignals(true);
    const int fd = openat(pending.directory, pending.temporary,
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) temporaryNamed = 1;
    holdSignals(false);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

int createTemporary(mode_t mode) {
  const int fd = openUnnamedTemporary(mode);
  pending.unnamed = fd >= 0;
  if (fd >= 0 || errno != EOPNOTSUPP) return fd;
  return openNamedTemporary(mode);
}

// Gives the unnamed file a name in the final directory: a fresh temporary
// one, or (for a new output) the final name itself, which fails with EEXIST
// where something stands there.
bool linkUnnamed(int fd, const char* name) {
  char procPath[64];
  openDescriptorPath(procPath, sizeof procPath, fd);
  return linkat(AT_FDCWD, procPath, pending.directory, name, AT_SYMLINK_FOLLOW) == 0;
}

bool nameUnnamedTemporary(int fd) {
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    makeTemporaryName();
    if (linkUnnamed(fd, pending.temporary)) {
      temporaryNamed = 1;
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

// ---- What a replaced file keeps.

// The access ACL, or none where the old file had none, whatever the
// directory's default ACL gave the new file.
bool keepAccessAcl(int from, int to) {
#ifdef __linux__
  const ssize_t size = fgetxattr(from, kAccessAcl, attributeValue, sizeof attributeValue);
  if (size >= 0)
    return fsetxattr(to, kAccessAcl, attributeValue, static_cast<size_t>(size), 0) == 0;
  if (errno == EOPNOTSUPP) return true;
  if (errno != ENODATA) return false;
  return fremovexattr(to, kAccessAcl) == 0 || errno == ENODATA || errno == EOPNOTSUPP;
#else
  static_cast<void>(from);
  static_cast<void>(to);
  return true;
#endif
}

// Extended attributes of the user namespace, where the file system takes
// them; they grant no access, so one that cannot be read or set is left.
void keepUserAttributes(int from, int to) {
#ifdef __linux__
  const ssize_t length = flistxattr(from, attributeNames, sizeof attributeNames);
  for (ssize_t at = 0; at < length;
       at += static_cast<ssize_t>(std::strlen(attributeNames + at)) + 1) {
    const char* name = attributeNames + at;
    if (std::strncmp(name, "user.", 5) != 0) continue;
    const ssize_t size = fgetxattr(from, name, attributeValue, sizeof attributeValue);
    if (size >= 0) fsetxattr(to, name, attributeValue, static_cast<size_t>(size), 0);
  }
#else
  static_cast<void>(from);
  static_cast<void>(to);
#endif
}

// The old file's owner and group go first, since changing them clears the
// set-user-ID bits that the mode then restores; the ACL goes before the
// mode, so that the mode never opens a default ACL's entries.
bool owned(int to, const struct stat& old) {
  return fchown(to, old.st_uid, old.st_gid) == 0;
}

// Whether the kernel lets this process's writes keep set-user-ID and
// set-group-ID bits: only with CAP_FSETID, which root has.
bool writesKeepSetIds() {
#ifdef __linux__
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, sets) != 0) return false;
  return (sets[CAP_FSETID / 32].effective & (1u << (CAP_FSETID % 32))) != 0;
#else
  return geteuid() == 0;
#endif
}

// The old file's mode as a write into it would leave it. Should the name
// change meaning during the run, the mode is set after the data is
// written, and a set-user-ID program of the runner's put under the name
// must not come out set-user-ID with the run's bytes in it.
mode_t modeAfterWrite(mode_t mode) {
  mode &= 07777;
  if (writesKeepSetIds()) return mode;
  mode &= ~static_cast<mode_t>(S_ISUID);
  if ((mode & S_IXGRP) != 0) mode &= ~static_cast<mode_t>(S_ISGID);
  return mode;
}

bool keepAccess(int from, const struct stat& old, int to) {
  return keepAccessAcl(from, to) && fchmod(to, modeAfterWrite(old.st_mode)) == 0;
}

// ---- Opening.

OutputOpening openInPlace(Target& target, OutputFile& output) {
  // Devices and FIFOs cannot be truncated and need not be.
  if (S_ISREG(target.file.st_mode) && target.file.st_size != 0 && ftruncate(target.fd, 0) != 0) {
    releaseTarget(target);
    return kOutputFailed;
  }
  if (target.directory >= 0) close(target.directory);
  pending.method = Method::kInPlace;
  output.fd = target.fd;
  output.regularFile = S_ISREG(target.file.st_mode);
  return kOutputOpened;
}

OutputOpening failToOpen(Target& target, int temporary) {
  if (temporary >= 0) closeKeepingErrno(temporary);
  removeTemporary();
  releaseTarget(target);
  pending.directory = -1;
  return kOutputFailed;
}

// A new name gets a regular input's permission bits less the umask, as cp
// gives them, so that a private volume stays private; else 0666 less the
// umask, as open() gives it. A file that replaces another starts private
// and takes the old file's access at once: it is never readable by more
// users than the old one.
mode_t newFileMode() {
  const FileFacts* input = pending.input;
  if (input == nullptr || input->kind != FileKind::kRegular) return 0666;
  return static_cast<mode_t>(input->permissions);
}

OutputOpening openTemporary(Target& target, OutputFile& output) {
  const bool replacing = target.fd >= 0;
  pending.directory = target.directory;
  pending.directoryStatus = target.parent;
  std::snprintf(pending.entry, sizeof pending.entry, "%s", target.entry);
  const int fd = createTemporary(replacing ? 0600 : newFileMode());
  if (fd < 0) {
    // A directory that refuses new files may still let its files be rewritten.
    const bool refused = errno == EACCES || errno == EPERM;
    if (!replacing || !refused) return failToOpen(target, -1);
    pending.directory = -1;
    return openInPlace(target, output);
  }
  if (replacing && !owned(fd, target.file)) {
    // The new file would change hands (another user's file, which in a
    // sticky directory such as /tmp only its owner may rename over
    // anyway): rewrite the old one, as cp would.
    close(fd);
    removeTemporary();
    pending.directory = -1;
    return openInPlace(target, output);
  }
  pending.replaced = {};
  if (replacing) {
    if (!keepAccess(target.fd, target.file, fd)) return failToOpen(target, fd);
    keepUserAttributes(target.fd, fd);
    pending.replaced = target.file;
    close(target.fd);
  }
  pending.method = replacing ? Method::kReplace : Method::kCreate;
  output.fd = fd;
  output.regularFile = true;
  return kOutputOpened;
}

// ---- Putting the new file in place.

// A rename over an existing file may reach the disk before the new file's
// data: xfs, and ext4 mounted noauto_da_alloc, commit the rename with the
// next journal commit that anything on the file system asks for, and a
// power cut then leaves the name with an empty file and the old one gone.
// Only a file that replaces another pays for this; a new name may be
// absent or empty after a power cut, while its input is still there.
bool putOnDisk(int fd) {
  if (pending.onDisk) return true;
  pending.onDisk = fdatasync(fd) == 0;
  return pending.onDisk;
}

// Renames without replacing anything; where the file system cannot say so,
// a link and an unlink do the same.
bool renameWithoutReplacing(const char* to) {
#ifdef RENAME_NOREPLACE
  if (renameat2(pending.directory, pending.temporary, pending.directory, to, RENAME_NOREPLACE) ==
      0) {
    return true;
  }
  if (errno != EINVAL && errno != ENOSYS) return false;
#endif
  if (linkat(pending.directory, pending.temporary, pending.directory, to, 0) != 0) return false;
  unlinkat(pending.directory, pending.temporary, 0);
  return true;
}

// The directory is the temporary file's own, checked by identity: whether
// it only takes new entries was asked when the output was opened, and a
// rename there would fail by itself.
bool mayReplace(const Target& target) {
  if (target.directory < 0 || !S_ISREG(target.file.st_mode)) return false;
  if (!sameFile(target.parent, pending.directoryStatus)) return false;
  if (pending.input != nullptr && isFile(target.file, pending.input->identity)) return false;
  return mayCreateInSticky(target.parent, target.file);
}

// Looks the path up once more and renames the temporary file over what it
// now stands for, provided that is the file whose attributes the temporary
// carries; a file that stood in its place since is adopted the same way,
// and anything else ends the run with nothing replaced. `attributes` is a
// descriptor of the temporary file for that adoption.
bool renameIntoPlace(int attributes) {
  for (int look = 0; look < kLookups; ++look) {
    Target target;
    if (!resolveTarget(pending.path, target, true)) return false;
    if (target.fd < 0) {
      const bool sameDirectory = sameFile(target.parent, pending.directoryStatus);
      if (!sameDirectory) errno = EXDEV;
      const bool renamed = sameDirectory && renameWithoutReplacing(target.entry);
      const bool raced = !renamed && errno == EEXIST;
      releaseTarget(target);
      if (renamed) temporaryNamed = 0;
      if (renamed || !raced) return renamed;
      continue;
    }
    bool ready = mayReplace(target);
    if (ready && !sameFile(target.file, pending.replaced)) {
      ready = owned(attributes, target.file) && keepAccess(target.fd, target.file, attributes);
      if (ready) keepUserAttributes(target.fd, attributes);
      pending.replaced = target.file;
    }
    const bool renamed =
        ready && putOnDisk(attributes) &&
        renameat(pending.directory, pending.temporary, target.directory, target.entry) == 0;
    if (!ready) errno = EEXIST;
    releaseTarget(target);
    if (renamed) temporaryNamed = 0;
    return renamed;
  }
  errno = EAGAIN;
  return false;
}

// A new output that is an unnamed file is linked straight under its final
// name, so that no temporary name ever exists. Reports false, with errno
// EEXIST, where something stands there now.
bool linkNewOutput(int fd, bool& linked) {
  linked = pending.method == Method::kCreate && pending.unnamed && linkUnnamed(fd, pending.entry);
  if (linked || !pending.unnamed) return true;
  if (pending.method == Method::kCreate && errno != EEXIST) return false;
  return nameUnnamedTemporary(fd);
}

// Removes the new output linked under the final name, as long as it is
// still the file that was linked.
void unlinkNewOutput(const struct stat& linked) {
  struct stat entry;
  if (fstatat(pending.directory, pending.entry, &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
      sameFile(entry, linked)) {
    unlinkat(pending.directory, pending.entry, 0);
  }
}

// Whether the composed name still holds the file whose attributes the
// temporary carries: a regular file, not reached through a link.
bool stillReplaced() {
  struct stat now;
  return fstatat(pending.directory, pending.entry, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(now.st_mode) && sameFile(now, pending.replaced);
}

// A composed name is put in place only within its checked directory, over
// the very file checked or where nothing stands; anything else that took
// the name meanwhile is kept, and the run fails with EEXIST.
bool renameComposed(int fd) {
  bool renamed = false;
  if (pending.method == Method::kCreate) {
    renamed = renameWithoutReplacing(pending.entry);
  } else if (!stillReplaced()) {
    errno = EEXIST;
  } else {
    renamed = putOnDisk(fd) &&
              renameat(pending.directory, pending.temporary, pending.directory, pending.entry) == 0;
  }
  if (renamed) temporaryNamed = 0;
  return renamed;
}

bool commitTemporary(int fd) {
  struct stat written;
  bool linked = false;
  if (fstat(fd, &written) != 0 || !linkNewOutput(fd, linked)) {
    closeKeepingErrno(fd);
    return false;
  }
  // Kept open past the close, to give the file other attributes should the
  // name change meaning before the rename. The close itself is what
  // reports a delayed write error.
  const int attributes = linked ? -1 : dup(fd);
  const bool closed = close(fd) == 0;
  bool committed =
      closed && (linked || (attributes >= 0 && (pending.composed ? renameComposed(attributes)
                                                                 : renameIntoPlace(attributes))));
  if (!committed && linked) unlinkNewOutput(written);
  if (attributes >= 0) closeKeepingErrno(attributes);
  return committed;
}

void signalHandler(int signal) {
  if (temporaryNamed) unlinkat(pending.directory, pending.temporary, 0);
  raise(signal);  // the handler was reset, so this ends the process on return
}

void catchSignal(int signal, const struct sigaction& action) {
  struct sigaction previous;
  // A signal that the caller ignores (nohup, a background job) stays
  // ignored; asked first, so that it is never handled even for a moment.
  if (sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) return;
  sigaction(signal, &action, nullptr);
}

}  // namespace

void protectOutputsFromSignals() {
  // A reader that closes standard output early must not stop a conversion
  // half way; a vanished reader of the output, or a file-size limit, shows
  // as a write error instead.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  int fatal[] = {
      SIGHUP,    SIGINT,    SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2,
      SIGALRM,   SIGVTALRM, SIGPROF, SIGXCPU, SIGPOLL,
#ifdef SIGPWR
      SIGPWR,
#endif
#ifdef SIGSTKFLT
      SIGSTKFLT,
#endif
  };
  sigemptyset(&fatalSignals);
  for (const int signal : fatal)
    sigaddset(&fatalSignals, signal);
  struct sigaction action = {};
  action.sa_handler = signalHandler;
  action.sa_flags = static_cast<int>(SA_RESETHAND);
  action.sa_mask = fatalSignals;
  for (const int signal : fatal)
    catchSignal(signal, action);
}

bool namesStandardOutput(const char* path) {
  struct stat out;
  struct stat named;
  if (fstat(STDOUT_FILENO, &out) != 0 || stat(path, &named) != 0) return false;
  // A device takes both without harm: /dev/null, a terminal.
  const bool holdsData = S_ISREG(out.st_mode) || S_ISFIFO(out.st_mode) || S_ISSOCK(out.st_mode);
  return holdsData && sameFile(out, named);
}

namespace {

// The runner's own regular file at a composed name, opened to read its
// attributes from; -1 where something else took the name meanwhile.
int openOwnFileAt(int directory, const char* name, const struct stat& checked) {
  const int fd = openat(directory, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  struct stat opened;
  if (fd >= 0 && (fstat(fd, &opened) != 0 || !sameFile(opened, checked))) {
    close(fd);
    errno = EEXIST;
    return -1;
  }
  return fd;
}

}  // namespace

OutputOpening openComposedOutput(int directory, const char* name, const FileFacts* input,
                                 const char* keepExisting, OutputFile& output, const char** why) {
  *why = nullptr;
  pending = {};
  pending.composed = true;
  pending.input = input;
  pending.directory = -1;
  output.fd = -1;
  output.regularFile = false;
  if (std::strlen(name) > NAME_MAX) {
    errno = ENAMETOOLONG;
    return kOutputFailed;
  }
  Target target = {-1, {}, -1, name, {}};
  if (fstat(directory, &target.parent) != 0) return kOutputFailed;
  struct stat entry;
  if (fstatat(directory, name, &entry, AT_SYMLINK_NOFOLLOW) == 0) {
    if (input != nullptr && isFile(entry, input->identity)) return kOutputIsInput;
    *why = notOwnFile(entry);
    if (*why == nullptr) *why = keepExisting;
    if (*why != nullptr) return kOutputConflict;
    target.fd = openOwnFileAt(directory, name, entry);
    if (target.fd < 0) return kOutputFailed;
    target.file = entry;
  } else if (errno != ENOENT) {
    return kOutputFailed;
  }
  target.directory = fcntl(directory, F_DUPFD_CLOEXEC, 0);
  if (target.directory < 0) {
    releaseTarget(target);
    return kOutputFailed;
  }
  return openTemporary(target, output);
}

OutputOpening openOutputFile(const char* path, const FileFacts* input, OutputFile& output) {
  pending.composed = false;
  pending.path = path;
  pending.input = input;
  pending.directory = -1;
  pending.unnamed = false;
  pending.onDisk = false;
  output.fd = -1;
  output.regularFile = false;
  if (protectedFifo(path)) {
    errno = EACCES;
    return kOutputFailed;
  }
  Target target;
  if (!resolveTarget(path, target, false)) return kOutputFailed;
  if (target.fd >= 0 && input != nullptr && isFile(target.file, input->identity)) {
    releaseTarget(target);
    return kOutputIsInput;
  }
  if (target.directory < 0) return openInPlace(target, output);
  if (target.fd < 0) return openTemporary(target, output);
  if (!mayCreateInSticky(target.parent, target.file)) {
    releaseTarget(target);
    errno = EACCES;
    return kOutputFailed;
  }
  if (!S_ISREG(target.file.st_mode) || appendOnlyDirectory(target.directory)) {
    return openInPlace(target, output);
  }
  return openTemporary(target, output);
}

bool closeOutputFile(OutputFile& output, bool keep) {
  const int fd = output.fd;
  output.fd = -1;
  if (pending.method == Method::kInPlace) return close(fd) == 0 && keep;
  // Synced before the signals are held: a Ctrl-C during a long sync still
  // ends the run at once, with the old file in place.
  const bool onDisk = !keep || pending.method != Method::kReplace || putOnDisk(fd);
  int error = errno;
  holdSignals(true);
  bool committed = false;
  if (keep && onDisk) {
    committed = commitTemporary(fd);
    error = errno;
  } else {
    close(fd);
  }
  removeTemporary();
  holdSignals(false);
  close(pending.directory);
  pending.directory = -1;
  errno = error;
  return committed;
}
