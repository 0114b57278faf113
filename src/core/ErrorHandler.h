#pragma once

#include <cstdint>
#include <memory>

class BaseTransferError;

// What keeps a folder's transfer errors and warnings: it adds or merges what
// is reported and clears a scope when its problem is over. Core thread only;
// other threads reach it through ErrorReporterMixin.
class ErrorHandler {
 public:
  virtual ~ErrorHandler() = default;

  virtual void HandleTransferError(const std::shared_ptr<BaseTransferError>& error) = 0;
  // Removes the stored errors of the scope.
  virtual void ClearTransferErrors(int32_t scope) = 0;
};
