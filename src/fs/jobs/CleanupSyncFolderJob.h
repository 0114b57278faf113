#pragma once

#include <memory>
#include <string>

#include "fs/Worker.h"

class BaseTransfer;
class SyncFilesController;

// The base of the jobs that make a folder on disk hold only what the
// folder's entry tree knows: it carries the folder's identity (root path,
// preferences folder name, the owning transfer and the files controller,
// both kept alive by the job) and runs the subclass's two steps on a disk
// thread of the folder's drive.
//
// Nothing is cleaned unless the controller is initialised, its database is
// loaded and it reports no storage error: a folder whose tree is not there
// (or whose storage went away) would otherwise look wholly unknown.
//
// Threads: made on the core thread, Execute on the disk thread, Complete on
// the core thread; one owner at a time.
class CleanupSyncFolderJob : public Worker::Job {
 public:
  // The controller must be held by a shared pointer already.
  CleanupSyncFolderJob(SyncFilesController& controller, std::shared_ptr<BaseTransfer> transfer);

  bool Execute() override;
  bool Complete() override { return true; }

  // One folder (absolute path) of the walk; topLevel for the root.
  virtual void CleanupFolder(const std::string& path, bool topLevel) = 0;
  virtual void CleanupPrefsFolder() = 0;

 protected:
  std::string folderPath;
  std::string prefsFolderName;
  std::shared_ptr<BaseTransfer> transfer;
  std::shared_ptr<SyncFilesController> controller;
};
