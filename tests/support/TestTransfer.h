#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "net/DiscoverySettings.h"
#include "transfer/BaseTransfer.h"

// A transfer for the core manager's tests: it counts the starts, stops and
// second ticks it is asked for, removes itself only while removable, and may claim a virtual
// folder or a busy unload, and notes its reloads of the discovery settings.
class TestTransfer : public BaseTransfer {
 public:
  TestTransfer(Kind kind, uint64_t id, int32_t priority) : BaseTransfer(kind) {
    transferId = id;
    SetPriority(priority);
    // Stands for a transfer that was initialised or loaded.
    folderState->SetInitialState(false, false);
  }
  ~TestTransfer() override {
    if (destroyed != nullptr) *destroyed = true;
  }

  void Start(uint32_t reasons, bool force) override {
    ++starts;
    BaseTransfer::Start(reasons, force);
  }
  void Stop(uint32_t reasons, bool keepReasons, bool keepCluster) override {
    ++stops;
    BaseTransfer::Stop(reasons, keepReasons, keepCluster);
  }
  bool Remove(bool deleteFiles) override {
    lastDeleteFiles = deleteFiles;
    return removable;
  }
  void ReloadDiscoverySettings() override {
    if (reloads != nullptr) reloads->push_back(transferId);
  }
  void SecondsTick() override { ++secondsTicks; }
  bool IsUnloaded() const override { return unloaded; }
  bool IsFuseInUse() const override { return !virtualFolder.empty(); }
  std::string GetVirtualFolder() const override { return virtualFolder; }
  void SetDeletePending(bool pending) { deletePending_ = pending; }
  // The discovery settings a started folder builds, on the folder's settings.
  void BuildDiscoverySettings() {
    discoverySettings_ = std::make_unique<DiscoverySettings>(settings, nullptr, 3);
  }
  void SetJobActivityMonitor(std::shared_ptr<JobActivityMonitor> monitor) {
    jobActivityMonitor_ = std::move(monitor);
  }

  int starts = 0;
  int stops = 0;
  int secondsTicks = 0;
  bool removable = true;
  bool lastDeleteFiles = false;
  bool unloaded = true;
  std::string virtualFolder;
  bool* destroyed = nullptr;
  // Where the transfer notes its id when it reloads its discovery settings.
  std::vector<uint64_t>* reloads = nullptr;
};
