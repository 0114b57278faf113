#pragma once

#include <atomic>
#include <cstdint>

// The agent's usage statistics: one process-wide object. So far the four
// byte totals that the core reads each second into its transfer totals and
// that a statistics reset clears; the transfers' traffic, which will feed
// them, is not built yet. Any thread: the totals are atomics.
class Stat {
 public:
  static Stat& Instance();

  // Clears the byte totals.
  void Reset();

  std::atomic<uint64_t> dataTotalDownBytes{0};  // file data received
  std::atomic<uint64_t> dataTotalUpBytes{0};    // file data sent
  std::atomic<uint64_t> netTotalDownBytes{0};   // network bytes received
  std::atomic<uint64_t> netTotalUpBytes{0};     // network bytes sent
  // Bytes of LAN datagrams that were not sync packets; kept across a reset.
  std::atomic<uint64_t> lanUnknownBytes{0};
};
