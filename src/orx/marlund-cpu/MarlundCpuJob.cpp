#include "orx/marlund-cpu/MarlundCpuJob.h"

#include "core/SyncManager.h"
#include "orx/ManagedClient.h"
#include "orx/marlund-cpu/IServerMsgCallback.h"
#include "orx/marlund-cpu/MarlundCpuJobImpl.h"
#include "util/PathMacros.h"

namespace MarlundCpu {

namespace {

std::weak_ptr<IServerMsgCallback> ConsoleClient() {
  SyncManager* manager = SyncManager::Instance();
  if (manager == nullptr || !manager->GetManagedClient()) return {};
  return std::static_pointer_cast<IServerMsgCallback>(manager->GetManagedClient());
}

}  // namespace

Job::Job(const std::shared_ptr<RunContext>& runContext, const std::string& workflowRunId)
    : BaseTransfer(kWorkflow, runContext),
      impl_(std::make_shared<JobImpl>(workflowRunId, ConsoleClient())) {}

Job::~Job() {
  // A job that goes without its removal leaves the dispatcher here.
  if (!leftDispatcher_) GetDispatcher().OnJobTransferRemoved(this, false);
}

void Job::OnPolicyJob(const std::shared_ptr<FolderKey>& key, const BencodedDict& entry) {
  impl_->OnPolicyJob(key, entry);
}

void Job::DispatchRequest(const BencodedDict& message) {
  impl_->DispatchRequest(message);
}

std::string Job::GetWorkflowJobId() const {
  return impl_->GetJobId();
}

std::string Job::GetPath() const {
  return GetFoldersStoragePath();
}

bool Job::Remove(bool deleteFiles) {
  impl_->Stop();
  leftDispatcher_ = true;
  GetDispatcher().OnJobTransferRemoved(this, true);
  return BaseTransfer::Remove(deleteFiles);
}

}  // namespace MarlundCpu
