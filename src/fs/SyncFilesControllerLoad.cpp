// The start-up load of a folder's files table: a reader thread, a CRC thread
// and the calling thread joined by two single-producer, single-consumer
// rings, so that page decoding, CRC work and tree building overlap.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <string_view>
#include <thread>
#include <utility>

#include "core/CoreClock.h"
#include "core/Upgrade.h"
#include "fs/LoadDbActivityScope.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/storage/SyncDbDirectFileIter.h"
#include "logging/Log.h"
#include "util/ByteVector.h"
#include "util/MemArena.h"

namespace {

// One row on its way through the rings. The end of input is a mark of its
// own, so that a stored row with an empty key is a row like any other.
struct LoadItem {
  ByteVector path;
  ByteVector data;
  uint64_t checksum = 0;
  bool end = false;
};

constexpr uint64_t kRingSlots = 1001;  // one always free: full differs from empty
constexpr uint64_t kRingCapacity = kRingSlots - 1;
constexpr uint64_t kBatch = 100;
constexpr auto kNap = std::chrono::milliseconds(10);

// A single-producer, single-consumer ring of load items in one arena block.
// The producer fills slots and then publishes the write index; the consumer
// empties slots and then publishes the read index.
class LoadRing {
 public:
  LoadRing() {
    block_ = Memory::AllocArenaBlock("circularBuffer", nullptr, kRingSlots * sizeof(LoadItem));
    if (block_ == nullptr) return;
    slots_ = reinterpret_cast<LoadItem*>(block_->data());
    for (uint64_t i = 0; i < kRingSlots; ++i) new (&slots_[i]) LoadItem();
  }
  ~LoadRing() {
    if (block_ == nullptr) return;
    for (uint64_t i = 0; i < kRingSlots; ++i) slots_[i].~LoadItem();
    Memory::FreeArenaBlock(block_);
  }
  LoadRing(const LoadRing&) = delete;
  LoadRing& operator=(const LoadRing&) = delete;

  bool IsValid() const { return block_ != nullptr; }

  // Items present, as the consumer sees them.
  uint64_t Count() const {
    const uint64_t write = write_.load(std::memory_order_acquire);
    const uint64_t read = read_.load(std::memory_order_relaxed);
    return (write + kRingSlots - read) % kRingSlots;
  }
  // Free slots, as the producer sees them.
  uint64_t Room() const {
    const uint64_t read = read_.load(std::memory_order_acquire);
    const uint64_t write = write_.load(std::memory_order_relaxed);
    return kRingCapacity - (write + kRingSlots - read) % kRingSlots;
  }
  // The producer's slot offset places past the last published one.
  LoadItem& WriteSlot(uint64_t offset) {
    return slots_[(write_.load(std::memory_order_relaxed) + offset) % kRingSlots];
  }
  void PublishWrite(uint64_t count) {
    const uint64_t write = write_.load(std::memory_order_relaxed);
    write_.store((write + count) % kRingSlots, std::memory_order_release);
  }
  // The consumer's item offset places past the read index.
  LoadItem& ReadSlot(uint64_t offset) {
    return slots_[(read_.load(std::memory_order_relaxed) + offset) % kRingSlots];
  }
  void PublishRead(uint64_t count) {
    const uint64_t read = read_.load(std::memory_order_relaxed);
    read_.store((read + count) % kRingSlots, std::memory_order_release);
  }

 private:
  Memory::ArenaBlock* block_ = nullptr;
  LoadItem* slots_ = nullptr;
  std::atomic<uint64_t> read_{0};
  std::atomic<uint64_t> write_{0};
};

// A condition to sleep on; the rings' indices carry the hand-over, so the
// mutex only guards the sleep and a missed wake-up costs one nap.
struct Sleeper {
  std::mutex mutex;
  std::condition_variable condition;

  template <class Ready>
  void NapUntil(Ready ready) {
    std::unique_lock<std::mutex> lock(mutex);
    condition.wait_for(lock, kNap, ready);
  }
  void Wake() {
    { std::lock_guard<std::mutex> lock(mutex); }
    condition.notify_one();
  }
};

struct LoadPipeline {
  LoadRing read;     // reader to CRC thread
  LoadRing checked;  // CRC thread to the calling thread
  Sleeper work;      // the CRC thread waits for rows and room
  Sleeper room;      // the reader waits for room
  Sleeper items;     // the calling thread waits for checked rows
};

// Places one end mark, waiting while the ring is full.
void PutEndMark(LoadRing& ring, Sleeper& wake) {
  while (ring.Room() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  LoadItem& slot = ring.WriteSlot(0);
  slot = LoadItem();
  slot.end = true;
  ring.PublishWrite(1);
  wake.Wake();
}

// The largest batch the ring has room for: 100, else halved down to 1; 0
// when nothing fits.
uint64_t ChooseBatch(uint64_t room) {
  uint64_t batch = kBatch;
  for (int tries = 0; tries < 7; ++tries, batch /= 2) {
    if (room >= batch) return batch;
  }
  return 0;
}

template <class FileIter>
void ReadRows(FileIter begin, LoadPipeline& pipe, const std::atomic<bool>& stopped) {
  while (!begin.AtEnd() && !stopped.load()) {
    const uint64_t batch = ChooseBatch(pipe.read.Room());
    for (uint64_t i = 0; i < batch; ++i) {
      LoadItem& slot = pipe.read.WriteSlot(i);
      if (!begin.AtEnd()) {
        slot.path = begin.GetPath();
        slot.data = begin.GetData();
        slot.end = false;
        begin.Advance();
      } else {
        slot = LoadItem();
        slot.end = true;
      }
      pipe.work.Wake();
    }
    pipe.read.PublishWrite(batch);
    if (batch < kBatch) pipe.room.NapUntil([&] { return pipe.read.Room() > 0; });
  }
  PutEndMark(pipe.read, pipe.work);
}

void ChecksumRows(LoadPipeline& pipe, char separator) {
  bool ended = false;
  while (!ended) {
    const uint64_t count = std::min({pipe.read.Count(), pipe.checked.Room(), kBatch});
    for (uint64_t i = 0; i < count; ++i) {
      LoadItem& item = pipe.read.ReadSlot(i);
      if (item.end) {
        ended = true;
      } else {
        item.checksum = SyncFileEntry::ComputeDbCrc(
            item.data.data(), item.data.size(),
            std::string_view(reinterpret_cast<const char*>(item.path.data()), item.path.size()),
            separator);
      }
      pipe.checked.WriteSlot(i) = std::move(item);
      item = LoadItem();
      pipe.room.Wake();
      pipe.items.Wake();
    }
    pipe.read.PublishRead(count);
    pipe.checked.PublishWrite(count);
    if (count < kBatch && !ended) {
      pipe.work.NapUntil([&] { return pipe.read.Count() > 0 && pipe.checked.Room() > 0; });
    }
  }
  PutEndMark(pipe.checked, pipe.items);
}

}  // namespace

template <class FileIter>
uint64_t SyncFilesController::LoadFilesFrom(FileIter begin, FileIter end,
                                            FilesLoadDestination&& destination) {
  // The end iterator holds no row: reading stops where begin holds none
  // either.
  (void)end;
  LoadPipeline pipe;
  if (!pipe.read.IsValid() || !pipe.checked.IsValid()) {
    LogAlways("FC[%R]: no memory for the database load rings", &share_->logTag);
    return 0;
  }
  std::thread reader([&pipe, &stopped = stopped_, rows = std::move(begin)]() mutable {
    ReadRows(std::move(rows), pipe, stopped);
  });
  std::thread checker([&pipe, separator = separator_] { ChecksumRows(pipe, separator); });

  LoadDbActivityScope activity(jobActivityMonitor, CachedMonotonicSeconds());
  using Clock = std::chrono::steady_clock;
  Clock::time_point lastReport = Clock::now();
  uint64_t inserted = 0;
  bool ended = false;
  while (!ended) {
    const uint64_t present = std::min(pipe.checked.Count(), kBatch);
    uint64_t handled = 0;
    for (; handled < present; ++handled) {
      LoadItem& slot = pipe.checked.ReadSlot(handled);
      if (slot.end) {
        ended = true;
        break;
      }
      LoadItem item = std::move(slot);
      slot = LoadItem();
      if (InsertLoadedRow(item.path, item.data, item.checksum, destination)) ++inserted;
    }
    pipe.checked.PublishRead(handled);
    pipe.work.Wake();
    if (ended) break;
    if (present < kBatch) pipe.items.NapUntil([&] { return pipe.checked.Count() > 0; });
    if (Clock::now() - lastReport >= std::chrono::seconds(1)) {
      activity.Report(inserted, CachedMonotonicSeconds());
      lastReport = Clock::now();
    }
  }
  reader.join();
  checker.join();
  return inserted;
}

bool SyncFilesController::InsertLoadedRow(const ByteVector& key, const ByteVector& image,
                                          uint64_t checksum, FilesLoadDestination& destination) {
  const std::string_view text(reinterpret_cast<const char*>(key.data()), key.size());
  const PathVector path = PathVector::FromString(text, separator_);
  if (path.IsEmpty()) {
    // Nothing in the tree can stand at an empty path.
    LogDebug(2, "FC[%R]: skipping a stored row without a path", &share_->logTag);
    return false;
  }
  if (destination.SkipPath(path)) return false;
  const std::string name(text);
  SyncFileEntry entry;
  if (!SyncFileEntry::ConstructFromDb(entry, image.data(), image.size(), checksum, *share_, path) ||
      !entry.CheckIntegrity(*share_) || entry.GetNameView() != path[path.Size() - 1]) {
    LogDebug(2, "FC[%R]: failed to construct entry %s", &share_->logTag, name.c_str());
    ASSERT_FAILED();
    return false;
  }
  if (entry.GetTime() > CachedWallClockSeconds()) {
    LogDebug(2, "FC[%R]: warning, internal time for file %s is in future", &share_->logTag,
             name.c_str());
  }
  destination.PrepareEntry(entry);
  Upgrade::UpgradeFolderPlaceholder(entry, *this);
  SyncFileEntry* placed = destination.InsertEntry(entry, path);
  if (placed == nullptr) {
    LogDebug(2, "FC[%R]: failed to insert entry %s", &share_->logTag, name.c_str());
    ASSERT_FAILED();
    return false;
  }
  destination.OnEntryInserted(placed);
  return true;
}

template uint64_t SyncFilesController::LoadFilesFrom<SyncDb::DirectFileIter>(
    SyncDb::DirectFileIter, SyncDb::DirectFileIter, FilesLoadDestination&&);
