#include "orx/TestFolder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "logging/LogCategory.h"
#include "orx/DiskWriteTestParams.h"
#include "orx/TestFile.h"
#include "orx/TestFileManager.h"
#include "orx/TestFolders.h"
#include "support/LogCapture.h"
#include "support/ScopedEnv.h"
#include "support/TempFolder.h"

namespace fs = std::filesystem;

namespace {

DiskWriteTestParams ParamsIn(const std::string& base, int32_t fileCount) {
  DiskWriteTestParams params;
  params.path = base;
  params.fileCount = fileCount;
  return params;
}

// Seconds since the epoch of a local wall-clock time (TZ pinned by the test).
time_t LocalTime(int year, int month, int day, int hour, int minute, int second) {
  struct tm local {};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  local.tm_isdst = 0;
  return mktime(&local);
}

// UTC pinned for the life of the object, so stamps and ages do not depend on
// the machine's zone.
class PinnedZone {
 public:
  PinnedZone() : env_("TZ", "UTC") { tzset(); }
  ~PinnedZone() { tzset(); }

 private:
  ScopedEnv env_;
};

}  // namespace

TEST(DiskWriteTestParamsTest, DefaultsAndCopy) {
  DiskWriteTestParams params;
  EXPECT_EQ(params.threadCount, 1);
  EXPECT_EQ(params.blockSize, 4096u);
  EXPECT_EQ(params.writeSize, 4096u);
  EXPECT_EQ(params.fileSize, 2097152u);
  EXPECT_EQ(params.fileCount, 1);
  EXPECT_TRUE(params.path.empty());
  EXPECT_TRUE(params.unbuffered);
  EXPECT_TRUE(params.varyData);
  EXPECT_EQ(params.maxTestBytes, 10737418240ULL);
  EXPECT_EQ(params.maxTestTimeSeconds, 180u);

  params.path = "/a/b";
  params.fileCount = 7;
  const DiskWriteTestParams copy = params;
  EXPECT_EQ(copy.path.native(), "/a/b");
  EXPECT_EQ(copy.path.filename().native(), "b");
  EXPECT_EQ(copy.fileCount, 7);
}

TEST(TestFolderTest, HandsOutNumberedFilesThenNothing) {
  TempFolder temp;
  TestFolder folder(1, ParamsIn(temp.Path(), 3));
  const fs::path folderPath = folder.getFolderPath();
  for (int n = 1; n <= 3; ++n) {
    std::shared_ptr<TestFile> file = folder.createNextFile();
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->getPath(), folderPath / ("test1-file" + std::to_string(n) + ".tmp"));
    EXPECT_EQ(file->getSize(), 2097152u);
    EXPECT_FALSE(folder.isExhausted());
  }
  EXPECT_EQ(folder.createNextFile(), nullptr);
  EXPECT_TRUE(folder.isExhausted());
  EXPECT_FALSE(fs::exists(folderPath)) << "the folder itself is made by the writer";

  for (int32_t count : {0, -3}) {
    TestFolder none(1, ParamsIn(temp.Path(), count));
    EXPECT_EQ(none.createNextFile(), nullptr) << count;
    EXPECT_TRUE(none.isExhausted());
  }
}

TEST(TestFolderTest, FoldersOfOneSecondGetDifferentNames) {
  TempFolder temp;
  TestFolder first(1, ParamsIn(temp.Path(), 1));
  TestFolder second(1, ParamsIn(temp.Path(), 1));
  EXPECT_NE(first.getFolderPath(), second.getFolderPath());
  const std::string name = fs::path(first.getFolderPath()).filename().native();
  EXPECT_EQ(name.rfind(std::string(kTestFolderPrefix) + "-20", 0), 0u) << name;
  EXPECT_EQ(fs::path(first.getFolderPath()).parent_path().native(), temp.Path());
}

TEST(TestFolderTest, ConcurrentCallersNeverExceedFileCount) {
  TempFolder temp;
  TestFolder folder(2, ParamsIn(temp.Path(), 100));
  std::vector<std::vector<std::string>> names(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < names.size(); ++t) {
    threads.emplace_back([&folder, &names, t] {
      for (int i = 0; i < 50; ++i) {
        if (std::shared_ptr<TestFile> file = folder.createNextFile())
          names[t].push_back(file->getPath().filename().native());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<std::string> all;
  size_t total = 0;
  for (const auto& list : names) {
    total += list.size();
    all.insert(list.begin(), list.end());
  }
  EXPECT_EQ(total, 100u);
  EXPECT_EQ(all.size(), 100u);
  EXPECT_TRUE(all.count("test2-file100.tmp"));
  EXPECT_TRUE(folder.isExhausted());
}

TEST(TestFoldersTest, NextFolderSkipsExhaustedAndWraps) {
  TempFolder temp;
  TestFolders empty;
  EXPECT_EQ(empty.getNextFolder(), nullptr);

  TestFolders folders;
  auto first = std::make_shared<TestFolder>(1, ParamsIn(temp.Path(), 1));
  auto second = std::make_shared<TestFolder>(2, ParamsIn(temp.Path(), 1));
  folders.add(first);
  folders.add(second);
  EXPECT_EQ(folders.getNextFolder(), first);
  EXPECT_EQ(folders.getNextFolder(), first) << "the index of the folder itself is kept";
  ASSERT_NE(first->createNextFile(), nullptr);
  EXPECT_EQ(first->createNextFile(), nullptr);
  EXPECT_EQ(folders.getNextFolder(), second);
  ASSERT_NE(second->createNextFile(), nullptr);
  EXPECT_EQ(second->createNextFile(), nullptr);
  EXPECT_EQ(folders.getNextFolder(), nullptr);

  TestFileManager manager;
  EXPECT_EQ(manager.getTestFolders(), nullptr);
  auto held = std::make_shared<TestFolders>();
  manager.setTestFolders(held);
  EXPECT_EQ(manager.getTestFolders(), held);
}

TEST(TestFileTest, OpenWriteCloseAndReplace) {
  TempFolder temp;
  const std::string path = temp.Write("f.tmp", "old contents");
  TestFile file(path, 10, true);
  EXPECT_EQ(file.write("abc", 3), 0u) << "not open";
  EXPECT_EQ(file.getOffset(), 0u);
  EXPECT_FALSE(file.isOpen());

  std::shared_ptr<SyncHandle> handle = file.open();
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(ReadFileText(path), "") << "an existing file is replaced by an empty one";
  {
    LogCapture capture(0x80000000u | LogCategory::kFiles);
    EXPECT_EQ(file.open(), handle);
    EXPECT_TRUE(
        capture.Contains("DISK_WRITE_SPEED: TestFile::open() - file is already open: " + path));
  }
  EXPECT_EQ(file.write("hello", 5), 5u);
  EXPECT_EQ(file.write("world", 5), 5u);
  EXPECT_EQ(file.getOffset(), 10u);
  EXPECT_EQ(file.close(), 0);
  EXPECT_FALSE(file.isOpen());
  EXPECT_EQ(ReadFileText(path), "helloworld");

  TestFile missing(temp / "no/such/folder/f.tmp", 10, false);
  EXPECT_EQ(missing.open(), nullptr);
  EXPECT_FALSE(missing.isOpen());
}

TEST(FindOldTestFoldersTest, NamesOfTheLastYearsDirectlyUnderBase) {
  PinnedZone zone;
  TempFolder temp;
  const time_t now = LocalTime(2026, 6, 1, 12, 0, 0);
  const std::string good = "quorvex-disk-write-speed-test-tmp-20250101-000000-1";
  struct Case {
    std::string name;
    bool directory;
    bool found;
  };
  const std::vector<Case> cases = {
      {good, true, true},
      {"quorvex-disk-write-speed-test-tmp-20230101-000000-42", true, true},
      {"quorvex-disk-write-speed-test-tmp-20190101-000000-1", true, false},
      {good + "a", true, false},
      {"quorvex-disk-write-speed-test-tmp-20250101-000000-12345678901", true, false},
      {"quorvex-disk-write-speed-test-tmp-20250101-000000", true, false},
      {"quorvex-disk-write-speed-test-tmp-20250101-000000-2", false, false},
  };
  for (const Case& c : cases) {
    if (c.directory) {
      ASSERT_TRUE(fs::create_directory(temp / c.name)) << c.name;
    } else {
      temp.Write(c.name, "x");
    }
  }
  fs::create_directories(temp / ("deeper/" + good));
  ASSERT_EQ(symlink((temp / good).c_str(),
                    (temp / "quorvex-disk-write-speed-test-tmp-20260101-000000-9").c_str()),
            0);

  std::set<fs::path> found;
  EXPECT_EQ(findOldTestFoldersAt(temp.Path(), kTestFolderPrefix, 3, found, now), 0);
  for (const Case& c : cases)
    EXPECT_EQ(found.count(fs::path(temp.Path()) / c.name), c.found ? 1u : 0u) << c.name;
  EXPECT_EQ(
      found.count(fs::path(temp.Path()) / "quorvex-disk-write-speed-test-tmp-20260101-000000-9"),
      1u)
      << "a link to a directory counts";
  EXPECT_EQ(found.size(), 3u);

  LogCapture capture(0x80000000u | LogCategory::kFiles);
  EXPECT_EQ(findOldTestFoldersAt(temp / "missing", kTestFolderPrefix, 3, found, now), -1);
  EXPECT_EQ(findOldTestFoldersAt(temp / cases[6].name, kTestFolderPrefix, 3, found, now), -1)
      << "a regular file is no base";
  EXPECT_EQ(capture.CountContaining("TEST_FOLDER: Error: Invalid base directory: "), 2u);
}

TEST(TestFolderAgeTest, AgeFromTheStampOfTheLastComponent) {
  PinnedZone zone;
  const time_t now = LocalTime(2026, 12, 15, 13, 1, 24);
  EXPECT_EQ(
      getTestFolderAgeSecondsAt("/x/quorvex-disk-write-speed-test-tmp-20261215-130000-1", now), 84);
  EXPECT_EQ(
      getTestFolderAgeSecondsAt("/x/quorvex-disk-write-speed-test-tmp-20261215-130000-1/", now), 0);
  EXPECT_EQ(getTestFolderAgeSecondsAt("/x/no-stamp", now), 0);
  EXPECT_EQ(
      getTestFolderAgeSecondsAt("/x/quorvex-disk-write-speed-test-tmp-20261215-130200-1", now),
      -36);
  EXPECT_EQ(extractFolderTimestamp("a-20261215-130124-b"), "20261215-130124");
  EXPECT_EQ(parseFolderTimestamp("20261215-130124"), static_cast<int64_t>(now) * 1000000000);
  EXPECT_EQ(parseFolderTimestamp("garbage"), 0);
  EXPECT_EQ(formatFolderTimestamp(now), "20261215-130124");
  EXPECT_EQ(formatDateTimeString(now), "2026-12-15 13:01:24");
}

TEST(AddThousandsSeparatorsTest, GroupsDigitsBeforeThePoint) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"12", "12"},
      {"123", "123"},
      {"999", "999"},
      {"123456", "123,456"},
      {"1234567", "1,234,567"},
      {"1234.5678", "1,234.5678"},
      {"1234567.891", "1,234,567.891"},
      {".5", ".5"},
      {"0.0", "0.0"},
      {"12345.7", "12,345.7"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(addThousandsSeparators(in), out) << in;
}
