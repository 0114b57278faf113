#pragma once

#include <cstdint>

// Root of the long-lived error objects: the agent-wide core errors and the
// folders' transfer errors and warnings. An object is shown while IsActive
// holds; its owner (core state, a folder's state) drops it afterwards. No lock
// of its own: the owner's thread or the core lock guards it.
class BaseError {
 public:
  enum ErrorType : int32_t { kError = 1, kWarning = 2 };

  // Active, with last_updated from the core's cached wall clock.
  explicit BaseError(ErrorType type);
  virtual ~BaseError() = default;

  // Of a known type, updated at least once, and not past a scheduled
  // removal. Subclasses add their conditions; they never make an object
  // active that this rule finds inactive.
  virtual bool IsActive() const;

  ErrorType type;
  int64_t last_updated;  // wall-clock seconds; 0 makes the object inactive
  uint64_t id = 0;
  bool active = true;
  bool expiring = false;    // a removal is scheduled at expire_time
  int64_t delay = 0;        // seconds from created until the object may become active
  int64_t created = 0;      // GetMonotonicSeconds when made (core errors)
  int64_t expire_time = 0;  // GetMonotonicSeconds; read only while expiring
};
