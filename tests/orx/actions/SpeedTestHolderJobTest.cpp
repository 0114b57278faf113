#include "orx/actions/SpeedTestHolderJob.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/CoreLock.h"
#include "core/RunContext.h"
#include "core/SyncMessageThread.h"
#include "fs/DiskIO.h"
#include "net/NetSpeedTest.h"
#include "support/RecordingConsole.h"
#include "support/RunningMessageThread.h"
#include "support/WaitFor.h"
#include "util/BencodedDict.h"

namespace {

using Strings = std::vector<std::string>;

// A console whose actions run on a drive of a real disk pool, completed by
// the process's core thread.
class SpeedTestActionTest : public ::testing::Test {
 protected:
  SpeedTestActionTest() {
    context_->diskIO = diskIO_;
    thread_ = std::make_unique<RunningMessageThread>(context_);
  }
  ~SpeedTestActionTest() override {
    console_.reset();
    thread_.reset();
  }

  void OnCore(const std::function<void()>& function) { ASSERT_TRUE(thread_->RunAndWait(function)); }
  void Act(const std::string& json) {
    const BencEntity message = BencodedDict::FromJson(json);
    OnCore([&] { console_->Handler()->OnActionMessage(message.AsDict()); });
  }
  size_t Running() {
    size_t count = 0;
    OnCore([&] { count = console_->Handler()->RunningJobCount(); });
    return count;
  }

  std::shared_ptr<RunContext> context_ = std::make_shared<RunContext>();
  std::shared_ptr<DiskIO> diskIO_ = std::make_shared<DiskIO>();
  const int64_t drive_ = diskIO_->CreateDriveId(1, false);
  std::unique_ptr<RunningMessageThread> thread_;
  std::unique_ptr<RecordingConsole> console_ = std::make_unique<RecordingConsole>(diskIO_, drive_);
};

}  // namespace

TEST_F(SpeedTestActionTest, AMessageWithoutSecretOrDirectionIsRefused) {
  Act(R"({"m":"action","action":"testNetworkSpeed","token":"a1","direction":1})");
  Act(R"({"m":"action","action":"testNetworkSpeed","token":"a2","secret":"AAAA"})");
  EXPECT_EQ(console_->Replies(),
            (Strings{R"({"error":"'secret' key is missing","m":"action","token":"a1"})",
                     R"({"error":"'direction' key is missing","m":"action","token":"a2"})"}));
  EXPECT_EQ(Running(), 0u);
}

// A test that fails as it starts sends its one report, complete, and the
// job that held it ends.
TEST_F(SpeedTestActionTest, ATestThatFailsAtOnceSendsItsReportAndEnds) {
  Act(R"({"m":"action","action":"testNetworkSpeed","token":"n1","secret":"ABCDEFGHIJKLMNOPQRSTUVWXYZ234567",)"
      R"("direction":1,"packetSize":1})");
  ASSERT_TRUE(WaitFor([&] { return Running() == 0; }));
  EXPECT_EQ(console_->Replies(),
            Strings{R"({"complete":1,"ext":false,"info":"test failed","m":"action","token":"n1"})"});
}

// A running test holds its job in the drive's queue until the console
// cancels; the test's own "cancelled" report still reaches the console, and
// nothing follows it.
TEST_F(SpeedTestActionTest, ACancelEndsTheTestWithItsOwnReport) {
  SpeedTestHolderJob* holder = nullptr;
  OnCore([&] {
    auto job = std::make_unique<SpeedTestHolderJob>(console_->Handler(), "c1", context_,
                                                    std::make_unique<NetSpeedTest>(), drive_);
    holder = job.get();
    holder->GetTest().AddStatusObserver([holder](const std::string& text, bool ext, bool done) {
      holder->OnSpeedTestReport(text, ext, done);
    });
    job->SetCompletionQueueId(SyncMessageThread::Instance().GetDiskIOQueueId());
    std::unique_ptr<Worker::Job> queued(std::move(job));
    ASSERT_TRUE(diskIO_->AddJob(drive_, queued, true));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(5 * SpeedTestHolderJob::kPaceMs));
  EXPECT_EQ(Running(), 1u) << "the job waits for its test";
  EXPECT_TRUE(console_->Replies().empty());

  const BencEntity cancel = BencodedDict::FromJson(R"({"m":"action_cancel","token":"c1"})");
  OnCore([&] { console_->Handler()->OnActionCancel(cancel.AsDict()); });
  ASSERT_TRUE(WaitFor([&] { return Running() == 0; }));
  EXPECT_EQ(console_->Replies(),
            Strings{R"({"complete":1,"ext":false,"info":"cancelled","m":"action","token":"c1"})"});
}
