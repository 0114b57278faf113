#include "fs/GatewayCache.h"

#include <cstring>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/TransferSettings.h"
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

int64_t Now() {
  return CachedMonotonicSeconds();
}

}  // namespace

GatewayCache::GatewayCache(std::shared_ptr<TransferSettings> settings)
    : settings_(std::move(settings)) {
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
    s += kGolden;
    w = 0;
    unsigned taken = 0;
    for (; taken < 8 && it != end; ++taken, ++it) {
      w |= static_cast<uint64_t>(static_cast<unsigned char>(*it)) << (8 * taken);
    }
    n += taken;
    if (taken < 8) break;
    h ^= Fold(w + s);
  }
  h = h ^ n ^ Fold(w + s);
  return Fold(h + s);
}

void GatewayCache::AddReceived(const std::shared_ptr<SyncFileEntry>& entry) {
  if (entry == nullptr) return;
  pending_[PendingKey(entry->GetFullPathVector())] = entry;
  entry->SetExtraTime(Now());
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
  if (it == pending_.end() || !Matches(*it->second, *entry)) return;
  pending_.erase(it);
  MarkSeen(entry);
}

void GatewayCache::OnEntryRemoved(const SyncFileEntry* entry) {
  seen_.erase(entry);
}

bool GatewayCache::IsSeen(const SyncFileEntry* entry) const {
  return entry != nullptr && seen_.count(entry) != 0;
}

bool GatewayCache::IsKnown(const SyncFileEntry* local, const SyncFileEntry* data) const {
  if (IsSeen(local)) return true;
  if (data == nullptr || pending_.empty()) return false;
  const auto it = pending_.find(PendingKey(data->GetPathVector()));
  return it != pending_.end() && Matches(*it->second, *data);
}

void GatewayCache::Cleanup() {
  const int64_t now = Now();
  if (!seen_.empty()) {
    std::unordered_map<const SyncFileEntry*, int64_t> kept;
    for (const auto& [entry, time] : seen_) {
      if (now - time < GetTtl()) kept.emplace(entry, time);
    }
    seen_.swap(kept);
  }
  if (!pending_.empty()) {
    PendingTable kept;
    for (const auto& [key, entry] : pending_) {
      if (now - entry->GetExtraTime(-1) < GetTtl()) kept.emplace(key, entry);
    }
    pending_.swap(kept);
  }
}
