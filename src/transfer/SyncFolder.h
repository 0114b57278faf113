#pragma once

#include <memory>

#include "core/ErrorInfo.h"
#include "transfer/BaseTransfer.h"

class RunContext;

// The ordinary sync folder. Not built yet: the core manager creates folders
// only through Create, which says so.
class SyncFolder : public BaseTransfer {
 public:
  // A new, unregistered sync folder over the run context. So far none: the
  // reason goes to error (SE_SM_NOT_INITIALIZED) and to the log.
  static std::unique_ptr<SyncFolder> Create(const std::shared_ptr<RunContext>& runContext,
                                            ErrorInfo& error);

 protected:
  SyncFolder() : BaseTransfer(kSyncFolder) {}
};
