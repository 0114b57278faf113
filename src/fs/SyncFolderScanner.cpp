#include "fs/SyncFolderScanner.h"

#include "core/TransferSettings.h"
#include "fs/SyncFolderScannerHolder.h"

SyncFolderScanner::SyncFolderScanner(int32_t bridgeType, std::shared_ptr<TransferSettings> settings)
    : bridgeType_(bridgeType), settings_(std::move(settings)) {
  ReloadFileDelayConfig();
}

void SyncFolderScanner::ReloadFileDelayConfig() {
  if (settings_ != nullptr) fileDelay_ = settings_->GetString(TransferSettings::kFileDelay);
}

SyncFolderScanner& SyncFolderScanner::Get(SyncFolderScannerHolder& holder, int32_t bridgeType) {
  std::unique_ptr<SyncFolderScanner>& scanner = holder.scanners_[bridgeType];
  if (scanner == nullptr)
    scanner = std::make_unique<SyncFolderScanner>(bridgeType, holder.settings_);
  return *scanner;
}
