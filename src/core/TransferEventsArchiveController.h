#pragma once

#include <map>
#include <string>

// The archive of transfer event logs. So far what the upgrade of the console's
// saved context hands it: the script logs that older versions archived (id to
// path), which it would move into its own store. Moving them is not built yet:
// it says so and keeps the files where they are. Core thread.
class TransferEventsArchiveController {
 public:
  void MigrateScriptLogs(std::map<std::string, std::string> paths);
};
