/*
 * Keeps a throttling notice alive by time: OnThrottled stamps the cached clock and raises the
 * count, and Refresh compares that stamp with the current clock to keep or drop the notice.
 * WriteState saves the stamp and the count under the keys the restoring constructor reads.
 */
#include "core/TransferWarningBeingThrottled.h"

#include <algorithm>

#include "core/CoreClock.h"
#include "util/BencEntity.h"
#include "util/BencStreamWriter.h"
#include "util/FormatArgs.h"

TransferWarningBeingThrottled::TransferWarningBeingThrottled() : TransferWarning(kType) {}

TransferWarningBeingThrottled::TransferWarningBeingThrottled(const BencodedDict& saved)
    : TransferWarning(saved),
      lastTime_(saved.GetInt64("last_time", 0)),
      count_(static_cast<uint64_t>(saved.GetInt64("count", 0))) {}

int32_t TransferWarningBeingThrottled::Refresh(BaseTransfer*, bool) {
  // The limit itself counts as quiet: with lastTime_ 1000, a refresh at 1299 keeps the warning and
  // one at 1300 drops it.
  if (CachedMonotonicSeconds() - lastTime_ >= kQuietSeconds) {
    throttled_ = false;
    return kRefreshDrop;
  }
  // A merge can bring a later lastTime_ without touching the mark, so a cleared mark is set again
  // here and reported as a change.
  const bool wasThrottled = throttled_;
  throttled_ = true;
  return wasThrottled ? kRefreshUnchanged : kRefreshChanged;
}

void TransferWarningBeingThrottled::WriteState(BencStreamWriter& writer) const {
  TransferWarning::WriteState(writer);
  writer.AddString("last_time").AddInt64(lastTime_);
  writer.AddString("count").AddUInt64(count_);
}

int32_t TransferWarningBeingThrottled::MergeFrom(const std::shared_ptr<BaseTransferError>& other) {
  const auto* throttled = dynamic_cast<const TransferWarningBeingThrottled*>(other.get());
  if (!IsSameType(other) || throttled == nullptr) return kNotMerged;
  lastTime_ = std::max(lastTime_, throttled->lastTime_);
  count_ += throttled->count_;
  return kMerged;
}

std::string TransferWarningBeingThrottled::GetDescription() const {
  std::string text;
  FormatString(text,
               "Current number of requests (%z) to Sharepoint Online exceeded the possible limit, "
               "Quorvex Agent will be temporarily throttled.",
               count_);
  return text;
}

void TransferWarningBeingThrottled::OnThrottled() {
  throttled_ = true;
  lastTime_ = CachedMonotonicSeconds();
  ++count_;
}
