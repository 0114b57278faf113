#include "fs/util/AsyncFileHandle.h"

#include <aio.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <filesystem>
#include <string>
#include <vector>

#include "fs/AsyncIO.h"
#include "fs/DiskIO.h"
#include "fs/DiskThreadStats.h"
#include "support/TempFolder.h"
#include "util/Sanitizers.h"
#include "util/posix/WholeFile.h"

namespace {

// The C library starts its AIO notification threads itself, out of
// ThreadSanitizer's sight, which then cannot run the completions on them.
// Those tests run in the other builds.
#if defined(QM_THREAD_SANITIZER)
#define SKIP_WITH_SYSTEM_COMPLETIONS() \
  GTEST_SKIP() << "completions run on threads the C library starts unseen"
#else
#define SKIP_WITH_SYSTEM_COMPLETIONS() static_cast<void>(0)
#endif

// Records what the handle tells its target, from whatever thread.
class RecordingTarget : public AsyncIO {
 public:
  void OnSubmit(const void* request, uint64_t bytes) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back("submit " + std::to_string(bytes));
    // A request's address may come again once it has ended, never before.
    if (!outstanding_.insert(request).second) misused_ = true;
  }
  void OnComplete(const void* request) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back("complete");
    if (outstanding_.erase(request) != 1) misused_ = true;
    ++completions_;
    changed_.notify_all();
  }
  // Waits until count requests have completed; false after a minute.
  bool WaitCompleted(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return completions_ >= count; });
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  // Every request submitted was completed once, after its submission, and
  // none is outstanding.
  bool EachCompletedOnce() {
    std::lock_guard<std::mutex> lock(mutex_);
    return !misused_ && outstanding_.empty();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  std::set<const void*> outstanding_;
  bool misused_ = false;
  size_t completions_ = 0;
};

class AsyncFileHandleTest : public testing::Test {
 protected:
  AsyncFileHandleTest() {
    std::string content;
    for (int i = 0; i < 100; ++i) content.push_back(static_cast<char>('A' + i % 26));
    EXPECT_TRUE(ReplaceWholeFile(path_, content));
  }

  // An open handle on the test's file (100 bytes, "ABC...").
  std::unique_ptr<AsyncFileHandle> OpenFile(int32_t mode = 0) {
    auto handle = std::make_unique<AsyncFileHandle>(path_, &target_);
    EXPECT_TRUE(handle->Open(mode)) << handle->GetLastError().system_error;
    return handle;
  }

  TempFolder folder_;
  const std::string path_ = folder_.Path() + "/file";
  RecordingTarget target_;
};

TEST_F(AsyncFileHandleTest, ReadsEndWithTheBytesThereAre) {
  SKIP_WITH_SYSTEM_COMPLETIONS();
  struct Case {
    uint64_t offset;
    uint32_t length;
    uint32_t count;
    const char* bytes;
  };
  const Case cases[] = {
      {0, 5, 5, "ABCDE"}, {26, 3, 3, "ABC"}, {96, 10, 4, "STUV"},  // across the end
      {100, 10, 0, ""},   {5000, 10, 0, ""},                       // at and beyond the end
      {0, 0, 0, ""},
  };
  std::unique_ptr<AsyncFileHandle> handle = OpenFile();
  EXPECT_TRUE(handle->IsAsync());
  size_t done = 0;
  for (const Case& c : cases) {
    std::vector<char> buffer(c.length + 1, '\0');
    IOResult status;
    status.count = 77;
    EXPECT_EQ(handle->ReadAsync(buffer.data(), c.length, c.offset, &status), 0u);
    ASSERT_TRUE(target_.WaitCompleted(++done));
    EXPECT_EQ(status.error.system_error, 0) << c.offset;
    EXPECT_FALSE(status.error.IsError()) << c.offset;
    EXPECT_EQ(status.count, c.count) << c.offset;
    EXPECT_EQ(std::string(buffer.data()), c.bytes) << c.offset;
  }
  EXPECT_TRUE(target_.EachCompletedOnce());
  EXPECT_EQ(handle->GetLastError().system_error, 0);
}

// The number of descriptors the process has open.
size_t OpenDescriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
  return count;
}

// Requests in flight together are spread over duplicates of the file's
// descriptor; each still reads its own bytes, and closing the handle closes
// every duplicate.
TEST_F(AsyncFileHandleTest, RequestsInFlightTogetherReadTheirOwnBytesAndCloseLeavesNoDescriptor) {
  SKIP_WITH_SYSTEM_COMPLETIONS();
  const size_t before = OpenDescriptors();
  std::unique_ptr<AsyncFileHandle> handle = OpenFile();
  constexpr int kRequests = 20;
  std::vector<std::vector<char>> buffers(kRequests, std::vector<char>(4, '\0'));
  std::vector<IOResult> statuses(kRequests);
  for (int i = 0; i < kRequests; ++i) {
    handle->ReadAsync(buffers[i].data(), 3, static_cast<uint64_t>(i), &statuses[i]);
  }
  ASSERT_TRUE(target_.WaitCompleted(kRequests));
  for (int i = 0; i < kRequests; ++i) {
    EXPECT_EQ(statuses[i].count, 3u) << i;
    const std::string expected = {static_cast<char>('A' + i), static_cast<char>('A' + i + 1),
                                  static_cast<char>('A' + i + 2)};
    EXPECT_EQ(std::string(buffers[i].data()), expected) << i;
  }
  EXPECT_GT(OpenDescriptors(), before + 1) << "the requests shared one descriptor";
  EXPECT_EQ(handle->CancelIO(), AIO_ALLDONE);
  handle->Close();
  EXPECT_EQ(OpenDescriptors(), before);
  EXPECT_TRUE(target_.EachCompletedOnce());
}

TEST_F(AsyncFileHandleTest, AWriteLandsAtItsOffsetAndAFailedOneReportsItsError) {
  SKIP_WITH_SYSTEM_COMPLETIONS();
  std::unique_ptr<AsyncFileHandle> handle = OpenFile(5);
  IOResult status;
  EXPECT_EQ(handle->WriteAsync("xyz", 3, 98, &status), 0u);
  ASSERT_TRUE(target_.WaitCompleted(1));
  EXPECT_EQ(status.count, 3u);
  EXPECT_EQ(status.error.system_error, 0);
  std::string content;
  ASSERT_EQ(ReadWholeFile(path_, 1000, content), 0);
  EXPECT_EQ(content.size(), 101u);
  EXPECT_EQ(content.substr(96), "STxyz");

  // Written through a descriptor open for reading only: the system's error,
  // no bytes.
  std::unique_ptr<AsyncFileHandle> reader = OpenFile(0);
  IOResult refused;
  refused.count = 9;
  reader->WriteAsync("q", 1, 0, &refused);
  ASSERT_TRUE(target_.WaitCompleted(2));
  EXPECT_EQ(refused.error.system_error, EBADF);
  EXPECT_EQ(refused.count, 0u);
}

int RefuseWithAgain(struct aiocb*) {
  errno = EAGAIN;
  return -1;
}

// The system refuses almost nothing at submission, hence the stand-in.
TEST_F(AsyncFileHandleTest, ARefusedSubmissionCompletesBeforeTheCallReturns) {
  std::unique_ptr<AsyncFileHandle> handle = OpenFile();
  handle->SetSubmitCalls(&RefuseWithAgain, &RefuseWithAgain);
  char buffer[16];
  IOResult status;
  status.count = 5;
  EXPECT_EQ(handle->ReadAsync(buffer, sizeof buffer, 0, &status), 0u);
  EXPECT_EQ(target_.Events(), (std::vector<std::string>{"submit 16", "complete"}));
  EXPECT_EQ(status.error.system_error, EAGAIN);
  EXPECT_EQ(status.count, 0u);
  EXPECT_EQ(handle->GetLastError().system_error, EAGAIN);

  IOResult written;
  EXPECT_EQ(handle->WriteAsync("ab", 2, 0, &written), 0u);
  EXPECT_EQ(target_.Events().size(), 4u);
  EXPECT_EQ(written.error.system_error, EAGAIN);
  EXPECT_TRUE(target_.EachCompletedOnce());
}

// A completed read counts its bytes in the submitting thread's disk
// statistics, unless the handle is not counted.
TEST_F(AsyncFileHandleTest, ACompletedReadCountsInTheSubmittingThreadsStatistics) {
  SKIP_WITH_SYSTEM_COMPLETIONS();
  std::string big(65536, 'z');
  ASSERT_TRUE(ReplaceWholeFile(path_, big));
  for (const bool notCounted : {false, true}) {
    DiskThreadStats own;
    SetThreadDiskStats(&own);
    std::unique_ptr<AsyncFileHandle> handle = OpenFile();
    handle->SetNotCounted(notCounted);
    std::vector<char> buffer(65536);
    IOResult status;
    handle->ReadAsync(buffer.data(), 65536, 0, &status);
    ASSERT_TRUE(target_.WaitCompleted(notCounted ? 2 : 1));
    SetThreadDiskStats(nullptr);
    EXPECT_EQ(status.count, 65536u);
    EXPECT_EQ(own.rate.Update(), (std::pair<uint64_t, uint64_t>{0, notCounted ? 0u : 65536u}))
        << "not counted: " << notCounted;
  }
}

TEST_F(AsyncFileHandleTest, CancellingWithNothingOutstandingIsAllDone) {
  std::unique_ptr<AsyncFileHandle> handle = OpenFile();
  EXPECT_EQ(handle->CancelIO(), AIO_ALLDONE);
  EXPECT_EQ(handle->GetLastError().system_error, 0);
  EXPECT_TRUE(target_.Events().empty());
  // Handles without asynchronous requests answer the same.
  FileHandle plain(path_);
  EXPECT_EQ(plain.CancelIO(), AIO_ALLDONE);
}

// Every request ends once and is reaped, failed ones too: a long run of
// failures leaves no request, control block or status behind (the leak
// check sees what is not freed).
TEST_F(AsyncFileHandleTest, TenThousandFailingRequestsInARowAllEndOnce) {
  SKIP_WITH_SYSTEM_COMPLETIONS();
  constexpr size_t kRequests = 10000;
  AsyncFileHandle closed(path_, &target_);  // never opened: no descriptor
  std::vector<IOResult> statuses(kRequests);
  char buffer[8];
  for (IOResult& status : statuses) {
    status.count = 1;
    closed.ReadAsync(buffer, sizeof buffer, 0, &status);
  }
  ASSERT_TRUE(target_.WaitCompleted(kRequests));
  EXPECT_TRUE(target_.EachCompletedOnce());
  size_t failed = 0;
  for (const IOResult& status : statuses) {
    if (status.error.system_error == EBADF && status.count == 0) ++failed;
  }
  EXPECT_EQ(failed, kRequests);
  EXPECT_EQ(closed.CancelIO(), -1) << "no descriptor to cancel on";
}

// A job on a drive pool that reads through the handle: the disk service
// parks it until its request ends, then finishes it on its disk thread.
TEST(AsyncFileHandleOnADrive, AJobReadingThroughTheHandleFinishesWhenItsReadEnds) {
  SKIP_WITH_SYSTEM_COMPLETIONS();
  class ReadJob : public Worker::Job {
   public:
    ReadJob(AsyncFileHandle* handle, std::promise<uint32_t>* done) : handle_(handle), done_(done) {
      SetCompletionQueueId(0);
    }
    bool UsesAsyncIO() const override { return true; }
    bool Execute() override {
      handle_->ReadAsync(buffer_, sizeof buffer_, 0, &status_);
      return true;
    }
    bool OnAsyncDone() override {
      done_->set_value(status_.count);
      return true;
    }
    bool Complete() override { return true; }

   private:
    AsyncFileHandle* const handle_;
    std::promise<uint32_t>* const done_;
    char buffer_[4096];
    IOResult status_;
  };
  TempFolder folder;
  const std::string path = folder.Path() + "/data";
  ASSERT_TRUE(ReplaceWholeFile(path, std::string(3000, 'd')));
  DiskIO diskIO;
  diskIO.RegisterQueue([] {});
  AsyncFileHandle handle(path, &diskIO);
  ASSERT_TRUE(handle.Open(0));
  const int64_t driveId = diskIO.GetDriveId(0, folder.Path(), 2, false);
  std::promise<uint32_t> done;
  std::future<uint32_t> read = done.get_future();
  std::unique_ptr<Worker::Job> job = std::make_unique<ReadJob>(&handle, &done);
  ASSERT_TRUE(diskIO.AddJob(driveId, job, true));
  ASSERT_EQ(read.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  EXPECT_EQ(read.get(), 3000u);
}

}  // namespace
