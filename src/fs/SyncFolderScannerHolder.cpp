/*
 * Fans the tick and the delay reload out to whichever scanner slots are filled, passing over the
 * empty ones.
 */
#include "fs/SyncFolderScannerHolder.h"

#include <utility>

SyncFolderScannerHolder::SyncFolderScannerHolder(std::shared_ptr<TransferSettings> settings)
    : settings_(std::move(settings)) {}

SyncFolderScannerHolder::~SyncFolderScannerHolder() {
  // The index is tested before it is decremented, so this unsigned loop runs from 8 to 0 and ends
  // without wrapping.
  for (size_t slot = kSlotCount; slot-- > 0;) scanners_[slot].reset();
}

void SyncFolderScannerHolder::SecondsTick() {
  for (const std::unique_ptr<SyncFolderScanner>& scanner : scanners_) {
    if (scanner != nullptr) scanner->ProcessEvents();
  }
}

void SyncFolderScannerHolder::ReloadDelays() {
  for (const std::unique_ptr<SyncFolderScanner>& scanner : scanners_) {
    if (scanner != nullptr) scanner->ReloadDelays();
  }
}

size_t SyncFolderScannerHolder::GetScannerCount() const {
  size_t count = 0;
  for (const std::unique_ptr<SyncFolderScanner>& scanner : scanners_) count += scanner != nullptr;
  return count;
}
