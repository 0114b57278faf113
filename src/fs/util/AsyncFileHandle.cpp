#include "fs/util/AsyncFileHandle.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "fs/AsyncIO.h"
#include "fs/DiskThreadStats.h"

namespace {

// What a request counts in the disk statistics.
enum class Counted : int32_t { kNone = 0, kRead = 1, kWritten = 2 };

}  // namespace

// One submitted read or write, from its submission to the end of its
// completion routine, which frees it.
struct AsyncFileHandle::AsyncIORequest {
  AsyncIO* target = nullptr;
  IOResult* status = nullptr;
  // False when the system refused it; submitError is then its errno.
  bool submitted = true;
  int submitError = 0;
  // Zeroed with calloc: the system's control block.
  struct aiocb* control = nullptr;
  Counted counted = Counted::kNone;
  // The submitting thread's, taken at submission.
  DiskThreadStats* stats = nullptr;
};

AsyncFileHandle::AsyncFileHandle(std::string path, AsyncIO* target)
    : FileHandle(std::move(path)),
      target_(target),
      submitRead_(&aio_read),
      submitWrite_(&aio_write) {}

AsyncFileHandle::~AsyncFileHandle() {
  CloseLanes();
}

void AsyncFileHandle::Close() {
  auto guard = Lock();
  CloseLanes();
  FileHandle::Close();
}

void AsyncFileHandle::CloseLanes() {
  for (int lane : lanes_) close(lane);
  lanes_.clear();
  nextLane_ = 0;
}

int AsyncFileHandle::NextLane() {
  const int own = static_cast<int>(descriptor_);
  if (own == -1) return own;
  const uint32_t lane = nextLane_++ % kLanes;
  if (lane == 0) return own;
  if (lane > lanes_.size()) {
    // Without a duplicate the request shares the file's own descriptor.
    const int duplicate = fcntl(own, F_DUPFD_CLOEXEC, 0);
    if (duplicate == -1) return own;
    lanes_.push_back(duplicate);
  }
  return lanes_[lane - 1];
}

void AsyncFileHandle::SetSubmitCalls(SubmitCall read, SubmitCall write) {
  submitRead_ = read;
  submitWrite_ = write;
}

uint32_t AsyncFileHandle::ReadAsync(void* buffer, uint32_t length, uint64_t offset,
                                    IOResult* result) {
  return Submit(false, buffer, length, offset, result);
}

uint32_t AsyncFileHandle::WriteAsync(const void* data, uint32_t length, uint64_t offset,
                                     IOResult* result) {
  return Submit(true, const_cast<void*>(data), length, offset, result);
}

uint32_t AsyncFileHandle::Submit(bool write, void* buffer, uint32_t length, uint64_t offset,
                                 IOResult* status) {
  auto guard = Lock();
  auto* request = new AsyncIORequest;
  request->target = target_;
  request->status = status;
  request->counted = IsNotCounted() ? Counted::kNone : write ? Counted::kWritten : Counted::kRead;
  request->stats = GetThreadDiskStats();
  request->control = static_cast<struct aiocb*>(std::calloc(1, sizeof(struct aiocb)));
  struct aiocb* control = request->control;
  control->aio_fildes = NextLane();
  // An offset past what off_t holds names no byte: the system refuses the
  // negative value it becomes.
  control->aio_offset = static_cast<off_t>(offset);
  control->aio_buf = buffer;
  control->aio_nbytes = length;
  control->aio_sigevent.sigev_notify = SIGEV_THREAD;
  control->aio_sigevent.sigev_value.sival_ptr = request;
  control->aio_sigevent.sigev_notify_function = &AsyncFileHandle::OnAioComplete;

  if (target_ != nullptr) target_->OnSubmit(request, length);
  if ((write ? submitWrite_ : submitRead_)(control) == -1) {
    request->submitted = false;
    request->submitError = errno;
    lastError_.system_error = request->submitError;
    union sigval value;
    value.sival_ptr = request;
    OnAioComplete(value);
  }
  return 0;
}

void AsyncFileHandle::OnAioComplete(union sigval value) {
  auto* request = static_cast<AsyncIORequest*>(value.sival_ptr);
  uint32_t count = 0;
  int error = request->submitError;
  if (request->submitted) {
    error = aio_error(request->control);
    // Reaped exactly once, whatever the outcome.
    const ssize_t moved = aio_return(request->control);
    if (error == 0 && moved > 0) count = static_cast<uint32_t>(moved);
  }
  if (IOResult* status = request->status) {
    status->error.system_error = error;
    // A record that already carried an error takes no bytes.
    if (status->error.IsError()) count = 0;
    status->count = count;
  }
  if (count != 0) {
    if (request->counted == Counted::kRead) request->stats->rate.Add(0, count);
    if (request->counted == Counted::kWritten) request->stats->rate.Add(count, 0);
  }
  if (request->target != nullptr) request->target->OnComplete(request);
  std::free(request->control);
  delete request;
}

int32_t AsyncFileHandle::CancelIO() {
  auto guard = Lock();
  int32_t answer = aio_cancel(static_cast<int>(descriptor_), nullptr);
  if (answer == -1) return answer;
  for (int lane : lanes_) {
    const int laneAnswer = aio_cancel(lane, nullptr);
    // What is still running outweighs what was cancelled, which outweighs
    // nothing outstanding.
    if (laneAnswer == AIO_NOTCANCELED) {
      answer = AIO_NOTCANCELED;
    } else if (laneAnswer == AIO_CANCELED && answer == AIO_ALLDONE) {
      answer = AIO_CANCELED;
    }
  }
  return answer;
}
