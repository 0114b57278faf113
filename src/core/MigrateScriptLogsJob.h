#pragma once

#include <map>
#include <string>

#include "fs/Worker.h"

// Moves older versions' archived script logs (id to path) into the event-log
// archive's legacy folder, on a disk thread; a missing, expired or unparsable
// one stays where it is.
class MigrateScriptLogsJob final : public Worker::Job {
 public:
  MigrateScriptLogsJob(std::map<std::string, std::string> paths, std::string eventsFolder)
      : paths_(std::move(paths)), eventsFolder_(std::move(eventsFolder)) {}
  bool Execute() override;
  bool Complete() override { return true; }
  const char* GetName() const override { return "MigrateScriptLogsJob"; }

 private:
  const std::map<std::string, std::string> paths_;
  const std::string eventsFolder_;
};
