#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/PeerID.h"

// What one remote peer's virtual sockets hold of frames begun and not yet
// complete, over all its tunnels. Each socket's reader holds at most one
// such frame (a merge message of up to 64 MiB, a piece of up to 32 MiB), and
// nothing bounds how many sockets a peer opens: together its frames stay
// within the budget (peer_max_undelivered_mb), and a reader whose new frame
// would pass it is closed with its error.
//
// Threads: any; the count is atomic, the registry under its own lock.
class PeerFrameBudget {
 public:
  // The budget shared by every socket of peer, made on first use and kept
  // while a socket holds it; limit (bytes) replaces the one it had.
  static std::shared_ptr<PeerFrameBudget> ForPeer(const PeerID& peer, uint64_t limit);

  PeerFrameBudget(const PeerID& peer, uint64_t limit) : peer_(peer), limit_(limit) {}

  // True when bytes more stay within the limit: they are then held. False
  // writes the refusal's line, at most one a second per peer with the count
  // refused since the last.
  bool TryTake(uint64_t bytes);
  void Give(uint64_t bytes);

  const PeerID& Peer() const { return peer_; }
  uint64_t Held() const { return held_.load(); }
  uint64_t Limit() const { return limit_.load(); }
  void SetLimit(uint64_t limit) { limit_.store(limit); }

 private:
  void LogRefusal(uint64_t bytes);

  const PeerID peer_;
  std::atomic<uint64_t> limit_;
  std::atomic<uint64_t> held_{0};
  std::atomic<int64_t> refusalSecond_{-1};
  std::atomic<uint64_t> refusedSinceLine_{0};
};

// One reader's frame in progress: what it holds of its peer's budget, given
// back when the frame is complete, dropped, or the reader goes. Without a
// budget (a socket outside tunnels) every frame is taken.
//
// Threads: the reader's network thread.
class PeerFrameHold {
 public:
  PeerFrameHold() = default;
  ~PeerFrameHold() { End(); }
  PeerFrameHold(const PeerFrameHold&) = delete;
  PeerFrameHold& operator=(const PeerFrameHold&) = delete;

  // The frame begun takes bytes in place of the last one's; false (holding
  // nothing) past the budget.
  bool Begin(const std::shared_ptr<PeerFrameBudget>& budget, uint64_t bytes);
  void End();
  uint64_t Bytes() const { return bytes_; }

 private:
  std::shared_ptr<PeerFrameBudget> budget_;
  uint64_t bytes_ = 0;
};
