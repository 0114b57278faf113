#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

class SyncFolderScannerHolder;
class TransferSettings;

// The scanner of one bridge type. So far it holds its type, its holder's
// settings and the file-delay configuration it read from them.
class SyncFolderScanner {
 public:
  SyncFolderScanner(int32_t bridgeType, std::shared_ptr<TransferSettings> settings);

  // The holder's scanner of bridgeType, made when it has none.
  static SyncFolderScanner& Get(SyncFolderScannerHolder& holder, int32_t bridgeType);

  int32_t GetBridgeType() const { return bridgeType_; }

  // Reads file_delay again (the custom delays of paths that must rest
  // before they are indexed); a scanner without settings reads nothing.
  void ReloadFileDelayConfig();
  const std::string& GetFileDelayConfig() const { return fileDelay_; }

 private:
  const int32_t bridgeType_;
  std::shared_ptr<TransferSettings> settings_;
  std::string fileDelay_;
};
