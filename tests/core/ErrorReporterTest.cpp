// Reports of folder-wide problems from any thread reaching the folder's
// error handler on the core thread.
#include "core/ErrorReporter.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/ErrorHandler.h"
#include "core/TransferError.h"
#include "support/FakeMonotonicSeconds.h"
#include "support/LogCapture.h"
#include "support/RunningMessageThread.h"
#include "support/WaitFor.h"

namespace {

// What reached the handler, in order: "error <scope> <code>" or
// "clear <scope>".
class RecordingHandler : public ErrorHandler {
 public:
  void HandleTransferError(const std::shared_ptr<BaseTransferError>& error) override {
    const auto transferError = error->AsTransferError();
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back("error " + std::to_string(transferError->GetScope()) + " " +
                      std::to_string(transferError->GetCode() - kSyncErrorBase) +
                      (error->IsActive() ? "" : " inactive") +
                      (error->IsCritical() ? " critical" : ""));
  }
  void ClearTransferErrors(int32_t scope) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back("clear " + std::to_string(scope));
  }
  // The reporter never calls these.
  void ClearError(int32_t, SYNC_ERROR) override { ADD_FAILURE(); }
  void RemoveErrorsIf(const ErrorPredicate&) override { ADD_FAILURE(); }
  SYNC_ERROR GetErrorCodeOfScope(int32_t) const override { return SE_NO_ERROR; }
  std::vector<std::string> Events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

class ErrorReporterTest : public ::testing::Test {
 protected:
  ErrorReporterTest() { reporter_.SetErrorHandler(handler_); }

  // The events once every report posted so far has run on the core thread.
  std::vector<std::string> Delivered() {
    EXPECT_TRUE(thread_.RunAndWait([] {}));
    return handler_->Events();
  }

  FakeMonotonicSeconds clock_;  // the core clocks, read by the errors made
  RunningMessageThread thread_;
  std::shared_ptr<RecordingHandler> handler_ = std::make_shared<RecordingHandler>();
  ErrorReporter<4> reporter_;
};

constexpr SYNC_ERROR kReportedCode = SE_NO_TRACKER_CONNECTION;  // number 11

TEST_F(ErrorReporterTest, RepeatsOfTheOwnScopeAreDroppedUnlessForced) {
  reporter_.ReportError(4, kReportedCode, false, "");
  reporter_.ReportError(4, kReportedCode, false, "");
  reporter_.ReportError(4, kReportedCode, true, "");
  EXPECT_EQ(Delivered(), (std::vector<std::string>{"error 4 11 critical", "error 4 11 critical"}));
}

TEST_F(ErrorReporterTest, ClearsComeBetweenErrors) {
  reporter_.ReportError(4, kReportedCode, false, "");
  reporter_.ReportError(4, SE_NO_ERROR, false, "");
  reporter_.ReportError(4, SE_NO_ERROR, false, "");
  reporter_.ReportError(4, kReportedCode, false, "");
  // Other scopes are never suppressed.
  reporter_.ReportError(3, kReportedCode, false, "");
  reporter_.ReportError(3, kReportedCode, false, "");
  EXPECT_EQ(Delivered(),
            (std::vector<std::string>{"error 4 11 critical", "clear 4", "error 4 11 critical",
                                      "error 3 11 critical", "error 3 11 critical"}));
}

TEST_F(ErrorReporterTest, AnOutOfRangeScopeIsAnAssertionAndNeverActive) {
  LogCapture log;
  reporter_.ReportError(15, kReportedCode, false, "");
  EXPECT_EQ(Delivered(), std::vector<std::string>{"error 15 11 inactive critical"});
  EXPECT_TRUE(log.Contains("assert failed"));
}

TEST_F(ErrorReporterTest, AReportForAGoneHandlerIsDropped) {
  std::weak_ptr<ErrorHandler> gone;
  {
    auto handler = std::make_shared<RecordingHandler>();
    gone = handler;
  }
  ErrorReporterMixin::ReportErrorAsync(gone, 3, kReportedCode, "");
  EXPECT_TRUE(thread_.RunAndWait([] {}));
}

TEST_F(ErrorReporterTest, ReportsFromManyThreadsPassTheRepeatCheckOnce) {
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  // Every thread reports the same code for the own scope: one gets through.
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([this] { reporter_.ReportError(4, kReportedCode, false, "same"); });
  }
  for (std::thread& thread : threads) thread.join();
  threads.clear();
  EXPECT_EQ(Delivered().size(), 1u);

  // Each thread reports its own code for another scope: all get through.
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back(
        [this, i] { reporter_.ReportError(3, kSyncErrorBase + 100 + i, false, "own"); });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(WaitFor([this] { return handler_->Events().size() == 1 + kThreads; }));
}

}  // namespace
