#include "orx/DiskWritePerformanceHolderWorkerJob.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/CoreLock.h"
#include "core/RunContext.h"
#include "core/Settings.h"
#include "core/TransferSettings.h"
#include "fs/util/Handle.h"
#include "orx/DeleteFilesWorkerJob.h"
#include "orx/DiskWriteWorkerJob.h"
#include "orx/TestFolder.h"
#include "support/FakeTimerClock.h"
#include "support/RecordingConsole.h"
#include "support/StepDrive.h"
#include "support/TempFolder.h"
#include "util/BencodedDict.h"
#include "util/ThreadTimerQueue.h"

namespace fs = std::filesystem;

namespace {

constexpr int64_t kDrive = 41;
using Holder = DiskWritePerformanceHolderWorkerJob;

// A file handle whose writes fail with EIO after a number of them.
class FailingHandle final : public FileHandle {
 public:
  FailingHandle(std::string path, int failAfter)
      : FileHandle(std::move(path)), failAfter_(failAfter) {}
  uint32_t WriteAsync(const void* data, uint32_t length, uint64_t offset,
                      IOResult* result) override {
    if (writes_++ >= failAfter_) {
      if (result != nullptr) {
        result->count = 0;
        result->error.system_error = EIO;
      }
      return 0;
    }
    return FileHandle::WriteAsync(data, length, offset, result);
  }

 private:
  int failAfter_;
  int writes_ = 0;
};

// A strand that, once told to, runs the clean-up's deletions to their end
// before AddJob returns, as a disk thread can before the core thread looks
// again.
class CleanupAtOnceDrive final : public StepDrive {
 public:
  using StepDrive::StepDrive;
  bool AddJob(int64_t driveId, std::unique_ptr<Worker::Job>& job, bool wait) override {
    if (!cleanupAtOnce || dynamic_cast<DeleteFilesWorkerJob*>(job.get()) == nullptr) {
      return StepDrive::AddJob(driveId, job, wait);
    }
    std::thread disk([&] { EXPECT_TRUE(job->Execute()); });
    disk.join();
    if (job->Complete()) {
      job.reset();
    } else {
      job.release();
    }
    return true;
  }
  bool cleanupAtOnce = false;
};

// A console, a disk strand and a core-thread timer queue of the test's own:
// each Tick moves the clock by one timer period, fires the holder's timer and
// runs one round of the disk strand.
class DiskWriteHolderTest : public ::testing::Test {
 protected:
  DiskWriteHolderTest() { TransferSettings::RegisterDefaults(*settings_); }

  Holder* Start(const std::string& json, TestFile::HandleMaker makeHandle = nullptr) {
    const BencEntity request = BencodedDict::FromJson(json);
    Holder::Environment environment;
    environment.timers = &timers_;
    environment.clock = &clock_;
    environment.diskQueueId = 1;
    environment.makeHandle = std::move(makeHandle);
    ScopedCoreLock lock;
    return new Holder(console_.Handler(), "tk", request.AsDict(), kDrive, settings_, phase_,
                      cleanup_, earlier_, environment);
  }

  void Tick() {
    clock_.AdvanceMs(Holder::kTickMs);
    {
      ScopedCoreLock lock;
      timers_.RunFine();
    }
    drive_->RunRound();
  }

  // Ticks until the holder has ended (its token left the table), at most
  // limit ticks.
  bool RunToEnd(int limit = 2000) {
    for (int i = 0; i < limit; ++i) {
      if (console_.Handler()->RunningJobCount() == 0) return true;
      Tick();
    }
    return console_.Handler()->RunningJobCount() == 0;
  }

  std::vector<std::string> Replies() const { return console_.Replies(); }
  static bool Has(const std::vector<std::string>& replies, const std::string& text) {
    return std::any_of(replies.begin(), replies.end(), [&](const std::string& reply) {
      return reply.find(text) != std::string::npos;
    });
  }
  // Replies without "complete": false: the final ones.
  static size_t FinalCount(const std::vector<std::string>& replies) {
    return static_cast<size_t>(
        std::count_if(replies.begin(), replies.end(), [](const std::string& reply) {
          return reply.find("\"complete\":false") == std::string::npos;
        }));
  }
  std::vector<std::string> TestFoldersIn(const fs::path& base) const {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(base, error)) {
      const std::string name = entry.path().filename().native();
      if (name.rfind(kTestFolderPrefix, 0) == 0) names.push_back(name);
    }
    return names;
  }

  TempFolder temp_;
  FakeTimerClock clock_;
  ThreadTimerQueue timers_{clock_};
  std::shared_ptr<CleanupAtOnceDrive> drive_ = std::make_shared<CleanupAtOnceDrive>(kDrive);
  RecordingConsole console_{drive_, kDrive};
  std::shared_ptr<TransferSettings> settings_ = std::make_shared<TransferSettings>(nullptr);
  std::shared_ptr<std::atomic<int32_t>> phase_ = std::make_shared<std::atomic<int32_t>>(0);
  std::shared_ptr<DeleteFilesState> cleanup_ = std::make_shared<DeleteFilesState>();
  // The clean-up record of the test before (none unless a case sets one).
  std::shared_ptr<DeleteFilesState> earlier_;
};

}  // namespace

// Every refused request gets one final error, with no error code name, and
// the holder ends at its first tick having written nothing.
TEST_F(DiskWriteHolderTest, ARefusedRequestGetsOneFinalErrorAndWritesNothing) {
  const std::string base = temp_.Path();
  struct Case {
    std::string request;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"path":")" + base + R"(","fileSize":10,"buffered":1,"blockSize":0})",
       "'fileCount' key is missing."},
      // Both sizes missing: only the first is named.
      {R"({"path":")" + base + R"(","fileCount":1,"buffered":1})", "'fileSize' key is missing."},
      // No threadCount counts as 0, not as a missing key.
      {R"({"path":")" + base + R"(","fileCount":1,"fileSize":10,"buffered":1,"blockSize":0})",
       "Test threadCount parameter is 0. Parameter is invalid."},
      {R"({"path":")" + base +
           R"(","fileCount":-3,"fileSize":10,"buffered":1,"blockSize":0,"threadCount":1})",
       "Test fileCount parameter is -3. Parameter is invalid."},
      {R"({"path":")" + base +
           R"(","fileCount":1,"fileSize":10,"buffered":1,"blockSize":-1,"threadCount":1})",
       "Test blockSize parameter is -1. Parameter is invalid."},
      {R"({"path":" \t","fileCount":1,"fileSize":10,"buffered":1,"blockSize":0,"threadCount":1})",
       "Test path is empty"},
      {R"({"path":"cloud:s3/b/x","fileCount":1,"fileSize":10,"buffered":1,"blockSize":0,)"
       R"("threadCount":1})",
       "Cloud path not supported: 'cloud:s3/b/x'"},
  };
  for (const Case& item : cases) {
    SCOPED_TRACE(item.request);
    console_.Clear();
    Start(item.request);
    ASSERT_TRUE(RunToEnd(5));
    EXPECT_EQ(Replies(), std::vector<std::string>{R"({"error":")" + item.error +
                                                  R"(","m":"action","token":"tk"})"});
    EXPECT_EQ(phase_->load(), 0);
    EXPECT_TRUE(TestFoldersIn(base).empty());
  }
}

// A relative path is tested below the folders storage path; eight threads
// over three files make three writers; the report ends "Test Complete", the
// files are deleted, and the frame's empty result is the one final reply.
// The same when the clean-up ends within the tick that starts it: its count
// still comes before the final reply.
TEST_F(DiskWriteHolderTest, ATestWritesReportsAndRemovesItsFiles) {
  for (const bool atOnce : {false, true}) {
    SCOPED_TRACE(atOnce ? "clean-up ends at once" : "clean-up ends on the next round");
    console_.Clear();
    drive_->cleanupAtOnce = atOnce;
    const std::string storage = Settings::GetFoldersStoragePath();
    Settings::SetFoldersStoragePath(temp_.Path());
    fs::create_directories(temp_.Path() + "/disk");
    Start(R"({"path":"disk","fileCount":3,"fileSize":65536,"buffered":true,"blockSize":16384,)"
          R"("threadCount":8})");
    EXPECT_EQ(phase_->load(), Holder::kPhaseTesting);
    ASSERT_TRUE(RunToEnd());
    Settings::SetFoldersStoragePath(storage);
    const std::vector<std::string> replies = Replies();
    ASSERT_FALSE(replies.empty());
    EXPECT_TRUE(Has(replies, "Full test path: '" + temp_.Path() + "/disk'"));
    EXPECT_TRUE(Has(replies, "Starting Disk Write Performance Test"));
    EXPECT_TRUE(Has(replies, "Thread Count: 8; ")) << "the parameters as requested";
    EXPECT_TRUE(Has(replies, "Buffered: true"));
    EXPECT_TRUE(Has(replies, "Test Complete"));
    EXPECT_TRUE(Has(replies, "Total Written: 192.0 kB"));
    EXPECT_TRUE(Has(replies, "Deleted 3 of 3 temp files."));
    EXPECT_EQ(FinalCount(replies), 1u);
    EXPECT_EQ(replies.back(), R"({"m":"action","token":"tk"})");
    EXPECT_TRUE(TestFoldersIn(temp_.Path() + "/disk").empty());
    EXPECT_EQ(phase_->load(), 0);
  }
}

// A write that fails ends the test with the writer's error as its one final
// reply, never with "Test Complete", and the files written are removed.
TEST_F(DiskWriteHolderTest, AFailedWriteEndsWithTheWritersErrorAlone) {
  Start(R"({"path":")" + temp_.Path() +
            R"(","fileCount":2,"fileSize":32768,"buffered":1,"blockSize":4096,"threadCount":2})",
        [](const std::string& path) { return std::make_shared<FailingHandle>(path, 3); });
  ASSERT_TRUE(RunToEnd());
  const std::vector<std::string> replies = Replies();
  EXPECT_FALSE(Has(replies, "Test Complete"));
  ASSERT_EQ(FinalCount(replies), 1u);
  const std::string& last = replies.back();
  EXPECT_NE(last.find(R"("error":"Error writing file ')" + temp_.Path() + "/"), std::string::npos)
      << last;
  EXPECT_NE(last.find("Input/output error"), std::string::npos) << last;
  EXPECT_EQ(last.find("error_code"), std::string::npos);
  EXPECT_TRUE(TestFoldersIn(temp_.Path()).empty());
}

// A cancel while the writers run sends the final report with "Test
// Canceled", then nothing more; the files are still removed.
TEST_F(DiskWriteHolderTest, ACancelWhileWritingReportsCanceledThenNothing) {
  Holder* holder = Start(R"({"path":")" + temp_.Path() +
                         R"(","fileCount":4,"fileSize":1048576,"buffered":1,"blockSize":4096,)"
                         R"("threadCount":2})");
  // The preparation, then a few rounds of writing.
  for (int i = 0; i < 6; ++i) Tick();
  {
    ScopedCoreLock lock;
    holder->Cancel();
  }
  const size_t atCancel = Replies().size();
  ASSERT_TRUE(RunToEnd());
  const std::vector<std::string> replies = Replies();
  EXPECT_EQ(replies.size(), atCancel) << replies.back();
  EXPECT_TRUE(Has(replies, "Test Canceled"));
  EXPECT_TRUE(Has(replies, "Starting Disk Write Performance Test"))
      << "the report, not a lone line";
  EXPECT_FALSE(Has(replies, "Test Complete"));
  EXPECT_EQ(FinalCount(replies), 0u);
  EXPECT_TRUE(TestFoldersIn(temp_.Path()).empty());
}

// While an earlier test's files are being deleted, a new test announces it
// once, reports the count, and starts only once that clean-up has ended.
TEST_F(DiskWriteHolderTest, ANewTestWaitsForTheEarlierCleanUp) {
  earlier_ = std::make_shared<DeleteFilesState>();
  earlier_->Start(temp_.Path() + "/old", 5);
  earlier_->status.store(DeleteFilesState::kRunning);
  earlier_->deletedCount.store(2);
  Start(R"({"path":")" + temp_.Path() +
        R"(","fileCount":1,"fileSize":4096,"buffered":1,"blockSize":0,"threadCount":1})");
  for (int i = 0; i < 10; ++i) Tick();
  std::vector<std::string> replies = Replies();
  EXPECT_EQ(std::count_if(replies.begin(), replies.end(),
                          [](const std::string& reply) {
                            return reply.find("Deleting temp files from previous test.") !=
                                   std::string::npos;
                          }),
            1);
  EXPECT_TRUE(Has(replies, "Deleted 2 of 5 temp files."));
  EXPECT_FALSE(Has(replies, "Starting Disk Write Performance Test"));
  EXPECT_TRUE(TestFoldersIn(temp_.Path()).empty()) << "nothing written while it waits";

  earlier_->status.store(DeleteFilesState::kFinished);
  ASSERT_TRUE(RunToEnd());
  replies = Replies();
  EXPECT_TRUE(Has(replies, "Test Complete"));
  EXPECT_TRUE(Has(replies, "Deleted 1 of 1 temp files."));
  EXPECT_EQ(FinalCount(replies), 1u);
}

// The action answers a request without "path" itself, with no test made.
TEST_F(DiskWriteHolderTest, TheActionRefusesARequestWithoutAPath) {
  const BencEntity message = BencodedDict::FromJson(
      R"({"m":"action","action":"testDiskWritePerformance","token":"t9","fileCount":1})");
  {
    ScopedCoreLock lock;
    console_.Handler()->OnActionMessage(message.AsDict());
  }
  EXPECT_EQ(Replies(), std::vector<std::string>{
                           R"({"error":"'path' key is missing","m":"action","token":"t9"})"});
  EXPECT_EQ(console_.Handler()->RunningJobCount(), 0u);
}

// With the console's access restricted, a path outside the folders storage
// directory is refused before anything is written, also when a link inside
// that directory leads out of it.
TEST_F(DiskWriteHolderTest, ARestrictedConsoleMayNotTestOutsideTheStorageDirectory) {
  const std::string storage = Settings::GetFoldersStoragePath();
  fs::create_directory(temp_.Path() + "/allowed");
  fs::create_directory(temp_.Path() + "/outside");
  fs::create_directory_symlink(temp_.Path() + "/outside", temp_.Path() + "/allowed/link");
  Settings::SetFoldersStoragePath(temp_.Path() + "/allowed");
  ASSERT_TRUE(console_.Context()->settings->SetValueFromText(TransferSettings::kMcRestrictedAccess,
                                                             "true"));
  for (const std::string& path : {temp_.Path() + "/outside", temp_.Path() + "/allowed/link"}) {
    SCOPED_TRACE(path);
    console_.Clear();
    const BencEntity message = BencodedDict::FromJson(
        R"({"m":"action","action":"testDiskWritePerformance","token":"r1","path":")" + path +
        R"(","fileCount":1,"fileSize":4096,"buffered":1,"blockSize":0,"threadCount":1})");
    {
      ScopedCoreLock lock;
      console_.Handler()->OnActionMessage(message.AsDict());
    }
    EXPECT_EQ(Replies(), std::vector<std::string>{
                             R"({"error":"This location is not allowed by the user. Go to allowed )"
                             R"(directory","m":"action","token":"r1"})"});
    EXPECT_EQ(console_.Handler()->RunningJobCount(), 0u);
    EXPECT_TRUE(TestFoldersIn(temp_.Path() + "/outside").empty());
  }
  Settings::SetFoldersStoragePath(storage);
}

// On a 16 MiB tmpfs of the test's own mount namespace, with the settings'
// reserve 0: the preparation lets the test write all but the least reserve;
// then something else takes most of the rest while the writers run. They
// read the free space as they write, stop before the reserve and say so in
// the report; the free space never falls below the reserve, and neither the
// test folder nor its note in the storage folder is left.
TEST_F(DiskWriteHolderTest, WritersStopBeforeTheReserveWhenOthersTakeTheSpace) {
  if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "no mount namespace of our own: " << strerror(errno);
  }
  const std::string small = temp_.Path() + "/small";
  fs::create_directory(small);
  ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", 0, "size=16m"), 0) << strerror(errno);
  const std::string storagePath = Settings::GetStoragePath();
  Settings::SetStoragePath(temp_.Path() + "/storage");
  fs::create_directory(temp_.Path() + "/storage");
  settings_->SetValueFromText(TransferSettings::kDiskMinFreeSpace, "0.0");
  settings_->SetValueFromText(TransferSettings::kDiskMinFreeSpaceGb, "0");
  const auto freeBytes = [&] {
    struct statvfs record {};
    EXPECT_EQ(statvfs(small.c_str(), &record), 0);
    return static_cast<uint64_t>(record.f_bavail) * record.f_frsize;
  };
  const uint64_t total = uint64_t{16} << 20;
  const uint64_t reserve = DiskWriteSpaceReserve("0.0", 0, total);
  ASSERT_GT(reserve, 0u) << "a reserve whatever the settings say";

  Start(R"({"path":")" + small +
        R"(","fileCount":4,"fileSize":8388608,"buffered":1,"blockSize":65536,"threadCount":2})");
  // The preparation, then about 2 MiB written.
  for (int i = 0; i < 20; ++i) Tick();
  EXPECT_EQ(fs::directory_iterator(temp_.Path() + "/storage/disk-write-tests") !=
                fs::directory_iterator(),
            true)
      << "the running test is noted";
  const uint64_t before = freeBytes();
  ASSERT_GT(before, reserve + (uint64_t{4} << 20)) << "the writers have not reached it yet";
  // Another program takes all but 3 MiB above the reserve.
  {
    const std::string filler(before - reserve - (uint64_t{3} << 20), 'x');
    std::FILE* file = std::fopen((small + "/other.bin").c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite(filler.data(), 1, filler.size(), file), filler.size());
    ASSERT_EQ(std::fclose(file), 0);
  }
  uint64_t least = freeBytes();
  for (int i = 0; i < 2000 && console_.Handler()->RunningJobCount() != 0; ++i) {
    Tick();
    least = std::min(least, freeBytes());
  }
  EXPECT_EQ(console_.Handler()->RunningJobCount(), 0u);
  EXPECT_GE(least, reserve);
  const std::vector<std::string> replies = Replies();
  EXPECT_TRUE(Has(replies,
                  "Stopped disk write test since storage ran out of space, total: 16.0 "
                  "MB, available: "));
  EXPECT_TRUE(Has(replies, ", reserve: "));
  EXPECT_FALSE(Has(replies, "Test Complete"));
  EXPECT_FALSE(Has(replies, "\"error\"")) << replies.back();
  EXPECT_TRUE(TestFoldersIn(small).empty());
  EXPECT_TRUE(fs::is_empty(temp_.Path() + "/storage/disk-write-tests")) << "the note is gone";
  Settings::SetStoragePath(storagePath);
  umount(small.c_str());
}
