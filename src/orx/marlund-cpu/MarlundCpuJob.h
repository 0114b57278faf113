#pragma once

#include <memory>
#include <string>

#include "transfer/BaseTransfer.h"

class BencodedDict;
class FolderKey;
class RunContext;

namespace MarlundCpu {

class JobImpl;

// One run of a console workflow, a transfer of kind 2 without files or
// peers and without a record of its own (the console's policy makes it
// again), which owns the run's executor. Core thread.
class Job final : public BaseTransfer {
 public:
  Job(const std::shared_ptr<RunContext>& runContext, const std::string& workflowRunId);
  ~Job() override;

  void OnPolicyJob(const std::shared_ptr<FolderKey>& key, const BencodedDict& entry);
  void DispatchRequest(const BencodedDict& message);
  std::string GetWorkflowJobId() const;
  const std::shared_ptr<JobImpl>& GetImpl() const { return impl_; }

  int32_t GetKind() const override { return kWorkflow; }
  bool InitDiscovery() override { return false; }
  bool IsReadWrite() const override { return false; }
  std::string GetPath() const override;
  // The executor stops first: every running request is cancelled.
  bool Remove(bool deleteFiles) override;

 private:
  std::shared_ptr<JobImpl> impl_;
  bool leftDispatcher_ = false;
};

}  // namespace MarlundCpu
