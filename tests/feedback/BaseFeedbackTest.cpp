/*
 * Follows a report from its start through preparation and sending to its end state, and checks the
 * controller's list of reports along the way. A scripted report runs a lambda as its preparation
 * on the disk thread, while cancels are made on the core side. Promises, a blocked disk thread and
 * a responder that holds answers pin each cancel to one phase, because the outcome differs by
 * phase. The controller tests then cover lookup by token, the active report, removal from the list
 * and a cancel that races the last answer.
 */
#include "feedback/BaseFeedback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/CoreLock.h"
#include "feedback/FeedbackController.h"
#include "fs/DiskIO.h"
#include "support/FeedbackFixture.h"
#include "support/WaitFor.h"

namespace {

const char kBaseOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const char kBaseBad[] =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

class BaseFeedbackTest : public FeedbackFixture {
 protected:
  // Holds the disk service's one thread until released, so that a report's
  // preparation waits behind it.
  void BlockDiskThread() {
    // The promise works once per test: a second get_future or set_value would throw. Each block
    // needs its release, or the disk thread stays in wait().
    diskIO_->RunAsync(
        DiskIO::kServiceDriveId, [this] { release_.get_future().wait(); }, [] {});
  }
  void ReleaseDiskThread() { release_.set_value(); }

  std::promise<void> release_;
};

TEST(FeedbackProgressTest, PercentagesStayWithinTheTotal) {
  FeedbackProgress progress;
  // With no total set, progress counts as complete rather than dividing by zero.
  EXPECT_EQ(progress.GetPercent(), 100u);
  // 1 of 3 is 33.3 percent, cut to 33. Advancing by 5 gives 6 of 3, which is capped at 100.
  progress.Set(1, 3);
  EXPECT_EQ(progress.GetPercent(), 33u);
  progress.Advance(5);
  EXPECT_EQ(progress.GetPercent(), 100u);
  // The largest 64-bit total: multiplying the done count by 100 in 64 bits would overflow here,
  // yet the result must still be 100.
  progress.Set(0, ~0ULL);
  progress.Advance(~0ULL);
  EXPECT_EQ(progress.GetPercent(), 100u);
}

TEST_F(BaseFeedbackTest, AReportWithoutPartsFinishesSentAtOnce) {
  // With no script there are no parts, so the address never has to answer.
  auto report = MakeReport("http://127.0.0.1:1/up", nullptr);
  Start(report);
  ASSERT_TRUE(Finished(report));
  EXPECT_EQ(report->GetState(), BaseFeedback::kFinished);
  EXPECT_EQ(report->GetProgress().GetPercent(), 100u);
}

TEST_F(BaseFeedbackTest, AFailedPartLeavesTheOthersSentAndTheReportFailed) {
  // The first part gets the 400, which is final and is not retried, so no time has to be advanced
  // before the next part goes out.
  HttpResponder responder("sequence", std::string(kBaseBad) + "=== next\n" + kBaseOk);
  const std::string a = WriteFile("a", "1");
  const std::string b = WriteFile("b", "2");
  const std::string c = WriteFile("c", "3");
  auto report = MakeReport(responder.Url("/up"), [&](ScriptedFeedback& self) {
    for (const std::string& path : {a, b, c}) self.QueueFilePart(path, false);
  });
  Start(report);
  ASSERT_TRUE(Finished(report));
  EXPECT_EQ(report->GetState(), BaseFeedback::kFinishedFailed);
  const std::vector<RecordedRequest> requests = ParseRequests(responder.Requests());
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].body, "2");
  EXPECT_EQ(requests[2].body, "3");
  // The failed part still counts in total_files, and the last file carries last_query=1 although
  // an earlier one failed.
  EXPECT_NE(requests[2].target.find("&last_query=1&total_files=3"), std::string::npos);
}

TEST_F(BaseFeedbackTest, ACancelBeforePreparationFinishesFailedAndCancelled) {
  bool prepared = false;
  auto report = MakeReport("http://127.0.0.1:1/up", [&](ScriptedFeedback&) { prepared = true; });
  // The order matters: the preparation is queued behind the blocked thread, so the cancel is in
  // place before the script could run. Released earlier, the script might set prepared first.
  BlockDiskThread();
  Start(report);
  OnCore([&] { report->Cancel(); });
  ReleaseDiskThread();
  ASSERT_TRUE(Finished(report));
  EXPECT_FALSE(prepared);
  EXPECT_TRUE(report->IsCancelled());
  EXPECT_EQ(report->GetState(), BaseFeedback::kFinishedFailed);
}

TEST_F(BaseFeedbackTest, ACancelDuringPreparationSendsNothing) {
  HttpResponder responder("answer", kBaseOk);
  const std::string file = WriteFile("a", "1");
  std::promise<void> cancelled;
  // Two signals fix the order: preparing tells the test that the script has begun, and cancelled
  // keeps the script waiting until the cancel is done. The flag is atomic because the two sides
  // run on different threads.
  std::atomic<bool> preparing{false};
  auto report = MakeReport(responder.Url("/up"), [&](ScriptedFeedback& self) {
    preparing = true;
    cancelled.get_future().wait();
    // Queued after the cancel, so this part has to be dropped without a request.
    self.QueueFilePart(file, false);
  });
  Start(report);
  ASSERT_TRUE(WaitFor([&] { return preparing.load(); }));
  OnCore([&] { report->Cancel(); });
  cancelled.set_value();
  ASSERT_TRUE(Finished(report));
  EXPECT_EQ(report->GetState(), BaseFeedback::kFinishedFailed);
  EXPECT_TRUE(ParseRequests(responder.Requests()).empty());
}

TEST_F(BaseFeedbackTest, ACancelDuringSendingStopsAtTheRunningPart) {
  HttpResponder responder("hold", kBaseOk);
  const std::string a = WriteFile("a", "1");
  const std::string b = WriteFile("b", "2");
  auto report = MakeReport(responder.Url("/up"), [&](ScriptedFeedback& self) {
    self.QueueFilePart(a, false);
    self.QueueFilePart(b, false);
  });
  Start(report);
  ASSERT_TRUE(PumpUntil([&] { return responder.Held() == 1; }));
  OnCore([&] { report->Cancel(); });
  responder.Release();
  // Twenty seconds is longer than the ten-second retry delay, so a retry or the second part would
  // have shown up by now.
  AdvanceSeconds(20);
  Pump();
  // Unlike a cancel before or during preparation, one made while a part is being sent does not
  // bring the report to a finished state; it empties the queue and leaves the state as it is.
  EXPECT_EQ(report->GetState(), BaseFeedback::kSending);
  EXPECT_TRUE(report->IsCancelled());
  EXPECT_EQ(report->GetQueuedPartCount(), 0u);
  EXPECT_EQ(ParseRequests(responder.Requests()).size(), 1u);
}

TEST_F(BaseFeedbackTest, TwoReportsOfOneSecondKeepTheirPartFilesApart) {
  HttpResponder responder("answer", kBaseOk);
  const std::string source = WriteFile("notes.log", std::string(5000, 'n'));
  std::vector<std::string> archives(2);
  auto makeReport = [&](size_t index) {
    // The index is captured by value because the script runs after makeReport has returned and its
    // parameter is gone.
    return MakeReport(responder.Url("/up"), [&, index](ScriptedFeedback& self) {
      ASSERT_TRUE(self.AddFilePart(source, "feedback_notes.log.zip"));
      archives[index] = self.GetPartsFolder() + "/feedback_notes.log.zip";
    });
  };
  auto first = makeReport(0);
  auto second = makeReport(1);
  Start(first);
  Start(second);
  ASSERT_TRUE(Finished(first));
  ASSERT_TRUE(Finished(second));
  EXPECT_EQ(first->GetState(), BaseFeedback::kFinished);
  EXPECT_EQ(second->GetState(), BaseFeedback::kFinished);
  // Both reports pack the same source under the same name, so only separate folders keep the two
  // archives from overwriting each other.
  EXPECT_NE(archives[0], archives[1]);
  const std::vector<RecordedRequest> requests = ParseRequests(responder.Requests());
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, requests[1].body);
  for (const RecordedRequest& request : requests) {
    EXPECT_NE(request.target.find("&file_name=feedback_notes.log.zip&"), std::string::npos);
  }
  // The report's folder goes with the report.
  const std::string folder = first->GetPartsFolder();
  first.reset();
  OnCore([] {});
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(BaseFeedbackTest, APathIsQueuedOncePerReport) {
  HttpResponder responder("answer", kBaseOk);
  const std::string file = WriteFile("a", "1");
  auto report = MakeReport(responder.Url("/up"), [&](ScriptedFeedback& self) {
    EXPECT_TRUE(self.QueueFilePart(file, false));
    EXPECT_FALSE(self.QueueFilePart(file, false));
  });
  Start(report);
  ASSERT_TRUE(Finished(report));
  EXPECT_EQ(report->GetState(), BaseFeedback::kFinished);
  EXPECT_EQ(ParseRequests(responder.Requests()).size(), 1u);
}

class FeedbackControllerTest : public FeedbackFixture {
 protected:
  std::shared_ptr<BaseFeedback> Logs(FeedbackController& controller, const std::string& token,
                                     const std::string& url = "http://127.0.0.1:1/up") {
    std::shared_ptr<BaseFeedback> report;
    OnCore([&] { report = controller.SendAgentErrorFilesList(url, token, ByteVector("a,b", 3)); });
    return report;
  }
};

TEST_F(FeedbackControllerTest, CancelsFindEveryReportOfTheirTokenAndNoneForAnEmptyOne) {
  // The completions are never drained here: the reports stay where they are.
  const uint32_t idle = diskIO_->RegisterQueue([] {});
  FeedbackController controller(runContext_, idle);
  auto first = Logs(controller, "t");
  auto other = Logs(controller, "u");
  auto second = Logs(controller, "t");
  std::shared_ptr<BaseFeedback> user;
  OnCore([&] { user = controller.SendFeedback("me@x", "sync", "text", false, true); });
  OnCore([&] {
    EXPECT_EQ(controller.GetReports().size(), 4u);
    EXPECT_EQ(controller.GetActiveFeedback(), first);
    // The user feedback carries no token, so an empty token must not be taken as a match for it.
    controller.CancelFeedback("");
    EXPECT_EQ(controller.GetReports().size(), 4u);
    EXPECT_FALSE(user->IsCancelled());
    // Both reports under "t" leave the list, which drops from 4 to 2, and the next one in order
    // becomes active.
    controller.CancelFeedback("t");
    EXPECT_TRUE(first->IsCancelled());
    EXPECT_TRUE(second->IsCancelled());
    EXPECT_FALSE(other->IsCancelled());
    EXPECT_EQ(controller.GetReports().size(), 2u);
    EXPECT_EQ(controller.GetActiveFeedback(), other);
    // This cancel goes to the report and not through the controller, so the report stays listed.
    other->Cancel();
    // Cancelled but listed: no longer active.
    EXPECT_EQ(controller.GetActiveFeedback(), user);
    controller.CancelFeedback("no such token");
    EXPECT_EQ(controller.GetReports().size(), 2u);
  });
}

TEST_F(FeedbackControllerTest, AReportThatCannotStartEndsFailedAndUnlisted) {
  // A context without the fixture's services: the start fails inside the send call, so the report
  // is already off the list when the call returns, and the caller still gets it back to read its
  // state.
  auto bare = std::make_shared<RunContext>();
  FeedbackController controller(bare, queueId_);
  auto report = Logs(controller, "t");
  OnCore([&] {
    EXPECT_TRUE(controller.GetReports().empty());
    EXPECT_EQ(controller.GetActiveFeedback(), nullptr);
  });
  EXPECT_EQ(report->GetState(), BaseFeedback::kFinishedFailed);
}

TEST_F(FeedbackControllerTest, AFinishedReportLeavesTheList) {
  HttpResponder responder("answer", kBaseOk);
  FeedbackController controller(runContext_, queueId_);
  auto report = Logs(controller, "t", responder.Url("/up"));
  ASSERT_TRUE(Finished(report));
  OnCore([&] {
    EXPECT_TRUE(controller.GetReports().empty());
    // A second notice for a report that is already off the list must change nothing.
    controller.OnFeedbackFinished(report.get());
  });
  EXPECT_EQ(report->GetState(), BaseFeedback::kFinished);
  const std::vector<RecordedRequest> requests = ParseRequests(responder.Requests());
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].target.find("&type=0&token=t&file_name=files.csv."), std::string::npos)
      << requests[0].target;
}

// A cancel from another thread (as the local API's threads make one, under
// the core lock) while the core thread takes the answer to the report's
// last part: whichever comes first, the report leaves the list, nothing is
// sent again and, under ThreadSanitizer, nothing races.
TEST_F(FeedbackControllerTest, ACancelRacingTheLastPartsAnswerEndsTheReportOnce) {
  HttpResponder responder("answer", kBaseOk);
  FeedbackController controller(runContext_, queueId_);
  // Repeated rounds give the two threads a chance to meet in different orders. They share one
  // responder, so its request total must equal the round number.
  for (size_t round = 1; round <= 12; ++round) {
    SCOPED_TRACE(round);
    auto report = Logs(controller, "t", responder.Url("/up"));
    // Waiting for the request to arrive means that the answer is on its way when the cancel
    // starts.
    ASSERT_TRUE(PumpUntil([&] { return ParseRequests(responder.Requests()).size() == round; }));
    std::thread cancel([&] {
      ScopedCoreLock lock;
      controller.CancelFeedback("t");
    });
    // The answer reaches the core thread by itself; the pumps drain what
    // either end leaves.
    Pump();
    cancel.join();
    ASSERT_TRUE(PumpUntil([&] { return controller.GetReports().empty(); }));
    // A minute covers three retry delays of ten seconds, so a stray retry would be seen in the
    // count below.
    AdvanceSeconds(60);
    OnCore([&] {
      EXPECT_TRUE(report->GetState() == BaseFeedback::kFinished || report->IsCancelled())
          << report->GetState();
      EXPECT_EQ(report->GetQueuedPartCount(), 0u);
    });
    EXPECT_EQ(ParseRequests(responder.Requests()).size(), round);
  }
}

}  // namespace
