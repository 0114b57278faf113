#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "fs/SyncFolderScanner.h"

class TransferSettings;

// The folder scanners of the core, one per storage bridge type, made on first
// use over the core's settings node. Created by the core manager with its
// pools and kept by shared pointer in the run context.
//
// Threads: the core thread, or a thread that holds the CoreLock.
class SyncFolderScannerHolder {
 public:
  explicit SyncFolderScannerHolder(std::shared_ptr<TransferSettings> settings);
  ~SyncFolderScannerHolder();
  SyncFolderScannerHolder(const SyncFolderScannerHolder&) = delete;
  SyncFolderScannerHolder& operator=(const SyncFolderScannerHolder&) = delete;

  // The per-second work of every scanner held.
  void SecondsTick();
  // Every scanner held reads its file-delay configuration again.
  void ReloadFileDelayConfig();
  size_t GetScannerCount() const { return scanners_.size(); }
  const std::shared_ptr<TransferSettings>& GetSettings() const { return settings_; }

 private:
  friend class SyncFolderScanner;

  std::shared_ptr<TransferSettings> settings_;
  std::map<int32_t, std::unique_ptr<SyncFolderScanner>> scanners_;
};
