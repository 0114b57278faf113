#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/TransferWarning.h"

// A cloud service throttles the folder's requests. Shown from the first
// throttled request until 300 seconds pass without one. Core thread only.
class TransferWarningBeingThrottled : public TransferWarning {
 public:
  static constexpr int32_t kType = 29;
  // Seconds without a throttled request after which the warning goes.
  static constexpr int64_t kQuietSeconds = 300;

  // No request counted yet: the reporter counts each one with OnThrottled.
  TransferWarningBeingThrottled();
  // "last_time" and "count"; the mark starts set.
  explicit TransferWarningBeingThrottled(const BencodedDict& saved);

  // The throttled mark alone, not the common rule.
  bool IsActive() const override { return throttled_; }
  int32_t Refresh(BaseTransfer* transfer, bool recheck) override;
  uint64_t GetCount() const override { return 1; }
  void WriteState(BencStreamWriter& writer) const override;
  void SerializeData(BencodedDict&, BaseTransfer*, uint64_t) const override {}
  int32_t MergeFrom(const std::shared_ptr<BaseTransferError>& other) override;
  std::string GetDescription() const override;
  SYNC_ERROR GetErrorCode() const override { return SE_FS_CLOUD_AGENT_BEING_THROTTLED; }

  // One more throttled request, now.
  void OnThrottled();
  uint64_t GetRequestCount() const { return count_; }

 private:
  int64_t lastTime_ = 0;  // the core's cached monotonic seconds
  uint64_t count_ = 0;
  bool throttled_ = true;
};
