#pragma once

#include "fs/Worker.h"
#include "util/BencEntity.h"

// Deletes the database of a finished transfer-job run that is removed
// without having loaded its files again: the database is found from the
// run's files-controller configuration ("db_name", "db_locate_in_prefs_folder",
// "prefs_folder_name") as a later run would look for it, and, when it
// exists, is marked to delete its files once closed. A database that does
// not exist deletes nothing. Its completion does nothing.
//
// Threads: made on the core thread, run on a disk thread; it reads nothing
// but its own copy of the configuration.
class CleanupPreviousRunJob final : public Worker::Job {
 public:
  explicit CleanupPreviousRunJob(BencEntity config);

  bool Execute() override;
  bool Complete() override { return true; }
  const char* GetName() const override { return "CleanupPreviousRunJob"; }

 private:
  BencEntity config_;
};
