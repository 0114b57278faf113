#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "feedback/AllLogsFeedback.h"

class CoarseThreadTimer;
class PingFeedbackSender;

// The console's request for the agent's logs ("upload_logs"): the log
// archives within its interval, optionally the folders' file trees and the
// crash dumps of the storage folder, with a progress ping to the console's
// ping URL every 10 seconds while the report runs. The URL carries the
// request's token.
class AgentLogsFeedback final : public AllLogsFeedback {
 public:
  static constexpr int64_t kPingSeconds = 10;

  struct DumpFile {
    std::string folder;
    std::string name;
    int64_t modificationTime = 0;
  };

  AgentLogsFeedback(std::shared_ptr<RunContext> runContext, uint32_t completionQueueId,
                    std::string serverUrl, std::string pingUrl, std::string token,
                    bool includeFileTree, std::pair<int64_t, int64_t> interval, bool includeDumps);
  ~AgentLogsFeedback() override;

  // Arms the ping timer; the controller calls it once the report is held
  // by shared pointer.
  void StartPings();
  std::string GetUploadUrl() const override;
  // The ".dmp" files of the storage folder; empty when it cannot be listed.
  static std::vector<DumpFile> CollectDumps();

  const std::string& GetPingUrl() const { return pingUrl_; }
  bool IncludesDumps() const { return includeDumps_; }
  bool IncludesFileTree() const { return includeFileTree_; }

 protected:
  uint64_t GetPrepareStepCount() const override;
  void PrepareFeedback() override;
  void PreparePartOfFeedback() override;

 private:
  void OnPingTimer();

  std::string pingUrl_;
  bool includeFileTree_;
  bool includeDumps_;
  std::shared_ptr<CoarseThreadTimer> pingTimer_;
  std::shared_ptr<PingFeedbackSender> pingSender_;
  std::vector<DumpFile> dumps_;
};
