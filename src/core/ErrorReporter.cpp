#include "core/ErrorReporter.h"

#include <utility>

#include "core/ErrorHandler.h"
#include "core/SyncMessageThread.h"
#include "core/TransferError.h"
#include "logging/Log.h"

void ErrorReporterMixin::ReportError(int32_t scope, SYNC_ERROR code, bool force,
                                     const std::string& text) {
  if (scope < 1 || scope > 14) ASSERT_FAILED();
  if (scope == ownScope_) {
    if (force) {
      lastCode_.store(code);
    } else if (lastCode_.exchange(code) == code) {
      return;
    }
  }
  ReportErrorAsync(handler_, scope, code, text);
}

void ErrorReporterMixin::ReportErrorAsync(const std::weak_ptr<ErrorHandler>& handler, int32_t scope,
                                          SYNC_ERROR code, const std::string& text) {
  PostFunctionToMessageThread([handler, scope, code, text]() {
    const std::shared_ptr<ErrorHandler> target = handler.lock();
    if (target == nullptr) return;
    if (code == SE_NO_ERROR) {
      target->ClearTransferErrors(scope);
      return;
    }
    target->HandleTransferError(std::make_shared<TransferCriticalError>(scope, code, text));
  });
}
