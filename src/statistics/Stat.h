#pragma once

#include <atomic>
#include <cstdint>

class BencStreamWriter;

// The agent's usage statistics: one process-wide object. So far the four
// byte totals that the core reads each second into its transfer totals and
// that a statistics reset clears, and the random number drawn at a reset;
// the transfers' traffic, which will feed them, and the counters are not
// built yet. Any thread: the values are atomics.
class Stat {
 public:
  static Stat& Instance();

  // Clears the byte totals and draws the random number (0 to 99).
  void Reset();
  // Appends the key "stat" and its dictionary to the state being written:
  // the counters not built yet as 0.
  void Save(BencStreamWriter& writer) const;
  // File data a transfer sent or received; each also stamps the wall-clock
  // second as the last traffic and, the first time, as the first.
  void AddBytesSent(uint64_t bytes);
  void AddBytesReceived(uint64_t bytes);

  std::atomic<uint64_t> dataTotalDownBytes{0};  // file data received
  std::atomic<uint64_t> dataTotalUpBytes{0};    // file data sent
  std::atomic<uint64_t> netTotalDownBytes{0};   // network bytes received
  std::atomic<uint64_t> netTotalUpBytes{0};     // network bytes sent
  // Bytes of LAN datagrams that were not sync packets; kept across a reset.
  std::atomic<uint64_t> lanUnknownBytes{0};
  std::atomic<int32_t> randomNumber{0};
  std::atomic<int64_t> firstTrafficTime{0};
  std::atomic<int64_t> lastTrafficTime{0};

  // The usage-event sender's queue as the shutdown sees it: requests sent
  // and not yet answered, and the monotonic second of its last activity.
  // Nothing sends usage events yet, so the queue stays empty.
  std::atomic<int32_t> pendingRequests{0};
  std::atomic<int64_t> lastSendActivity{0};
  // Requests are queued and the sender was active within the last 5 seconds
  // (one that went quiet longer is not waited for).
  bool IsSenderBusy(int64_t nowSeconds) const;

 private:
  void StampTraffic();
};
