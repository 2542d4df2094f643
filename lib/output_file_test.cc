// SPDX-License-Identifier: MIT
#include "output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

class OutputFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so the pattern must be a writable array; on
    // success it holds the new directory's path.
    char pattern[] = "/tmp/raw2zel-output-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory = pattern;
  }

  void TearDown() override {
    // Each entry is unlinked before rmdir, because rmdir removes only an empty directory.
    for (const std::string& name : entries())
      unlink((directory + "/" + name).c_str());
    rmdir(directory.c_str());
  }

  std::string path(const std::string& name) const { return directory + "/" + name; }

  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    DIR* listing = opendir(directory.c_str());
    // readdir also lists "." and "..", which are skipped so that the tests' counts of entries
    // match only the files they made, showing that no temporary or backup file stayed behind.
    while (const dirent* entry = readdir(listing)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(listing);
    return names;
  }

  void put(const std::string& name, const std::string& bytes, mode_t mode = 0644) const {
    const int fd = open(path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    // open applies the mode only when it creates the file, and masks it with the umask; chmod sets
    // the exact bits, so a umask of 077 cannot turn 0644 into 0600.
    chmod(path(name).c_str(), mode);
  }

  std::string contents(const std::string& name) const {
    std::string bytes;
    const int fd = open(path(name).c_str(), O_RDONLY);
    char buffer[256];
    // Reads 256 bytes at a time until read returns 0 or fails; a file that cannot be opened yields
    // an empty string.
    for (ssize_t got; fd >= 0 && (got = read(fd, buffer, sizeof buffer)) > 0;) {
      bytes.append(buffer, static_cast<size_t>(got));
    }
    if (fd >= 0) close(fd);
    return bytes;
  }

  // Writes bytes through the module, then keeps or drops them.
  bool writeOutput(const std::string& name, const std::string& bytes, bool keep) const {
    OutputFile output;
    const std::string where = path(name);  // looked up again when closing
    if (openOutputFile(where.c_str(), nullptr, output) != kOutputOpened) return false;
    const bool written = writeFully(output.fd, bytes.data(), bytes.size());
    // A short write becomes a drop, so the result is true only when the open, the write and the
    // close all succeed and keeping was asked for.
    return closeOutputFile(output, keep && written);
  }

  std::string directory;
};

TEST_F(OutputFileTest, KeptOutputsStandUnderTheirNameAndDroppedOnesLeaveNothing) {
  EXPECT_FALSE(writeOutput("new", "dropped", false));
  // A dropped output under a new name leaves the directory empty.
  EXPECT_TRUE(entries().empty());
  EXPECT_TRUE(writeOutput("new", "kept", true));
  EXPECT_EQ(contents("new"), "kept");

  put("old", "old bytes", 0640);
  EXPECT_FALSE(writeOutput("old", "dropped", false));
  EXPECT_EQ(contents("old"), "old bytes");
  EXPECT_TRUE(writeOutput("old", "new", true));
  EXPECT_EQ(contents("old"), "new");
  struct stat status;
  ASSERT_EQ(stat(path("old").c_str(), &status), 0);
  // The replaced file keeps the old 0640 mode rather than the 0644 that put would give, and the
  // two entries are "new" and "old".
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  EXPECT_EQ(entries().size(), 2u);
}

TEST_F(OutputFileTest, FailuresSayWhyAndChangeNothing) {
  OutputFile output;
  EXPECT_EQ(openOutputFile(path("missing/out").c_str(), nullptr, output), kOutputFailed);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(openOutputFile(directory.c_str(), nullptr, output), kOutputFailed);
  EXPECT_EQ(errno, EISDIR);
  put("in", "input");
  FileFacts input;
  ASSERT_TRUE(describePath(path("in").c_str(), input));
  // The link's name differs from the input's, so kOutputIsInput has to come from the file's
  // identity.
  ASSERT_EQ(symlink("in", path("link").c_str()), 0);
  EXPECT_EQ(openOutputFile(path("link").c_str(), &input, output), kOutputIsInput);
  // The superuser can write a 0444 file, so this case runs only for other users.
  if (geteuid() != 0) {
    put("read-only", "old", 0444);
    EXPECT_EQ(openOutputFile(path("read-only").c_str(), nullptr, output), kOutputFailed);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(contents("read-only"), "old");
  }
  EXPECT_EQ(contents("in"), "input");
}

TEST_F(OutputFileTest, LongestNameLeavesRoomForTheTemporaryName) {
  const std::string longest(255, 'n');
  put(longest, "old");
  EXPECT_TRUE(writeOutput(longest, "new", true));
  EXPECT_EQ(contents(longest), "new");
  EXPECT_EQ(entries().size(), 1u);
}

TEST_F(OutputFileTest, StandardOutputIsRecognisedThroughAnyName) {
  put("redirected", "");
  const int saved = dup(STDOUT_FILENO);
  const int redirected = open(path("redirected").c_str(), O_WRONLY);
  // Standard output is pointed at the file and restored before any EXPECT, so failure messages
  // reach the real output.
  dup2(redirected, STDOUT_FILENO);
  const bool direct = namesStandardOutput(path("redirected").c_str());
  // /dev/stdout names the same file through another name.
  const bool throughDescriptor = namesStandardOutput("/dev/stdout");
  const bool other = namesStandardOutput(directory.c_str());
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(redirected);
  EXPECT_TRUE(direct);
  EXPECT_TRUE(throughDescriptor);
  EXPECT_FALSE(other);
  EXPECT_FALSE(namesStandardOutput("/dev/null"));
}

}  // namespace
