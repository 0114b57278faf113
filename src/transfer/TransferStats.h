#pragma once

#include <atomic>
#include <cstdint>

// A transfer's statistics record, and the core's totals over all transfers
// in the same form. Counters and rates add up, maxima keep the larger value,
// priorityPeersUploadComplete holds only when it holds for every transfer,
// the other flags when they hold for any.
//
// Threads: a transfer's record belongs to the core thread; the two atomic
// counters are also bumped by other threads.
struct TransferStats {
  TransferStats() = default;
  TransferStats(const TransferStats& other) { *this = other; }
  TransferStats& operator=(const TransferStats& other);

  // Back to the empty totals: every number 0, the AND flag true, the others
  // false.
  void Reset();
  // Adds other by the rule above.
  void Add(const TransferStats& other);

  // Counters.
  int64_t bytesUp = 0;  // sent and received on the network
  int64_t bytesDown = 0;
  int64_t dataUp = 0;  // file data uploaded and downloaded
  int64_t dataDown = 0;
  int64_t filesDown = 0;
  int64_t diffUp = 0;  // outstanding amounts
  int64_t diffDown = 0;
  int64_t indexedBytes = 0;
  int64_t indexedFiles = 0;
  int64_t bytesDeduplicated = 0;
  int64_t filesScanned = 0;
  int64_t connections = 0;
  int64_t disconnects = 0;
  // Rates, bytes per second.
  int64_t downloadRate = 0;
  int64_t uploadRate = 0;
  // Maxima: estimated seconds to completion.
  int64_t etaUp = 0;
  int64_t etaDown = 0;
  // The two counters paired with the data counters.
  std::atomic<int64_t> a{0};
  std::atomic<int64_t> b{0};
  // Flags.
  bool priorityPeersUploadComplete = true;
  bool downloading = false;
  bool uploading = false;
  bool indexing = false;
};
