#include "fs/FilesControllerListener.h"

#include "core/TransferSize.h"

FilesControllerListenerStub& FilesControllerListenerStub::Get() {
  static FilesControllerListenerStub stub;
  return stub;
}

std::shared_ptr<SyncPeer> FilesControllerListenerStub::FindPeerById(const PeerID& /*id*/) {
  return nullptr;
}

std::shared_ptr<const FilesControllerListener::PeerList> FilesControllerListenerStub::GetPeers() {
  static const std::shared_ptr<const PeerList> empty = std::make_shared<const PeerList>();
  return empty;
}

std::shared_ptr<TransferSize> FilesControllerListenerStub::GetTransferSize() {
  // A new set each time: a caller that counts into it changes nobody else's.
  return std::make_shared<TransferSize>();
}
