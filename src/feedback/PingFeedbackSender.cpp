#include "feedback/PingFeedbackSender.h"

#include <utility>

#include "feedback/BaseFeedback.h"
#include "util/UrlUtil.h"

PingFeedbackSender::PingFeedbackSender(const std::weak_ptr<BaseFeedback>& report,
                                       std::string pingUrl, std::string token,
                                       std::shared_ptr<RunContext> runContext)
    : BaseFeedbackSender(std::move(token), std::move(runContext)),
      pingUrl_(std::move(pingUrl)),
      progressOf_(report) {
  triesLeft_ = 1;
}

std::string PingFeedbackSender::GetUrl() {
  std::string url = pingUrl_ + "?token=" + UrlEncodeString(token_);
  if (const std::shared_ptr<BaseFeedback> report = progressOf_.lock()) {
    url += "&progress=" + std::to_string(report->GetProgress().GetPercent());
  }
  return url;
}

void PingFeedbackSender::OnSendingCompleted(bool success) {
  triesLeft_ = 1;
  BaseFeedbackSender::OnSendingCompleted(success);
}
