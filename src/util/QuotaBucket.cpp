#include "util/QuotaBucket.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <utility>

#include "logging/Log.h"
#include "util/Memory.h"

namespace Quota {

namespace {

constexpr size_t kEntrySize = 64;
constexpr size_t kFirstPoolChunk = 32;
constexpr int64_t kNanosecondsPerSecond = 1000000000;
// The first tick has no previous one to measure from.
constexpr int64_t kFirstTickNanoseconds = 10000000;
// A clock that stood still would give infinite rates, and one infinite sample
// turns the rate history's running sum into NaN for good.
constexpr int64_t kShortestTickNanoseconds = 1000;
constexpr float kLowestScale = 0.01f;
constexpr float kHighestScale = 20.0f;
constexpr float kPacketBytes = 1500.0f;
constexpr float kBytesPerMegabit = 125000.0f;

std::pair<ConnectionClass, const Entry*> SortKey(const Entry* entry) {
  return {entry->Class(), entry};
}

// The owner's newest record, the one that new connections are bound to.
template <typename OwnerMap>
auto* NewestRecord(OwnerMap& owners, const Transfer* owner) {
  const auto found = owners.find(owner);
  return found == owners.end() || found->second.empty() ? nullptr : &found->second.front();
}

size_t AtLeastOne(size_t count) {
  return std::max<size_t>(count, 1);
}

int32_t TruncateToInt32(float value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
  if (value <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

}  // namespace

float UnderLimitScale(float rateLimit, float hardLimit, float limitedRate, float totalRate) {
  float scale = totalRate < 1.0f ? hardLimit : hardLimit / totalRate;
  if (rateLimit > 0) {
    scale = std::min(scale, limitedRate < 1.0f ? rateLimit : rateLimit / limitedRate);
  }
  if (!(scale >= kLowestScale)) return kLowestScale;
  return std::min(scale, kHighestScale);
}

char* Bucket::PoolAllocator::malloc(size_type size) {
  return static_cast<char*>(Memory::Alloc(size));
}

void Bucket::PoolAllocator::free(char* block) {
  Memory::Free(block);
}

Bucket::Bucket(Clock clock) : pool_(kEntrySize, kFirstPoolChunk), clock_(std::move(clock)) {
  static_assert(sizeof(Entry) == kEntrySize);
  owners_[nullptr].emplace_front();
}

Entry* Bucket::Register(ConnectionClass connectionClass, TransportKind kind) {
  if (IsReliableUdp(kind)) {
    udpCounts_[static_cast<size_t>(connectionClass)].fetch_add(1, std::memory_order_relaxed);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  void* block = pool_.malloc();
  if (block == nullptr) ASSERT_FATAL();
  Entry* entry = new (block) Entry(connectionClass);
  pendingRegistrations_.push_back(entry);
  return entry;
}

void Bucket::Unregister(Entry* entry, TransportKind kind) {
  if (IsReliableUdp(kind)) {
    udpCounts_[static_cast<size_t>(entry->udpClass_)].fetch_sub(1, std::memory_order_relaxed);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  pendingRemovals_.push_back(entry);
  std::erase_if(pendingRequests_, [&](const PendingRequest& request) {
    if (request.entry != entry) return false;
    ReleaseRecord(request.record);
    return true;
  });
}

void Bucket::ExemptUdpCount(Entry* entry, TransportKind kind) {
  if (!IsReliableUdp(kind) || entry->udpClass_ == ConnectionClass::kExempt) return;
  udpCounts_[static_cast<size_t>(entry->udpClass_)].fetch_sub(1, std::memory_order_relaxed);
  udpCounts_[static_cast<size_t>(ConnectionClass::kExempt)].fetch_add(1, std::memory_order_relaxed);
  entry->udpClass_ = ConnectionClass::kExempt;
}

void Bucket::Request(const Transfer* owner, Entry* entry, bool limited) {
  std::lock_guard<std::mutex> lock(mutex_);
  OwnerRecord* record = NewestRecord(owners_, owner);
  ASSERT_OR_REPORT(record != nullptr);
  if (record != nullptr) record->references.fetch_add(1, std::memory_order_relaxed);
  pendingRequests_.push_back({record, entry, limited});
}

void Bucket::AddOwner(const Transfer* owner) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (deadRecords_.load(std::memory_order_relaxed) > 0) CleanUpOwnersLocked();
  owners_[owner].emplace_front();
}

void Bucket::ReleaseOwner(const Transfer* owner) {
  std::lock_guard<std::mutex> lock(mutex_);
  OwnerRecord* record = NewestRecord(owners_, owner);
  if (record == nullptr) {
    ASSERT_FAILED();
    return;
  }
  ReleaseRecord(record);
  deadRecords_.fetch_add(1, std::memory_order_relaxed);
}

uint64_t Bucket::GetOwnerBytes(const Transfer* owner) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const OwnerRecord* record = NewestRecord(owners_, owner);
  return record == nullptr ? 0 : record->bytes.load(std::memory_order_relaxed);
}

uint64_t Bucket::ResetTotalBytes() {
  return totalBytes_.exchange(0, std::memory_order_relaxed);
}

void Bucket::SetMode(bool enabled, bool limitLocal) {
  mode_ = enabled ? (limitLocal ? 2 : 1) : 0;
  UpdateBoundary();
}

void Bucket::TickPrecise(float rateLimit, float hardLimit) {
  const double seconds = ElapsedSeconds();
  ApplyPendingChanges();
  uint64_t bytes = 0;
  for (Item& item : items_) bytes += CountBytes(item);
  const Accumulator accumulator = SettleAll(false);
  totalBytes_.fetch_add(bytes, std::memory_order_relaxed);
  Distribute(seconds, rateLimit, hardLimit, accumulator);
}

void Bucket::TickAveraged(float rateLimit, float hardLimit) {
  const double seconds = ElapsedSeconds();
  ApplyPendingChanges();
  uint64_t bytes = 0;
  FloatPair measured{};
  for (size_t index = 0; index < items_.size(); ++index) {
    const uint64_t delta = CountBytes(items_[index]);
    if (delta == 0) continue;
    bytes += delta;
    const float rate = static_cast<float>(static_cast<double>(delta) / seconds);
    if (index < boundary_) measured[0] += rate;
    measured[1] += rate;
  }
  const FloatPair average = PushRateSample(measured);
  const bool overLimit =
      (rateLimit > 0 && average[0] > rateLimit) || (hardLimit > 0 && average[1] > hardLimit);
  Accumulator accumulator;
  if (overLimit) {
    accumulator = SettleAll(false);
    // No extra allowance in the first period after the limit was crossed.
    if (underLimit_ && accumulator.used != 0) accumulator = {};
    underLimit_ = false;
  } else {
    underLimit_ = true;
    accumulator = SettleAll(true);
    const float scale = UnderLimitScale(rateLimit, hardLimit, measured[0], measured[1]);
    for (float& lane : accumulator.unused) lane *= scale;
    accumulator.used = 0;
  }
  Distribute(seconds, rateLimit, hardLimit, accumulator);
  totalBytes_.fetch_add(bytes, std::memory_order_relaxed);
}

uint32_t Bucket::LimitedUdpCount() const {
  const uint32_t remote = udpCounts_[0].load(std::memory_order_relaxed);
  switch (mode_) {
    case 2:
      return remote + udpCounts_[1].load(std::memory_order_relaxed);
    case 1:
      return remote;
    default:
      return 0;
  }
}

int32_t Bucket::UdpShare(float rateA, float rateB) const {
  float share = rateA;
  const uint32_t all = AllUdpCount();
  if (all != 0) share = rateA / static_cast<float>(all);
  const uint32_t limited = LimitedUdpCount();
  if (limited != 0) share = std::min(share, rateB / static_cast<float>(limited));
  if (share == 0) return 0;
  return TruncateToInt32(kPacketBytes / (kBytesPerMegabit / share));
}

UdpShareCheck Bucket::IsUdpShareTooLow(float rateA, float rateB, int32_t share) const {
  const float minimumRate = static_cast<float>(share) / kPacketBytes * kBytesPerMegabit;
  const uint32_t all = AllUdpCount();
  if (all != 0 && rateA / static_cast<float>(all) < minimumRate) return {true, minimumRate};
  const uint32_t limited = LimitedUdpCount();
  if (limited != 0) return {rateB / static_cast<float>(limited) < minimumRate, minimumRate};
  return {false, minimumRate};
}

uint32_t Bucket::AllUdpCount() const {
  uint32_t all = 0;
  for (const std::atomic<uint32_t>& count : udpCounts_)
    all += count.load(std::memory_order_relaxed);
  return all;
}

double Bucket::ElapsedSeconds() {
  const int64_t now = clock_();
  if (!started_) {
    lastTick_ = now - kFirstTickNanoseconds;
    started_ = true;
  }
  const int64_t elapsed = std::max(now - lastTick_, kShortestTickNanoseconds);
  lastTick_ = now;
  return static_cast<double>(elapsed) / kNanosecondsPerSecond;
}

void Bucket::ApplyPendingChanges() {
  bool sorted = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (pendingRegistrations_.empty() && pendingRemovals_.empty() && pendingRequests_.empty()) {
      return;
    }
    RemovePendingLocked();
    for (Entry* entry : pendingRegistrations_) items_.push_back({entry, nullptr, 0});
    pendingRegistrations_.clear();
    if (!pendingRequests_.empty()) {
      BindRequestsLocked();
      sorted = true;
    }
  }
  if (!sorted) SortItems();
  CutRemovedItems();
}

void Bucket::RemovePendingLocked() {
  // Items are found first and cleared afterwards: a cleared item has no key
  // left to search by.
  std::vector<size_t> found;
  size_t stillPending = 0;
  for (Entry* entry : pendingRemovals_) {
    const size_t index = FindItem(entry);
    if (index == items_.size()) {
      pendingRemovals_[stillPending++] = entry;  // registered in this same period
    } else {
      found.push_back(index);
    }
  }
  pendingRemovals_.resize(stillPending);
  for (size_t index : found) {
    Item& item = items_[index];
    const uint64_t delta = item.entry->Total() - item.counted;
    totalBytes_.fetch_add(delta, std::memory_order_relaxed);
    if (item.record != nullptr) {
      item.record->bytes.fetch_add(delta, std::memory_order_relaxed);
      ReleaseRecord(item.record);
    }
    item.entry->~Entry();
    pool_.free(item.entry);
    item = {nullptr, nullptr, 0};
  }
}

void Bucket::BindRequestsLocked() {
  for (const PendingRequest& request : pendingRequests_) {
    if (!request.limited) request.entry->class_ = ConnectionClass::kExempt;
  }
  SortItems();
  for (const PendingRequest& request : pendingRequests_) {
    const size_t index = FindItem(request.entry);
    if (index == items_.size()) {
      ReleaseRecord(request.record);
      continue;
    }
    Item& item = items_[index];
    ReleaseRecord(item.record);
    item.record = request.record;
    // Bytes sent before the binding belong to the owner too.
    if (item.record != nullptr)
      item.record->bytes.fetch_add(item.counted, std::memory_order_relaxed);
  }
  pendingRequests_.clear();
}

void Bucket::SortItems() {
  std::sort(items_.begin(), items_.end(), [](const Item& left, const Item& right) {
    if (left.entry == nullptr) return false;
    if (right.entry == nullptr) return true;
    return SortKey(left.entry) < SortKey(right.entry);
  });
}

void Bucket::CutRemovedItems() {
  const auto removed = std::find_if(items_.begin(), items_.end(),
                                    [](const Item& item) { return item.entry == nullptr; });
  items_.erase(removed, items_.end());
  UpdateBoundary();
}

void Bucket::UpdateBoundary() {
  const auto boundary = std::partition_point(items_.begin(), items_.end(), [&](const Item& item) {
    return static_cast<uint8_t>(item.entry->Class()) < mode_;
  });
  boundary_ = static_cast<size_t>(boundary - items_.begin());
}

size_t Bucket::FindItem(const Entry* entry) const {
  const auto key = SortKey(entry);
  const auto found = std::partition_point(items_.begin(), items_.end(), [&](const Item& item) {
    return item.entry != nullptr && SortKey(item.entry) < key;
  });
  if (found == items_.end() || found->entry != entry) return items_.size();
  return static_cast<size_t>(found - items_.begin());
}

void Bucket::ReleaseRecord(OwnerRecord* record) {
  if (record != nullptr) record->references.fetch_sub(1, std::memory_order_relaxed);
}

void Bucket::CleanUpOwnersLocked() {
  for (auto owner = owners_.begin(); owner != owners_.end();) {
    const size_t removed = owner->second.remove_if([](const OwnerRecord& record) {
      return record.references.load(std::memory_order_relaxed) == 0;
    });
    deadRecords_.fetch_sub(removed, std::memory_order_relaxed);
    owner = owner->second.empty() ? owners_.erase(owner) : std::next(owner);
  }
}

uint64_t Bucket::CountBytes(Item& item) {
  const uint64_t total = item.entry->Total();
  const uint64_t delta = total - item.counted;
  if (delta != 0) {
    item.counted = total;
    if (item.record != nullptr) item.record->bytes.fetch_add(delta, std::memory_order_relaxed);
  }
  return delta;
}

Accumulator Bucket::SettleAll(bool belowLimit) {
  Accumulator limited;
  Accumulator unlimited;
  for (size_t index = 0; index < items_.size(); ++index) {
    Accumulator& into = index < boundary_ ? limited : unlimited;
    if (belowLimit) {
      items_[index].entry->SettleBelowLimit(into);
    } else {
      items_[index].entry->Settle(into);
    }
  }
  // Only limited connections count against the rate limit; all of them count
  // against the hard limit.
  return {{limited.unused[0], limited.unused[1] + unlimited.unused[1]},
          limited.used + unlimited.used};
}

FloatPair Bucket::PushRateSample(const FloatPair& sample) {
  FloatPair& oldest = rateSamples_[nextSample_];
  FloatPair average;
  for (size_t lane = 0; lane < sample.size(); ++lane) {
    rateSum_[lane] += static_cast<double>(sample[lane]) - oldest[lane];
    average[lane] = static_cast<float>(rateSum_[lane] / kRateSamples);
  }
  oldest = sample;
  nextSample_ = (nextSample_ + 1) % kRateSamples;
  return average;
}

void Bucket::Distribute(double seconds, float rateLimit, float hardLimit,
                        const Accumulator& accumulator) {
  const size_t limitedCount = boundary_;
  const size_t allCount = items_.size();
  const float rateShare = static_cast<float>(rateLimit * seconds / AtLeastOne(limitedCount));
  const float hardShare = static_cast<float>(hardLimit * seconds / AtLeastOne(allCount));
  const FloatPair limitedShare{rateShare, hardShare};
  const FloatPair unlimitedShare{hardShare, hardShare};

  if (accumulator.used != 0) {
    // Leftovers go to the connections that used their grants, in proportion
    // to what each used.
    const float used = static_cast<float>(accumulator.used);
    const FloatPair perByteUsed{accumulator.unused[0] / used, accumulator.unused[1] / used};
    for (size_t index = 0; index < allCount; ++index) {
      Entry& entry = *items_[index].entry;
      FloatPair extra{};
      if (entry.used_ > 0) {
        const float entryUsed = static_cast<float>(entry.used_);
        const float hardExtra = std::min(hardLimit, perByteUsed[1] * entryUsed);
        extra = index < limitedCount
                    ? FloatPair{std::min(rateLimit, perByteUsed[0] * entryUsed), hardExtra}
                    : FloatPair{hardExtra, hardExtra};
      }
      entry.SetGrants(index < limitedCount ? limitedShare : unlimitedShare, extra);
    }
    return;
  }
  // Nobody used anything: the leftovers are split evenly.
  const float rateExtra =
      std::min(rateLimit, accumulator.unused[0] / static_cast<float>(AtLeastOne(limitedCount)));
  const float hardExtra =
      std::min(hardLimit, accumulator.unused[1] / static_cast<float>(AtLeastOne(allCount)));
  for (size_t index = 0; index < allCount; ++index) {
    if (index < limitedCount) {
      items_[index].entry->SetGrants(limitedShare, {rateExtra, hardExtra});
    } else {
      items_[index].entry->SetGrants(unlimitedShare, {hardExtra, hardExtra});
    }
  }
}

}  // namespace Quota
