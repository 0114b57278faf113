#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util/BencEntity.h"
#include "util/ByteVector.h"

class BaseFeedback;
class RunContext;

// The one entry point of feedback reports: the web UI's user feedback and
// the console's uploads of the agent's logs, of folders' events logs and of
// an error's file list. It makes, starts and lists each report until the
// report finishes or a cancel of its token stops it; reports run side by
// side. The core manager owns the one controller of a run and makes it
// current; destroying it cancels every report still listed.
//
// Threads: core thread or under the core lock (checked on entry).
class FeedbackController {
 public:
  static constexpr uint32_t kUnsetQueue = ~0u;

  // completionQueueId: where the reports' preparation completes (the core
  // thread's disk queue unless given).
  explicit FeedbackController(std::shared_ptr<RunContext> runContext,
                              uint32_t completionQueueId = kUnsetQueue);
  ~FeedbackController();
  FeedbackController(const FeedbackController&) = delete;
  FeedbackController& operator=(const FeedbackController&) = delete;

  // The core manager's controller; null when there is none.
  static FeedbackController* Current();
  static void SetCurrent(FeedbackController* controller);

  std::shared_ptr<BaseFeedback> SendFeedback(const std::string& email, const std::string& issue,
                                             const std::string& text, bool sendLogs, bool anonymous,
                                             std::vector<std::string> extraFiles = {});
  std::shared_ptr<BaseFeedback> SendAgentLogs(const std::string& url, const std::string& pingUrl,
                                              const std::string& token, bool includeFileTree,
                                              std::pair<int64_t, int64_t> logInterval,
                                              bool includeDumps);
  std::shared_ptr<BaseFeedback> SendAgentEventsLogs(const std::string& url,
                                                    const std::string& token,
                                                    std::vector<std::string> folders,
                                                    const BencEntity* rules, bool estimate);
  std::shared_ptr<BaseFeedback> SendAgentErrorFilesList(const std::string& url,
                                                        const std::string& token,
                                                        ByteVector filesList);

  // The oldest listed report that is neither finished nor cancelled.
  std::shared_ptr<BaseFeedback> GetActiveFeedback() const;
  // Cancels and unlists every report of the token; an empty token (the
  // user's own reports carry none) cancels nothing.
  void CancelFeedback(const std::string& token);
  void OnFeedbackFinished(const BaseFeedback* report);

  const std::vector<std::shared_ptr<BaseFeedback>>& GetReports() const { return reports_; }

 private:
  uint32_t QueueId();
  std::shared_ptr<BaseFeedback> Start(std::shared_ptr<BaseFeedback> report);

  std::shared_ptr<RunContext> runContext_;
  uint32_t completionQueueId_;
  std::vector<std::shared_ptr<BaseFeedback>> reports_;
};
