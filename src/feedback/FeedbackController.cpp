#include "feedback/FeedbackController.h"

#include <algorithm>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/RunContext.h"
#include "core/SyncMessageThread.h"
#include "feedback/AgentErrorFilesListFeedback.h"
#include "feedback/AgentEventsLogsFeedback.h"
#include "feedback/AgentLogsFeedback.h"
#include "feedback/BaseFeedback.h"
#include "feedback/SyncFeedback.h"

namespace {

FeedbackController* current = nullptr;

}  // namespace

FeedbackController::FeedbackController(std::shared_ptr<RunContext> runContext,
                                       uint32_t completionQueueId)
    : runContext_(std::move(runContext)), completionQueueId_(completionQueueId) {}

FeedbackController::~FeedbackController() {
  if (current == this) current = nullptr;
  std::vector<std::shared_ptr<BaseFeedback>> reports = std::move(reports_);
  reports_.clear();
  for (const std::shared_ptr<BaseFeedback>& report : reports) {
    report->SetController(nullptr);
    report->Cancel();
  }
}

FeedbackController* FeedbackController::Current() {
  return current;
}

void FeedbackController::SetCurrent(FeedbackController* controller) {
  current = controller;
}

uint32_t FeedbackController::QueueId() {
  if (completionQueueId_ == kUnsetQueue) {
    completionQueueId_ = static_cast<uint32_t>(SyncMessageThread::Instance().GetDiskIOQueueId());
  }
  return completionQueueId_;
}

std::shared_ptr<BaseFeedback> FeedbackController::Start(std::shared_ptr<BaseFeedback> report) {
  if (!report->Start()) {
    // Nothing will ever run it: it ends now, as failed, and is not listed.
    report->FinishUnstarted();
    return report;
  }
  report->SetController(this);
  reports_.push_back(report);
  return report;
}

std::shared_ptr<BaseFeedback> FeedbackController::SendFeedback(
    const std::string& email, const std::string& issue, const std::string& text, bool sendLogs,
    bool anonymous, std::vector<std::string> extraFiles) {
  AssertCoreLockHeld();
  return Start(std::make_shared<SyncFeedback>(RunContext::Copy(runContext_), QueueId(),
                                              anonymous ? std::string() : email, issue, text,
                                              sendLogs, std::move(extraFiles)));
}

std::shared_ptr<BaseFeedback> FeedbackController::SendAgentLogs(
    const std::string& url, const std::string& pingUrl, const std::string& token,
    bool includeFileTree, std::pair<int64_t, int64_t> logInterval, bool includeDumps) {
  AssertCoreLockHeld();
  auto report =
      std::make_shared<AgentLogsFeedback>(RunContext::Copy(runContext_), QueueId(), url, pingUrl,
                                          token, includeFileTree, logInterval, includeDumps);
  report->StartPings();
  return Start(std::move(report));
}

std::shared_ptr<BaseFeedback> FeedbackController::SendAgentEventsLogs(
    const std::string& url, const std::string& token, std::vector<std::string> folders,
    const BencEntity* rules, bool estimate) {
  AssertCoreLockHeld();
  const std::unique_ptr<AgentEventsLogsFeedback::Source> source =
      AgentEventsLogsFeedback::ConsoleSource();
  return Start(std::make_shared<AgentEventsLogsFeedback>(
      RunContext::Copy(runContext_), QueueId(), url, token, std::move(folders), rules, estimate,
      *source, CachedWallClockSeconds()));
}

std::shared_ptr<BaseFeedback> FeedbackController::SendAgentErrorFilesList(const std::string& url,
                                                                          const std::string& token,
                                                                          ByteVector filesList) {
  AssertCoreLockHeld();
  return Start(std::make_shared<AgentErrorFilesListFeedback>(
      RunContext::Copy(runContext_), QueueId(), url, token, std::move(filesList)));
}

std::shared_ptr<BaseFeedback> FeedbackController::GetActiveFeedback() const {
  AssertCoreLockHeld();
  for (const std::shared_ptr<BaseFeedback>& report : reports_) {
    if (report->GetState() >= BaseFeedback::kFinished || report->IsCancelled()) continue;
    return report;
  }
  return nullptr;
}

void FeedbackController::CancelFeedback(const std::string& token) {
  AssertCoreLockHeld();
  if (token.empty()) return;
  std::vector<std::shared_ptr<BaseFeedback>> cancelled;
  for (auto it = reports_.begin(); it != reports_.end();) {
    if ((*it)->GetToken() == token) {
      cancelled.push_back(std::move(*it));
      it = reports_.erase(it);
    } else {
      ++it;
    }
  }
  for (const std::shared_ptr<BaseFeedback>& report : cancelled) {
    report->SetController(nullptr);
    report->Cancel();
  }
}

void FeedbackController::OnFeedbackFinished(const BaseFeedback* report) {
  AssertCoreLockHeld();
  const auto found = std::find_if(
      reports_.begin(), reports_.end(),
      [report](const std::shared_ptr<BaseFeedback>& held) { return held.get() == report; });
  if (found == reports_.end()) return;
  // The report may be running this call: it goes once the caller's frame
  // has unwound.
  std::shared_ptr<BaseFeedback> keep = std::move(*found);
  reports_.erase(found);
  (*keep).SetController(nullptr);
}
