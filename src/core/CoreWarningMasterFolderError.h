#pragma once

#include <deque>
#include <memory>

#include "core/CoreWarningErrorsSet.h"

// The errors of the master folder, grouped into one agent-wide warning.
// Core thread, under the core lock.
class CoreWarningMasterFolderError : public CoreWarningErrorsSet,
                                     public ConstErrorCode<SE_MASTER_FOLDER_ERROR> {
 public:
  template <class Error>
  CoreWarningMasterFolderError(const std::deque<std::shared_ptr<Error>>& errors,
                               int64_t delaySeconds)
      : CoreWarningErrorsSet(kCode, errors, delaySeconds) {}
};
