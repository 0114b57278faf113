/*
 * Gathers share announcements per own peer id and turns each id's batch into at most two LAN
 * pings, one for multicast and one for broadcast. Add fills the map, and Flush moves each batch
 * into SendLanPing and then clears the map. SendLanPing builds both dictionaries and hands the
 * non-empty ones to LANDiscovery as packets.
 */
#include "net/LanPingQueue.h"

#include <cstdlib>
#include <iterator>

#include "core/TransferSettings.h"
#include "logging/Log.h"
#include "net/LANDiscovery.h"
#include "net/Network.h"
#include "net/SyncPacket.h"
#include "net/UDPSocketManager.h"
#include "util/BencEntity.h"

namespace {

constexpr int32_t kLanPingPacketKind = 2;

// Where peers reach this agent's uTP: the IPv4 UDP manager's first socket.
int32_t LanPingPort() {
  const UDPSocketManager* udp4 = Net::GetUdpManager(false);
  return udp4 != nullptr ? udp4->GetLocalPort() : LanPingQueue::kNoUdp4Port;
}

// The "shares" list goes in while still empty, since LanPingAppendShare and LanPingHasShares use
// what Find returns without a null check.
BencEntity LanPingDictionary(const PeerID& own) {
  BencEntity ping(BENC_DICT);
  ping.AsDict().InsertString("m", "ping");
  ping.AsDict().InsertBytes("peer", own.data(), PeerID::kSize);
  ping.AsDict().InsertInt("port", LanPingPort());
  ping.AsDict().InsertList("shares");
  return ping;
}

void LanPingAppendShare(BencEntity& ping, const ByteVector& shareId) {
  BencEntity share;
  share.SetString(reinterpret_cast<const char*>(shareId.data()), shareId.size());
  ping.AsDict().Find("shares")->AsList().Append(std::move(share));
}

bool LanPingHasShares(const BencEntity& ping) {
  return ping.AsDict().Find("shares")->AsList().GetCount() != 0;
}

}  // namespace

LanPingQueue& LanPingQueue::Instance() {
  static LanPingQueue* queue = new LanPingQueue;
  return *queue;
}

void LanPingQueue::Add(const PeerID& own, const ByteVector& shareId,
                       std::shared_ptr<TransferSettings> settings) {
  // Adding the same share again under one id replaces its settings, so it is announced once.
  queue_[own][shareId] = std::move(settings);
}

void LanPingQueue::Flush(bool networkUp) {
  if (networkUp) {
    for (auto& [own, shares] : queue_) SendLanPing(own, std::move(shares));
  }
  queue_.clear();
}

void LanPingQueue::SendLanPing(const PeerID& own, Shares shares) {
  LogDebug(LogCategory::kPeerDiscovery, "Sending ping for %d shares",
           static_cast<int>(shares.size()));
  BencEntity multicast = LanPingDictionary(own);
  // Copied before any share is added, so both pings start with the same peer id and port.
  BencEntity broadcast = multicast;
  // Every draw uses up a slot, even when the mode has neither bit: of 40 shares, 39 are drawn and
  // one is left out. The emptiness test also keeps the modulo below from dividing by zero.
  for (size_t picked = 0; picked < kMaxSharesPerPing && !shares.empty(); ++picked) {
    auto share = std::next(shares.begin(), std::rand() % static_cast<int>(shares.size()));
    const int32_t mode = share->second->GetInt(TransferSettings::kFolderDefaultsLanDiscoveryMode);
    if ((mode & LANDiscovery::kModeMulticast) != 0) LanPingAppendShare(multicast, share->first);
    if ((mode & LANDiscovery::kModeBroadcast) != 0) LanPingAppendShare(broadcast, share->first);
    // Erasing makes the draws distinct; it comes last because share->first is read above.
    shares.erase(share);
  }
  if (LanPingHasShares(multicast)) {
    LANDiscovery::Get().SendMulticast(SyncPacket(multicast, kLanPingPacketKind));
  }
  if (LanPingHasShares(broadcast)) {
    LANDiscovery::Get().SendBroadcast(SyncPacket(broadcast, kLanPingPacketKind));
  }
}
