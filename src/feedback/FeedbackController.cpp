#include "feedback/FeedbackController.h"

#include <algorithm>

#include "core/CoreLock.h"
#include "logging/Log.h"

FeedbackController& FeedbackController::Instance() {
  static FeedbackController controller;
  return controller;
}

std::shared_ptr<FeedbackController::Report> FeedbackController::Start(
    std::shared_ptr<Report> report) {
  AssertCoreLockHeld();
  if (!toldNotSent_) {
    toldNotSent_ = true;
    LogDebug(LogCategory::kConsoleClient, "FEEDBACK: reports are kept but not sent yet");
  }
  running_.push_back(report);
  return report;
}

std::shared_ptr<FeedbackController::Report> FeedbackController::SendAgentLogs(
    const std::string& url, const std::string& pingUrl, const std::string& token,
    bool includeFileTree, std::pair<int64_t, int64_t> logInterval, bool includeDumps) {
  auto report = std::make_shared<Report>();
  report->kind = ReportKind::kAgentLogs;
  report->url = url;
  report->pingUrl = pingUrl;
  report->token = token;
  report->includeFileTree = includeFileTree;
  report->logInterval = logInterval;
  report->includeDumps = includeDumps;
  return Start(std::move(report));
}

std::shared_ptr<FeedbackController::Report> FeedbackController::SendAgentEventsLogs(
    const std::string& url, const std::string& token, std::vector<std::string> folders,
    const BencEntity* rules, bool estimate) {
  auto report = std::make_shared<Report>();
  report->kind = ReportKind::kAgentEventsLogs;
  report->url = url;
  report->token = token;
  report->folders = std::move(folders);
  if (rules != nullptr) report->rules = *rules;
  report->estimate = estimate;
  return Start(std::move(report));
}

std::shared_ptr<FeedbackController::Report> FeedbackController::SendErrorFilesList(
    const std::string& url, const std::string& token, std::string csv) {
  auto report = std::make_shared<Report>();
  report->kind = ReportKind::kErrorFilesList;
  report->url = url;
  report->token = token;
  report->bytes = std::move(csv);
  return Start(std::move(report));
}

void FeedbackController::CancelReport(const std::string& token) {
  AssertCoreLockHeld();
  running_.erase(std::remove_if(running_.begin(), running_.end(),
                                [&token](const std::shared_ptr<Report>& report) {
                                  return report->token == token;
                                }),
                 running_.end());
}
