#pragma once

// A connection pool driven by the fuzz target's thread, which also plays the
// core thread, and the wire end at the bottom of a fuzzed chain.

#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "net/ConnectionPool.h"
#include "net/DataPipe.h"
#include "net/DataPipeMessageThread.h"

class FuzzWire : public TerminalDataPipe {
 public:
  explicit FuzzWire(ConnectionPool* pool)
      : TerminalDataPipe(pool, SockAddr(), TRANSPORT::TCP, false) {
    StartActivityClock();
  }
  bool Write(PacketSpan&&) override { return GetState() <= kReady; }
  bool Write(std::span<const uint8_t>) override { return GetState() <= kReady; }
  bool Flush() override { return true; }
};

class FuzzConfig : public DataPipeMessageThreadConfig {
 public:
  bool PostFunction(std::function<void()>&& function) override {
    queue.push_back(std::move(function));
    return true;
  }
  bool IsRunning() override { return true; }
  void AddTimer(std::shared_ptr<ThreadTimer>) override {}
  bool IsOwnThread() override { return true; }
  std::deque<std::function<void()>> queue;
};

struct FuzzNetwork {
  FuzzNetwork() : pool("fuzz", 0, false, 1000) {}
  // Runs network passes and core posts until neither has anything left.
  void Settle() {
    for (int pass = 0; pass < 1000; ++pass) {
      const bool posted = pool.HasPostedFunctions();
      if (posted) pool.RunPostedFunctions();
      pool.RunWrites();
      pool.CommitPendingChange();
      const bool core = !config.queue.empty();
      while (!config.queue.empty()) {
        std::function<void()> function = std::move(config.queue.front());
        config.queue.pop_front();
        function();
      }
      if (!posted && !core) return;
    }
  }
  FuzzConfig config;
  ConnectionPool pool;
};

// Delivers the input to the wire as two reads split at cut, settling after
// each; stops before a read once goOn says the chain has gone.
inline void FuzzDeliverInTwoReads(FuzzNetwork& network, FuzzWire* wire, const uint8_t* data,
                                  size_t size, size_t cut,
                                  const std::function<bool()>& goOn = [] { return true; }) {
  for (size_t at : {size_t{0}, cut}) {
    if (!goOn()) return;
    const size_t end = at == 0 ? cut : size;
    std::vector<uint8_t> piece(data + at, data + end);
    wire->DeliverReceived(std::span<uint8_t>(piece));
    network.Settle();
  }
}
