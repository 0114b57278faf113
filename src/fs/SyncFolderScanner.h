#pragma once

#include <cstdint>
#include <memory>
#include <utility>

class SyncFolderScannerHolder;
class TransferSettings;

// The scanner of one bridge type. So far it holds its type and its holder's
// settings.
class SyncFolderScanner {
 public:
  SyncFolderScanner(int32_t bridgeType, std::shared_ptr<TransferSettings> settings)
      : bridgeType_(bridgeType), settings_(std::move(settings)) {}

  // The holder's scanner of bridgeType, made when it has none.
  static SyncFolderScanner& Get(SyncFolderScannerHolder& holder, int32_t bridgeType);

  int32_t GetBridgeType() const { return bridgeType_; }

 private:
  const int32_t bridgeType_;
  std::shared_ptr<TransferSettings> settings_;
};
