#include "net/http/FailedLogins.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "logging/Log.h"
#include "logging/LogThrottle.h"
#include "net/util/SockAddr.h"

namespace HttpServer::FailedLogins {

namespace {

constexpr uint64_t kLogIntervalMs = 60 * 1000;
// Past this many addresses, those forgotten by time are dropped.
constexpr size_t kPruneAbove = 1024;

struct Entry {
  uint64_t failures = 0;
  // When the address may be checked again; its refusals go out in turn.
  uint64_t nextCheckMs = 0;
  uint64_t lastFailureMs = 0;
  std::unique_ptr<LogThrottle> log = std::make_unique<LogThrottle>(kLogIntervalMs);
};

struct Table {
  std::mutex mutex;
  std::map<std::string, Entry> entries;
};

Table& GetTable() {
  static Table* table = new Table();
  return *table;
}

}  // namespace

bool IsWaiting(const SockAddr& remote, uint64_t nowMs) {
  Table& table = GetTable();
  std::lock_guard<std::mutex> lock(table.mutex);
  const auto it = table.entries.find(remote.AddressToString());
  return it != table.entries.end() && nowMs < it->second.nextCheckMs &&
         nowMs - it->second.lastFailureMs < kForgetMs;
}

uint64_t Fail(const SockAddr& remote, uint64_t nowMs) {
  Table& table = GetTable();
  uint64_t count = 0;
  uint64_t wait = 0;
  {
    std::lock_guard<std::mutex> lock(table.mutex);
    if (table.entries.size() > kPruneAbove) {
      std::erase_if(table.entries, [nowMs](const auto& item) {
        return nowMs - item.second.lastFailureMs >= kForgetMs;
      });
    }
    Entry& entry = table.entries[remote.AddressToString()];
    if (entry.failures != 0 && nowMs - entry.lastFailureMs >= kForgetMs) entry = Entry();
    ++entry.failures;
    const uint64_t doublings = std::min<uint64_t>(entry.failures - 1, 8);
    const uint64_t delay = std::min(kFirstDelayMs << doublings, kMaxDelayMs);
    entry.nextCheckMs = std::max(nowMs, entry.nextCheckMs) + delay;
    entry.lastFailureMs = nowMs;
    wait = entry.nextCheckMs - nowMs;
    count = entry.log->Count(nowMs);
  }
  if (count == 1) {
    LogAlways("HTTP: IP %a: Bad username/password", &remote);
  } else if (count > 1) {
    LogAlways("HTTP: IP %a: Bad username/password, %z failures", &remote, count);
  }
  return wait;
}

void Succeed(const SockAddr& remote) {
  Table& table = GetTable();
  std::lock_guard<std::mutex> lock(table.mutex);
  table.entries.erase(remote.AddressToString());
}

}  // namespace HttpServer::FailedLogins
