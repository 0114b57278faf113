#include "core/LanguageArchive.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "core/Settings.h"
#include "lang/EnglishStrings.h"
#include "lang/LanguageLineReader.h"
#include "lang/Languages.h"
#include "lang/LocalizedStrings.h"
#include "lang/SyncLocalization.h"
#include "support/LogCapture.h"
#include "support/RunTool.h"
#include "support/TempFolder.h"
#include "util/MemoryData.h"
#include "util/ZipArchiveReader.h"
#include "util/posix/PosixUtil.h"

namespace {

class LanguageArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings::SetStoragePath(storage_.Path());
    SyncLocalization::InitStringTable();
  }
  void TearDown() override { SyncLocalization::ResetToEnglish(); }

  std::string StorageArchive() const { return storage_ / "sync.lng"; }

  TempFolder storage_;
};

TEST_F(LanguageArchiveTest, StorageFilesAreJoinedToTheStorageFolder) {
  EXPECT_EQ(Settings::GetStoragePath(), storage_.Path());
  EXPECT_EQ(Settings::GetStorageFilePath("sync.dat"), storage_.Path() + "/sync.dat");
}

// english.txt names every English text once, in id order, in the line syntax.
TEST_F(LanguageArchiveTest, TheCompiledArchiveHoldsTheEnglishTexts) {
  const std::span<const uint8_t> bytes = CompiledLanguageArchive();
  ZipArchiveReader archive;
  archive.Open(std::make_shared<MemoryData>(bytes.data(), bytes.size()));
  EXPECT_EQ(archive.EntryNames(), std::vector<std::string>{"english.txt"});
  ByteVector english;
  ASSERT_TRUE(archive.ReadFile("english.txt", english));

  LanguageLineReader reader(
      std::string_view(reinterpret_cast<const char*>(english.data()), english.size()),
      LanguageLineReader::StarRemoval::kBeforeDecoding);
  std::set<std::string_view> seen;
  std::string line;
  for (int id = 0; id < kStringCount; ++id) {
    const std::string_view key = EnglishStrings::Key(id);
    if (!seen.insert(key).second) continue;
    ASSERT_TRUE(reader.NextLine(line)) << id;
    EXPECT_EQ(line, key) << id;
  }
  EXPECT_TRUE(reader.Exhausted());
}

TEST_F(LanguageArchiveTest, WrittenArchivePassesUnzipAndLoadsAsEnglish) {
  storage_.Write("sync.lng", "an older archive");
  ASSERT_TRUE(WriteLanguageArchive());
  const ToolResult test = RunTool({"unzip", "-t", StorageArchive()});
  EXPECT_EQ(test.exitCode, 0) << test.output;
  struct stat status;
  ASSERT_EQ(stat(StorageArchive().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);

  // No translations are shipped: every request, the system's language
  // included, gives English.
  for (const int32_t requested : {0x6564, -1, 0}) {
    SyncLocalization::Load(requested);
    EXPECT_EQ(GetLanguageCount(), 1);
    EXPECT_STREQ(GetLocalizedString(15), "Quorvex Marlund Agent Upgrade");
  }
}

TEST_F(LanguageArchiveTest, WritingFailsWithoutAStorageFolder) {
  LogCapture capture;
  Settings::SetStoragePath(storage_ / "missing");
  EXPECT_FALSE(WriteLanguageArchive());
}

// The one test of this program that puts a file beside it.
TEST_F(LanguageArchiveTest, InstallsTheArchiveBesideTheExecutable) {
  const std::string executableFolder =
      std::filesystem::path(GetExecutablePath()).parent_path().string();
  const std::string beside = executableFolder + "/sync.lng";
  std::filesystem::remove(beside);
  LogCapture capture;
  EXPECT_FALSE(InstallLanguageArchive());

  ASSERT_TRUE(WriteFileText(beside, "translator's archive"));
  ASSERT_TRUE(WriteLanguageArchive());
  EXPECT_TRUE(InstallLanguageArchive());
  EXPECT_FALSE(std::filesystem::exists(beside));
  EXPECT_EQ(ReadFileText(StorageArchive()), "translator's archive");
  EXPECT_TRUE(capture.Contains("Installing 'sync.lng' to '" + StorageArchive() + "'."));
  struct stat status;
  ASSERT_EQ(stat(StorageArchive().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);

  // With the executable's folder as the storage folder the file is already
  // in place, under whatever name the folder is given.
  ASSERT_TRUE(WriteFileText(beside, "in place"));
  for (const std::string& storage : {executableFolder, executableFolder + "/."}) {
    Settings::SetStoragePath(storage);
    EXPECT_FALSE(InstallLanguageArchive()) << storage;
    EXPECT_EQ(ReadFileText(beside), "in place");
  }
  std::filesystem::remove(beside);
}

}  // namespace
