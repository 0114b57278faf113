#include "core/BaseError.h"

#include "core/CoreClock.h"
#include "util/TimeBase.h"

BaseError::BaseError(ErrorType type) : type(type), last_updated(CachedWallClockSeconds()) {}

bool BaseError::IsActive() const {
  if (type != kError && type != kWarning) return false;
  if (last_updated == 0) return false;
  return !expiring || expire_time > GetMonotonicSeconds();
}
