#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/BaseError.h"
#include "core/SyncError.h"
#include "util/IPrioritized.h"

class BencodedDict;
class CoreError;
class CoreWarning;

// An agent-wide error or warning as core state keeps it, one per code:
// pending from its creation until its delay has passed, then active until
// removed. Always owned by shared pointer (std::make_shared); core state reads
// and writes the state fields on the core thread, under the core lock.
class BaseCoreError : public BaseError,
                      public std::enable_shared_from_this<BaseCoreError>,
                      public IPrioritized {
 public:
  // Not active until core state activates it; created is now, priority 0.
  BaseCoreError(ErrorType type, SYNC_ERROR code, const std::string& text, int64_t delaySeconds);

  // The entry's text, or the code's standard message when it has none.
  virtual std::string GetMessage() const;
  virtual bool HasExtraInfo() const { return false; }
  // Inserts the entry's extra keys into dict; a key already there keeps its
  // value.
  virtual void WriteExtraInfo(BencodedDict&) const {}
  // This object typed as an error or a warning; empty when it is the other
  // kind or no shared pointer owns it.
  virtual std::shared_ptr<CoreError> AsCoreError() = 0;
  virtual std::shared_ptr<CoreWarning> AsCoreWarning() = 0;

  SYNC_ERROR code;
  std::string text;
};

class CoreError : public BaseCoreError {
 public:
  CoreError(SYNC_ERROR code, const std::string& text, int64_t delaySeconds)
      : BaseCoreError(kError, code, text, delaySeconds) {}

  std::shared_ptr<CoreError> AsCoreError() override;
  std::shared_ptr<CoreWarning> AsCoreWarning() override { return nullptr; }
};

class CoreWarning : public BaseCoreError {
 public:
  CoreWarning(SYNC_ERROR code, const std::string& text, int64_t delaySeconds)
      : BaseCoreError(kWarning, code, text, delaySeconds) {}

  std::shared_ptr<CoreError> AsCoreError() override { return nullptr; }
  std::shared_ptr<CoreWarning> AsCoreWarning() override;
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
