#include "core/TransferWarningSilentKnownHosts.h"

#include <utility>

#include "util/BencEntity.h"

TransferWarningSilentKnownHosts::TransferWarningSilentKnownHosts(std::vector<std::string> hosts)
    : TransferWarning(kType), hosts_(std::move(hosts)) {}

bool TransferWarningSilentKnownHosts::IsActive() const {
  return TransferWarning::IsActive() && !hosts_.empty();
}

void TransferWarningSilentKnownHosts::SerializeData(BencodedDict& data, BaseTransfer*,
                                                    uint64_t) const {
  BencEntity list(BENC_LIST);
  for (const std::string& host : hosts_) list.AsList().AppendString(host.c_str(), host.size());
  data.Insert("known_hosts", std::move(list));
}

std::string TransferWarningSilentKnownHosts::GetDescription() const {
  if (hosts_.empty()) return std::string();
  std::string names;
  for (const std::string& host : hosts_) names += (names.empty() ? "" : ", ") + host;
  return (hosts_.size() == 1 ? "Known host " + names + " does not answer"
                             : "Known hosts " + names + " do not answer") +
         ": no peer has connected from there for " + std::to_string(kSilenceSeconds) + " s or more";
}

bool TransferWarningSilentKnownHosts::SetHosts(std::vector<std::string> hosts) {
  if (hosts == hosts_) return false;
  hosts_ = std::move(hosts);
  MarkUpdated();
  return true;
}
