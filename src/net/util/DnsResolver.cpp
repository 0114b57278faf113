/*
 * Runs host-name look-ups on one worker thread and hands each result back through a callback.
 * Resolve wraps a request in a ResolveJob; on the worker its Execute fills the request's results,
 * error and duration, and its Complete later calls back with that same request. ResolveHost makes
 * the blocking getaddrinfo call and needs no resolver, while SplitHostPort only parses text.
 */
#include "net/util/DnsResolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>

#include "logging/Log.h"
#include "net/util/ConfigAddress.h"
#include "util/TimeBase.h"

void DnsRequest::Complete() {
  // Asked again although Run asked too: the requester may cancel while the finished job waits in
  // its completion queue.
  if (!IsCancelled()) callback_(*this);
}

void DnsRequest::Run() {
  if (IsCancelled()) return;
  const uint64_t start = GetMonotonicMilliseconds64();
  error_ = ResolveHost(host_, port_, &results_);
  durationMs_ = static_cast<uint32_t>(GetMonotonicMilliseconds64() - start);
}

void BatchDnsRequest::Complete() {
  callback_(*this);
}

void BatchDnsRequest::Run() {
  const uint64_t start = GetMonotonicMilliseconds64();
  for (const std::string& host : hosts_) {
    if (IsCancelled()) return;
    // Indexing creates the entry before the look-up, so a host that fails still has an empty set.
    const int32_t error = ResolveHost(host, 0, &results_[host]);
    if (error_ == 0) error_ = error;
  }
  durationMs_ = static_cast<uint32_t>(GetMonotonicMilliseconds64() - start);
}

bool ResolveJob::Execute() {
  request_->Run();
  return true;
}

bool ResolveJob::Complete() {
  request_->Complete();
  return true;
}

DnsResolver::DnsResolver() : worker_(this, "dns", false) {
  worker_.Start();
}

DnsResolver::~DnsResolver() {
  // The thread must be gone before the queues are destroyed, since a finishing job would still be
  // put into them.
  worker_.Stop();
  DestroyQueues();
}

void DnsResolver::SetBlockingCallProbe(std::function<bool()> probe) {
  const std::lock_guard<std::mutex> lock(probeMutex_);
  blockingCallProbe_ = std::move(probe);
}

void DnsResolver::Resolve(std::shared_ptr<BaseDnsRequest> request, int32_t queueId) {
  if (queueId == -1) queueId = GetDefaultCompletionQueue();
  if (queueId == -1) ASSERT_FAILED();
  std::unique_ptr<Worker::Job> job = std::make_unique<ResolveJob>(std::move(request));
  bool onWorker = queueId == kCompleteOnWorker;
  if (!onWorker) {
    // Held during the probe's call as well, so a probe that called SetBlockingCallProbe would
    // deadlock.
    const std::lock_guard<std::mutex> lock(probeMutex_);
    onWorker = blockingCallProbe_ && blockingCallProbe_();
  }
  // Completed on the worker; one of kCompleteOnWorker is then refused by the
  // completer, which has no queue of that id, and goes with the worker.
  if (onWorker) job = std::make_unique<Worker::InstantCompleteJob>(std::move(job));
  job->SetCompletionQueueId(queueId);
  worker_.AddJob(job, true);
}

int32_t ResolveHost(const std::string& host, uint16_t port, std::set<SockAddr>* results) {
  addrinfo hints = {};
  // With no socket type in the hints, getaddrinfo can list one address several times, once per
  // type; the result set collapses these.
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  const int result = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (result != 0) {
    // errno means something only beside EAI_SYSTEM; elsewhere it is stale.
    const int error = errno;
    if (list != nullptr) {
      ASSERT_FAILED();
      freeaddrinfo(list);
    }
    return result == EAI_SYSTEM && error != 0 ? error : result;
  }
  if (list == nullptr) ASSERT_FAILED();
  for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_addr == nullptr) continue;
    SockAddr address = SockAddr::FromSockaddr(entry->ai_addr);
    if (address.GetFamily() == SockAddr::kFamilyNone) continue;
    address.SetPort(port);
    results->insert(address);
  }
  freeaddrinfo(list);
  return 0;
}

std::pair<std::string, uint16_t> SplitHostPort(std::string_view text) {
  const ConfigAddress address(text);
  if (!address.HostString().empty()) {
    return {address.ToString(), address.Port()};
  }
  return {std::string(text), 0};
}
