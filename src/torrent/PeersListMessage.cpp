/*
 * Delivers a received peers list to the controller's listener, provided sender and controller
 * still exist when the message runs.
 */
#include "torrent/PeersListMessage.h"

#include <utility>

#include "fs/FilesControllerListener.h"
#include "fs/SyncFilesController.h"

PeersListMessage::PeersListMessage(std::weak_ptr<SyncPeer> sender,
                                   std::weak_ptr<const SyncFilesController> controller,
                                   FileEntryWeakPtr entry, std::vector<PeerID> peers)
    : sender_(std::move(sender)),
      controller_(std::move(controller)),
      entry_(entry),
      peers_(std::move(peers)) {}

void PeersListMessage::Run() {
  const std::shared_ptr<SyncPeer> sender = sender_.lock();
  const std::shared_ptr<const SyncFilesController> controller = controller_.lock();
  if (sender == nullptr || controller == nullptr) return;
  // The locked pointers keep both alive through this call; entry_ is passed on still weak, so its
  // target may be gone.
  controller->GetListener().OnPeersList(entry_, sender, peers_);
}
