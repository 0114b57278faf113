#pragma once

class BaseTransfer;
class BencodedDict;
class FolderKey;

namespace MarlundCpu {

// What the scripted command processor needs of the console client: a way
// to send its messages and to make the folders it moves files through. Core
// thread.
class IServerMsgCallback {
 public:
  virtual ~IServerMsgCallback() = default;
  virtual void SendServerMessage(BencodedDict& message) = 0;
  // The folder made for key from a console entry; null when none could be.
  virtual BaseTransfer* AddSyncFolder(const FolderKey& key, const BencodedDict& entry) = 0;
};

// Takes the console's "marlundCpu" messages. Core thread.
class IRequestDispatcher {
 public:
  virtual ~IRequestDispatcher() = default;
  virtual void OnServerMessage(BencodedDict& message) = 0;
};

// The process's dispatcher. The processor's commands are not built: it logs
// each message as an error it cannot process and answers nothing.
IRequestDispatcher& GetDispatcher();

}  // namespace MarlundCpu
