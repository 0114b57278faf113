#include "transfer/ServiceFolder.h"

#include "core/TransferSettings.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "util/BencEntity.h"

namespace {

bool ReportedReadOnly(const TransferSettings& settings, uint64_t index) {
  const TransferSettings::BaseVal* found = settings.Find(index);
  if (found == nullptr || !found->IsReadOnly()) return false;
  LogDebug(LogCategory::kCore, "Settings: \"%s\" is RO, has not been changed",
           found->GetName().c_str());
  return true;
}

}  // namespace

void ServiceFolder::LoadKnownHosts(const BencodedDict&) {
  // The record's "use_known_hosts" is the user's; a service folder keeps
  // its own.
  ApplyPriorityPeers();
}

void ServiceFolder::ApplyPriorityPeers() {
  if (!settings) return;
  BencEntity value;
  const auto apply = [&](uint64_t index) {
    // SetValue logs and refuses a value read-only on the way to the root,
    // and notifies the change otherwise.
    settings->SetValue(index, &value, nullptr);
  };
  value.SetBool(false);
  apply(TransferSettings::kFolderDefaultsUseTracker);
  apply(TransferSettings::kFolderDefaultsUseRelay);
  value.SetInt(3);
  apply(TransferSettings::kFolderDefaultsLanDiscoveryMode);
  value.SetString("");
  apply(TransferSettings::kFolderDefaultsKnownHosts);
  value.SetInt(10);
  apply(TransferSettings::kResetFileErrorInterval);
  value.SetInt(1);
  apply(TransferSettings::kStateNotifyInterval);
}

void ServiceFolder::OnSettingsLoaded() {
  if (settings) {
    BencEntity value;
    value.SetBool(false);
    if (!ReportedReadOnly(*settings, TransferSettings::kLazyIndexing)) {
      FixOwnSetting(TransferSettings::kLazyIndexing, value);
    }
    value.SetInt(0);
    for (const uint64_t index :
         {TransferSettings::kPosixFsAclMode, TransferSettings::kWindowsFsAclMode}) {
      if (!ReportedReadOnly(*settings, index)) FixOwnSetting(index, value);
    }
  }
  SyncFolder::OnSettingsLoaded();
}
