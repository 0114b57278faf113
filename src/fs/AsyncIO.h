#pragma once

#include <cstdint>

// The completion target of asynchronous file requests: the disk I/O service
// (DiskIO). An asynchronous handle calls OnSubmit on the submitting disk
// thread just before it hands a request to the system, and OnComplete once
// the outcome is in the caller's status record (on the system's completion
// thread, or at once on the submitting thread when the submission failed).
// The target then lets the job that issued the request go on. Neither call
// keeps the request pointer after OnComplete returns: it is only a key.
//
// Threads: any; the target serialises its own state. Holders never delete
// through this interface.
class AsyncIO {
 public:
  virtual void OnSubmit(const void* request, uint64_t bytes) = 0;
  virtual void OnComplete(const void* request) = 0;

 protected:
  ~AsyncIO() = default;
};
