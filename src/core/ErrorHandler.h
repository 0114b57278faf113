#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/SyncError.h"

class BaseTransferError;

// What keeps a folder's transfer errors and warnings: it adds or merges what
// is reported and clears a scope when its problem is over. Core thread only;
// other threads reach it through ErrorReporterMixin.
class ErrorHandler {
 public:
  using ErrorPredicate = std::function<bool(const BaseTransferError& error)>;

  virtual ~ErrorHandler() = default;

  virtual void HandleTransferError(const std::shared_ptr<BaseTransferError>& error) = 0;
  // Removes the stored errors of the scope that carry the code.
  virtual void ClearError(int32_t scope, SYNC_ERROR code) = 0;
  // Removes the stored errors of the scope.
  virtual void ClearTransferErrors(int32_t scope) = 0;
  // Removes the stored errors (never the warnings) that predicate accepts.
  virtual void RemoveErrorsIf(const ErrorPredicate& predicate) = 0;
  // The code of the oldest shown error of the scope; 0 when there is none.
  virtual SYNC_ERROR GetErrorCodeOfScope(int32_t scope) const = 0;
};
