/*
 * Keeps announced entries in a path-keyed table until a matching local entry arrives, then records
 * that entry's address as seen. A second structure, the arrival queue, gives the eviction order;
 * its places are not removed along with their entries but recognized as stale by order number.
 * Each change to the table must also adjust the byte total, which the trimming relies on.
 */
#include "fs/GatewayCache.h"

#include <cstring>
#include <iterator>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/TransferSettings.h"
#include "fs/FileEntryExtra.h"
#include "fs/SyncFileEntry.h"
#include "fs/jobs/ScheduledJob.h"

namespace {

constexpr uint64_t kMultiplier = 0xdf442d22ce4859b9ULL;
constexpr uint64_t kGolden = 0x9e3779b97f4a7c15ULL;
constexpr uint64_t kSeed = 0xe9b6294983b62aceULL;

// The high and the low half of the 128-bit product with the multiplier,
// XORed.
uint64_t Fold(uint64_t x) {
  const unsigned __int128 product = static_cast<unsigned __int128>(x) * kMultiplier;
  return static_cast<uint64_t>(product >> 64) ^ static_cast<uint64_t>(product);
}

// A monotonic clock, so a change of the wall clock neither expires entries early nor keeps them
// longer.
int64_t Now() {
  return CachedMonotonicSeconds();
}

}  // namespace

GatewayCache::GatewayCache(std::shared_ptr<TransferSettings> settings)
    : settings_(std::move(settings)) {
  // Each run schedules the next one after cleaning up; without that call the clean-up would happen
  // once.
  cleanupJob_ = std::make_unique<ScheduledJob>(
      [this] { return settings_->GetInt(TransferSettings::kGatewayCacheCleanupInterval); },
      [this] {
        Cleanup();
        cleanupJob_->GetTask().Schedule("interval");
      },
      "GatewayCacheCleanup");
  // The first run is one interval away.
  ScopedCoreLock lock;
  cleanupJob_->GetTask().Schedule("start");
}

// The job goes first: its task must not run into tables being torn down.
GatewayCache::~GatewayCache() {
  cleanupJob_.reset();
}

int64_t GatewayCache::GetTtl() const {
  return settings_->GetInt(TransferSettings::kGatewayCacheEntryTtl);
}

uint64_t GatewayCache::PathHash(const PathVector& path) {
  uint64_t h = kSeed;
  uint64_t s = kSeed;
  uint64_t n = 0;
  uint64_t w = 0;
  auto it = path.CharBegin();
  const auto end = path.CharEnd();
  for (;;) {
    // The step makes equal blocks at different positions fold differently; otherwise two of them
    // would cancel out under XOR.
    s += kGolden;
    w = 0;
    unsigned taken = 0;
    for (; taken < 8 && it != end; ++taken, ++it) {
      // The unsigned cast keeps a byte above 0x7F from sign-extending over the other bytes of the
      // word.
      w |= static_cast<uint64_t>(static_cast<unsigned char>(*it)) << (8 * taken);
    }
    n += taken;
    // A short block, possibly empty, ends the loop and is folded below: 11 characters give blocks
    // of 8 and 3, while 8 give a full block and an empty one.
    if (taken < 8) break;
    h ^= Fold(w + s);
  }
  h = h ^ n ^ Fold(w + s);
  return Fold(h + s);
}

void GatewayCache::AddReceived(const std::shared_ptr<SyncFileEntry>& entry) {
  if (entry == nullptr) return;
  PendingKey key(entry->GetFullPathVector());
  // The entry with its extra parts, and its path twice (the key's and the
  // entry's).
  const size_t bytes = sizeof(SyncFileEntry) + sizeof(Pending) + 2 * key.path.GetLength() +
                       FileEntryExtra(entry.get()).GetTotalSize();
  // A new path gets a slot charged 0 bytes, so the subtraction matters just for a replacement: 900
  // bytes replaced by 700 lower the total by 200.
  Pending& slot = pending_[key];
  pendingBytes_ -= slot.bytes;
  slot = Pending{entry, nextOrder_++, bytes};
  pendingBytes_ += bytes;
  arrivals_.emplace_back(slot.order, std::move(key));
  entry->SetExtraTime(Now());
  TrimPending();
}

void GatewayCache::ErasePending(PendingTable::iterator it) {
  pendingBytes_ -= it->second.bytes;
  pending_.erase(it);
}

void GatewayCache::TrimPending() {
  // A place is live while its order equals the table's. A path announced as 5 and again as 9
  // leaves place 5 stale, so the newer entry is not evicted at the older one's turn.
  const auto live = [this](const std::pair<uint64_t, PendingKey>& place) {
    const auto it = pending_.find(place.second);
    return it != pending_.end() && it->second.order == place.first ? it : pending_.end();
  };
  while (!arrivals_.empty()) {
    const auto it = live(arrivals_.front());
    if (it != pending_.end()) {
      if (pending_.size() <= kMaxPending && pendingBytes_ <= kMaxPendingBytes) break;
      ErasePending(it);
    }
    arrivals_.pop_front();
  }
  // Places of replaced or erased entries further in are dropped now and then.
  if (arrivals_.size() <= 2 * pending_.size() + 64) return;
  // With 10 pending entries, the queue is rebuilt once it exceeds 84 places, which bounds the
  // stale ones behind a live front.
  std::deque<std::pair<uint64_t, PendingKey>> kept;
  for (auto& place : arrivals_)
    if (live(place) != pending_.end()) kept.push_back(std::move(place));
  arrivals_.swap(kept);
}

void GatewayCache::MarkSeen(const SyncFileEntry* entry) {
  if (entry != nullptr) seen_[entry] = Now();
}

bool GatewayCache::Matches(const SyncFileEntry& a, const SyncFileEntry& b) {
  return a.IsSameMeta(b) || a.HasSameHash(b) || b.HasSameHash(a);
}

void GatewayCache::OnEntryAdded(const SyncFileEntry* entry) {
  if (entry == nullptr || pending_.empty()) return;
  const auto it = pending_.find(PendingKey(entry->GetPathVector()));
  // An announcement that doesn't match stays pending until it is replaced, evicted or expired.
  if (it == pending_.end() || !Matches(*it->second.entry, *entry)) return;
  ErasePending(it);
  MarkSeen(entry);
}

void GatewayCache::OnEntryRemoved(const SyncFileEntry* entry) {
  seen_.erase(entry);
}

bool GatewayCache::IsSeen(const SyncFileEntry* entry) const {
  return entry != nullptr && seen_.count(entry) != 0;
}

// Changes nothing and checks no age: an expired entry still counts until the next Cleanup.
bool GatewayCache::IsKnown(const SyncFileEntry* local, const SyncFileEntry* data) const {
  if (IsSeen(local)) return true;
  if (data == nullptr || pending_.empty()) return false;
  const auto it = pending_.find(PendingKey(data->GetPathVector()));
  return it != pending_.end() && Matches(*it->second.entry, *data);
}

void GatewayCache::Cleanup() {
  const int64_t now = Now();
  if (!seen_.empty()) {
    std::unordered_map<const SyncFileEntry*, int64_t> kept;
    for (const auto& [entry, time] : seen_) {
      // With a ttl of 60, an age of 59 is kept and 60 is dropped.
      if (now - time < GetTtl()) kept.emplace(entry, time);
    }
    seen_.swap(kept);
  }
  for (auto it = pending_.begin(); it != pending_.end();) {
    // Taken before the erase, which invalidates the current iterator.
    const auto next = std::next(it);
    if (now - it->second.entry->GetExtraTime(-1) >= GetTtl()) ErasePending(it);
    it = next;
  }
  TrimPending();
}
