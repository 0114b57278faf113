/*
 * Holds a list of host texts that SetHosts replaces as a whole, and turns it into a data list or a
 * sentence. An empty list makes the warning inactive and its description empty.
 */
#include "core/TransferWarningSilentKnownHosts.h"

#include <utility>

#include "util/BencEntity.h"

TransferWarningSilentKnownHosts::TransferWarningSilentKnownHosts(std::vector<std::string> hosts)
    : TransferWarning(kType), hosts_(std::move(hosts)) {}

bool TransferWarningSilentKnownHosts::IsActive() const {
  return TransferWarning::IsActive() && !hosts_.empty();
}

void TransferWarningSilentKnownHosts::SerializeData(BencodedDict& data, BaseTransfer*,
                                                    uint64_t limit) const {
  BencEntity list(BENC_LIST);
  uint64_t listed = 0;
  for (const std::string& host : hosts_) {
    // A limit of 0 lists all hosts. With limit 2, listed is 0 and 1 for the hosts appended, and
    // the third one stops the loop.
    if (limit != 0 && listed++ == limit) break;
    list.AsList().AppendString(host.c_str(), host.size());
  }
  data.Insert("known_hosts", std::move(list));
}

std::string TransferWarningSilentKnownHosts::GetDescription() const {
  if (hosts_.empty()) return std::string();
  // A folder may list hosts by the thousand: the text names a few.
  constexpr size_t kNamed = 5;
  std::string names;
  for (size_t i = 0; i < hosts_.size() && i < kNamed; ++i) {
    names += (i == 0 ? "" : ", ") + hosts_[i];
  }
  // Seven hosts give five names followed by " and 2 more".
  if (hosts_.size() > kNamed) names += " and " + std::to_string(hosts_.size() - kNamed) + " more";
  return (hosts_.size() == 1 ? "Known host " + names + " does not answer"
                             : "Known hosts " + names + " do not answer") +
         ": no peer has connected from there for " + std::to_string(kSilenceSeconds) + " s or more";
}

bool TransferWarningSilentKnownHosts::SetHosts(std::vector<std::string> hosts) {
  // The comparison includes order, so the same hosts in another order count as a change.
  if (hosts == hosts_) return false;
  hosts_ = std::move(hosts);
  MarkUpdated();
  return true;
}
