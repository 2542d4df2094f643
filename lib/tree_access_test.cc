// SPDX-License-Identifier: MIT
#include "tree_access.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace {

class TreeAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tree_access_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    scratch = pattern;
    ASSERT_EQ(mkdir(path("tree").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("tree/a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("outside").c_str(), 0755), 0);
    write("tree/a/v");
    write("outside/v");
    ASSERT_EQ(symlink("../outside", path("tree/link").c_str()), 0);
    ASSERT_EQ(symlink("a", path("tree/inner").c_str()), 0);
    ASSERT_EQ(symlink("v", path("tree/a/file-link").c_str()), 0);
    ASSERT_EQ(mkfifo(path("tree/a/fifo").c_str(), 0600), 0);
    root = open(path("tree").c_str(), O_PATH | O_DIRECTORY);
    ASSERT_GE(root, 0);
  }
  void TearDown() override {
    close(root);
    const std::string command = "rm -rf '" + scratch + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  std::string path(const std::string& relative) const { return scratch + "/" + relative; }
  void write(const std::string& relative) {
    const int fd = open(path(relative).c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  std::string scratch;
  int root = -1;
};

// Both lookups, the kernel's in one call and the one a component at a
// time, refuse every way out of the root and every link below it.
TEST_F(TreeAccessTest, NoLinkBelowTheRootIsFollowed) {
  const struct {
    const char* relative;
    int error;  // 0: opened
  } cases[] = {{"", 0},           {"a", 0},         {"a/", 0},          {"./a", 0},
               {"link", ELOOP},   {"inner", ELOOP}, {"link/x", ELOOP},  {"../tree", EXDEV},
               {"a/../a", EXDEV}, {"a/v", ENOTDIR}, {"missing", ENOENT}};
  for (const bool openat2 : {true, false}) {
    for (const auto& c : cases) {
      errno = 0;
      const int fd = openBeneath(root, c.relative, openat2);
      if (c.error == 0) {
        EXPECT_GE(fd, 0) << c.relative << " openat2 " << openat2 << ": " << errno;
      } else {
        EXPECT_EQ(fd, -1) << c.relative << " openat2 " << openat2;
        // The kernel tells a link as ELOOP, a walk of its own as ENOTDIR.
        EXPECT_TRUE(errno == c.error || (c.error == ELOOP && errno == ENOTDIR))
            << c.relative << " openat2 " << openat2 << ": " << errno;
      }
      if (fd >= 0) close(fd);
    }
  }
}

TEST_F(TreeAccessTest, OnlyRegularFilesAreOpenedForReading) {
  const int a = openBeneath(root, "a");
  ASSERT_GE(a, 0);
  const struct {
    const char* name;
    int error;
  } cases[] = {{"v", 0}, {"file-link", ELOOP}, {"fifo", EINVAL}, {"missing", ENOENT}};
  for (const auto& c : cases) {
    errno = 0;
    const int fd = openRegularAt(a, c.name);
    if (c.error == 0) {
      EXPECT_GE(fd, 0) << c.name;
      EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << c.name;
      close(fd);
    } else {
      EXPECT_EQ(fd, -1) << c.name;
      EXPECT_EQ(errno, c.error) << c.name;
    }
  }
  close(a);
}

// A path is reached from its first entry, or from the longest directory
// given that leads it; links in the first entry or the given directory are
// the user's own and followed.
TEST_F(TreeAccessTest, PathsAreReachedFromTheirRoot) {
  ASSERT_EQ(symlink("tree", path("given").c_str()), 0);
  ASSERT_EQ(chdir(scratch.c_str()), 0);
  const struct {
    const char* path;
    bool reached;
  } cases[] = {{"tree/a/v", true},      {"given/a/v", true}, {"tree/link/v", false},
               {"tree/inner/v", false}, {"v", true},         {"tree/a/v/x", false},
               {"tree/link/", false}};
  for (const auto& c : cases) {
    TreeEntry entry = {-1, nullptr};
    EXPECT_EQ(openTreeDirectory(c.path, entry), c.reached) << c.path;
    if (entry.directory >= 0) close(entry.directory);
  }
  // The longest directory given leads: a link given below another given
  // directory is followed as typed.
  ASSERT_TRUE(addTreeRoot((scratch + "/tree").c_str()));
  ASSERT_TRUE(addTreeRoot((scratch + "/tree/link").c_str()));
  // entry.name points into the path, which must outlive it.
  const std::string throughLink = scratch + "/tree/link/v";
  TreeEntry entry = {-1, nullptr};
  EXPECT_TRUE(openTreeDirectory(throughLink.c_str(), entry));
  EXPECT_STREQ(entry.name, "v");
  if (entry.directory >= 0) close(entry.directory);
  const std::string throughInner = scratch + "/tree/inner/v";
  EXPECT_FALSE(openTreeDirectory(throughInner.c_str(), entry));
  EXPECT_TRUE(treeChanged(errno)) << errno;
  ASSERT_EQ(chdir("/"), 0);
}

TEST_F(TreeAccessTest, OnlyAFileOfOnesOwnWithOneNameIsOnesOwn) {
  ASSERT_EQ(link(path("tree/a/v").c_str(), path("tree/a/second").c_str()), 0);
  write("tree/a/own");
  const struct {
    const char* name;
    const char* why;
  } cases[] = {{"own", nullptr},
               {"file-link", "a symbolic link"},
               {"fifo", "not a regular file"},
               {"v", "a file with other hard links"},
               {"../a", "a directory"}};
  for (const auto& c : cases) {
    struct stat status;
    ASSERT_EQ(lstat(path(std::string("tree/a/") + c.name).c_str(), &status), 0) << c.name;
    const char* why = notOwnFile(status);
    EXPECT_STREQ(why == nullptr ? "" : why, c.why == nullptr ? "" : c.why) << c.name;
  }
  struct stat own;
  ASSERT_EQ(lstat(path("tree/a/own").c_str(), &own), 0);
  own.st_uid = geteuid() + 1;
  EXPECT_STREQ(notOwnFile(own), "another user's file");
}

}  // namespace
