#pragma once

#include <ctime>
#include <memory>

class BaseTransfer;
class BencodedDict;
class FolderKey;

namespace MarlundCpu {

class Job;

// What the scripted command processor needs of the console client: a way
// to send its messages and to make the folders it moves files through. Core
// thread.
class IServerMsgCallback {
 public:
  virtual ~IServerMsgCallback() = default;
  virtual void SendServerMessage(BencodedDict& message) = 0;
  // The command-processor folder made (or found) for key from a console
  // "workflowTransfer" entry whose "path" and "secret" the request set; null
  // when none could be.
  virtual BaseTransfer* AddSyncFolder(const std::shared_ptr<FolderKey>& key,
                                      const BencodedDict& entry) = 0;
};

// The processor's entry point: the console's "marlundCpu" messages, its
// "workflowTransfer" policy entries and the job transfers coming and going.
// Core thread.
class IRequestDispatcher {
 public:
  virtual ~IRequestDispatcher() = default;
  // False when the entry could not be handed to its job.
  virtual bool OnPolicyJob(const std::shared_ptr<FolderKey>& key, const BencodedDict& entry) = 0;
  virtual void OnServerMessage(const BencodedDict& message) = 0;
  virtual void OnJobTransferAdded(Job* job) = 0;
  // expected: the job should be known (its removal, not its destruction).
  virtual void OnJobTransferRemoved(Job* job, bool expected) = 0;
  // Once a second: requests waiting too long for their job go.
  virtual void OnSecondsTick(time_t now) = 0;
};

// The process's dispatcher.
IRequestDispatcher& GetDispatcher();

}  // namespace MarlundCpu
