#include "net/ServiceConnectionManager.h"

#include <algorithm>
#include <atomic>

#include "net/NetworkConfig.h"
#include "net/util/WebCache.h"
#include "util/ExclusiveSpinGuard.h"
#include "util/ThreadHelpers.h"
#include "util/TimeBase.h"
#include "util/posix/PosixThread.h"

ServiceConnectionManager::ServiceConnectionManager(const char* name, uint16_t number)
    : ConnectionPool(name, number, false, LoopSecondNow()) {}

void ServiceConnectionManager::StartThreads() {
  StartNetworkThread([this] { RunLoop(); });
}

void ServiceConnectionManager::Resume() {
  SharedSpinGuard hold(&NetworkConfiguration::Instance().Gate());
  ConnectionPool::Resume();
}

void ServiceConnectionManager::RunLoop() {
  SetThreadName("scm");
  SeedCRandom();
  while (!IsStopped()) RunServicePass();
}

void ServiceConnectionManager::RunServicePass(uint32_t waitMs) {
  NetPoll& poll = GetPoll();
  // What waits for the 50-ms step (a listener resting) is not left for a
  // second's wait.
  poll.Wait(HasDelayedFunction() ? std::min(waitMs, kDelayedStepWaitMs) : waitMs);
  // A stop seen after the wait ends the loop before anything staged is written.
  if (IsStopped()) return;
  poll.CompactIfDirty();
  poll.Dispatch();
  poll.ResetPendingWakes();
  if (HasPostedFunctions()) RunPostedFunctions();
  RunWrites();
  RunDeferredAction();
  // The web UI sessions' waiting events requests take what the core thread
  // queued since the last pass.
  WebCache::DeliverAllEvents();
  RunTimers(GetMonotonicMicroseconds());
  CommitPendingChange();
}

namespace Net {

namespace {

std::atomic<ServiceConnectionManager*> serviceManager{nullptr};

}  // namespace

ServiceConnectionManager* GetServiceConnectionManager() {
  return serviceManager.load();
}

void SetServiceConnectionManager(ServiceConnectionManager* manager) {
  serviceManager.store(manager);
}

}  // namespace Net
