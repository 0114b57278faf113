#include "fs/SyncFolderScannerHolder.h"

#include <utility>

SyncFolderScannerHolder::SyncFolderScannerHolder(std::shared_ptr<TransferSettings> settings)
    : settings_(std::move(settings)) {}

SyncFolderScannerHolder::~SyncFolderScannerHolder() = default;

void SyncFolderScannerHolder::SecondsTick() {}

void SyncFolderScannerHolder::ReloadFileDelayConfig() {
  for (const auto& [bridgeType, scanner] : scanners_) scanner->ReloadFileDelayConfig();
}
