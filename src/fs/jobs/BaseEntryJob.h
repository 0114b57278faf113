#pragma once

#include <string>
#include <utility>

#include "fs/Worker.h"

class SyncFileEntry;
class SyncFilesController;

// The unit of work a files controller queues on its entry-job queue: bound
// to the controller and to an entry, a path or nothing. The queue that runs
// these jobs, and the work of each kind, come with the jobs' own subsystems:
// until then a job can be queued and inspected, and run it answers that it is
// not built yet. Made and inspected on the core thread.
class BaseEntryJob : public Worker::Job {
 public:
  explicit BaseEntryJob(SyncFilesController& controller, SyncFileEntry* entry = nullptr,
                        std::string path = std::string())
      : controller_(controller), entry_(entry), path_(std::move(path)) {}

  // The job's work; false: it did nothing (not built yet).
  virtual bool Perform(SyncFilesController& controller);

  bool Execute() override { return Perform(controller_); }
  bool Complete() override { return true; }

  SyncFilesController& GetController() const { return controller_; }
  // The entry the job was made for; only valid while nothing changed the
  // tree since.
  SyncFileEntry* GetEntry() const { return entry_; }
  const std::string& GetPath() const { return path_; }

 private:
  SyncFilesController& controller_;
  SyncFileEntry* entry_;
  std::string path_;
};
