#pragma once

#include <memory>

#include "core/ErrorInfo.h"
#include "transfer/SyncFolder.h"

class RunContext;

// The folder through which the scripted command processor receives and sends
// files. Not built yet: Create says so.
class MarlundCpuSyncFolder : public SyncFolder {
 public:
  // A new, unregistered folder over the run context. So far none: the reason
  // goes to error (SE_SM_NOT_INITIALIZED) and to the log.
  static std::unique_ptr<MarlundCpuSyncFolder> Create(const std::shared_ptr<RunContext>& runContext,
                                                      ErrorInfo& error);
};
