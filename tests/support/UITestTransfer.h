#pragma once

#include <memory>
#include <string>

#include "core/PeerID.h"
#include "core/SyncPeer.h"
#include "net/util/SockAddr.h"
#include "support/TestTransfer.h"
#include "transfer/PeerOrClusterID.h"

// A test transfer whose peers and reference peers the test sets, for the
// user-interface listeners that read them.
class UITestTransfer : public TestTransfer {
 public:
  using TestTransfer::TestTransfer;

  // A peer of id fill... (20 bytes); online ones have an address.
  std::shared_ptr<SyncPeer> AddPeer(char fill, const std::string& name, bool online) {
    const std::string id(20, fill);
    auto peer = std::make_shared<SyncPeer>(PeerID::FromBytes(id.data(), id.size()));
    peer->SetName(name);
    if (online) {
      peer->SetAddress(SockAddr::FromIPv4(0x0A000000u + static_cast<uint8_t>(fill), 4000),
                       TRANSPORT::TCP, PeerVersion(0x04010001), ByteVector(),
                       SyncPeer::kStoredPeer);
    }
    peers_.push_back(peer);
    return peer;
  }
  // n configured reference peers, none of them among the transfer's peers.
  void SetReferencePeerCount(size_t n) {
    referencePeers_.clear();
    for (size_t i = 0; i < n; ++i) {
      const std::string id(20, static_cast<char>('r' + i));
      referencePeers_.emplace_back(PeerID::FromBytes(id.data(), id.size()));
    }
  }
  void DropPeers() {
    for (const std::shared_ptr<SyncPeer>& peer : peers_) peer->Detach();
    peers_.clear();
  }
};
