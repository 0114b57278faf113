#pragma once

#include <cstdint>
#include <memory>

#include "feedback/BaseFeedbackSender.h"

// Sends the report's estimate of its upload size ("&size=") with an empty
// body. Core thread.
class FeedbackEstimatedSizeSender final : public BaseFeedbackSender {
 public:
  FeedbackEstimatedSizeSender(const std::shared_ptr<BaseFeedback>& report, uint64_t size);

 protected:
  bool PrepareRequest() override { return true; }
  std::string GetUrl() override;

 private:
  uint64_t size_;
};
