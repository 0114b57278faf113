#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fs/Worker.h"
#include "orx/TransferEventHandler.h"

// Zips log files one by one beside themselves as "<path>.<second>.zip" (one
// entry named like the file) and deletes each zipped text (disk I/O pool);
// a sweep first moves the matching files of its folder to rotated names.
// Complete (core thread) tells the core's listeners of each archive, unless
// the request reports only while its transfer exists and it is gone.
class ArchiveEventsLogJob : public Worker::Job {
 public:
  explicit ArchiveEventsLogJob(std::shared_ptr<TransferEventsArchiveContext> request)
      : request_(std::move(request)) {}
  ~ArchiveEventsLogJob() override = default;
  bool Execute() override;
  bool Complete() override;

 private:
  std::shared_ptr<TransferEventsArchiveContext> request_;
  std::vector<std::string> archived_;
};
