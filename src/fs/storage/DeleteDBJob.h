#pragma once

#include <string>

#include "fs/Worker.h"

// Deletes a folder database's file with its -wal and -shm, so that a later
// database of the same name never replays a stale journal. Runs on a disk
// thread, or in place when no pool takes it; a failed unlink is silent.
class DeleteDBJob final : public Worker::Job {
 public:
  explicit DeleteDBJob(std::string path) : path_(std::move(path)) {}

  bool Execute() override;
  bool Complete() override { return true; }

 private:
  const std::string path_;
};
