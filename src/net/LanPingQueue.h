#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "core/PeerID.h"
#include "util/ByteVector.h"

class BencEntity;
class TransferSettings;

// The LAN pings of one second: the shares each own peer id announces, each
// with its discovery's settings (which say whether it goes by multicast, by
// broadcast or both). Filled by the discoveries' seconds, sent and emptied
// at the end of that second. Process-wide; core thread only.
class LanPingQueue {
 public:
  // At most this many shares go into one ping.
  static constexpr size_t kMaxSharesPerPing = 39;
  // The "port" of a ping while there is no IPv4 UDP manager or it has no
  // socket.
  static constexpr int32_t kNoUdp4Port = -1;

  using Shares = std::map<ByteVector, std::shared_ptr<TransferSettings>>;

  static LanPingQueue& Instance();

  void Add(const PeerID& own, const ByteVector& shareId,
           std::shared_ptr<TransferSettings> settings);
  // Sends one ping per own id, in id order, when networkUp; then empties the
  // queue either way.
  void Flush(bool networkUp);
  bool IsEmpty() const { return queue_.empty(); }

  // Announces up to kMaxSharesPerPing shares drawn at random (rand()): those
  // whose folder_defaults.lan_discovery_mode has bit 1 by multicast, bit 2 by
  // broadcast, each copy only when it lists a share.
  static void SendLanPing(const PeerID& own, Shares shares);

 private:
  LanPingQueue() = default;

  std::map<PeerID, Shares> queue_;
};
