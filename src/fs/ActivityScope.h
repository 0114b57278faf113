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

// The move of a file into a folder's archive ("archiving").
class ArchiveActivityScope : public ActivityScope {
 public:
  explicit ArchiveActivityScope(const std::string& path,
                                const std::weak_ptr<JobActivityMonitor>& monitor = {});
};
