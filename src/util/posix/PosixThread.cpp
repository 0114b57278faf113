#include "util/posix/PosixThread.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "logging/Log.h"
#include "util/posix/PosixUtil.h"

namespace {

// Longest thread name the kernel keeps (16 bytes with the NUL).
constexpr size_t kMaxThreadNameLength = 15;

// Made by the starting thread for one start and released by the new thread.
// The starting thread holds mutex while it creates the thread and records the
// id, so the body sees the handle as its owner does.
struct StartGate {
  PosixThread::Body body;
  void* argument;
  pthread_mutex_t mutex;
};

void* RunThroughGate(void* gateArgument) {
  StartGate* gate = static_cast<StartGate*>(gateArgument);
  ASSERT_OR_REPORT(pthread_mutex_lock(&gate->mutex) == 0);
  ASSERT_OR_REPORT(pthread_mutex_unlock(&gate->mutex) == 0);
  const PosixThread::Body body = gate->body;
  void* const argument = gate->argument;
  // Released before the body runs, so that a body ending its thread some
  // other way than by returning does not lose it.
  ASSERT_OR_REPORT(pthread_mutex_destroy(&gate->mutex) == 0);
  delete gate;
  return body(argument);
}

void* RunFunctionOnce(void* heldFunction) {
  std::unique_ptr<std::function<void()>> function(
      static_cast<std::function<void()>*>(heldFunction));
  (*function)();
  return nullptr;
}

}  // namespace

PosixThread::~PosixThread() {
  if (running_.load() && onDestroyWhileRunning_ != nullptr) onDestroyWhileRunning_(this);
}

bool PosixThread::StartRaw(Body body, void* argument, pthread_t* outId, CpuMask /*mask*/) {
  ASSERT_OR_REPORT(!running_.load());
  ASSERT_OR_REPORT(!started_);
  ASSERT_OR_REPORT(id_ == 0);
  running_.store(true);

  StartGate* gate = new StartGate{body, argument, {}};
  ASSERT_OR_REPORT(pthread_mutex_init(&gate->mutex, nullptr) == 0);
  ASSERT_OR_REPORT(pthread_mutex_lock(&gate->mutex) == 0);
  pthread_t id;
  if (const int error = CreatePosixThread(&id, RunThroughGate, gate); error != 0) {
    LogMessage(LogCategory::kCore, "THREAD: the system refused a new thread: %s (%d)",
               strerror(error), error);
    ASSERT_OR_REPORT(pthread_mutex_unlock(&gate->mutex) == 0);
    ASSERT_OR_REPORT(pthread_mutex_destroy(&gate->mutex) == 0);
    delete gate;
    running_.store(false);
    errno = error;
    return false;
  }
  started_ = true;
  id_ = id;
  if (outId != nullptr) *outId = id;
  ASSERT_OR_REPORT(pthread_mutex_unlock(&gate->mutex) == 0);
  return started_;
}

bool PosixThread::Start(std::function<void()> function, pthread_t* outId, CpuMask mask) {
  auto* held = new std::function<void()>(std::move(function));
  if (StartRaw(RunFunctionOnce, held, outId, mask)) return true;
  const int error = errno;
  delete held;
  errno = error;
  return false;
}

int PosixThread::Join() {
  if (stopNotifier_) stopNotifier_();
  const bool wasRunning = running_.exchange(false);
  if (!started_) return wasRunning ? 1 : 0;
  const int result = pthread_join(id_, nullptr);
  id_ = 0;
  started_ = false;
  return result;
}

void PosixThread::Forget() {
  running_.store(false);
  id_ = 0;
  started_ = false;
}

void SetThreadName(const char* name) {
  if (name == nullptr || std::strlen(name) > kMaxThreadNameLength) ASSERT_FATAL();
  ASSERT_OR_REPORT(pthread_setname_np(pthread_self(), name) == 0);
}

std::string ProcessThreadName() {
  return std::string(program_invocation_short_name).substr(0, kMaxThreadNameLength);
}
