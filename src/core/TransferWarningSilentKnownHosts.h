#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/TransferWarning.h"

// Known hosts of the folder that have not answered for a while: no peer of
// the folder connected at any of their addresses. Rebuilt by the folder's
// tick, never saved. Core thread only.
class TransferWarningSilentKnownHosts : public TransferWarning {
 public:
  static constexpr int32_t kType = 6;
  // How long a known host may stay without a connected peer before the
  // folder says so: a host that answers connects within a few seconds.
  static constexpr int64_t kSilenceSeconds = 30;

  // hosts: "host:port" of each, in the folder's list order.
  explicit TransferWarningSilentKnownHosts(std::vector<std::string> hosts);

  bool IsActive() const override;
  bool IsPersistent() const override { return false; }
  // The folder's tick keeps the list; a report in between changes nothing.
  int32_t Refresh(BaseTransfer*, bool) override { return kRefreshUnchanged; }
  uint64_t GetCount() const override { return hosts_.size(); }
  void SerializeData(BencodedDict& data, BaseTransfer* transfer, uint64_t limit) const override;
  std::string GetDescription() const override;
  SYNC_ERROR GetErrorCode() const override { return SE_NET_TIMEOUT; }

  const std::vector<std::string>& GetHosts() const { return hosts_; }
  // True when the list changed.
  bool SetHosts(std::vector<std::string> hosts);

 private:
  std::vector<std::string> hosts_;
};
