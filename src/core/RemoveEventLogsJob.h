#pragma once

#include <string>
#include <vector>

#include "fs/Worker.h"

// The event-log archive's retention: deletes the expired archives on a disk
// thread, failures ignored.
class RemoveEventLogsJob final : public Worker::Job {
 public:
  explicit RemoveEventLogsJob(std::vector<std::string> paths) : paths_(std::move(paths)) {}
  bool Execute() override;
  bool Complete() override { return true; }
  const char* GetName() const override { return "RemoveEventLogsJob"; }

 private:
  const std::vector<std::string> paths_;
};
