#pragma once

class SyncFilesController;

// Counts a live indexing job against its files controller for the job's
// life, and marks that indexing has started there.
class BaseIndexingJob {
 public:
  explicit BaseIndexingJob(SyncFilesController& controller);
  virtual ~BaseIndexingJob();
  BaseIndexingJob(const BaseIndexingJob&) = delete;
  BaseIndexingJob& operator=(const BaseIndexingJob&) = delete;

 private:
  SyncFilesController& controller_;
};
