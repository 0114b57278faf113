#pragma once

#include <memory>
#include <vector>

#include "core/PeerID.h"
#include "core/SyncThreadMessage.h"
#include "fs/FileEntryWeakPtr.h"

class SyncFilesController;
class SyncPeer;

// A peer's list of the other agents it exchanges one file with, on its way
// to the share's transfer (the files controller's listener), which connects
// the file's torrent to those it can. It holds everything weakly: a peer,
// controller or entry that goes meanwhile is not kept alive, and a message
// whose peer or controller went does nothing.
//
// Made on the core thread by the connection that received the list, posted
// to the core thread so that the transfer acts after the current frame.
class PeersListMessage : public SyncThreadMessage {
 public:
  PeersListMessage(std::weak_ptr<SyncPeer> sender,
                   std::weak_ptr<const SyncFilesController> controller, FileEntryWeakPtr entry,
                   std::vector<PeerID> peers);

  void Run() override;

  const std::vector<PeerID>& GetPeers() const { return peers_; }

 private:
  std::weak_ptr<SyncPeer> sender_;
  std::weak_ptr<const SyncFilesController> controller_;
  FileEntryWeakPtr entry_;
  std::vector<PeerID> peers_;
};
