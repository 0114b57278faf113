/*
 * Runs the thread of one TCP manager, pass after pass until it is stopped. A pass waits on the
 * poll, dispatches events, runs posted functions and writes, then turns to the deferred action,
 * timers and pending changes. Whether it wrote is handed to the next pass, which uses that to
 * choose its wait.
 */
#include "net/TCPSocketManager.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/Profiler.h"
#include "net/NetworkLoadMeter.h"
#include "util/ThreadHelpers.h"
#include "util/TimeBase.h"
#include "util/posix/PosixThread.h"

namespace {

// The profiler's kind for a TCP manager's busy stretch.
constexpr int32_t kTcpPassSampleKind = 15;

// Entries are never erased, so the pointer ThreadName returns stays valid after the mutex is
// released.
struct TcpThreadNames {
  std::mutex mutex;
  std::map<uint16_t, std::unique_ptr<std::string>> byNumber;
};

TcpThreadNames& TheTcpThreadNames() {
  // Never destroyed: threads may still be named after static objects go.
  static auto* names = new TcpThreadNames();
  return *names;
}

}  // namespace

TCPSocketManager::TCPSocketManager(uint16_t number)
    : ServiceConnectionManager("TCPSocketManager", number) {}

const char* TCPSocketManager::ThreadName(uint16_t number) {
  if (number == 0) return "tcp";
  TcpThreadNames& names = TheTcpThreadNames();
  std::lock_guard<std::mutex> hold(names.mutex);
  std::unique_ptr<std::string>& name = names.byNumber[number];
  if (name == nullptr) name = std::make_unique<std::string>("tcp" + std::to_string(number));
  return name->c_str();
}

void TCPSocketManager::RunLoop() {
  SetThreadName(ThreadName(GetNumber()));
  SeedCRandom();
  bool wrote = false;
  while (!IsStopped()) wrote = RunTcpPass(wrote);
}

uint32_t TCPSocketManager::PassWaitMs(bool lastPassWrote) {
  // Skips the wait only if the last pass wrote and work is still scheduled. After a pass without
  // writes the poll waits normally, so stalled pipes do not make the loop spin.
  if (lastPassWrote && GetStaging().ScheduledCount() != 0) return 0;
  return StreamPipes().empty() ? kIdleWaitMs : kQuotaWaitMs;
}

bool TCPSocketManager::RunTcpPass(bool lastPassWrote) {
  // Manager 0 alone feeds the load line and the profiler.
  const bool measured = GetNumber() == 0;
  const uint32_t waitMs = PassWaitMs(lastPassWrote);
  NetPoll& poll = GetPoll();
  if (measured) GetNetworkLoadMeter().BeginIdle();
  poll.Wait(waitMs);
  Profiler::Sample sample;
  if (measured) {
    GetNetworkLoadMeter().EndIdle();
    sample = Profiler::BeginSample(kTcpPassSampleKind);
  }
  poll.CompactIfDirty();
  poll.Dispatch();
  poll.ResetPendingWakes();
  if (HasPostedFunctions()) RunPostedFunctions();
  const bool wrote = RunWrites();
  RunDeferredAction();
  // Ends before the timers run, so their time is not part of the sample.
  if (measured) Profiler::EndSample(sample, 0);
  RunTimers(GetMonotonicMicroseconds());
  CommitPendingChange();
  return wrote;
}
