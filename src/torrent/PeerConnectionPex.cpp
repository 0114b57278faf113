// Peer exchange: a connection tells its peer which other agents the torrent
// is connected to, and hands a received list on to the share's transfer.

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/SettingsRecords.h"
#include "core/SyncThreadMessage.h"
#include "logging/Log.h"
#include "torrent/PeerConnection.h"
#include "torrent/PeerWire.h"
#include "torrent/PeersListMessage.h"
#include "torrent/TorrentFile.h"
#include "util/BencEntity.h"
#include "util/Bencoding.h"
#include "util/ParseBounds.h"

void PeerConnection::SendPeersList() {
  if (!CoreSettings().pex.load() || GetPeerVersion() <= kPexVersion || torrent_ == nullptr) return;
  std::vector<const ByteVector*> ids;
  for (const std::shared_ptr<TorrentPeer>& connection : torrent_->GetConnections()) {
    if (connection.get() == this) continue;
    // A connection still before the peer's handshake has no id to tell.
    if (connection->GetPeerId().size() != PeerID::kSize) continue;
    ids.push_back(&connection->GetPeerId());
  }
  if (ids.empty()) return;
  if (ids.size() > kMaxPexPeers) {
    // Not a secret: which peers a peer hears of.
    const int seed = rand() % 2147483647;
    std::minstd_rand0 generator(seed != 0 ? static_cast<uint32_t>(seed) : 1u);
    std::shuffle(ids.begin(), ids.end(), generator);
    ids.resize(kMaxPexPeers);
  }
  std::string payload = "d5:peersl";
  for (const ByteVector* id : ids) {
    payload += "20:";
    payload.append(reinterpret_cast<const char*>(id->data()), id->size());
  }
  payload += "ee";
  SendMessage(PeerWire::VR_PEERS_LIST, reinterpret_cast<const uint8_t*>(payload.data()),
              payload.size());
}

bool PeerConnection::OnPeersList(const uint8_t* payload, size_t length) {
  if (!CoreSettings().pex.load()) {
    LogDebugLine("got PEX message while it's disabled locally");
    return false;
  }
  BencEntity dict;
  if (!Bencoding::ParseAll(reinterpret_cast<const char*>(payload), length, dict,
                           ParseBounds::kTorrentWire.treeBytes) ||
      !dict.IsDict()) {
    return false;
  }
  const BencEntity* peers = dict.AsDict().Find("peers");
  if (peers == nullptr || !peers->IsList() || torrent_ == nullptr) return false;
  std::vector<PeerID> ids;
  // The list is the peer's: an element that is no peer id is skipped, and
  // one line counts them.
  size_t skipped = 0;
  for (const BencEntity& element : peers->GetVectorUnchecked()) {
    const std::string_view id = element.IsString() ? element.GetStringView() : std::string_view();
    if (id.size() != PeerID::kSize) {
      ++skipped;
      continue;
    }
    ids.push_back(PeerID::FromBytes(reinterpret_cast<const uint8_t*>(id.data()), id.size()));
  }
  if (skipped != 0) LogDebugLine("PEX message: %z malformed peer ids skipped", skipped);
  LogDebugLine("Got PEX message with %z peers", ids.size());
  PostToMessageThread(std::make_unique<PeersListMessage>(peer_, torrent_->GetController(),
                                                         torrent_->GetEntryRef(), std::move(ids)));
  return true;
}
