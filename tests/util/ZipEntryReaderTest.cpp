// Reading entries by local headers from archives made by Info-ZIP's zip.

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "support/TempFolder.h"
#include "support/ZipTool.h"
#include "util/ZipEntryReader.h"

namespace {

struct ReaderDeleter {
  void operator()(ZipEntryReader* reader) const { ZipEntryReader::Destroy(reader); }
};
using ReaderPointer = std::unique_ptr<ZipEntryReader, ReaderDeleter>;

// The entry's contents, or "<null>"; checks the NUL after them.
std::string Read(ZipEntryReader& reader, const char* name) {
  size_t length = 0;
  char* contents = reader.ReadEntry(name, &length);
  if (contents == nullptr) return "<null>";
  EXPECT_EQ(contents[length], '\0');
  std::string result(contents, length);
  free(contents);
  return result;
}

void SetModTime(const std::string& path, time_t seconds, long nanoseconds) {
  const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class ZipEntryReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string page;
    while (page.size() < 50000) page += "<li>item " + std::to_string(page.size()) + "</li>\n";
    files_ = {{"a.txt", "hello"},
              {"empty.txt", ""},
              {"web/index.html", page},
              {"web/sub/", ""},
              {"web/sub/style.css", "body { margin: 0 }\n"}};
  }

  // Makes an archive of files_ with zip's options and writes it, after
  // prefix, to a file; returns a reader over it.
  ReaderPointer ReaderFor(const std::vector<std::string>& options, const std::string& prefix = "") {
    archive_ = MakeZipWithTool(folder_, files_, options);
    path_ = folder_.Write("packed.bin", prefix + archive_);
    return ReaderPointer(ZipEntryReader::Create(path_.c_str(), prefix.size()));
  }

  TempFolder folder_;
  std::map<std::string, std::string> files_;
  std::string archive_;
  std::string path_;
};

TEST_F(ZipEntryReaderTest, ReadsStoredAndDeflatedEntries) {
  for (const std::string& prefix : {std::string(), std::string(1000, '#')}) {
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{"-0"}, {"-9"}, {"-n", ".css"}}) {
      SCOPED_TRACE(options[0] + " after " + std::to_string(prefix.size()) + " bytes");
      const ReaderPointer reader = ReaderFor(options, prefix);
      for (const auto& [name, contents] : files_) {
        EXPECT_TRUE(Read(*reader, name.c_str()) == contents) << name;
      }
      EXPECT_TRUE(reader->Rescan());
      EXPECT_EQ(Read(*reader, "a.txt"), "hello");
    }
  }
}

TEST_F(ZipEntryReaderTest, NamesMatchExactly) {
  const ReaderPointer reader = ReaderFor({});
  EXPECT_EQ(Read(*reader, "a.txt"), "hello");
  for (const char* name : {"a.TXT", "/a.txt", "a.txt ", "web", "missing"}) {
    EXPECT_EQ(Read(*reader, name), "<null>") << name;
  }
}

TEST_F(ZipEntryReaderTest, WalksAgainWhenTheFileChanges) {
  const ReaderPointer reader = ReaderFor({"-0"});
  EXPECT_EQ(Read(*reader, "a.txt"), "hello");
  SetModTime(path_, 1700000000, 100);

  files_["a.txt"] = "a longer text that moves every later entry";
  folder_.Write("packed.bin", MakeZipWithTool(folder_, files_, {"-0"}));
  // Same second, other nanoseconds: still a change.
  SetModTime(path_, 1700000000, 200);
  EXPECT_EQ(Read(*reader, "a.txt"), files_["a.txt"]);
  EXPECT_EQ(Read(*reader, "web/sub/style.css"), files_["web/sub/style.css"]);

  ASSERT_EQ(unlink(path_.c_str()), 0);
  EXPECT_EQ(Read(*reader, "a.txt"), "<null>");
  EXPECT_FALSE(reader->Rescan());
}

// Headers that end the walk: nothing can be read afterwards.
TEST_F(ZipEntryReaderTest, UnacceptableHeadersFailTheWalk) {
  const ReaderPointer reader = ReaderFor({"-0"});
  const std::string good = archive_;
  const size_t first = 0;
  const struct {
    const char* what;
    size_t offset;  // in the first local header
    uint16_t value;
  } cases[] = {
      {"encrypted", 6, 0x0001},
      {"sizes in a data descriptor", 6, 0x0008},
      {"method 12", 8, 12},
      {"name of 1025 bytes", 26, 1025},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string damaged = good;
    PutLe16(damaged, first + c.offset, c.value);
    folder_.Write("packed.bin", damaged);
    SetModTime(path_, 1700000000 + static_cast<time_t>(c.offset) * 7 + c.value, 0);
    EXPECT_FALSE(reader->Rescan());
    for (const auto& [name, contents] : files_) EXPECT_EQ(Read(*reader, name.c_str()), "<null>");
  }
  std::string sizesDiffer = good;
  PutLe32(sizesDiffer, first + 22, 6);  // stored, compressed 5, uncompressed 6
  folder_.Write("packed.bin", sizesDiffer);
  EXPECT_FALSE(reader->Rescan());
}

// Entries whose contents do not match their header fail alone.
TEST_F(ZipEntryReaderTest, DamagedEntriesFail) {
  const ReaderPointer reader = ReaderFor({"-9"});
  const std::string good = archive_;
  const size_t index = FindLocalHeader(good, "web/index.html");
  ASSERT_NE(index, std::string::npos);
  const size_t data = index + 30 + 14 + (GetLe32(good, index + 28) & 0xFFFF);

  std::string badCrc = good;
  badCrc[index + 14] ^= 1;
  std::string badData = good;
  for (size_t i = 50; i < 60; ++i) badData[data + i] ^= 0x5A;
  std::string longer = good;
  PutLe32(longer, index + 22, GetLe32(good, index + 22) + 1);
  std::string shorter = good;
  PutLe32(shorter, index + 22, GetLe32(good, index + 22) - 1);
  std::string huge = good;
  PutLe32(huge, index + 22, 1u << 27);
  const size_t stored = FindLocalHeader(good, "a.txt");
  std::string storedCrc = good;
  storedCrc[stored + 14] ^= 1;

  const struct {
    const char* what;
    const std::string& archive;
    const char* name;
  } cases[] = {
      {"wrong CRC-32", badCrc, "web/index.html"},
      {"damaged deflate data", badData, "web/index.html"},
      {"stated size one more", longer, "web/index.html"},
      {"stated size one less", shorter, "web/index.html"},
      {"stated size of 128 MiB", huge, "web/index.html"},
      {"stored entry with wrong CRC-32", storedCrc, "a.txt"},
  };
  int second = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    folder_.Write("packed.bin", c.archive);
    SetModTime(path_, 1700000000 + ++second, 0);
    EXPECT_EQ(Read(*reader, c.name), "<null>");
    EXPECT_EQ(Read(*reader, "web/sub/style.css"), files_["web/sub/style.css"]);
  }

  // An archive cut inside the data of its last entry that has any: the
  // entries before it still read.
  size_t last = 0;
  for (const auto& [name, contents] : files_) {
    if (!contents.empty()) last = std::max(last, FindLocalHeader(good, name));
  }
  const size_t cut =
      last + 30 + (GetLe32(good, last + 26) & 0xFFFF) + (GetLe32(good, last + 28) & 0xFFFF) + 1;
  folder_.Write("packed.bin", good.substr(0, cut));
  SetModTime(path_, 1700000100, 0);
  int before = 0;
  for (const auto& [name, contents] : files_) {
    const bool readable = FindLocalHeader(good, name) < last;
    before += readable;
    EXPECT_TRUE(Read(*reader, name.c_str()) == (readable ? contents : "<null>")) << name;
  }
  EXPECT_GT(before, 0);
}

}  // namespace
