#include "orx/marlund-cpu/MarlundCpuDispatcher.h"

#include <exception>
#include <set>
#include <stdexcept>
#include <utility>

#include "core/CoreClock.h"
#include "core/SyncManager.h"
#include "logging/Log.h"
#include "orx/ManagedClient.h"
#include "orx/marlund-cpu/MarlundCpuCache.h"
#include "orx/marlund-cpu/MarlundCpuJob.h"
#include "util/BencodedDict.h"

namespace MarlundCpu {

DispatcherImpl::DispatcherImpl(Clock clock, JobFinder finder)
    : clock_(std::move(clock)), finder_(std::move(finder)) {}

void DispatcherImpl::OnServerMessage(const BencodedDict& message) {
  try {
    const BencEntity* id = message.Find("id");
    if (id == nullptr || !id->IsDict()) throw std::runtime_error("missing request id");
    const std::string jobId = id->AsDict().GetString("job");
    const auto found = jobs_.find(jobId);
    if (found != jobs_.end()) {
      found->second->DispatchRequest(message);
      return;
    }
    if (pending_.size() >= kMaxPending) {
      LogDebug(LogCategory::kStandard | LogCategory::kCommandProcessor,
               "MarlundCPU: too many queued requests, dropping the oldest");
      pending_.pop_front();
    }
    pending_.push_back(PendingRequest{jobId, clock_(), message.AsEntity()});
    LogDebug(LogCategory::kDetail28 | LogCategory::kCommandProcessor,
             "Request queued and will be executed on policy arrival");
  } catch (const std::exception& failure) {
    LogDebug(LogCategory::kStandard | LogCategory::kCommandProcessor,
             "MarlundCPU: error processing command: %s", failure.what());
  }
}

void DispatcherImpl::OnJobTransferAdded(Job* job) {
  if (job == nullptr) return;
  const std::string jobId = job->GetWorkflowJobId();
  jobs_[jobId] = job;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->job == jobId) {
      const BencEntity message = std::move(it->message);
      it = pending_.erase(it);
      try {
        // The job may go while its requests run: look it up again.
        const auto present = jobs_.find(jobId);
        if (present == jobs_.end()) break;
        present->second->DispatchRequest(message.AsDict());
      } catch (const std::exception& failure) {
        LogDebug(LogCategory::kStandard | LogCategory::kCommandProcessor, "MarlundCPU error: %s",
                 failure.what());
      }
    } else if (it->queuedAt + kPendingLifetime < clock_()) {
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
}

void DispatcherImpl::OnJobTransferRemoved(Job* job, bool expected) {
  bool found = false;
  for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
    if (it->second != job) continue;
    jobs_.erase(it);
    found = true;
    break;
  }
  if (!found) {
    if (expected) ASSERT_FAILED();
    return;
  }
  std::set<std::string> live;
  for (const auto& [jobId, each] : jobs_) live.insert(jobId);
  GetResponseCache()->RetainJobRuns(live);
}

void DispatcherImpl::OnSecondsTick(time_t now) {
  while (!pending_.empty() && pending_.front().queuedAt + kPendingLifetime < now) {
    pending_.pop_front();
  }
  // Later arrivals may be older when the clock was set back: look at all.
  for (auto it = pending_.begin(); it != pending_.end();) {
    it = it->queuedAt + kPendingLifetime < now ? pending_.erase(it) : std::next(it);
  }
}

bool DispatcherImpl::OnPolicyJob(const std::shared_ptr<FolderKey>& key, const BencodedDict& entry) {
  const std::string jobId = entry.GetString("workflowTransferId");
  Job* job = finder_ ? finder_(jobId) : nullptr;
  if (job == nullptr) {
    LogDebug(LogCategory::kStandard | LogCategory::kCommandProcessor,
             "Policy specifies MCPU transfer for non-existing MCPU job=%S", jobId.c_str());
    return false;
  }
  try {
    job->OnPolicyJob(key, entry);
    return true;
  } catch (const std::exception& failure) {
    // The entry did not reach its job: the policy is applied again later.
    LogDebug(LogCategory::kStandard | LogCategory::kCommandProcessor,
             "MarlundCPU: error processing new transfer from policy: %s", failure.what());
    return false;
  }
}

IRequestDispatcher& GetDispatcher() {
  static auto* dispatcher = new DispatcherImpl(
      [] { return static_cast<time_t>(CachedWallClockSeconds()); },
      [](const std::string& jobId) -> Job* {
        SyncManager* manager = SyncManager::Instance();
        if (manager == nullptr || !manager->GetManagedClient()) return nullptr;
        BaseTransfer* transfer = manager->GetManagedClient()->GetTransferByJobId(jobId);
        return transfer != nullptr && transfer->GetKind() == BaseTransfer::kWorkflow
                   ? static_cast<Job*>(transfer)
                   : nullptr;
      });
  return *dispatcher;
}

}  // namespace MarlundCpu
