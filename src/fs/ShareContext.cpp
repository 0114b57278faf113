#include "fs/ShareContext.h"

#include "core/FolderKey.h"
#include "core/HashProvider.h"
#include "core/SettingsRecords.h"
#include "core/TransferSettings.h"
#include "fs/FSBridgeImplBase.h"
#include "logging/Log.h"

bool ShareContext::KeepsRemoteTimes() const {
  if (CoreSettings().ignore_mtime_assign_errors.load(std::memory_order_relaxed)) return true;
  return bridge != nullptr && !bridge->SupportsSetFileTimes();
}

int32_t ShareContext::GetHashingMode() const {
  return key != nullptr ? key->GetHashingAlgo() : 2;
}

const HashProvider& ShareContext::GetHashProvider() const {
  return HashProvider::ForAlgorithm(GetHashingMode());
}

bool ShareContext::BridgeSupportsETags() const {
  return bridge != nullptr && bridge->SupportsETags();
}

bool ShareContext::BridgeSupportsFolders() const {
  return bridge == nullptr || bridge->SupportsFolders();
}

bool ShareContext::BridgeSupportsFSMeta() const {
  return bridge != nullptr && bridge->SupportsFSMeta();
}

bool ShareContext::BridgeSupportsSetFileTimes() const {
  return bridge == nullptr || bridge->SupportsSetFileTimes();
}

uint32_t ShareContext::GetPosixAclModeSetting() const {
  return static_cast<uint32_t>(GetIntSetting(TransferSettings::kPosixFsAclMode));
}

uint32_t ShareContext::GetWindowsAclMode() const {
  return static_cast<uint32_t>(GetIntSetting(TransferSettings::kWindowsFsAclMode));
}

bool ShareContext::IsAclModeEnabled(int32_t kind) const {
  switch (kind) {
    case 0:
      return GetPosixAclModeSetting() != 0;
    case 1:
      return GetWindowsAclMode() == 1 || GetWindowsAclMode() == 2;
    default:
      ASSERT_FATAL();
  }
}

int32_t ShareContext::GetIntSetting(uint64_t index) const {
  return (settings != nullptr ? *settings : TransferSettings::Global()).GetInt(index);
}

bool ShareContext::GetBoolSetting(uint64_t index) const {
  return (settings != nullptr ? *settings : TransferSettings::Global()).GetBool(index);
}

uint32_t ShareContext::GetExactTimestampsMode() const {
  const int32_t configured = GetIntSetting(TransferSettings::kTransferJobExactTimestamps);
  if (configured != -1) return static_cast<uint32_t>(configured);
  if (bridge == nullptr || !bridge->IsCloud()) return 2;
  return bridge->SupportsSetFileTimes() ? 2 : 1;
}

uint32_t ShareContext::GetExactCtimeTimestampsMode() const {
  const int32_t configured = GetIntSetting(TransferSettings::kTransferJobExactCtimeTimestamps);
  if (configured != -1) return static_cast<uint32_t>(configured);
  if (probeRan && probeCreationTimesUnusable) return 3;
  if (bridge == nullptr || !bridge->IsCloud()) return 2;
  return bridge->SupportsSetFileTimes() ? 2 : 1;
}

int64_t ShareContext::GetTimeTolerance() const {
  const int32_t configured = GetIntSetting(TransferSettings::kFsMtimeResolution);
  if (configured != -1) return configured;
  return probeRan ? probeMTimeResolution : 0;
}

uint32_t ShareContext::GetMaxFileNameLength() const {
  if (storedMaxPathComponentLength != 0) return storedMaxPathComponentLength;
  const int32_t configured = GetIntSetting(TransferSettings::kFsMaxPathComponentLength);
  if (configured > 0) return static_cast<uint32_t>(configured);
  return bridge != nullptr ? bridge->GetMaxPathComponentLength() : 255;
}

uint32_t ShareContext::GetMaxPathLength() const {
  return bridge != nullptr ? bridge->GetMaxPathLength() : 1024;
}
