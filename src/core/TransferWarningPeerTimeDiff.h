#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/PeerID.h"
#include "core/TransferWarning.h"

// A peer's clock differs too much from ours. Saved always. Core thread only.
class TransferWarningPeerTimeDiff : public TransferWarning {
 public:
  static constexpr int32_t kType = 4;

  explicit TransferWarningPeerTimeDiff(const PeerID& peer);
  // "peer_id" of exactly 20 bytes; any other value leaves no peer.
  explicit TransferWarningPeerTimeDiff(const BencodedDict& saved);

  bool IsActive() const override;
  // Dropped once the peer is not among the folder's connected peers with the
  // time-difference error.
  int32_t Refresh(BaseTransfer* transfer, bool recheck) override;
  uint64_t GetCount() const override { return 1; }
  void WriteState(BencStreamWriter& writer) const override;
  void SerializeData(BencodedDict& data, BaseTransfer* transfer, uint64_t limit) const override;

  const PeerID& GetPeer() const { return peer_; }

 private:
  PeerID peer_;
};
