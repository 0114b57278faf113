/*
 * Static helpers that work directly on the manager's fields, past the registration calls and what
 * these check.
 */
#pragma once

#include <cstdint>

#include "core/SyncManager.h"
#include "transfer/BaseTransfer.h"
#include "util/posix/PosixThread.h"

// Tests place transfers, read the save mark and reach the core thread's
// handle through it.
struct SyncManagerTestPeer {
  // Appends a bare pointer with no priority order and no event; the test keeps ownership of the
  // transfer.
  static void AddTransfer(SyncManager& manager, BaseTransfer* transfer) {
    manager.transfers_.all_.push_back(transfer);
  }
  // Forgets the pointers and destroys no transfer.
  static void ClearTransfers(SyncManager& manager) { manager.transfers_.all_.clear(); }
  static int64_t LastSaveCheck(const SyncManager& manager) {
    return manager.stateFile_.lastSaveCheck_;
  }
  static void SetLastSaveCheck(SyncManager& manager, int64_t value) {
    manager.stateFile_.lastSaveCheck_ = value;
  }
  static int64_t LastSaveCheck(const SyncStateFile& file) { return file.lastSaveCheck_; }
  static PosixThread& CoreThread(SyncManager& manager) { return manager.coreThread_; }
};
