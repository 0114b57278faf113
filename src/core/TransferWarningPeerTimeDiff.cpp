/*
 * Ties a warning to one peer ID and keeps it while that peer is in the folder's list with the
 * time-difference error. An unset ID makes the warning inactive, which is how both a saved state
 * without a usable ID and a settled clock end it.
 */
#include "core/TransferWarningPeerTimeDiff.h"

#include <memory>

#include "core/SyncPeer.h"
#include "transfer/BaseTransfer.h"
#include "util/BencEntity.h"
#include "util/BencStreamWriter.h"

TransferWarningPeerTimeDiff::TransferWarningPeerTimeDiff(const PeerID& peer)
    : TransferWarning(kType), peer_(peer) {}

TransferWarningPeerTimeDiff::TransferWarningPeerTimeDiff(const BencodedDict& saved)
    : TransferWarning(saved) {
  const BencEntity* peer = saved.Find("peer_id");
  if (peer != nullptr && peer->IsString()) {
    const std::string_view bytes = peer->GetStringView();
    peer_ = PeerID::FromBytes(bytes.data(), bytes.size());
  }
}

bool TransferWarningPeerTimeDiff::IsActive() const {
  return TransferWarning::IsActive() && peer_.IsSet();
}

int32_t TransferWarningPeerTimeDiff::Refresh(BaseTransfer* transfer, bool) {
  if (transfer == nullptr) return kRefreshDrop;
  for (const std::shared_ptr<SyncPeer>& peer : *transfer->GetPeers()) {
    if (peer == nullptr || !(peer->GetPeerID() == peer_)) continue;
    if (peer->GetLastError() == SE_MC_EXCESSIVE_TIME_DIFF) return kRefreshUnchanged;
    // The clocks agree again: no peer is left to show.
    peer_ = PeerID();
    return kRefreshDrop;
  }
  // A peer missing from the list drops the warning too, but peer_ keeps its ID.
  return kRefreshDrop;
}

void TransferWarningPeerTimeDiff::WriteState(BencStreamWriter& writer) const {
  TransferWarning::WriteState(writer);
  // Saved as raw bytes, as the restoring constructor expects; SerializeData gives the hex form
  // instead.
  writer.AddString("peer_id").AddBytes(peer_.data(), PeerID::kSize);
}

void TransferWarningPeerTimeDiff::SerializeData(BencodedDict& data, BaseTransfer*, uint64_t) const {
  data.InsertString("peer_id", peer_.ToHex());
}
