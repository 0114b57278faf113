// When the commands that wait for their folder look at it again: on the
// per-second tick after the interval, and on every tick in the minute after
// a file arrived, on a clock of the test's own and a folder whose busy state
// the test sets.

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/CoreLock.h"
#include "core/RunContext.h"
#include "core/SyncManager.h"
#include "fs/FilesControllerListener.h"
#include "fs/SyncFileEntry.h"
#include "orx/marlund-cpu/MarlundCpuSyncFolder.h"
#include "orx/marlund-cpu/MarlundCpuSyncFunctions.h"
#include "util/BencodedDict.h"

namespace {

using namespace MarlundCpu;

time_t testNow = 1700000000;
time_t TestClock() {
  return testNow;
}

// The job: it hands out the one folder and keeps the replies.
class FolderJob : public ITaskCallback {
 public:
  explicit FolderJob(MarlundCpuSyncFolder* folder) : folder_(folder) {}
  void OnRequestComplete(const std::shared_ptr<AbstractRequest>&,
                         const BencodedDict& reply) override {
    replies.push_back(reply.AsEntity().ToJson());
  }
  void RemoveRequest(const std::shared_ptr<AbstractRequest>&) override {}
  void OnCacheMiss(const RequestId&) override {}
  bool LaunchScript(std::unique_ptr<ExecuteScriptJob>&) override { return false; }
  MarlundCpuSyncFolder* AcquireSyncFolder(const std::string&, const std::string&,
                                          const std::function<void(BencodedDict&)>&) override {
    return folder_;
  }
  MarlundCpuSyncFolder* FindSyncFolder(const std::string&) override { return folder_; }
  void RemoveFolder(MarlundCpuSyncFolder&) override {}
  std::vector<std::string> replies;

 private:
  MarlundCpuSyncFolder* folder_;
};

// A receiving request whose folder is busy while the test says so; it
// counts the looks at the folder.
class WaitingRequest final : public TimedBasicSyncFunction {
 public:
  WaitingRequest(const BencodedDict& message, std::weak_ptr<ITaskCallback> callback)
      : TimedBasicSyncFunction(message, std::move(callback), "ro_secret") {}
  bool IsNewerThan(const BasicSyncFunction&) const override { return true; }
  ByteVector GetFolderHash(MarlundCpuSyncFolder&) override {
    ++looks;
    if (busy) throw std::runtime_error("busy receiving data");
    return ByteVector("\x12\x34", 2);
  }
  bool busy = true;
  int looks = 0;
};

class MarlundCpuTimedCheckTest : public testing::Test {
 protected:
  MarlundCpuTimedCheckTest() : manager_(SyncManager::Create()) {
    TimedBasicSyncFunction::SetClockForTesting(&TestClock);
    ScopedCoreLock lock;
    auto made = std::make_unique<MarlundCpuSyncFolder>(manager_->GetRunContext());
    made->transferId = 42;
    folder_ = made.release();
    manager_->RegisterSyncFolder(folder_);
    job_ = std::make_shared<FolderJob>(folder_);
  }
  ~MarlundCpuTimedCheckTest() override {
    {
      ScopedCoreLock lock;
      requests_.clear();
      manager_->RemoveTransfer(folder_, false);
    }
    SyncManager::Destroy();
    TimedBasicSyncFunction::SetClockForTesting(nullptr);
  }
  // A started request, its folder busy.
  std::shared_ptr<WaitingRequest> Start() {
    ScopedCoreLock lock;
    auto request = std::make_shared<WaitingRequest>(
        BencodedDict::FromJson(
            R"({"id":{"job":"j","n":1},"cmd":"recvfiles","opts":{"ro_secret":"S","location":"/l"}})")
            .AsDict(),
        job_);
    AbstractRequest::ActiveList none;
    EXPECT_TRUE(request->Execute(none));
    requests_.push_back(request);
    return request;
  }
  // Ticks once a second for seconds, until the request replied.
  void Tick(WaitingRequest& request, int seconds) {
    for (int i = 0; i < seconds && job_->replies.empty(); ++i) {
      ++testNow;
      ScopedCoreLock lock;
      request.OnTick();
    }
  }
  void Arrive(WaitingRequest& request) {
    ScopedCoreLock lock;
    const SyncFileEntry entry;
    request.OnFileDownloadCompleted(entry, folder_, 0);
  }

  SyncManager* manager_;
  MarlundCpuSyncFolder* folder_ = nullptr;
  std::shared_ptr<FolderJob> job_;
  std::vector<std::shared_ptr<WaitingRequest>> requests_;
};

// The last file arrives while the folder still settles: the reply follows
// the tick after it settled, not a minute later.
TEST_F(MarlundCpuTimedCheckTest, AFolderThatSettlesAfterTheLastArrivalRepliesAtTheNextTick) {
  const auto request = Start();
  ASSERT_EQ(request->looks, 1);
  Tick(*request, 5);
  EXPECT_EQ(request->looks, 1) << "no arrival: the interval holds";
  Arrive(*request);
  Tick(*request, 3);
  EXPECT_EQ(request->looks, 4) << "a look on each tick after the arrival";
  EXPECT_TRUE(job_->replies.empty());
  request->busy = false;
  Tick(*request, 1);
  ASSERT_EQ(job_->replies.size(), 1u);
  EXPECT_NE(job_->replies[0].find(R"("value":"1234")"), std::string::npos) << job_->replies[0];
}

// A file the folder finished downloading reaches the request through the
// folder itself: the next ticks look again, and the reply follows the tick
// after the folder settled, not the folder's next statistics pass.
TEST_F(MarlundCpuTimedCheckTest, AFileTheFolderDownloadedMakesTheNextTicksLook) {
  const auto request = Start();
  {
    ScopedCoreLock lock;
    SyncFileEntry file;
    file.SetName("a.dat");
    file.SetType(SyncFileEntry::kTypeFile);
    FilesControllerListener& folder = *folder_;
    folder.OnFileDownloadCompleted(&file, 1);
  }
  Tick(*request, 2);
  EXPECT_EQ(request->looks, 3);
  request->busy = false;
  Tick(*request, 1);
  EXPECT_EQ(job_->replies.size(), 1u);
}

// Once files have arrived, the folder's tree changing while no peer holds a
// file of it queued or in flight (its last file landing, its hash computed)
// is looked at there and then: the reply does not wait for a tick. Before
// any arrival (a sender's folder being indexed) a tree change is not.
TEST_F(MarlundCpuTimedCheckTest, TheLastFileLandingIsLookedAtWithoutWaitingForATick) {
  const auto request = Start();
  ASSERT_EQ(request->looks, 1);
  ScopedCoreLock lock;
  FilesControllerListener& folder = *folder_;
  folder.OnTreeHashUpdated();
  EXPECT_EQ(request->looks, 1) << "no file arrived yet";
  SyncFileEntry first;
  first.SetName("a.dat");
  first.SetType(SyncFileEntry::kTypeFile);
  folder.OnFileDownloadCompleted(&first, 1);
  EXPECT_TRUE(job_->replies.empty());
  request->busy = false;
  SyncFileEntry last;
  last.SetName("b.dat");
  last.SetType(SyncFileEntry::kTypeFile);
  folder.OnFileDownloadCompleted(&last, 1);
  ASSERT_EQ(job_->replies.size(), 1u) << "no tick ran: the landing itself completed it";
  EXPECT_NE(job_->replies[0].find(R"("value":"1234")"), std::string::npos) << job_->replies[0];
  EXPECT_EQ(request->looks, 2);
}

// Without arrivals, and once a minute has passed since the last one, a busy
// folder is looked at once an interval (more than 60 s after the last look).
TEST_F(MarlundCpuTimedCheckTest, ABusyFolderIsLookedAtEachIntervalOutsideTheMinuteAfterAnArrival) {
  const auto request = Start();
  Arrive(*request);
  Tick(*request, 60);
  EXPECT_EQ(request->looks, 61);
  Tick(*request, 60);
  EXPECT_EQ(request->looks, 61) << "the minute after the arrival is over";
  Tick(*request, 1);
  EXPECT_EQ(request->looks, 62);
  Tick(*request, 61);
  EXPECT_EQ(request->looks, 63);
  request->busy = false;
  Tick(*request, 60);
  EXPECT_TRUE(job_->replies.empty());
  Tick(*request, 1);
  EXPECT_EQ(job_->replies.size(), 1u);
}

}  // namespace
