#include "orx/actions/MCActionTables.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "orx/actions/SharedLocksActionUtils.h"

ListingContinuationCache& ListingContinuationCache::Instance() {
  static ListingContinuationCache cache;
  return cache;
}

void ListingContinuationCache::Store(std::string continuationToken,
                                     std::unique_ptr<ListingState> state) {
  Slot evicted;
  std::lock_guard<std::mutex> lock(mutex_);
  if (slots_.size() >= kSlots) {
    evicted = std::move(slots_.front());
    slots_.pop_front();
  }
  slots_.push_back(Slot{std::move(continuationToken), std::move(state)});
}

std::unique_ptr<ListingState> ListingContinuationCache::Take(const std::string& continuationToken) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < slots_.size(); ++i) {
    Slot& slot = slots_[i];
    if (!slot.state || slot.continuation_token != continuationToken) continue;
    std::unique_ptr<ListingState> state = std::move(slot.state);
    // The newest takes the freed slot, as the ring does.
    if (i + 1 != slots_.size()) slot = std::move(slots_.back());
    slots_.pop_back();
    return state;
  }
  return nullptr;
}

size_t ListingContinuationCache::Size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return slots_.size();
}

void ListingContinuationCache::Clear() {
  std::deque<Slot> dropped;
  std::lock_guard<std::mutex> lock(mutex_);
  dropped.swap(slots_);
}

namespace sorters {

namespace {

// Byte order, unsigned bytes; on a common prefix the shorter first.
int CompareText(const std::string& a, const std::string& b) {
  const size_t common = std::min(a.size(), b.size());
  if (common != 0) {
    const int bytes = std::memcmp(a.data(), b.data(), common);
    if (bytes != 0) return bytes < 0 ? -1 : 1;
  }
  const int64_t difference = static_cast<int64_t>(a.size()) - static_cast<int64_t>(b.size());
  return static_cast<int>(std::clamp<int64_t>(difference, INT_MIN, INT_MAX));
}

template <class T>
int CompareNumber(T a, T b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

#define QM_TEXT_SORTER(Name, expression)                                   \
  class Name final : public SorterStage {                                  \
   public:                                                                 \
    int Compare(const LockEntry& a, const LockEntry& b) const override {   \
      const auto text = [](const LockEntry& e) { return expression; };     \
      return CompareText(text(a), text(b));                                \
    }                                                                      \
  };

QM_TEXT_SORTER(SortByPath, e.path)
QM_TEXT_SORTER(SortByFileName, e.fileName)
QM_TEXT_SORTER(SortByUserName, e.userName)
QM_TEXT_SORTER(SortByExclusiveOwner, LockOwnerText(e.exclusiveOwner))
QM_TEXT_SORTER(SortByExclusiveOwnerName, e.exclusiveOwnerName)
QM_TEXT_SORTER(SortByProcessName, e.processName)
QM_TEXT_SORTER(SortByLockOwner, LockOwnerText(e.lockOwner))
QM_TEXT_SORTER(SortByLockOwnerName, e.lockOwnerName)
#undef QM_TEXT_SORTER

// The acquisition time; reversed, later first (the shortest duration).
template <bool Reversed>
class SortByLockAquiryTimeTick final : public SorterStage {
 public:
  int Compare(const LockEntry& a, const LockEntry& b) const override {
    const int result = CompareNumber(a.lockAquiryTime, b.lockAquiryTime);
    return Reversed ? -result : result;
  }
};

class SortByAccess final : public SorterStage {
 public:
  int Compare(const LockEntry& a, const LockEntry& b) const override {
    return CompareNumber(a.access, b.access);
  }
};

class SortByShareAccess final : public SorterStage {
 public:
  int Compare(const LockEntry& a, const LockEntry& b) const override {
    return CompareNumber(a.shareAccess, b.shareAccess);
  }
};

}  // namespace sorters

namespace {

using SorterTable = std::unordered_map<std::string, std::shared_ptr<const sorters::SorterStage>>;

SorterTable MakeSorterTable() {
  SorterTable table;
  table.emplace("path", std::make_shared<sorters::SortByPath>());
  table.emplace("fileName", std::make_shared<sorters::SortByFileName>());
  table.emplace("userName", std::make_shared<sorters::SortByUserName>());
  table.emplace("lockAquiryTime", std::make_shared<sorters::SortByLockAquiryTimeTick<false>>());
  table.emplace("duration", std::make_shared<sorters::SortByLockAquiryTimeTick<true>>());
  table.emplace("access", std::make_shared<sorters::SortByAccess>());
  table.emplace("shareAccess", std::make_shared<sorters::SortByShareAccess>());
  table.emplace("exclusiveOwner", std::make_shared<sorters::SortByExclusiveOwner>());
  table.emplace("exclusiveOwnerName", std::make_shared<sorters::SortByExclusiveOwnerName>());
  table.emplace("processName", std::make_shared<sorters::SortByProcessName>());
  table.emplace("lockOwner", std::make_shared<sorters::SortByLockOwner>());
  table.emplace("lockOwnerName", std::make_shared<sorters::SortByLockOwnerName>());
  return table;
}

// Made before main, read-only afterwards.
const SorterTable& Sorters() {
  static const SorterTable table = MakeSorterTable();
  return table;
}
[[maybe_unused]] const SorterTable& kSortersAtStart = Sorters();

}  // namespace

std::shared_ptr<const sorters::SorterStage> FindLockSorter(std::string_view column) {
  const auto found = Sorters().find(std::string(column));
  return found != Sorters().end() ? found->second : nullptr;
}

const LockSortOrder& DefaultLockSortOrder() {
  static const LockSortOrder order{{FindLockSorter("lockAquiryTime"), false},
                                   {FindLockSorter("path"), false},
                                   {FindLockSorter("fileName"), false}};
  return order;
}

bool CompareBySortEntries(const LockSortOrder& order, const LockEntry& a, const LockEntry& b) {
  for (const SortEntry& entry : order) {
    const int result = entry.sorter->Compare(a, b);
    if (result != 0) return entry.descending ? result > 0 : result < 0;
  }
  return false;
}

LockListContinuationCache& LockListContinuationCache::Instance() {
  static LockListContinuationCache cache;
  return cache;
}

void LockListContinuationCache::Store(std::string continuationToken,
                                      std::shared_ptr<sharedlocks::Generator> generator) {
  // Dropped after the mutex is released: a listing's last reference may go.
  Slot evicted;
  std::lock_guard<std::mutex> lock(mutex_);
  if (slots_.size() >= kSlots) {
    evicted = std::move(slots_.front());
    slots_.pop_front();
  }
  slots_.push_back(Slot{std::move(continuationToken), std::move(generator)});
}

bool LockListContinuationCache::Find(const std::string& continuationToken) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::any_of(slots_.begin(), slots_.end(), [&](const Slot& slot) {
    return slot.generator != nullptr && slot.continuation_token == continuationToken;
  });
}

std::shared_ptr<sharedlocks::Generator> LockListContinuationCache::Take(
    const std::string& continuationToken) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < slots_.size(); ++i) {
    Slot& slot = slots_[i];
    if (!slot.generator || slot.continuation_token != continuationToken) continue;
    std::shared_ptr<sharedlocks::Generator> generator = std::move(slot.generator);
    if (i + 1 != slots_.size()) slot = std::move(slots_.back());
    slots_.pop_back();
    return generator;
  }
  return nullptr;
}

size_t LockListContinuationCache::Size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return slots_.size();
}

void LockListContinuationCache::Clear() {
  std::deque<Slot> dropped;
  std::lock_guard<std::mutex> lock(mutex_);
  dropped.swap(slots_);
}
