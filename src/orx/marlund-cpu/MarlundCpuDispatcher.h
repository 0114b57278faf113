#pragma once

#include <cstddef>
#include <ctime>
#include <functional>
#include <list>
#include <map>
#include <string>

#include "orx/marlund-cpu/IServerMsgCallback.h"
#include "util/BencEntity.h"

namespace MarlundCpu {

// Routes each console request to the job its "id" names, holds requests
// whose job does not exist yet until its policy makes it, and prunes the
// response cache when a job goes. Core thread.
class DispatcherImpl final : public IRequestDispatcher {
 public:
  // Requests wait at most this long for their job, and at most this many.
  static constexpr time_t kPendingLifetime = 86400;
  static constexpr size_t kMaxPending = 10000;
  using Clock = std::function<time_t()>;
  // finder: the job of a policy job id (null when none).
  using JobFinder = std::function<Job*(const std::string& jobId)>;

  DispatcherImpl(Clock clock, JobFinder finder);

  bool OnPolicyJob(const std::shared_ptr<FolderKey>& key, const BencodedDict& entry) override;
  void OnServerMessage(const BencodedDict& message) override;
  void OnJobTransferAdded(Job* job) override;
  void OnJobTransferRemoved(Job* job, bool expected) override;
  void OnSecondsTick(time_t now) override;

  size_t PendingCount() const { return pending_.size(); }

 private:
  struct PendingRequest {
    std::string job;
    time_t queuedAt = 0;
    BencEntity message;
  };

  Clock clock_;
  JobFinder finder_;
  std::map<std::string, Job*> jobs_;
  std::list<PendingRequest> pending_;
};

}  // namespace MarlundCpu
