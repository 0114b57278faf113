#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/PeerID.h"

class BencEntity;
class BencStreamWriter;
class BencodedDict;

// The agent's usage statistics: one process-wide object with the usage
// counters, the byte totals of file data and network traffic, the reference
// peers and the client parameters, saved under "stat" of sync.dat and loaded
// back from it (which also reads the older forms of that state).
//
// Threads: the counters and totals are atomics, fed from any thread; Load,
// Save, Reset and the parameters on the core thread or under the core lock;
// the reference peers under their own mutex.
class Stat {
 public:
  static Stat& Instance();

  // The counters, in the order of the saved dictionary.
  static constexpr size_t kCounterCount = 13;
  static const char* const kCounterKeys[kCounterCount];

  // Clears the counters and the totals (the buckets' live totals too) and
  // the loaded flag, and draws the random number (0 to 99).
  void Reset();
  // Reads the counters from the whole core state (its "stat", or the
  // oldest form's keys) and sets the loaded flag.
  void Load(const BencodedDict& state);
  // Appends the key "stat" and its dictionary to the state being written.
  void Save(BencStreamWriter& writer) const;
  bool IsLoaded() const { return loaded_.load(); }

  // File data a transfer sent or received; each also stamps the wall-clock
  // second as the last traffic and, the first time, as the first.
  void AddDataUpBytes(uint64_t bytes);
  void AddDataDownBytes(uint64_t bytes);
  // The stored network totals plus the live totals of the global buckets.
  uint64_t GetNetTotalUpBytes() const;
  uint64_t GetNetTotalDownBytes() const;

  void AddRef(const PeerID& peer);
  size_t GetRefCount() const;

  // "b", "lang", "pl", "rn", "sysver", "v".
  std::map<std::string, std::string> GetClientParams() const;
  // The installation's client id, kept once read.
  std::string GetClientId();

  // The usage events' sending switch: off, and nothing in the agent turns it
  // on.
  static bool IsSendingEnabled();
  static void SetSendingEnabled(bool enabled);

  // The counter of key (one of kCounterKeys).
  std::atomic<int64_t>& Counter(const char* key);

  // "direct" (LAN datagrams that were not discovery packets, by their
  // length), "relay", "tpr", "ppr", "fr", "enf", "eaf", "ti", "l", "la",
  // "ssfs", "ssfd", "ssfc".
  std::atomic<int64_t> counters[kCounterCount] = {};
  std::atomic<uint64_t> dataTotalDownBytes{0};  // file data received
  std::atomic<uint64_t> dataTotalUpBytes{0};    // file data sent
  // The stored parts of the network totals (see GetNetTotalUpBytes).
  std::atomic<uint64_t> netTotalDownBytes{0};
  std::atomic<uint64_t> netTotalUpBytes{0};
  std::atomic<int32_t> randomNumber{0};
  std::atomic<int64_t> firstEngagementTime{0};
  std::atomic<int64_t> lastDataTransferTime{0};

  // The usage-event sender's queue as the shutdown sees it: requests sent
  // and not yet answered, and the monotonic second of the shutdown event.
  // Nothing sends usage events while the switch is off, so it stays empty.
  std::atomic<int32_t> pendingRequests{0};
  std::atomic<int64_t> shutdownTime{0};
  // True when no request is pending, or the shutdown event is more than 5
  // seconds old (a request still out then is not waited for).
  bool CanStop(int64_t nowSeconds) const;

  // The wall-clock second latched at the first read (the load reads it
  // first at start-up).
  static int64_t GetRunStartTime();

 private:
  void StampTraffic();
  void LoadRefs(const BencEntity* refs);

  std::atomic<bool> loaded_{false};
  mutable std::recursive_mutex refsMutex_;
  std::vector<PeerID> refs_;
  std::string clientId_;
};
