#include "net/http/FailedLogins.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "logging/Log.h"
#include "logging/LogThrottle.h"
#include "net/http/Server.h"
#include "net/util/SockAddr.h"
#include "util/posix/RandomSource.h"

namespace HttpServer::FailedLogins {

namespace {

constexpr uint64_t kLogIntervalMs = 60 * 1000;
// Past this many blocks, those forgotten by time are dropped.
constexpr size_t kPruneAbove = 1024;
constexpr int kIPv6BlockBits = 64;

struct Entry {
  uint64_t failures = 0;
  // Before this time the block's logins are refused unchecked.
  uint64_t nextCheckMs = 0;
  uint64_t lastFailureMs = 0;
  std::unique_ptr<LogThrottle> log = std::make_unique<LogThrottle>(kLogIntervalMs);
};

// Parties that failed into the shared bucket the table remembers; past
// this many, every party the table has no place for counts in it.
constexpr size_t kMaxOverflowMembers = 16 * kMaxBlocks;

struct Table {
  std::mutex mutex;
  std::map<std::string, Entry> entries;
  // The parties in the shared bucket, by a keyed hash of their name: the
  // bucket slows those that failed in it, never a newcomer that has not.
  std::unordered_set<uint64_t> overflowMembers;
  uint64_t hashKey = 0;
  // Every party's line passes this total too, so that turning through
  // addresses writes a few lines a second, not one a minute an address;
  // a party's line it holds back is counted in the next one written.
  LogThrottle lines{1000, Server::kCallerLinesASecond};
  uint64_t foldedFailures = 0;
};

Table& GetTable() {
  static Table* table = [] {
    auto* made = new Table();
    // Keyed, so that no sender can pick a name that passes for another's;
    // without the system's generator the key stays 0 and the set still works.
    if (!SecureRandomBytes(&made->hashKey, sizeof(made->hashKey))) made->hashKey = 0;
    return made;
  }();
  return *table;
}

uint64_t MemberKey(const Table& table, const std::string& party) {
  return std::hash<std::string>()(std::to_string(table.hashKey) + party);
}

// The parties past the table's size, as one.
constexpr const char* kOverflow = "parties past the table's size";
// How a user of this machine's party begins (PartyOf).
constexpr std::string_view kMachineUser = "user ";

// The entry a party counts in, the table's lock held: its own once it has
// one or while there is room, else the shared bucket's. A user of this
// machine always has its own: the machine's users are few, each is known by
// the kernel, and other machines' guesses must not slow them.
const std::string& SlotOf(const Table& table, const std::string& party) {
  static const std::string overflow = kOverflow;
  if (table.entries.size() < kMaxBlocks || table.entries.count(party) != 0 ||
      party.starts_with(kMachineUser)) {
    return party;
  }
  return overflow;
}

// Whether a party whose slot is the shared bucket waits with it: once it
// failed there, or whenever the bucket cannot remember more members.
bool InOverflow(const Table& table, const std::string& party) {
  return table.overflowMembers.size() >= kMaxOverflowMembers ||
         table.overflowMembers.count(MemberKey(table, party)) != 0;
}

}  // namespace

std::string BlockOf(const SockAddr& remote) {
  const SockAddr address = remote.IsV4Mapped() ? remote.ToV4() : remote;
  if (address.GetFamily() == SockAddr::kFamilyIPv4 ? (address.GetIPv4() >> 24) == 127
                                                   : address.IsLoopback()) {
    return "loopback";
  }
  if (address.GetFamily() == SockAddr::kFamilyIPv4) return address.AddressToString();
  return address.NetworkPart(kIPv6BlockBits).AddressToString() + "/64";
}

std::string PartyOf(const SockAddr& remote, std::optional<uid_t> machineUser) {
  if (machineUser) return std::string(kMachineUser) + std::to_string(*machineUser);
  return BlockOf(remote);
}

bool IsWaiting(const std::string& party, uint64_t nowMs) {
  Table& table = GetTable();
  std::lock_guard<std::mutex> lock(table.mutex);
  const std::string& slot = SlotOf(table, party);
  if (slot == kOverflow && !InOverflow(table, party)) return false;
  const auto it = table.entries.find(slot);
  return it != table.entries.end() && nowMs < it->second.nextCheckMs &&
         nowMs - it->second.lastFailureMs < kForgetMs;
}

void Fail(const std::string& party, const SockAddr& remote, uint64_t nowMs) {
  Table& table = GetTable();
  std::string block;
  uint64_t count = 0;
  uint64_t folded = 0;
  {
    std::lock_guard<std::mutex> lock(table.mutex);
    if (table.entries.size() > kPruneAbove) {
      std::erase_if(table.entries, [nowMs](const auto& item) {
        return nowMs - item.second.lastFailureMs >= kForgetMs;
      });
      if (table.entries.count(kOverflow) == 0) table.overflowMembers.clear();
    }
    block = SlotOf(table, party);
    Entry& entry = table.entries[block];
    if (entry.failures != 0 && nowMs - entry.lastFailureMs >= kForgetMs) {
      entry = Entry();
      if (block == kOverflow) table.overflowMembers.clear();
    }
    if (block == kOverflow && table.overflowMembers.size() < kMaxOverflowMembers) {
      table.overflowMembers.insert(MemberKey(table, party));
    }
    ++entry.failures;
    const uint64_t doublings = std::min<uint64_t>(entry.failures - 1, 8);
    const uint64_t delay = std::min(kFirstDelayMs << doublings, kMaxDelayMs);
    // Counted from now: refusals while it waits are no checks and push
    // nothing further.
    entry.nextCheckMs = nowMs + delay;
    entry.lastFailureMs = nowMs;
    count = entry.log->Count(nowMs);
    if (count != 0) {
      if (table.lines.Count(nowMs) != 0) {
        folded = std::exchange(table.foldedFailures, 0);
      } else {
        table.foldedFailures += count;
        count = 0;
      }
    }
  }
  if (count == 0) return;
  if (folded != 0) {
    LogAlways(
        "HTTP: IP %a: Bad username/password, %z failures from %s (%z more failures held back "
        "since the last such line)",
        &remote, count, block.c_str(), folded);
  } else if (count == 1) {
    LogAlways("HTTP: IP %a: Bad username/password", &remote);
  } else {
    LogAlways("HTTP: IP %a: Bad username/password, %z failures from %s", &remote, count,
              block.c_str());
  }
}

void Succeed(const std::string& party) {
  Table& table = GetTable();
  std::lock_guard<std::mutex> lock(table.mutex);
  // The shared bucket stays: one party's right password says nothing of
  // the others in it; the party itself leaves it.
  table.entries.erase(party);
  table.overflowMembers.erase(MemberKey(table, party));
}

}  // namespace HttpServer::FailedLogins
