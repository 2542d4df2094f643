// SPDX-License-Identifier: MIT
#include "conversion.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

// Each test gets a fresh mkdtemp directory under /tmp. TearDown unlinks the plain entries and then
// removes the directory.
class ConversionTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/raw2zel-conversion-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory = pattern;
  }

  void TearDown() override {
    DIR* listing = opendir(directory.c_str());
    // The listing is not recursive and unlink does not remove directories, so a test must not
    // leave a subdirectory behind. The "missing/..." outputs rely on that directory never being
    // created.
    while (const dirent* entry = readdir(listing)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") unlink(path(name).c_str());
    }
    closedir(listing);
    rmdir(directory.c_str());
  }

  std::string path(const std::string& name) const { return directory + "/" + name; }

  void put(const std::string& name, const std::string& bytes) const {
    const int fd = open(path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
  }

  std::string read(const std::string& name) const {
    std::string bytes;
    const int fd = open(path(name).c_str(), O_RDONLY);
    // "<absent>" lets a test assert that a failed conversion wrote nothing at all.
    if (fd < 0) return "<absent>";
    char chunk[65536];
    for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) > 0;)
      bytes.append(chunk, static_cast<size_t>(got));
    close(fd);
    return bytes;
  }

  int run(ConversionMode mode, const std::string& input, const std::string& output,
          const char* scannedName = nullptr) {
    // The announcement is null here, and the outcome stays in the fixture's result for the checks
    // that follow.
    return convert(mode, path(input).c_str(), path(output).c_str(), nullptr, result, scannedName);
  }

  std::string directory;
  ConversionResult result;
};

std::string samples(size_t size) {
  std::string bytes(size, '\0');
  // Each byte's value depends on its position, so a dropped, doubled or shifted byte changes the
  // comparison.
  for (size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>(i * 7 + i / 251);
  return bytes;
}

// Small volumes go by one read and one write, large ones through the
// kernel's copy: both count the samples they moved, and both round-trip.
TEST_F(ConversionTest, PacksAndUnpacksByteForByteAtEverySize) {
  for (const size_t size : {size_t{0}, size_t{2}, size_t{65530}, size_t{65536}, size_t{300000}}) {
    const std::string raw = samples(size);
    // Wide volumes take rows of 1,000 samples: W fits the header.
    const size_t height = size > 131070 ? 1000 : 1;
    const std::string shape = std::to_string(size / 2 / height) + "x" + std::to_string(height);
    const std::string name = "v_" + shape + "x1x16u";
    put(name, raw);
    ASSERT_EQ(run(ConversionMode::kPack, name, "v.zel"), kStatusSuccess) << size;
    EXPECT_EQ(result.step, ConversionStep::kDone);
    EXPECT_EQ(result.samples, size);
    const std::string container = read("v.zel");
    // The container is exactly the 6-byte header followed by the unchanged samples.
    ASSERT_EQ(container.size(), size + 6);
    EXPECT_EQ(container.substr(6), raw);
    ASSERT_EQ(run(ConversionMode::kUnpack, "v.zel", "back"), kStatusSuccess) << size;
    EXPECT_EQ(result.samples, size);
    EXPECT_EQ(read("back_" + shape + "x1x16u"), raw);
    EXPECT_EQ(std::string(result.written), path("back_" + shape + "x1x16u"));
    // The input is removed so that TearDown has one fewer entry. v.zel is simply overwritten by
    // the next size's pack.
    unlink(path(name).c_str());
  }
}

TEST_F(ConversionTest, ReadsTheVolumeFromACorrectedName) {
  put("ball_4x2x1x16u", samples(16));
  // The file's own name says 4x2, but the header's 02 00 04 00 shows that the scannedName is what
  // was read. The final 0x10 is code 16 for "16u".
  ASSERT_EQ(run(ConversionMode::kPack, "ball_4x2x1x16u", "ball.zel", "ball_2x4x1x16u"),
            kStatusSuccess);
  EXPECT_EQ(read("ball.zel").substr(0, 6), std::string("\x02\x00\x04\x00\x01\x10", 6));
  EXPECT_STREQ(result.volume.baseName, "ball");
}

// Each failure says where the conversion stopped and why, and writes
// nothing.
TEST_F(ConversionTest, EachFailureNamesItsStep) {
  // Letters stand where the numbers belong, 70000 exceeds the 65535 header width, and the
  // three-byte container is shorter than its six-byte header.
  put("a_bxcxdx16u", "ab");
  put("wide_70000x1x1x16u", "ab");
  put("short.zel", "abc");
  put("v_1x1x1x16u", "ab");
  struct Case {
    ConversionMode mode;
    const char* input;
    const char* output;
    int status;
    ConversionStep step;
    int error;
  } cases[] = {
      {ConversionMode::kPack, "none_1x1x1x16u", "o.zel", kStatusFailure, ConversionStep::kOpenInput,
       ENOENT},
      {ConversionMode::kPack, "a_bxcxdx16u", "o.zel", kStatusBadName, ConversionStep::kScanName, 0},
      {ConversionMode::kPack, "wide_70000x1x1x16u", "o.zel", kStatusBadName,
       ConversionStep::kFitHeader, 0},
      {ConversionMode::kUnpack, "short.zel", "o", kStatusShortContainer,
       ConversionStep::kReadHeader, 0},
      {ConversionMode::kPack, "v_1x1x1x16u", "v_1x1x1x16u", kStatusFailure,
       ConversionStep::kOutputIsInput, 0},
      {ConversionMode::kPack, "v_1x1x1x16u", "missing/o.zel", kStatusFailure,
       ConversionStep::kCreateOutput, ENOENT},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.mode, c.input, c.output), c.status) << c.input;
    EXPECT_EQ(result.step, c.step) << c.input;
    EXPECT_EQ(result.error, c.error) << c.input;
    // Unpack failures would compose names such as "o_..." rather than o.zel. Their cases stop
    // before any output is opened.
    EXPECT_EQ(read("o.zel"), "<absent>") << c.input;
  }
  // The output-is-input case must leave the input's contents as they were.
  EXPECT_EQ(read("v_1x1x1x16u"), "ab");
}

TEST_F(ConversionTest, ScanFailureSaysHowFarTheNameRead) {
  put("a_4xcxdx16u", "ab");
  run(ConversionMode::kPack, "a_4xcxdx16u", "o.zel");
  // "a" and "4" are converted, then "c" stops the %i, so the count is 2.
  EXPECT_EQ(result.items.converted, 2);  // the base name and W
}

// The announcement is a plain function pointer with no context, so it records into a global.
std::string announced;

bool remember(const char* name, const VolumeDescriptor& volume) {
  announced = std::string(name) + " " + std::to_string(volume.w) + " " + volume.token;
  return true;
}

bool refuse(const char*, const VolumeDescriptor&) {
  return false;
}

// A refusal at the announcement writes nothing, in either mode.
TEST_F(ConversionTest, AnAnnouncementCanStopTheConversion) {
  put("v_1x1x1x16u", "ab");
  // Pack refuses after creating its output, so this checks that the half-made output is dropped
  // rather than left behind.
  ASSERT_EQ(convert(ConversionMode::kPack, path("v_1x1x1x16u").c_str(), path("v.zel").c_str(),
                    refuse, result),
            kStatusFailure);
  EXPECT_EQ(result.step, ConversionStep::kRefused);
  EXPECT_EQ(read("v.zel"), "<absent>");
  // Header 01 00 01 00 01 10 describes a 1x1x1 volume of code 16, so unpack would compose
  // b_1x1x1x16u.
  put("v.zel", std::string("\x01\x00\x01\x00\x01\x10", 6) + "ab");
  ASSERT_EQ(
      convert(ConversionMode::kUnpack, path("v.zel").c_str(), path("b").c_str(), refuse, result),
      kStatusFailure);
  EXPECT_EQ(result.step, ConversionStep::kRefused);
  EXPECT_EQ(read("b_1x1x1x16u"), "<absent>");
}

// The info line's moment: pack announces once the output exists, unpack
// before it creates it, even where that fails.
TEST_F(ConversionTest, AnnouncesAsRaw2zelPrintsItsInfoLine) {
  put("v_1x1x1x16u", "ab");
  announced.clear();
  // Pack fails while creating the output in a missing directory, which happens before the
  // announcement, so nothing is recorded.
  ASSERT_EQ(convert(ConversionMode::kPack, path("v_1x1x1x16u").c_str(),
                    path("missing/o.zel").c_str(), remember, result),
            kStatusFailure);
  EXPECT_EQ(announced, "");
  ASSERT_EQ(convert(ConversionMode::kPack, path("v_1x1x1x16u").c_str(), path("v.zel").c_str(),
                    remember, result),
            kStatusSuccess);
  // The announced name is the scanned base name, which includes the directory part of the input
  // path.
  EXPECT_EQ(announced, path("v") + " 1 16u");
  announced.clear();
  // Unpack announces before it opens its output, so the announcement happens even though creating
  // the output in the missing directory then fails.
  ASSERT_EQ(convert(ConversionMode::kUnpack, path("v.zel").c_str(), path("missing/b").c_str(),
                    remember, result),
            kStatusFailure);
  EXPECT_EQ(announced, path("missing/b") + " 1 16u");
}

}  // namespace
