#pragma once

#include <atomic>
#include <cstdint>

#include "util/QuotaBucket.h"

// The process-wide bandwidth quota of the network layer: the hard rate limit
// over all transfers and the precise mode of its accounting, which the core
// sets from the agent's settings. The quota thread that enforces them belongs
// to the network session. Any thread.
class NetQuota {
 public:
  // The hard limit that stands for no limit.
  static constexpr uint32_t kNoHardLimit = 0x80000000;

  // Made on first use and never destroyed.
  static NetQuota& Instance();

  // Bytes per second, or kNoHardLimit.
  void SetHardLimit(uint32_t bytesPerSecond) { hardLimit_.store(bytesPerSecond); }
  uint32_t GetHardLimit() const { return hardLimit_.load(); }
  void SetPreciseMode(bool precise) { precise_.store(precise); }
  bool IsPreciseMode() const { return precise_.load(); }

  // The global upload and download buckets, which in-process ends and relay
  // sockets register in; their tick thread is the network session's.
  Quota::Links GetLinks() { return Quota::Links{&upload_, &download_}; }
  // Links that limit nothing.
  static Quota::Links NoLinks() { return Quota::Links{}; }
  Quota::Bucket& UploadBucket() { return upload_; }
  Quota::Bucket& DownloadBucket() { return download_; }

 private:
  NetQuota() = default;

  std::atomic<uint32_t> hardLimit_{kNoHardLimit};
  std::atomic<bool> precise_{false};
  Quota::Bucket upload_;
  Quota::Bucket download_;
};
