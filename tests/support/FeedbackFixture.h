#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/RunContext.h"
#include "feedback/BaseFeedback.h"
#include "support/FakeTimerClock.h"
#include "support/HttpResponder.h"
#include "support/RunningMessageThread.h"
#include "support/StorageFolder.h"
#include "support/TempFolder.h"
#include "util/ThreadTimerQueue.h"

class DiskIO;

// One request the responder recorded.
struct RecordedRequest {
  std::string method;
  std::string target;  // path and query
  std::string contentType;
  std::string body;
};
// The requests of the responder's record, in order.
std::vector<RecordedRequest> ParseRequests(const std::string& record);
// The SHA-256 of bytes as sha256sum prints it, in upper case.
std::string Sha256OfFile(const std::string& path);

// A report whose preparation runs the test's function.
class ScriptedFeedback final : public BaseFeedback {
 public:
  using Prepare = std::function<void(ScriptedFeedback&)>;
  ScriptedFeedback(std::shared_ptr<RunContext> runContext, uint32_t queueId, std::string url,
                   std::string token, Prepare prepare)
      : BaseFeedback(std::move(runContext), queueId, std::move(url), std::move(token)),
        prepare_(std::move(prepare)) {}

  using BaseFeedback::MakePartsFolder;
  using BaseFeedback::SetFailed;

 protected:
  void PreparePartOfFeedback() override {
    if (prepare_) prepare_(*this);
  }

 private:
  Prepare prepare_;
};

// The feedback code's surroundings: a storage folder, the core thread, an
// HTTP client pool, a disk I/O service whose completions the test drains on
// the core thread, and a fake clock under the senders' timers, moved only by
// the test. Uploads go straight out through the HTTP client.
class FeedbackFixture : public ::testing::Test {
 protected:
  FeedbackFixture();
  ~FeedbackFixture() override;

  // Runs the function on the core thread (holding the core lock).
  void OnCore(const std::function<void()>& function);
  // Completes the finished disk jobs and fires the due timers, on the core
  // thread.
  void Pump();
  // Pumps until condition holds (a minute at most).
  bool PumpUntil(const std::function<bool()>& condition);
  // Moves the timers' clock and pumps.
  void AdvanceSeconds(int64_t seconds);
  void SetPartSize(int32_t size);
  std::shared_ptr<ScriptedFeedback> MakeReport(const std::string& url,
                                               ScriptedFeedback::Prepare prepare,
                                               const std::string& token = std::string());
  // Starts it on the core thread.
  void Start(const std::shared_ptr<BaseFeedback>& report);
  bool Finished(const std::shared_ptr<BaseFeedback>& report);
  // A file of content in the test's own folder.
  std::string WriteFile(const std::string& name, const std::string& content);

  StorageFolder storage_;
  TempFolder files_;
  RunningMessageThread core_;
  std::shared_ptr<RunContext> runContext_ = std::make_shared<RunContext>();
  std::shared_ptr<DiskIO> diskIO_;
  uint32_t queueId_ = 0;
  FakeTimerClock clock_;
  ThreadTimerQueue timers_{clock_};
};
