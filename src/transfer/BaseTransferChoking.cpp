// How many of the folder's peers it downloads from at once: with
// choke_peers on, the per-second pass moves the limit with the measured
// download rates, unchokes peers chosen at random that have something to
// offer while below it, and chokes the slowest one while above it.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <queue>
#include <random>
#include <vector>

#include "core/CoreClock.h"
#include "core/SyncPeer.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "transfer/BaseTransfer.h"

namespace {

constexpr const char* kChokingPass = "UpdateNumberOfActivePeers";
// The multiplicative generator's modulus.
constexpr int kChokingModulus = 2147483647;

}  // namespace

void BaseTransfer::UpdateNumberOfActivePeers(bool force) {
  // Without peers the limit keeps its value.
  if (peers_.empty()) return;
  const auto random = [this] { return random_ ? random_() : std::rand(); };
  int32_t valid = 0;
  int32_t unchoked = 0;
  uint64_t sumDown = 0;
  uint64_t sumUp = 0;
  using Ranked = std::pair<uint64_t, SyncPeer*>;
  const auto slower = [](const Ranked& a, const Ranked& b) { return a.first > b.first; };
  std::priority_queue<Ranked, std::vector<Ranked>, decltype(slower)> slowest(slower);
  for (auto it = peers_.rbegin(); it != peers_.rend(); ++it) {
    SyncPeer& peer = **it;
    if (!peer.IsOnline()) continue;
    ++valid;
    uint64_t down = 0;
    if (const std::optional<PeerLink> link = GetPeerLink(peer)) {
      down = link->down;
      if (down != 0) {
        sumDown += down;
        sumUp += link->up;
      }
    }
    if (!peer.IsChoked()) {
      ++unchoked;
      slowest.emplace(peer.GetRateKey(), &peer);
    }
    // 0: the peer sizes its queue by its own measured rate.
    peer.UpdateQueueLimit(down);
  }

  const int32_t old = activePeerLimit_;
  int32_t limit = old;
  if (unchoked >= 1) {
    const double average = static_cast<double>(sumDown / 1024 / static_cast<uint64_t>(unchoked));
    if (average > 2.0) {
      limit = old + 1;
    } else if (sumDown > 1023 && average <= 1.0) {
      limit = old - 1;
    }
    activePeerLimit_ = limit;
  }
  const int64_t now = CachedMonotonicSeconds();
  if (limit < valid && random() % 30 + 30 < now - activePeerLimitTime_) {
    limit += 2;
    activePeerLimitTime_ = now;
  }
  limit = std::max(std::min(limit, std::max(valid, 2)), std::min(valid, 2));
  activePeerLimit_ = limit;

  const ByteVector& tag = GetLogTag();
  const auto summary = [&](int32_t now_unchoked) {
    LogDebug(LogCategory::kCore,
             "SF[%R]: %s : avrDownSpeed = %Lu, avrUpSpeed = %Lu, unchoked = %d (was %d), peers = "
             "%z, valid peers = %d",
             &tag, kChokingPass, static_cast<unsigned long long>(sumDown >> 10),
             static_cast<unsigned long long>(sumUp >> 10), now_unchoked, unchoked, peers_.size(),
             valid);
  };
  if (unchoked < limit) {
    std::vector<std::shared_ptr<SyncPeer>> order = peers_;
    int seed = random() % kChokingModulus;
    std::minstd_rand0 generator(static_cast<uint32_t>(seed == 0 ? 1 : seed));
    std::shuffle(order.begin(), order.end(), generator);
    int32_t added = 0;
    for (const std::shared_ptr<SyncPeer>& peer : order) {
      if (added >= limit - unchoked) break;
      if (!peer->IsOnline() || !peer->IsChoked()) continue;
      if (!force && peer->GetStats().bytesToDownload == 0) continue;
      peer->Unchoke();
      ++added;
    }
    if (added != 0) summary(unchoked + added);
  } else if (!slowest.empty() && limit < unchoked) {
    if (slowest.top().second->Choke()) summary(unchoked - 1);
  }
  if (limit != old) {
    LogDebug(LogCategory::kCore, "SF[%R]: %s : connection limit = %d (was %d)", &tag,
             kChokingPass, limit, old);
  }
}
