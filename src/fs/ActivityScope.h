#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "fs/Worker.h"
#include "fs/jobs-monitor/StuckJobDetector.h"

class JobActivityMonitor;

// A long operation that no worker runs (a folder merge, a database load, an
// attribute write, a move into the archive), reported to a job activity
// monitor as a job for as long as the scope is open: opening counts it queued
// and running and attaches the scope's own stuck-job detector; closing (the
// destructor) ends its activity. Open scopes sit in a process-wide set that
// the core thread's per-second check walks.
//
// Threads: a scope belongs to the thread that opened it, which closes it and
// reports progress (Touch) and its text (SetText); the set, from any thread
// under its mutex; the core thread reads the scope's text and flags while it
// checks the scope, under that mutex.
class ActivityScope : public Worker::Job {
 public:
  // No monitor (or a gone one): the scope is only registered.
  ActivityScope(int32_t activity, const std::weak_ptr<JobActivityMonitor>& monitor,
                std::string text, bool forceMonitoring = false);
  ~ActivityScope() override;

  // Never run by a worker: the detector stays attached until the scope
  // closes.
  bool Execute() final { return false; }
  bool Complete() final { return true; }
  // The scope's text.
  std::string GetDescription() const final;
  bool IsMonitoringForced() const final { return forceMonitoring_; }

  void SetText(std::string text);
  // The operation made progress.
  void Touch() { detector_.Touch(); }

  // The per-second check of every open scope's detector; core thread.
  static void CheckOpenScopes();
  // Scopes open in the process now.
  static size_t GetOpenCount();

 private:
  mutable std::mutex textMutex_;
  std::string text_;
  const bool forceMonitoring_;
  StuckJobDetector detector_;
};

// A file moving into or out of a folder's archive, or the archive's clean-up
// ("archiving"). Kinds: 0 "Moving %s to Archive", 1 "Restoring %s from
// Archive", 2 the clean-up's figures.
class ArchiveActivityScope : public ActivityScope {
 public:
  static constexpr int32_t kMoveToArchive = 0;
  static constexpr int32_t kRestoreFromArchive = 1;
  static constexpr int32_t kCleanArchive = 2;

  explicit ArchiveActivityScope(const std::string& path,
                                const std::weak_ptr<JobActivityMonitor>& monitor = {},
                                int32_t kind = kMoveToArchive);
};

// A scope of kind 0, 1 or 2 for path; another kind is reported and taken as 0.
std::unique_ptr<ArchiveActivityScope> MakeArchiveActivityScope(
    int32_t kind, const std::weak_ptr<JobActivityMonitor>& monitor, const std::string& path);
