#include "feedback/FeedbackEstimatedSizeSender.h"

#include <string>

#include "feedback/BaseFeedback.h"

FeedbackEstimatedSizeSender::FeedbackEstimatedSizeSender(
    const std::shared_ptr<BaseFeedback>& report, uint64_t size)
    : BaseFeedbackSender(report), size_(size) {}

std::string FeedbackEstimatedSizeSender::GetUrl() {
  const std::shared_ptr<BaseFeedback> report = LockReport();
  if (report == nullptr) return std::string();
  return report->GetUploadUrl() + "&size=" + std::to_string(size_);
}
