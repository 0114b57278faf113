#pragma once

#include <cstdint>
#include <string>

#include "core/BaseCoreError.h"

// A disk the agent needs is running out of space. The scope (1 to 7) says
// which storage, as the resource monitor decides; 0 is none and makes the
// entry inactive. Core thread, under the core lock.
class CoreErrorFreeSpace : public CoreError, public ConstErrorCode<SE_RUNNING_OUT_OF_FREE_SPACE> {
 public:
  using Scope = int32_t;

  // A scope outside 1 to 7 is a non-fatal assertion; one above 7 is not kept.
  CoreErrorFreeSpace(Scope scope, const std::string& text, int64_t delaySeconds);

  static bool IsValidScope(Scope scope) { return scope >= 1 && scope <= 7; }

  // A new valid scope counts as an update (last_updated is refreshed); the
  // current one or one above 7 changes nothing, and one outside 1 to 7 is a
  // non-fatal assertion.
  void SetScope(Scope scope);
  Scope GetScope() const { return scope_; }

  bool IsActive() const override { return BaseCoreError::IsActive() && scope_ != 0; }
  bool HasExtraInfo() const override { return true; }
  void WriteExtraInfo(BencodedDict& dict) const override;

 private:
  Scope scope_ = 0;
};
