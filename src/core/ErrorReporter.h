#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/SyncError.h"

class ErrorHandler;

// Reports a folder-wide problem to the folder's error handler from any
// thread: the report travels to the core thread and becomes a critical
// transfer error there, or, for code 0, the clear of its scope. A report for
// the reporter's own scope that repeats the last code is dropped.
//
// ReportError may run on several threads at once: the last code is atomic.
// The handler is set by the owner before it reports, or on the owner's
// thread; reports copy it.
class ErrorReporterMixin {
 public:
  explicit ErrorReporterMixin(int32_t ownScope) : ownScope_(ownScope) {}
  virtual ~ErrorReporterMixin() = default;
  ErrorReporterMixin(const ErrorReporterMixin&) = delete;
  ErrorReporterMixin& operator=(const ErrorReporterMixin&) = delete;

  virtual void SetErrorHandler(const std::weak_ptr<ErrorHandler>& handler) { handler_ = handler; }

  // Reports code (0: the problem is over) for scope (1 to 14); force sends a
  // repeat of the own scope's last code again.
  void ReportError(int32_t scope, SYNC_ERROR code, bool force, const std::string& text);
  // Posts the report to the core thread, where the handler (when it still
  // exists) gets it.
  static void ReportErrorAsync(const std::weak_ptr<ErrorHandler>& handler, int32_t scope,
                               SYNC_ERROR code, const std::string& text);

  int32_t GetOwnScope() const { return ownScope_; }

 private:
  const int32_t ownScope_;
  std::atomic<SYNC_ERROR> lastCode_{SE_NO_ERROR};
  std::weak_ptr<ErrorHandler> handler_;
};

// The reporter of an owner whose own scope is Scope.
template <int32_t Scope>
class ErrorReporter : public ErrorReporterMixin {
 public:
  ErrorReporter() : ErrorReporterMixin(Scope) {}
};
