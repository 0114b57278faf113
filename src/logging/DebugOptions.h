#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

// The process-wide debug settings: the log mask (which lines are written),
// the features mask (test switches that turn features off) and the rest.
// Created once at the start of start-up and never destroyed. The masks are
// single words read by every thread without a lock; a reader that sees the
// old value while it changes writes or skips one line, nothing more.
class DebugOptions {
 public:
  static constexpr uint32_t kDefaultLogMask = 0x80000000u;
  static constexpr uint32_t kStandardBit = 0x80000000u;

  // Creates the instance with the defaults; later calls do nothing.
  static void Create();
  // The instance, or null before Create.
  static DebugOptions* Get();

  uint32_t GetLogMask() const { return logMask_.load(std::memory_order_relaxed); }
  uint32_t GetFeaturesMask() const { return featuresMask_.load(std::memory_order_relaxed); }
  void StoreLogMask(uint32_t mask) { logMask_.store(mask, std::memory_order_relaxed); }
  void StoreFeaturesMask(uint32_t mask) { featuresMask_.store(mask, std::memory_order_relaxed); }

  int64_t GetManagementTimeAdjustment() const {
    return managementTimeAdjustment_.load(std::memory_order_relaxed);
  }
  void SetManagementTimeAdjustment(int64_t seconds) {
    managementTimeAdjustment_.store(seconds < 0 ? 0 : seconds, std::memory_order_relaxed);
  }

 private:
  DebugOptions() = default;

  std::atomic<uint32_t> featuresMask_{0};
  std::atomic<uint32_t> logMask_{kDefaultLogMask};
  std::atomic<int64_t> managementTimeAdjustment_{0};
  std::atomic<int64_t> debugFileTime_{0};
  std::mutex updateServerMutex_;
  std::string updateServer_;
};

// Category test: every bit of the call mask is in the log mask. Only valid
// once DebugOptions exist.
bool IsLogEnabled(uint32_t bits);
// True when any of the bits is set in the features mask.
bool IsFeatureEnabled(uint32_t bits);
// True when the log mask is not 0.
bool IsAnyLogEnabled();
