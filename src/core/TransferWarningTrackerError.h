#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/ErrorInfo.h"
#include "core/TransferWarning.h"
#include "net/TrackerAddress.h"

// The folder cannot reach its trackers: per tracker (its IPv4 and IPv6
// addresses, either possibly unset) the error of each protocol that failed.
// Shown only when still there 30 seconds after the first report; never
// saved. Core thread only.
class TransferWarningTrackerError : public TransferWarning {
 public:
  static constexpr int32_t kType = 8;
  static constexpr int64_t kReportDelaySeconds = 30;

  // Protocol numbers: UTP over IPv4 and IPv6, TCP over IPv6 and IPv4.
  enum Protocol : int32_t { kUtp4 = 0, kUtp6 = 1, kTcp6 = 2, kTcp4 = 3 };

  using TrackerKey = TrackerAddress;
  using ErrorMap = std::map<int32_t, ErrorInfo>;  // protocol to its error

  TransferWarningTrackerError(const TrackerKey& key, const ErrorMap& errors);

  bool IsActive() const override { return TransferWarning::IsActive() && !trackers_.empty(); }
  // Kept while trackers are listed and the folder uses trackers.
  int32_t Refresh(BaseTransfer* transfer, bool recheck) override;
  uint64_t GetCount() const override { return trackers_.size(); }
  void SerializeData(BencodedDict&, BaseTransfer*, uint64_t) const override {}
  bool IsPersistent() const override { return false; }
  std::string GetDescription() const override;
  SYNC_ERROR GetErrorCode() const override { return SE_NO_TRACKER_CONNECTION; }
  // {"trackers": [{"ipv4", "ipv6", "errors": [{"protocol", "code", "str"}]}]}
  BencEntity GetDetails() const override;

  // Stores the tracker's errors (an empty map removes the tracker); false
  // when nothing changed. Errors that differ only in their message text are
  // no change.
  bool UpdateTracker(const TrackerKey& key, const ErrorMap& errors);
  void RemoveTracker(const TrackerKey& key);
  // In the order the trackers were first reported.
  const std::vector<std::pair<TrackerKey, ErrorMap>>& GetTrackers() const { return trackers_; }

 private:
  std::vector<std::pair<TrackerKey, ErrorMap>>::iterator Find(const TrackerKey& key);

  // In the order the trackers were first reported.
  std::vector<std::pair<TrackerKey, ErrorMap>> trackers_;
};
