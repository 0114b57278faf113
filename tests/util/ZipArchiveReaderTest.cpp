// The zip reader on archives made by Info-ZIP's zip, whole and damaged.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/LogCapture.h"
#include "support/RunTool.h"
#include "support/TempFolder.h"
#include "support/ZipTool.h"
#include "util/FileData.h"
#include "util/MemoryData.h"
#include "util/ZipArchiveReader.h"

namespace {

std::string AsText(const ByteVector& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

class ZipArchiveReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::mt19937 random(114);
    std::string noise(100000, '\0');
    for (char& byte : noise) byte = static_cast<char>(random());
    std::string page;
    while (page.size() < 200000) page += "<p>entry " + std::to_string(random() % 97) + "</p>\n";
    page.resize(200000);
    files_ = {{"readme.txt", "hello from the archive\n"},
              {"docs/guide.html", page},
              {"docs/empty.txt", ""},
              {"docs/deeper/Mixed.Case", "case matters"},
              {"bin/noise.bin", noise},
              {"folder-only/", ""}};
  }

  // Opens the archive's bytes through a container of the given kind.
  std::unique_ptr<ZipArchiveReader> OpenBytes(const std::string& archive, bool fromFile) {
    auto reader = std::make_unique<ZipArchiveReader>();
    std::shared_ptr<DataContainer> data;
    if (fromFile) {
      data = std::make_shared<FileData>(folder_.Write("opened.zip", archive));
    } else {
      held_ = archive;
      data = std::make_shared<MemoryData>(held_.data(), held_.size());
    }
    EXPECT_EQ(reader->Open(data), -100);  // minizip's end of the entry list
    return reader;
  }

  TempFolder folder_;
  std::map<std::string, std::string> files_;
  std::string held_;
};

TEST_F(ZipArchiveReaderTest, ReadsEveryEntryOfZipsArchives) {
  const struct {
    const char* what;
    std::vector<std::string> options;
  } kinds[] = {{"deflated", {"-9"}}, {"stored", {"-0"}}, {"mixed", {"-n", ".bin:.txt"}}};
  for (const auto& kind : kinds) {
    const std::string archive = MakeZipWithTool(folder_, files_, kind.options);
    ASSERT_FALSE(archive.empty());
    const ToolResult listing = RunTool({"unzip", "-Z1", folder_ / "archive.zip"});
    ASSERT_EQ(listing.exitCode, 0);
    for (const bool fromFile : {true, false}) {
      SCOPED_TRACE(std::string(kind.what) + (fromFile ? " from a file" : " from memory"));
      const auto reader = OpenBytes(archive, fromFile);
      EXPECT_EQ(reader->EntryNames(), Lines(listing.output));
      for (const auto& [name, contents] : files_) {
        ByteVector bytes;
        EXPECT_TRUE(reader->ReadFile(name, bytes)) << name;
        EXPECT_TRUE(AsText(bytes) == contents) << name;
        EXPECT_EQ(reader->GetState(), ZipArchiveReader::kStateOk);
        ByteVector again;
        EXPECT_TRUE(reader->ReadFile("/" + name, again)) << name;
        EXPECT_TRUE(again == bytes);
      }
    }
  }
}

TEST_F(ZipArchiveReaderTest, NamesMatchExactly) {
  const std::string zip = MakeZipWithTool(folder_, files_, {});
  for (const auto& [name, line] :
       std::vector<std::pair<std::string, std::string>>{
           {"docs/deeper/mixed.case", "[docs/deeper/mixed.case]"},
           {"//readme.txt", "[/readme.txt]"},
           {"readme", "[readme]"},
           {"docs/guide.html ", "[docs/guide.html ]"}}) {
    SCOPED_TRACE(name);
    const auto reader = OpenBytes(zip, false);
    LogCapture capture;
    ByteVector bytes(reinterpret_cast<const uint8_t*>("old"), 3);
    EXPECT_FALSE(reader->ReadFile(name, bytes));
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(reader->GetState(), ZipArchiveReader::kStateNotFound);
    EXPECT_TRUE(capture.Contains("ZIP: Can't locate " + line + " in zip, error -100."));
  }
}

// Names looked up come from any web client: a run of misses writes its
// first line at once and then about one a second, with the count.
TEST_F(ZipArchiveReaderTest, MissingNamesAreCountedNotLoggedOneByOne) {
  const auto reader = OpenBytes(MakeZipWithTool(folder_, files_, {}), false);
  LogCapture capture;
  const auto start = std::chrono::steady_clock::now();
  ByteVector bytes;
  for (int i = 0; i < 20000; ++i) EXPECT_FALSE(reader->ReadFile("no-" + std::to_string(i), bytes));
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
  EXPECT_TRUE(capture.Contains("ZIP: Can't locate [no-0] in zip, error -100."));
  EXPECT_LE(capture.CountContaining("Can't locate"), static_cast<size_t>(seconds) + 2);
  ByteVector found;
  EXPECT_TRUE(reader->ReadFile("readme.txt", found));
}

TEST_F(ZipArchiveReaderTest, ListsAndReadsNamesOfAnyLength) {
  std::string longPath;
  for (int i = 0; i < 6; ++i) longPath += std::string(200, static_cast<char>('a' + i)) + "/";
  longPath += "leaf.txt";
  ASSERT_GT(longPath.size(), 1024u);
  const auto reader = OpenBytes(MakeZipWithTool(folder_, {{longPath, "deep"}}, {}), false);
  ASSERT_FALSE(reader->EntryNames().empty());
  EXPECT_EQ(reader->EntryNames().back(), longPath);
  // A name listed is a name read, however long.
  ByteVector bytes;
  EXPECT_TRUE(reader->ReadFile(longPath, bytes));
  EXPECT_EQ(AsText(bytes), "deep");
}

TEST_F(ZipArchiveReaderTest, BrokenContainersAndForeignBytesAreReported) {
  {
    LogCapture capture;
    ZipArchiveReader reader;
    EXPECT_EQ(reader.Open(std::make_shared<FileData>(folder_ / "missing.lng")),
              FileData::kUnreadable);
    EXPECT_TRUE(capture.Contains("ZIP: Data is broken. Error is 2"));
    EXPECT_EQ(reader.GetState(), FileData::kUnreadable);
    ByteVector bytes;
    EXPECT_FALSE(reader.ReadFile("readme.txt", bytes));
    EXPECT_EQ(reader.GetState(), ZipArchiveReader::kStateNotFound);
  }
  const std::string archive = MakeZipWithTool(folder_, files_, {});
  const std::string foreign[] = {"", "not a zip archive at all",
                                 archive.substr(0, archive.size() / 2)};
  for (const std::string& bytes : foreign) {
    SCOPED_TRACE(bytes.size());
    LogCapture capture;
    ZipArchiveReader reader;
    auto data = std::make_shared<MemoryData>(bytes.data(), bytes.size());
    EXPECT_NE(reader.Open(data), 0);
    EXPECT_EQ(reader.GetState(), ZipArchiveReader::kStateDirectoryUnreadable);
    EXPECT_TRUE(capture.Contains("ZIP: Can't get zip's global info."));
    EXPECT_TRUE(reader.EntryNames().empty());
  }
  // minizip takes an end record cut short as an archive without entries.
  const std::string cut = archive.substr(0, archive.size() - 10);
  ZipArchiveReader reader;
  EXPECT_NE(reader.Open(std::make_shared<MemoryData>(cut.data(), cut.size())), -100);
  EXPECT_TRUE(reader.EntryNames().empty());
  ByteVector bytes;
  EXPECT_FALSE(reader.ReadFile("readme.txt", bytes));
}

// A damaged entry fails: wrong CRC-32, damaged deflate data, data that ends
// before its stated size, and sizes that exceed the caller's bound.
TEST_F(ZipArchiveReaderTest, DamagedEntriesFail) {
  const std::string stored = MakeZipWithTool(folder_, files_, {"-0"});
  const std::string deflated = MakeZipWithTool(folder_, files_, {"-9"});

  std::string badCrc = stored;
  const size_t readme = FindLocalHeader(badCrc, "readme.txt");
  ASSERT_NE(readme, std::string::npos);
  const size_t data = badCrc.find("hello from the archive", readme);
  ASSERT_NE(data, std::string::npos);
  badCrc[data] = 'J';

  std::string badDeflate = deflated;
  const size_t guide = FindLocalHeader(badDeflate, "docs/guide.html");
  ASSERT_NE(guide, std::string::npos);
  const size_t guideData = guide + 30 + 15 + (GetLe32(badDeflate, guide + 28) & 0xFFFF);
  for (size_t i = 100; i < 110; ++i) badDeflate[guideData + i] ^= 0x55;

  // States one byte more than the deflate data gives, in both headers.
  std::string longer = deflated;
  for (size_t header : {FindLocalHeader(longer, "docs/guide.html") + 22,
                        FindCentralHeader(longer, "docs/guide.html") + 24}) {
    PutLe32(longer, header, GetLe32(longer, header) + 1);
  }
  // States nearly 4 GiB: refused before any memory is taken.
  std::string huge = deflated;
  for (size_t header : {FindLocalHeader(huge, "docs/guide.html") + 22,
                        FindCentralHeader(huge, "docs/guide.html") + 24}) {
    PutLe32(huge, header, 0xFFFFFFF0u);
  }

  const struct {
    const char* what;
    const std::string& archive;
    const char* name;
    const char* logged;
  } cases[] = {
      {"wrong CRC-32", badCrc, "readme.txt", "ZIP: Can't close [readme.txt] in zip, error -105."},
      {"damaged deflate data", badDeflate, "docs/guide.html", "ZIP: Read [docs/guide.html]"},
      {"data shorter than stated", longer, "docs/guide.html",
       "ZIP: Read [docs/guide.html] from zip is short: 200000 of 200001 bytes."},
      {"stated size too large", huge, "docs/guide.html",
       "ZIP: [docs/guide.html] in zip is too large: 4294967280 bytes."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto reader = OpenBytes(c.archive, false);
    LogCapture capture;
    ByteVector bytes;
    EXPECT_FALSE(reader->ReadFile(c.name, bytes));
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(reader->GetState(), ZipArchiveReader::kStateReadFailed);
    EXPECT_TRUE(capture.Contains(c.logged)) << (capture.Count() ? capture.Lines()[0] : "");
    // The other entries still read.
    EXPECT_TRUE(reader->ReadFile("docs/deeper/Mixed.Case", bytes));
    EXPECT_EQ(AsText(bytes), "case matters");
  }
}

TEST_F(ZipArchiveReaderTest, CallerBoundsTheEntrySize) {
  const auto reader = OpenBytes(MakeZipWithTool(folder_, files_, {}), false);
  const size_t size = files_["docs/guide.html"].size();
  ByteVector bytes;
  EXPECT_FALSE(reader->ReadFile("docs/guide.html", bytes, size - 1));
  EXPECT_EQ(reader->GetState(), ZipArchiveReader::kStateReadFailed);
  EXPECT_TRUE(reader->ReadFile("docs/guide.html", bytes, size));
  EXPECT_EQ(bytes.size(), size);
}

TEST_F(ZipArchiveReaderTest, ThreadsReadOneReaderTogether) {
  const auto reader = OpenBytes(MakeZipWithTool(folder_, files_, {}), false);
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 10; ++round) {
        for (const auto& [name, contents] : files_) {
          ByteVector bytes;
          if (!reader->ReadFile(name, bytes) || AsText(bytes) != contents) failures[t]++;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
