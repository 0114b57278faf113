#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "orx/DiskWriteTestParams.h"
#include "orx/TestFile.h"

// The start of every disk write test folder's name.
inline constexpr const char kTestFolderPrefix[] = "quorvex-disk-write-speed-test-tmp";

// One time-stamped folder of a disk write test and the numbering of its
// files. Writers on the disk threads and their completions on the core
// thread take files concurrently: the counters are atomic, nothing else
// changes after construction.
class TestFolder {
 public:
  // Names the folder from the local time and the process's folder counter;
  // nothing is created on disk (the preparation step makes the directory).
  TestFolder(int32_t id, const DiskWriteTestParams& params);

  // The next numbered file, or null once fileCount files were handed out
  // (never more than fileCount in total, whatever the number of callers).
  std::shared_ptr<TestFile> createNextFile();
  std::string getFolderPath() const { return folderPath_.native(); }
  bool isExhausted() const { return exhausted_.load(); }
  bool varyData() const { return params_.varyData; }
  // The handle maker of the files handed out after the call (before the
  // writers start).
  void setHandleMaker(TestFile::HandleMaker makeHandle) { makeHandle_ = std::move(makeHandle); }
  // Test folders of this and the last 3 years directly under the base path.
  int32_t findOldFolders(std::set<std::filesystem::path>& found) const;

 private:
  int32_t id_;
  DiskWriteTestParams params_;
  std::atomic<uint64_t> handedOut_{0};
  std::atomic<bool> exhausted_{false};
  std::filesystem::path folderPath_;
  TestFile::HandleMaker makeHandle_;
};

// Adds the directories directly under base whose whole name is the prefix, a
// time stamp of the current year or one of yearsBack years before, and a
// counter; links to directories count. 0, or -1 when base is no directory or
// cannot be listed (what was found before the failure stays in found).
int32_t findOldTestFolders(const std::filesystem::path& base, const std::string& prefix,
                           int32_t yearsBack, std::set<std::filesystem::path>& found);
// The same with the current local time given (tests).
int32_t findOldTestFoldersAt(const std::filesystem::path& base, const std::string& prefix,
                             int32_t yearsBack, std::set<std::filesystem::path>& found, time_t now);

// The age that the time stamp in the path's last component gives, in seconds
// of local wall-clock time; 0 without a stamp. A stamp in the future gives a
// negative age.
int64_t getTestFolderAgeSeconds(const std::filesystem::path& path);
int64_t getTestFolderAgeSecondsAt(const std::filesystem::path& path, time_t now);

// The first "YYYYMMDD-HHMMSS" stamp in name, or "".
std::string extractFolderTimestamp(const std::string& name);
// Nanoseconds since the epoch of a local stamp (no daylight-saving time), or 0.
int64_t parseFolderTimestamp(const std::string& stamp);
// Local time as "%Y%m%d-%H%M%S" and as "%Y-%m-%d %H:%M:%S".
std::string getCurrentFolderTimestamp();
std::string getCurrentDateTimeString();
std::string formatFolderTimestamp(time_t when);
std::string formatDateTimeString(time_t when);

// "," between groups of three digits before the first "." of a decimal text.
std::string addThousandsSeparators(const std::string& number);
