/*
 * Gathers connection errors per tracker, each tracker with a map from protocol to error.
 * UpdateTracker adds, replaces or erases a tracker's entry and moves the update mark when
 * something changed; RemoveTracker erases one outright. GetDescription and GetDetails walk the
 * same list to give a line of text and a structured form.
 */
#include "core/TransferWarningTrackerError.h"

#include <algorithm>

#include "core/CoreClock.h"
#include "core/TransferSettings.h"
#include "transfer/BaseTransfer.h"
#include "util/BencEntity.h"
#include "util/FormatArgs.h"

namespace {

// Code, system error and HTTP status; the message is not compared.
bool SameError(const ErrorInfo& a, const ErrorInfo& b) {
  return a.sync_error == b.sync_error && a.system_error == b.system_error &&
         a.http_code == b.http_code;
}

bool SameErrors(const TransferWarningTrackerError::ErrorMap& a,
                const TransferWarningTrackerError::ErrorMap& b) {
  // The sizes are compared first because std::equal takes the length from a alone and would read
  // past the end of a shorter b.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
           return x.first == y.first && SameError(x.second, y.second);
         });
}

// Any protocol other than the two named here is treated as IPv6; UsesUtp likewise leaves the rest
// as TCP.
bool UsesIPv4(int32_t protocol) {
  return protocol == TransferWarningTrackerError::kUtp4 ||
         protocol == TransferWarningTrackerError::kTcp4;
}

bool UsesUtp(int32_t protocol) {
  return protocol == TransferWarningTrackerError::kUtp4 ||
         protocol == TransferWarningTrackerError::kUtp6;
}

std::string AddressText(const SockAddr& address) {
  std::string text;
  FormatString(text, "%A", &address);
  return text;
}

}  // namespace

TransferWarningTrackerError::TransferWarningTrackerError(const TrackerKey& key,
                                                         const ErrorMap& errors)
    : TransferWarning(kType) {
  trackers_.emplace_back(key, errors);
  // A new warning starts inactive, with the report delay and its creation time on the cached
  // monotonic clock.
  active = false;
  delay = kReportDelaySeconds;
  created = CachedMonotonicSeconds();
}

int32_t TransferWarningTrackerError::Refresh(BaseTransfer* transfer, bool) {
  if (!IsActive()) return kRefreshDrop;
  // A folder that stopped using trackers has no tracker to fail.
  if (transfer != nullptr &&
      !transfer->SettingsLevel().GetBool(TransferSettings::kFolderDefaultsUseTracker)) {
    return kRefreshDrop;
  }
  return kRefreshUnchanged;
}

std::vector<std::pair<TransferWarningTrackerError::TrackerKey,
                      TransferWarningTrackerError::ErrorMap>>::iterator
TransferWarningTrackerError::Find(const TrackerKey& key) {
  return std::find_if(trackers_.begin(), trackers_.end(),
                      [&key](const auto& tracker) { return tracker.first == key; });
}

bool TransferWarningTrackerError::UpdateTracker(const TrackerKey& key, const ErrorMap& errors) {
  const auto found = Find(key);
  if (found == trackers_.end()) {
    // No errors for an unknown tracker is the normal good case: nothing is stored and nothing is
    // marked.
    if (errors.empty()) return false;
    trackers_.emplace_back(key, errors);
  } else if (errors.empty()) {
    // An empty map means the tracker has no errors left, so its entry goes.
    trackers_.erase(found);
  } else if (SameErrors(found->second, errors)) {
    // Messages are left out of the comparison, so an error that differs in its message alone keeps
    // the stored text and does not count as an update.
    return false;
  } else {
    found->second = errors;
  }
  MarkUpdated();
  return true;
}

void TransferWarningTrackerError::RemoveTracker(const TrackerKey& key) {
  const auto found = Find(key);
  if (found == trackers_.end()) return;
  trackers_.erase(found);
  MarkUpdated();
}

std::string TransferWarningTrackerError::GetDescription() const {
  std::string items;
  for (const auto& [key, errors] : trackers_) {
    for (const auto& [protocol, error] : errors) {
      // A tracker has one key for both address families, so the protocol picks the address that
      // failed.
      const SockAddr& address = UsesIPv4(protocol) ? key.ipv4 : key.ipv6;
      const std::string message = error.GetMessage();
      std::string item;
      FormatString(item, "%A/%s code=%d error=%s", &address, UsesUtp(protocol) ? "UTP" : "TCP",
                   error.system_error, message.c_str());
      // Two failed protocols of one tracker give two items joined by " | ", each with its own
      // address and code.
      if (!items.empty()) items += " | ";
      items += item;
    }
  }
  // Trackers with empty error maps add no items, so the prefix is left out when nothing is listed.
  return items.empty() ? std::string() : "Failed to connect to tracker: " + items;
}

BencEntity TransferWarningTrackerError::GetDetails() const {
  BencEntity details(BENC_DICT);
  BencEntity* list = details.AsDict().InsertList("trackers");
  for (const auto& [key, errors] : trackers_) {
    BencodedDict* tracker = list->AsList().AppendDict();
    // An address without a family is unset, and its field is omitted.
    if (key.ipv4.GetFamily() != SockAddr::kFamilyNone) {
      tracker->InsertString("ipv4", AddressText(key.ipv4));
    }
    if (key.ipv6.GetFamily() != SockAddr::kFamilyNone) {
      tracker->InsertString("ipv6", AddressText(key.ipv6));
    }
    BencEntity* errorList = tracker->InsertList("errors");
    for (const auto& [protocol, error] : errors) {
      BencodedDict* item = errorList->AsList().AppendDict();
      item->InsertInt("protocol", protocol);
      // Carries the code's name, whereas the description prints the system error number.
      item->InsertString("code", error.GetCodeName());
      item->InsertUtf8String("str", error.GetMessage());
    }
  }
  return details;
}
