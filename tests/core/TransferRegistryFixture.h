#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/CoreLock.h"
#include "core/SyncManager.h"
#include "support/FakeMonotonicSeconds.h"
#include "support/StorageFolder.h"
#include "support/TestTransfer.h"

// A core manager with test transfers, under the core lock and a test clock
// (GetMonotonicSeconds and the core seconds), saving into a storage folder
// of the test's own. The transfers still registered at the end are removed
// (which deletes them), then the manager is destroyed.
class TransferRegistryFixture : public testing::Test {
 protected:
  TransferRegistryFixture() : manager_(SyncManager::Create()) {}
  ~TransferRegistryFixture() override {
    while (!manager_->GetAllTransfers().empty()) {
      auto* transfer = static_cast<TestTransfer*>(manager_->GetAllTransfers().front());
      transfer->removable = true;
      manager_->RemoveTransfer(transfer, false);
    }
    SyncManager::Destroy();
  }

  TestTransfer* AddFolder(uint64_t id, int32_t priority, const std::string& path = std::string()) {
    auto* folder = new TestTransfer(BaseTransfer::kSyncFolder, id, priority);
    folder->folderPath = path;
    manager_->RegisterSyncFolder(folder);
    return folder;
  }
  TestTransfer* AddJob(uint64_t id, int32_t priority) {
    auto* job = new TestTransfer(BaseTransfer::kTransferJob, id, priority);
    manager_->RegisterTransferJob(job);
    return job;
  }

  // First: the manager saves its state into it until it is destroyed.
  StorageFolder storage_;
  FakeMonotonicSeconds clock_;
  ScopedCoreLock coreLock_;
  SyncManager* manager_;
};
