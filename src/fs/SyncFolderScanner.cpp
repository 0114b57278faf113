#include "fs/SyncFolderScanner.h"

#include "fs/SyncFolderScannerHolder.h"

SyncFolderScanner& SyncFolderScanner::Get(SyncFolderScannerHolder& holder, int32_t bridgeType) {
  std::unique_ptr<SyncFolderScanner>& scanner = holder.scanners_[bridgeType];
  if (scanner == nullptr)
    scanner = std::make_unique<SyncFolderScanner>(bridgeType, holder.settings_);
  return *scanner;
}
