#include "core/TransferWarningPeerTimeDiff.h"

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

int32_t TransferWarningPeerTimeDiff::Refresh(BaseTransfer*, bool) {
  peer_ = PeerID();
  return kRefreshDrop;
}

void TransferWarningPeerTimeDiff::WriteState(BencStreamWriter& writer) const {
  TransferWarning::WriteState(writer);
  writer.AddString("peer_id").AddBytes(peer_.data(), PeerID::kSize);
}

void TransferWarningPeerTimeDiff::SerializeData(BencodedDict& data, BaseTransfer*, uint64_t) const {
  data.InsertString("peer_id", peer_.ToHex());
}
