#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "fs/FileEntryIterators.h"

class SyncFileEntry;
class SyncFilesController;

// The save walk's filter: it descends only into folders marked as holding
// modified entries, clearing the mark as it enters one. A folder whose
// children change while it is walked, and the folder the walk is in when it
// stops early, are marked again so that the next save visits them.
class SaveFileEntriesFilter final : public SyncFileEntry::IteratorFilter {
 public:
  bool Accept(SyncFileEntry* entry) override;
  bool ShouldEnter(SyncFileEntry* entry) override;
  void OnEnter(SyncFileEntry* folder) override;
  void OnLeave(SyncFileEntry* folder) override;
  void OnChildrenChanged(SyncFileEntry* folder) override;
  ~SaveFileEntriesFilter() override;

 private:
  SyncFileEntry* currentFolder_ = nullptr;
};

// A scheduled walk of a folder's tree that runs a job per entry, at the
// interval its function gives (seconds). The walk itself comes with the
// scheduled jobs; so far the task keeps its name, its interval and the reason
// it was last armed with. Owned by its files controller; core thread.
class ScheduledTreeScanJob {
 public:
  using IntervalFn = std::function<int64_t()>;
  ScheduledTreeScanJob(SyncFilesController& controller, IntervalFn interval, std::string name)
      : controller_(controller), interval_(std::move(interval)), name_(std::move(name)) {}

  const std::string& GetName() const { return name_; }
  int64_t GetInterval() const { return interval_ ? interval_() : 0; }
  // Arms the task to run soon for reason.
  void Schedule(const std::string& reason);
  // Disarms it; false when it was not armed.
  bool Cancel();
  bool IsScheduled() const { return reason_.has_value(); }
  const std::optional<std::string>& GetReason() const { return reason_; }

 private:
  SyncFilesController& controller_;
  IntervalFn interval_;
  std::string name_;
  std::optional<std::string> reason_;
};
