// SPDX-License-Identifier: MIT
#include "platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace {

TEST(PlatformTest, AbsoluteDirectoryEndsInOneSeparator) {
  char here[PATH_MAX];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  // The expected directory ends in exactly one slash, and the root stays "/".
  const std::string cwd = std::string(here) == "/" ? "/" : std::string(here) + "/";
  const struct {
    const char* path;
    std::string directory;
  } cases[] = {{"/etc/passwd", "/etc/"},
               {"/x", "/"},
               {"name", cwd},
               {"./name", cwd},
               {"/etc//passwd", "/etc/"}};
  for (const auto& c : cases) {
    char resolved[kPathCapacity];
    ASSERT_TRUE(absoluteDirectory(c.path, resolved)) << c.path;
    EXPECT_EQ(resolved, c.directory) << c.path;
  }
  char resolved[kPathCapacity];
  // realpath fails on the missing directory.
  EXPECT_FALSE(absoluteDirectory("/no/such/directory/x", resolved));
}

TEST(PlatformTest, ReadFromStartLeavesTheReadPositionAlone) {
  char pattern[] = "/tmp/raw2zel-platform-XXXXXX";
  const int file = mkstemp(pattern);
  ASSERT_GE(file, 0);
  ASSERT_TRUE(writeFully(file, "abcdef", 6));
  close(file);
  const int fd = openForReading(pattern, ReadOpening::kStream);
  // Unlinking early is fine: the open descriptor keeps the file readable.
  unlink(pattern);
  ASSERT_GE(fd, 0);
  char bytes[8] = {};
  ASSERT_EQ(readFully(fd, bytes, 2), 2);
  // The pread at offset 0 leaves the position at 2, so the next read gets "cdef", 4 of the 8 bytes
  // asked for.
  ASSERT_EQ(readFromStart(fd, bytes, 3), 3);
  EXPECT_EQ(std::string(bytes, 3), "abc");
  ASSERT_EQ(readFully(fd, bytes, 8), 4);
  EXPECT_EQ(std::string(bytes, 4), "cdef");
  closeFile(fd);
}

}  // namespace
