#pragma once

#include <memory>
#include <string>
#include <vector>

#include "feedback/AllLogsFeedback.h"

// The user's feedback from the web UI, uploaded to the feedback server:
// "feedback.txt" in "<report id>.fbc", the extra files, and, when the user
// asks for the logs, the log archives and the folders' file trees (which
// are only gathered then).
class SyncFeedback final : public AllLogsFeedback {
 public:
  static constexpr const char* kProductCode = "ORX";

  SyncFeedback(std::shared_ptr<RunContext> runContext, uint32_t completionQueueId,
               const std::string& email, const std::string& issue, const std::string& feedbackText,
               bool sendLogs, std::vector<std::string> extraFiles);

  // The text of "feedback.txt".
  std::string BuildFeedbackText(const std::string& email, const std::string& issue,
                                const std::string& feedbackText) const;
  const std::string& GetReportText() const { return reportText_; }
  bool SendsLogs() const { return sendLogs_; }

 protected:
  void PreparePartOfFeedback() override;

 private:
  bool sendLogs_;
  std::string reportText_;
  std::vector<std::string> extraFiles_;
};
