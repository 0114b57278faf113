#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "util/QuotaBucket.h"
#include "util/posix/PosixThread.h"

// The process-wide bandwidth quota of the network layer: the upload and
// download buckets that connections register in, their configured and hard
// limits, and the quota thread that refills the buckets every 50 ms. Every
// 61st pass the thread checks whether the upload limit leaves the reliable-UDP
// connections enough for one packet per connection and warns the user
// (SE_RATE_LIMIT_TOO_LOW_FOR_UDP) while it does not.
//
// Threads: the limits, the modes and the precise flag from any thread
// (atomics); Start and Stop on the network start-up's thread; the buckets'
// refills, the packet size and the warning state on the quota thread alone.
class NetQuota {
 public:
  // A limit that stands for none.
  static constexpr uint32_t kNoLimit = 0x80000000;
  static constexpr uint32_t kNoHardLimit = kNoLimit;
  static constexpr int64_t kPassNanoseconds = 50LL * 1000 * 1000;
  // About every 3 s.
  static constexpr uint64_t kCheckPasses = 61;
  // How long rates must no longer be too low before the warning goes.
  static constexpr int64_t kWarningHoldNanoseconds = 330LL * 1000 * 1000 * 1000;
  static constexpr const char* kTooLowText =
      "Your speed limit is too low for the HVT or other uTP protocols to work correctly and "
      "could cause slow and stalled Jobs. Raise the speed limit in the Bandwidth scheduler.";

  // Monotonic nanoseconds: the passes' and the buckets' time.
  using Clock = std::function<int64_t()>;
  // What the quota tells the core: the warning's text to post, or its
  // removal (empty text). Called on the quota thread.
  using WarningSink = std::function<void(const std::string& text)>;

  // Made on first use and never destroyed.
  static NetQuota& Instance();
  // The process's quota posts its warning to the core state; tests make
  // their own with a clock and a sink.
  explicit NetQuota(Clock clock = GetMonotonicNanoseconds, WarningSink sink = nullptr);
  ~NetQuota();
  NetQuota(const NetQuota&) = delete;
  NetQuota& operator=(const NetQuota&) = delete;

  // Starts the quota thread (its name the process's); true when it stopped
  // a running one first.
  bool Start();
  // Stops and joins the thread; nothing when none runs.
  void Stop();
  bool IsRunning() const { return !stop_.load(); }
  // The refill periods the quota thread has completed: limits set before a
  // period began are in force once it has ended. Any thread.
  uint64_t GetPeriod() const { return period_.load(); }

  // Limits in bytes per second; a direction that is not set is unlimited.
  // localPeers: the limits apply to peers on the local network too.
  void SetLimits(uint32_t upload, bool uploadSet, uint32_t download, bool downloadSet,
                 bool localPeers);
  // The limits set (bytes per second, kNoLimit for none) and their modes:
  // kModeUnlimited, kModeWithLocal (local peers limited too) or 0.
  static constexpr uint8_t kModeUnlimited = 2;
  static constexpr uint8_t kModeWithLocal = 1;
  uint32_t GetUploadLimit() const { return upload_.limit.load(); }
  uint8_t GetUploadMode() const { return upload_.mode.load(); }
  uint32_t GetDownloadLimit() const { return download_.limit.load(); }
  uint8_t GetDownloadMode() const { return download_.mode.load(); }
  // A second cap over both directions (kNoHardLimit for none); answers the
  // previous one.
  uint32_t SetHardLimit(uint32_t bytesPerSecond);
  uint32_t GetHardLimit() const { return upload_.hardLimit.load(); }
  void SetPreciseMode(bool precise) { precise_.store(precise); }
  bool IsPreciseMode() const { return precise_.load(); }
  // The limits last applied by the quota thread, in kilobytes per second;
  // -1 when unlimited.
  int GetUploadLimitKB() const { return LimitKB(upload_.applied.load()); }
  int GetDownloadLimitKB() const { return LimitKB(download_.applied.load()); }
  // The packet size the upload limit allows a reliable-UDP connection.
  uint32_t GetPacketSize() const { return packetSize_.load(); }
  // The UDP managers' payload size caps that packet size; a larger one
  // raises the cap. Any thread.
  void RaiseMaxPacketSize(uint32_t size);

  // The global upload and download buckets, which connections register in.
  Quota::Links GetLinks() { return Quota::Links{&upload_.bucket, &download_.bucket}; }
  // Links that limit nothing.
  static Quota::Links NoLinks() { return Quota::Links{}; }
  Quota::Bucket& UploadBucket() { return upload_.bucket; }
  Quota::Bucket& DownloadBucket() { return download_.bucket; }

  // One pass of the thread, its sleep aside. Quota thread (tests drive it
  // without one).
  void RunPass();

 private:
  static constexpr uint8_t kModeNotApplied = 0xFF;
  static constexpr uint32_t kMinPacketSize = 256;
  static constexpr uint32_t kStartPacketSize = 1500;

  struct Direction {
    explicit Direction(const Clock& clock) : bucket(clock) {}
    std::atomic<uint32_t> limit{kNoLimit};
    std::atomic<uint32_t> hardLimit{kNoHardLimit};
    std::atomic<uint8_t> mode{kModeUnlimited};
    std::atomic<uint32_t> applied{kNoLimit};
    uint8_t appliedMode = kModeNotApplied;
    Quota::Bucket bucket;
  };

  static int LimitKB(uint32_t limit) {
    return limit == kNoLimit ? -1 : static_cast<int>(limit >> 10);
  }
  void Run();
  void ChooseRefill();
  void Refill(Direction& direction);
  void CheckUdpShare();

  const Clock clock_;
  const WarningSink sink_;
  Direction upload_;
  Direction download_;
  std::atomic<bool> precise_{false};
  std::atomic<bool> stop_{true};
  std::atomic<uint64_t> period_{0};
  std::atomic<uint32_t> packetSize_{kStartPacketSize};
  std::atomic<uint32_t> maxPacketSize_{kStartPacketSize};
  // The quota thread's own state.
  bool refillChosen_ = false;
  bool refillPrecise_ = false;
  bool warned_ = false;
  int64_t clearDeadline_ = 0;
  uint64_t passes_ = 0;
  PosixThread thread_;
};
