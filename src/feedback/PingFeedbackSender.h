#pragma once

#include <memory>
#include <string>

#include "feedback/BaseFeedbackSender.h"

// The logs report's progress ping to the console: "?token=" and
// "&progress=" after the console's ping URL, one attempt, never retried (the
// attempt number reads 4, and 5 on the first ping after a failed one), and
// silent for good after a 400. Tells nobody when it ends. Core thread.
class PingFeedbackSender final : public BaseFeedbackSender {
 public:
  PingFeedbackSender(const std::weak_ptr<BaseFeedback>& report, std::string pingUrl,
                     std::string token, std::shared_ptr<RunContext> runContext);

 protected:
  bool PrepareRequest() override { return true; }
  std::string GetUrl() override;
  void OnSendingCompleted(bool success) override;

 private:
  std::string pingUrl_;
  std::weak_ptr<BaseFeedback> progressOf_;
};
