#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/SyncError.h"

class BencodedDict;

// An agent-wide error or warning as core state keeps it: pending from its
// creation until its delay has passed, then active until removed. Owned by
// shared pointer; core state reads and writes the state fields on the core
// thread, under the core lock.
class BaseCoreError : public std::enable_shared_from_this<BaseCoreError> {
 public:
  enum ErrorType : int32_t { kError = 1, kWarning = 2 };

  BaseCoreError(ErrorType kind, SYNC_ERROR code, const std::string& text, int64_t delaySeconds);
  virtual ~BaseCoreError() = default;

  // False once the entry should leave the registry.
  virtual bool IsActive() const;
  // The entry's text, or the code's standard message when it has none.
  virtual std::string GetMessage() const;
  virtual bool HasExtraInfo() const { return false; }
  virtual void WriteExtraInfo(BencodedDict&) const {}

  ErrorType kind;
  SYNC_ERROR code;
  std::string text;
  int32_t priority = 0;
  int64_t lastUpdated;  // wall-clock seconds of the core clock when made
  int64_t delay;        // seconds from created until the entry becomes active
  int64_t created;      // GetMonotonicSeconds when made
  bool active = false;
  bool removalScheduled = false;
  int64_t removalTime = 0;  // GetMonotonicSeconds
};

class CoreError : public BaseCoreError {
 public:
  CoreError(SYNC_ERROR code, const std::string& text, int64_t delaySeconds)
      : BaseCoreError(kError, code, text, delaySeconds) {}
};

class CoreWarning : public BaseCoreError {
 public:
  CoreWarning(SYNC_ERROR code, const std::string& text, int64_t delaySeconds)
      : BaseCoreError(kWarning, code, text, delaySeconds) {}
};

// Gives a core error class its fixed code.
template <SYNC_ERROR N>
struct ConstErrorCode {
  static constexpr SYNC_ERROR kCode = N;
};

// The entry as the class T when it carries T's fixed code and is a T; else
// empty. The type is checked too: anyone may register a plain CoreError
// under that code.
template <class T>
std::shared_ptr<T> CoreErrorCast(const std::shared_ptr<BaseCoreError>& entry) {
  if (!entry || entry->code != T::kCode) return nullptr;
  return std::dynamic_pointer_cast<T>(entry);
}
