#pragma once

#include <memory>
#include <string>

#include "core/TransferEventsArchiveController.h"
#include "fs/Worker.h"

// The event-log archive's scan: on a disk thread it builds its own index and
// touches no controller state; the result reaches the controller through the
// job's completion on the core thread, when the controller still exists.
class ScanForEventLogsJob final : public Worker::Job {
 public:
  ScanForEventLogsJob(std::weak_ptr<TransferEventsArchiveController> controller,
                      std::string eventsFolder);
  bool Execute() override;
  bool Complete() override;
  const char* GetName() const override { return "ScanForEventLogsJob"; }

 private:
  using Extractor = std::string (*)(const std::string&);
  using HourExtractor = uint64_t (*)(const std::string&);
  void ScanFolder(const std::string& folder, const char* prefix, Extractor key, HourExtractor hour);

  std::weak_ptr<TransferEventsArchiveController> controller_;
  const std::string eventsFolder_;
  TransferEventsArchiveController::Index result_;
};
