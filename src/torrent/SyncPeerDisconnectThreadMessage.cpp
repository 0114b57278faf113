/*
 * Turns a peer connection change into a deferred listener call: the constructor pins the torrent
 * and stores the details, Run resolves the peer and the controller only when its turn comes, and
 * the destructor drops the pin whether or not anything was delivered.
 */
#include "torrent/SyncPeerDisconnectThreadMessage.h"

#include <utility>

#include "fs/FilesControllerListener.h"
#include "fs/SyncFilesController.h"
#include "logging/Log.h"
#include "torrent/BaseTorrentFile.h"

SyncPeerDisconnectThreadMessage::SyncPeerDisconnectThreadMessage(BaseTorrentFile* torrent,
                                                                 std::weak_ptr<SyncPeer> peer,
                                                                 bool stopped, uint64_t error,
                                                                 std::string reason,
                                                                 bool socketFailure)
    : torrent_(torrent),
      peer_(std::move(peer)),
      error_(error),
      stopped_(stopped),
      reason_(std::move(reason)),
      socket_failure_(socketFailure) {
  if (torrent_ == nullptr) ASSERT_FATAL();
  torrent_->AddIoRef();
}

SyncPeerDisconnectThreadMessage::~SyncPeerDisconnectThreadMessage() {
  torrent_->ReleaseIoRef();
}

void SyncPeerDisconnectThreadMessage::Run() {
  // The locked pointer holds the peer through the whole listener call, so a listener that drops
  // its own reference does not end the peer midway.
  const std::shared_ptr<SyncPeer> peer = peer_.lock();
  if (peer == nullptr) return;
  const std::shared_ptr<SyncFilesController> controller = torrent_->GetController();
  if (controller == nullptr) return;
  controller->GetListener().OnTorrentConnectionChanged(torrent_, peer, stopped_, error_, reason_,
                                                       socket_failure_);
}
