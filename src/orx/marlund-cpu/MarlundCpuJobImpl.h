#pragma once

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "orx/marlund-cpu/IServerMsgCallback.h"
#include "orx/marlund-cpu/MarlundCpuRequest.h"
#include "util/BencEntity.h"
#include "util/ByteVector.h"

class BencodedDict;
class FolderKey;

namespace MarlundCpu {

// A request needs the policy of a folder that the console has not sent yet:
// the request waits for it.
class TransferPending : public std::runtime_error {
 public:
  explicit TransferPending(std::shared_ptr<FolderKey> folderKey)
      : std::runtime_error("Transfer policy is not available yet"), key(std::move(folderKey)) {}
  std::shared_ptr<FolderKey> key;
};

// One row of the command table: a command name and the factory of its
// request.
using CommandFactory = std::function<std::shared_ptr<AbstractRequest>(
    const BencodedDict& message, std::weak_ptr<ITaskCallback> callback)>;
struct CommandTableEntry {
  std::string name;
  CommandFactory factory;
};
// The commands built so far, in table order.
const std::vector<CommandTableEntry>& GetCommandTable();

// The executor of one command-processor job: it answers repeated requests
// from the response cache, refuses a request already running, makes and
// starts the others, parks those whose folder has no policy yet and sends
// the replies through the console client. Owned by shared pointer (its
// requests hold it weakly). Core thread.
class JobImpl : public ITaskCallback, public std::enable_shared_from_this<JobImpl> {
 public:
  // messages: where replies go (held weakly: the console client may go
  // first).
  JobImpl(std::string jobId, std::weak_ptr<IServerMsgCallback> messages);
  ~JobImpl() override;

  // Cancels every active request and forgets them.
  bool Stop();
  // Keeps the folder's policy and restarts every request parked for it.
  void OnPolicyJob(const std::shared_ptr<FolderKey>& key, const BencodedDict& entry);
  // Throws std::runtime_error for an unknown command.
  void DispatchRequest(const BencodedDict& message);
  const std::string& GetJobId() const { return jobId_; }
  const std::vector<std::shared_ptr<AbstractRequest>>& GetActiveRequests() const {
    return activeRequests_;
  }

  void OnRequestComplete(const std::shared_ptr<AbstractRequest>& request,
                         const BencodedDict& reply) override;
  void RemoveRequest(const std::shared_ptr<AbstractRequest>& request) override;
  void OnCacheMiss(const RequestId& id) override;
  bool LaunchScript(std::unique_ptr<ExecuteScriptJob>& job) override;
  MarlundCpuSyncFolder* AcquireSyncFolder(
      const std::string& secret, const std::string& path,
      const std::function<void(BencodedDict& policy)>& fill) override;
  MarlundCpuSyncFolder* FindSyncFolder(const std::string& secret) override;
  void RemoveFolder(MarlundCpuSyncFolder& folder) override;
  // The policy kept for a share id; null when none came.
  const BencEntity* GetFolderPolicy(const ByteVector& shareId) const;

 private:
  struct ParkedRequest {
    std::shared_ptr<FolderKey> key;
    std::shared_ptr<AbstractRequest> request;
  };
  bool FindRequest(const RequestId& id) const;
  void StartRequest(const std::shared_ptr<AbstractRequest>& request);
  // Makes and starts the request of the message (no cache asked).
  void RunRequest(const BencodedDict& message);

  std::vector<std::shared_ptr<AbstractRequest>> activeRequests_;
  std::string jobId_;
  std::vector<ParkedRequest> parkedRequests_;
  std::weak_ptr<IServerMsgCallback> messageCallback_;
  std::map<ByteVector, BencEntity> folderPolicies_;
  // The messages of requests the cache claimed, until its reply or miss.
  std::map<RequestId, BencEntity> awaitingCache_;
};

}  // namespace MarlundCpu
