/*
 * Holds the scope of a free-space entry, takes a new one in place and writes it out as extra data.
 */
#include "core/CoreErrorFreeSpace.h"

#include "core/CoreClock.h"
#include "logging/Log.h"
#include "util/BencodedDict.h"

namespace {

constexpr CoreErrorFreeSpace::Scope kHighestScope = 7;

}  // namespace

CoreErrorFreeSpace::CoreErrorFreeSpace(Scope scope, const std::string& text, int64_t delaySeconds)
    : CoreError(kCode, text, delaySeconds) {
  if (!IsValidScope(scope)) ASSERT_FAILED();
  // A scope of 9 leaves scope_ at 0, so IsActive is false and the next CoreState::Update drops the
  // entry.
  if (scope <= kHighestScope) scope_ = scope;
}

void CoreErrorFreeSpace::SetScope(Scope scope) {
  if (!IsValidScope(scope)) ASSERT_FAILED();
  if (scope == scope_ || scope > kHighestScope) return;
  scope_ = scope;
  last_updated = CachedWallClockSeconds();
}

void CoreErrorFreeSpace::WriteExtraInfo(BencodedDict& dict) const {
  dict.InsertInt("scope", scope_);
}
