#pragma once

#include <utility>
#include <vector>

#include "core/PeerMessageConnectionCallback.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"

// What arrives at a test-held end of a peer message connection: each
// message kept (owned), the closes counted, and whether it came up.
class PeerMessageRecorder : public PeerMessageConnectionCallback {
 public:
  bool OnPeerMessage(PeerMessageConnection*, BencodedDict& message) override {
    if (message.AsEntity().GetMapUnchecked().empty()) {
      ++closes;
      return true;
    }
    BencEntity copy(message.AsEntity());
    copy.MakeOwned();
    messages.push_back(std::move(copy));
    return true;
  }
  void OnPeerMessageConnected(PeerMessageConnection*) override { connected = true; }

  std::vector<BencEntity> messages;
  int closes = 0;
  bool connected = false;
};
