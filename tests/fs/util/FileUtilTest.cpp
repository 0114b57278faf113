/*
 * Checks how long file names are cut to a byte limit while their ending is kept, and which strings
 * may serve as a single name inside a folder.
 */
#include "fs/util/FileUtil.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "support/LogCapture.h"

namespace {

TEST(FileUtilTest, MakeValidFileName) {
  struct Case {
    std::string name;
    size_t maxLength;
    // Bytes at the end that must survive the cut. With 0 the extension, if there is one, is kept.
    size_t tailLength;
    std::string expected;
  };
  const std::string longStem(296, 'a');
  // A two-byte character straddling byte 251 is dropped whole.
  const std::string straddling = std::string(250, 'a') + "\xC3\xA9" + std::string(44, 'b') + ".txt";
  // Lengths are in bytes. 296 letters plus ".txt" make 300, so the stem is cut to 255 - 4 = 251.
  // In the straddling name that cut falls inside a character, and the result has 254 bytes. A tail
  // of 6 under a limit of 20 leaves 14 for the stem.
  const Case cases[] = {
      {"short.txt", 255, 0, "short.txt"},
      {std::string(255, 'x'), 255, 0, std::string(255, 'x')},
      {longStem + ".txt", 255, 0, std::string(251, 'a') + ".txt"},
      {straddling, 255, 0, std::string(250, 'a') + ".txt"},
      {"verylongname.txt", 10, 0, "verylo.txt"},
      {std::string(300, 'n'), 255, 0, std::string(255, 'n')},
      {std::string(30, 'n') + ".!sync", 20, 6, std::string(14, 'n') + ".!sync"},
  };
  for (const Case& c : cases) {
    const std::string result = FileUtil::MakeValidFileName(c.name, c.maxLength, c.tailLength);
    EXPECT_EQ(result, c.expected) << c.name.size() << " bytes";
    EXPECT_LE(result.size(), c.maxLength);
  }
}

TEST(FileUtilTest, TailLongerThanTheNameIsReported) {
  LogCapture log;
  // Ten bytes of tail are asked for and the name has six.
  FileUtil::MakeValidFileName("abcdef", 3, 10);
  EXPECT_TRUE(log.Contains("assert failed"));
}

// A name that could leave its folder, name the folder itself or be cut short
// by a C-string user is refused.
TEST(FileUtilTest, IsValidNameComponent) {
  const std::pair<std::string, bool> cases[] = {
      {"name", true},
      {"...", true},
      {".hidden", true},
      {"a b", true},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"/", false},
      {"dir/", false},
      {std::string("a\0b", 3), false},
      {std::string("\0", 1), false},
  };
  for (const auto& [name, valid] : cases) {
    EXPECT_EQ(IsValidNameComponent(name), valid) << testing::PrintToString(name);
  }
}

}  // namespace
