#pragma once

#include <aio.h>
#include <signal.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fs/util/Handle.h"

class AsyncIO;

// A local file whose positioned reads and writes (ReadAsync, WriteAsync) run
// as POSIX asynchronous requests: the call submits and returns 0 at once,
// and the outcome (the system error and the bytes moved) is written into the
// caller's status record when the request ends, on a thread the C library
// starts for the notification; then the completion target (the disk I/O
// service) is told, which lets the submitting job go on. The target is told
// of each request twice, in this order: OnSubmit before the request goes to
// the system, OnComplete once the outcome is in the record. A request the
// system refuses completes at once on the submitting thread, its error also
// left as the handle's last error. Every request is reaped (aio_return) once,
// also a failed or cancelled one. Everything else is FileHandle's.
//
// The buffer and the status record must stay valid, and the descriptor open,
// until OnComplete of the request: the handle keeps no list of its requests,
// so its owner cancels (CancelIO) or waits for them before closing it.
//
// Threads: submissions on one thread at a time, as for any handle;
// completions on the C library's notification threads, touching only their
// request, its status record, the submitting thread's disk statistics
// (atomic additions) and the target.
class AsyncFileHandle : public FileHandle {
 public:
  // The system call that hands a control block to the system: aio_read or
  // aio_write, or a test's stand-in.
  using SubmitCall = int (*)(struct aiocb* control);

  // target (not owned) must outlive every request of the handle.
  AsyncFileHandle(std::string path, AsyncIO* target);
  ~AsyncFileHandle() override;

  // Closes the extra descriptors with the file's own.
  void Close() override;

  bool IsAsync() const override { return true; }
  uint32_t ReadAsync(void* buffer, uint32_t length, uint64_t offset, IOResult* result) override;
  uint32_t WriteAsync(const void* data, uint32_t length, uint64_t offset,
                      IOResult* result) override;
  // Asks the system to cancel every outstanding request of the descriptor
  // (they still complete, with ECANCELED); aio_cancel's answer, AIO_ALLDONE
  // when nothing was outstanding.
  int32_t CancelIO() override;

  // Replaces the submitting calls, so that a refused submission can be
  // tested; set before the first request.
  void SetSubmitCalls(SubmitCall read, SubmitCall write);
  AsyncIO* GetTarget() const { return target_; }

 private:
  struct AsyncIORequest;
  // The completion routine: from the notification thread, or at once on the
  // submitting thread when the submission failed.
  static void OnAioComplete(union sigval value);
  uint32_t Submit(bool write, void* buffer, uint32_t length, uint64_t offset, IOResult* status);
  // The descriptor of the next request: the file's own and its duplicates in
  // turn. The system runs the requests of one descriptor one after another,
  // so requests in flight together are spread over several.
  int NextLane();
  void CloseLanes();

  // Duplicates of the open descriptor, made as requests need them.
  static constexpr uint32_t kLanes = 8;
  std::vector<int> lanes_;
  uint32_t nextLane_ = 0;

  AsyncIO* const target_;
  SubmitCall submitRead_;
  SubmitCall submitWrite_;
};
