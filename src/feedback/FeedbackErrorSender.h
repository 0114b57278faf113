#pragma once

#include <memory>
#include <string>

#include "feedback/BaseFeedbackSender.h"

// Tells the server why a report has nothing to send ("&error=1"), the
// message as the JSON object {"msg": ...}. Core thread.
class FeedbackErrorSender final : public BaseFeedbackSender {
 public:
  FeedbackErrorSender(const std::shared_ptr<BaseFeedback>& report, std::string message);

 protected:
  bool PrepareRequest() override;
  std::string GetUrl() override;

 private:
  std::string message_;
};
