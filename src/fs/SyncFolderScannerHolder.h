#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "fs/SyncFolderScanner.h"

class TransferSettings;

// The folder scanners of the core, one slot per storage bridge type (0 to
// 8), each made on first use over the core's settings node. Created by the
// core manager with its pools and kept by shared pointer in the run context
// until core shutdown; its destruction ends the scanners from slot 8 down.
//
// Threads: the core thread, or a thread that holds the CoreLock.
class SyncFolderScannerHolder {
 public:
  static constexpr size_t kSlotCount = 9;

  explicit SyncFolderScannerHolder(std::shared_ptr<TransferSettings> settings);
  ~SyncFolderScannerHolder();
  SyncFolderScannerHolder(const SyncFolderScannerHolder&) = delete;
  SyncFolderScannerHolder& operator=(const SyncFolderScannerHolder&) = delete;

  // The per-second work of every scanner held, slot 0 first.
  void SecondsTick();
  // Every scanner held reads its delays again (file_delay changed).
  void ReloadDelays();
  size_t GetScannerCount() const;
  const std::shared_ptr<TransferSettings>& GetSettings() const { return settings_; }

 private:
  friend class SyncFolderScanner;

  std::shared_ptr<TransferSettings> settings_;
  std::array<std::unique_ptr<SyncFolderScanner>, kSlotCount> scanners_;
};
