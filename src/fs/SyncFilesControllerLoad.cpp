// The start-up load of a folder: the id storages, then the files table
// through a reader thread, a CRC thread and the calling thread joined by two
// single-producer, single-consumer rings (so that page decoding, CRC work and
// tree building overlap), then the archive's rows and what is derived from
// the whole tree.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <list>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/FolderKey.h"
#include "core/PeerID.h"
#include "core/TransferSettings.h"
#include "core/TransferSize.h"
#include "core/Upgrade.h"
#include "fs/FileEntryIterators.h"
#include "fs/LoadDbActivityScope.h"
#include "fs/PreviousJobRunContext.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileInfo.h"
#include "fs/SyncFilesController.h"
#include "fs/SyncTrashFolder.h"
#include "fs/storage/ConversionTableStorage.h"
#include "fs/storage/ErrorStorage.h"
#include "fs/storage/FSAclStorage.h"
#include "fs/storage/HaveBitfieldStorage.h"
#include "fs/storage/PeerIDStorage.h"
#include "fs/storage/SyncDb.h"
#include "fs/storage/SyncDbDirectFileIter.h"
#include "fs/tree/BaseAllocator.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "fs/util/OsFile.h"
#include "logging/Log.h"
#include "util/ByteVector.h"
#include "util/MemArena.h"
#include "util/StringSerializable.h"
#include "util/linux/CpuLimit.h"
#include "util/linux/FolderRoots.h"

namespace {

// The last write of a database: its file's or its write-ahead log's
// modification time, whichever is later; unset (-1) where neither is there.
timespec LastWriteOf(const std::string& path) {
  timespec last{-1, 0};
  for (const std::string& file : {path, path + "-wal"}) {
    const SyncFileInfo info = SyncFileInfo::CreateLocal(file);
    if (!info.IsFile()) continue;
    const timespec written = info.GetChangeStamp().mtime;
    if (written.tv_sec > last.tv_sec ||
        (written.tv_sec == last.tv_sec && written.tv_nsec > last.tv_nsec)) {
      last = written;
    }
  }
  return last;
}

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
constexpr uint64_t kPrefetchDistance = 4;
constexpr auto kNap = std::chrono::milliseconds(10);

// Slots were last written by the thread on the other side: asking for both
// lines of one a few slots ahead hides the transfer between the caches. For
// the default x86-64 target the compiler makes this a read prefetch; forcing
// the write form (PREFETCHW) measured no better.
void PrefetchSlot(const LoadItem& slot) {
  __builtin_prefetch(&slot, 1);
  __builtin_prefetch(reinterpret_cast<const char*>(&slot) + 64, 1);
}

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

// How long a stage waiting for a batch spins before it sleeps, at most and
// at least. Waking a sleeper costs a trip through the kernel on both sides,
// and on a virtual machine a thread that sleeps leaves its CPU halted, which
// the host may give to another guest: the wake-up then took a millisecond
// and more, longer than a ring lasts (a thousand rows are half a millisecond
// of reading), so that one stage's sleep ran the others dry and put them to
// sleep in turn, and a load spent more time asleep than at work. The price
// is CPU time: a stage that waits keeps its CPU busy for the load's length.
constexpr auto kLongestSpin = std::chrono::microseconds(3000);
constexpr auto kShortestSpin = std::chrono::microseconds(20);
// Pauses between two looks at the rings while spinning.
constexpr int kPausesPerLook = 32;

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Spinning only pays while the three stages each have a CPU of their own
// and one is left for the threads that serve them now and then (the
// read-ahead file's reader, the tree's page populator): on three CPUs those
// took the reader's CPU from it several hundred times a load, and with fewer
// still, a spinning stage takes the CPU from the stage it waits for. CPUs
// that a control group's time limit leaves idle do not count.
bool StagesMaySpin() {
  constexpr unsigned kCpusNeeded = 4;
  return UsableCpuCount() >= kCpusNeeded;
}

// A condition to sleep on; the rings' indices carry the hand-over, so the
// mutex only guards the sleep and a missed wake-up costs one nap. A stage
// wakes another only while that one sleeps, and only once there is a good
// share of the ring for it to work on: a wake per batch of 100 would put the
// faster stage to sleep and wake it again ten thousand times a million rows,
// each time through the kernel on both sides.
struct Sleeper {
  std::mutex mutex;
  std::condition_variable condition;
  // The sleeper's exchange and the waker's read are read-modify-writes of
  // this one atomic, so one of them comes first: the waker's, and the
  // sleeper sees the index published before it; the sleeper's, and the
  // waker sees it asleep. (ThreadSanitizer follows these; it cannot follow
  // fences.)
  std::atomic<uint32_t> asleep{0};
  // The next spin's length, kept by the one thread that waits here: a spin
  // that ends without a batch halves it, so that on a crowded machine the
  // stage soon sleeps at once, as it would without spinning; one that
  // gets its batch doubles it again. Zero: never spin.
  std::chrono::nanoseconds spin{0};

  // Waits until batch holds or, after spinning for it, until ready holds
  // (sleeping at most one nap): ready is the least the stage can work on,
  // batch what is worth spinning for.
  template <class Batch, class Ready>
  void WaitFor(Batch batch, Ready ready) {
    if (spin.count() != 0) {
      using Clock = std::chrono::steady_clock;
      const Clock::time_point start = Clock::now();
      do {
        for (int i = 0; i < kPausesPerLook; ++i) CpuRelax();
        if (batch()) {
          spin = std::min<std::chrono::nanoseconds>(spin * 2, kLongestSpin);
          return;
        }
      } while (Clock::now() - start < spin);
      spin = std::max<std::chrono::nanoseconds>(spin / 2, kShortestSpin);
    }
    NapUntil(ready);
  }
  template <class Ready>
  void NapUntil(Ready ready) {
    std::unique_lock<std::mutex> lock(mutex);
    asleep.exchange(1, std::memory_order_seq_cst);
    condition.wait_for(lock, kNap, ready);
    asleep.store(0, std::memory_order_relaxed);
  }
  // After publishing an index: wakes the sleeper, if there is one.
  void Wake() {
    if (asleep.fetch_add(0, std::memory_order_seq_cst) == 0) return;
    { std::lock_guard<std::mutex> lock(mutex); }
    condition.notify_one();
  }
};

// How much of a ring a sleeping stage is woken for: half of it, so that it
// then moves several batches before it sleeps again.
constexpr uint64_t kWakeShare = kRingCapacity / 2;

struct LoadPipeline {
  LoadRing read;     // reader to CRC thread
  LoadRing checked;  // CRC thread to the calling thread
  Sleeper work;      // the CRC thread waits for rows and room
  Sleeper room;      // the reader waits for room
  Sleeper items;     // the calling thread waits for checked rows
  // Set by the reader before its last end mark: what is left in the first
  // ring may be less than a share.
  std::atomic<bool> readerDone{false};
  // Set by the CRC thread once it has passed the end mark on: what is left
  // in the second ring may be less than a share or a batch.
  std::atomic<bool> checkerDone{false};

  explicit LoadPipeline(bool spin) {
    const std::chrono::nanoseconds first = spin ? kLongestSpin : std::chrono::nanoseconds(0);
    work.spin = room.spin = items.spin = first;
  }

  // Whether a stage has share items to work on (the reader: room for them),
  // or the last of its input: a sleeping stage is woken for a share of the
  // ring (kWakeShare), a spinning one stops for a batch (kBatch). Each holds
  // in the end for a stage that waits: the stage feeding it goes on until
  // its ring is full or its input ends, and an end mark always wakes.
  bool CrcThreadHas(uint64_t share) const {
    const uint64_t present = read.Count();
    return (present >= share || (present != 0 && readerDone.load(std::memory_order_relaxed))) &&
           checked.Room() >= share;
  }
  bool ReaderHasRoomFor(uint64_t share) const { return read.Room() >= share; }
  bool CallerHas(uint64_t share) const {
    return checked.Count() >= share || checkerDone.load(std::memory_order_acquire);
  }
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
      if (i + kPrefetchDistance < batch) PrefetchSlot(pipe.read.WriteSlot(i + kPrefetchDistance));
      if (!begin.AtEnd()) {
        // The slot's old buffers go back to the reader, which fills them
        // with later rows: no copy, and no allocation once they are big
        // enough.
        begin.TakeRow(slot.path, slot.data);
        slot.end = false;
        begin.Advance();
      } else {
        slot = LoadItem();
        slot.end = true;
      }
    }
    pipe.read.PublishWrite(batch);
    // Slots are seen only once published: a wake per batch at most, not per
    // slot.
    if (batch != 0 && pipe.CrcThreadHas(kWakeShare)) pipe.work.Wake();
    if (batch < kBatch) {
      pipe.room.WaitFor([&] { return pipe.ReaderHasRoomFor(kBatch); },
                        [&] { return pipe.read.Room() > 0; });
    }
  }
  pipe.readerDone.store(true, std::memory_order_relaxed);
  PutEndMark(pipe.read, pipe.work);
}

void ChecksumRows(LoadPipeline& pipe, char separator) {
  bool ended = false;
  while (!ended) {
    const uint64_t count = std::min({pipe.read.Count(), pipe.checked.Room(), kBatch});
    for (uint64_t i = 0; i < count; ++i) {
      LoadItem& item = pipe.read.ReadSlot(i);
      if (i + kPrefetchDistance < count) {
        PrefetchSlot(pipe.read.ReadSlot(i + kPrefetchDistance));
        PrefetchSlot(pipe.checked.WriteSlot(i + kPrefetchDistance));
      }
      if (item.end) {
        ended = true;
      } else {
        item.checksum = SyncFileEntry::ComputeDbCrc(
            item.data.data(), item.data.size(),
            std::string_view(reinterpret_cast<const char*>(item.path.data()), item.path.size()),
            separator);
      }
      // A swap: the first ring's slot takes the buffers the caller's thread
      // left in the second ring's, so the reader fills them again instead of
      // allocating on one thread what another frees.
      std::swap(pipe.checked.WriteSlot(i), item);
    }
    pipe.read.PublishRead(count);
    pipe.checked.PublishWrite(count);
    if (ended) pipe.checkerDone.store(true, std::memory_order_release);
    if (count != 0) {
      if (pipe.ReaderHasRoomFor(kWakeShare)) pipe.room.Wake();
      // An end mark passed on (checkerDone) wakes the caller's thread
      // whatever is left.
      if (pipe.CallerHas(kWakeShare)) pipe.items.Wake();
    }
    if (count < kBatch && !ended) {
      pipe.work.WaitFor([&] { return pipe.CrcThreadHas(kBatch); },
                        [&] { return pipe.read.Count() > 0 && pipe.checked.Room() > 0; });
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
  LoadPipeline pipe(StagesMaySpin());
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
  // One detached entry, built anew from each row: its descriptor and the
  // path in it are made once per load, not once per row.
  SyncFileEntry scratch;
  bool ended = false;
  while (!ended) {
    const uint64_t present = std::min(pipe.checked.Count(), kBatch);
    uint64_t handled = 0;
    for (; handled < present; ++handled) {
      LoadItem& slot = pipe.checked.ReadSlot(handled);
      if (handled + kPrefetchDistance < present) {
        PrefetchSlot(pipe.checked.ReadSlot(handled + kPrefetchDistance));
      }
      if (slot.end) {
        ended = true;
        break;
      }
      // Handled in place: the slot keeps its buffers for the next round.
      if (InsertLoadedRow(slot.path, slot.data, slot.checksum, scratch, destination)) ++inserted;
    }
    pipe.checked.PublishRead(handled);
    if (handled != 0 && pipe.CrcThreadHas(kWakeShare)) pipe.work.Wake();
    if (ended) break;
    if (present < kBatch) {
      pipe.items.WaitFor([&] { return pipe.CallerHas(kBatch); },
                         [&] { return pipe.checked.Count() > 0; });
    }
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
                                          uint64_t checksum, SyncFileEntry& entry,
                                          FilesLoadDestination& destination) {
  SyncFileEntryRootDescriptor* descriptor = entry.GetRootDescriptor();
  if (descriptor == nullptr) {
    // Only a detached entry can be built from a row.
    ASSERT_FAILED();
    return false;
  }
  // The path is read straight into the entry's descriptor, which the
  // construction below keeps: the entry has its path without a copy.
  PathVector& path = descriptor->path;
  const std::string_view text(reinterpret_cast<const char*>(key.data()), key.size());
  path.Assign(text, separator_);
  if (path.IsEmpty()) {
    // Nothing in the tree can stand at an empty path.
    LogDebug(LogCategory::kFiles, "FC[%R]: skipping a stored row without a path", &share_->logTag);
    return false;
  }
  if (destination.SkipPath(path)) return false;
  if (!SyncFileEntry::ConstructFromDb(entry, image.data(), image.size(), checksum, *share_) ||
      !entry.CheckIntegrity(*share_) || entry.GetNameView() != path[path.Size() - 1]) {
    LogDebug(LogCategory::kFiles, "FC[%R]: failed to construct entry %s", &share_->logTag,
             std::string(text).c_str());
    ASSERT_FAILED();
    return false;
  }
  if (entry.GetTime() > CachedWallClockSeconds()) {
    LogDebug(LogCategory::kFiles, "FC[%R]: warning, internal time for file %s is in future",
             &share_->logTag, std::string(text).c_str());
  }
  destination.PrepareEntry(entry);
  Upgrade::UpgradeFolderPlaceholder(entry, *this);
  SyncFileEntry* placed = destination.InsertEntry(entry, path);
  if (placed == nullptr) {
    LogDebug(LogCategory::kFiles, "FC[%R]: failed to insert entry %s", &share_->logTag,
             std::string(text).c_str());
    ASSERT_FAILED();
    return false;
  }
  destination.OnEntryInserted(placed);
  if (SyncFileEntry::DbImageReplacedAStandingVersion(image.data(), image.size())) {
    destination.OnReplacedAStandingVersion(*placed);
  }
  return true;
}

template uint64_t SyncFilesController::LoadFilesFrom<SyncDb::DirectFileIter>(
    SyncDb::DirectFileIter, SyncDb::DirectFileIter, FilesLoadDestination&&);

namespace {

// The destination of the folder's own load: entries become nodes of the
// target tree's pool, placed below their folders; a folder whose row has not
// come yet is held by a stub that the folder's row replaces.
class MainFilesLoadDst : public SyncFilesController::FilesLoadDestination {
 public:
  MainFilesLoadDst(SyncFilesController& controller, SyncFileEntryTree& tree,
                   std::list<SyncFileEntry*>& errors)
      : controller_(controller), tree_(tree), errors_(errors) {}

  SyncFileEntry* InsertEntry(const SyncFileEntry& detached, const PathVector& path) override {
    // An entry at the remembered folder's depth or above may take the place
    // of a stub on its way.
    if (path.Size() <= lastParentDepth_) lastParent_ = nullptr;
    return SyncFilesController::PlaceLoadedEntry(tree_, detached, path, FindOrMakeParent(path));
  }
  bool SkipPath(const PathVector& /*path*/) override { return false; }
  void PrepareEntry(SyncFileEntry& entry) override {
    if (controller_.strategy != nullptr) controller_.strategy->OnEntryLoaded(&entry);
  }
  void OnEntryInserted(SyncFileEntry* entry) override { controller_.OnEntryLoaded(entry, errors_); }
  void OnReplacedAStandingVersion(const SyncFileEntry& entry) override {
    controller_.NoteLoadedReplacedStandingVersion(entry);
  }

 private:
  // Rows come in the order of the table's pages, which is nearly key order:
  // most rows have the folder of the row before, found without a walk.
  SyncFileEntry* FindOrMakeParent(const PathVector& path) {
    const size_t depth = path.Size() - 1;
    const std::string& text = path.GetText();
    const size_t prefix = lastParentText_.size();
    if (lastParent_ != nullptr && depth == lastParentDepth_ && text.size() > prefix &&
        text[prefix] == path.GetSeparator() && text.compare(0, prefix, lastParentText_) == 0) {
      return lastParent_;
    }
    SyncFileEntry* parent = SyncFilesController::FindOrMakeLoadedParent(tree_, path);
    if (depth != 0) {
      lastParent_ = parent;
      lastParentDepth_ = depth;
      lastParentText_.assign(
          text, 0,
          static_cast<size_t>(path[depth - 1].data() + path[depth - 1].size() - text.data()));
    }
    return parent;
  }

  SyncFilesController& controller_;
  SyncFileEntryTree& tree_;
  std::list<SyncFileEntry*>& errors_;
  // The folder the last row went into, its depth and its path's text.
  SyncFileEntry* lastParent_ = nullptr;
  size_t lastParentDepth_ = 0;
  std::string lastParentText_;
};

// Moves path (with its -wal) out of the way under a name no earlier file
// holds; the name it got, or "" (errno set) when it could not be moved.
std::string SetOrphanedDbAside(const std::string& path) {
  const std::string aside = OsFile::MoveAside(path, "orphaned");
  if (aside.empty()) return "";
  const std::string wal = path + "-wal";
  if (OsFile::Exists(wal.c_str())) {
    // The log belongs to the file it was written for and goes with it.
    if (FolderRoots::Rename(wal.c_str(), (aside + "-wal").c_str(), 0) != 0)
      OsFile::Unlink(wal.c_str());
  }
  OsFile::Unlink((path + "-shm").c_str());
  return aside;
}

uint64_t MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now() - start)
                                   .count());
}

// Merges the appended part of every children array of the tree into its
// sorted part, logged when there is any.
void SortChildrenArrays(SyncFileEntryTree& tree, const ByteVector& tag) {
  std::vector<FileEntryArray*> unsorted;
  for (SyncFileEntry::d_iterator it(&tree.GetRoot()); it.Current() != nullptr; it.Next()) {
    FileEntryArray* children = it.Current()->GetChildrenArray();
    if (children != nullptr && children->AppendedCount() != 0) unsorted.push_back(children);
  }
  if (unsorted.empty()) return;
  LogDebug(LogCategory::kFiles, "FC[%R]: start sorting files", &tag);
  for (FileEntryArray* children : unsorted) children->Merge(*tree.GetAllocator());
  LogDebug(LogCategory::kFiles, "FC[%R]: end sorting files", &tag);
}

}  // namespace

SyncFileEntry* SyncFilesController::FindOrMakeLoadedParent(SyncFileEntryTree& tree,
                                                           const PathVector& path) {
  BaseAllocator& pool = *tree.GetAllocator();
  SyncFileEntry* parent = &tree.GetRoot();
  for (size_t i = 0; i + 1 < path.Size(); ++i) {
    const FileEntryArray* children = parent->GetChildrenArray();
    SyncFileEntry* child = children != nullptr ? children->Find(path[i]) : nullptr;
    if (child == nullptr) {
      child = SyncFileEntry::ConstructNamedInTree(parent, path[i].data(), path[i].size(), pool);
      parent->AddChild(child);
    }
    parent = child;
  }
  return parent;
}

SyncFileEntry* SyncFilesController::PlaceLoadedEntry(SyncFileEntryTree& tree,
                                                     const SyncFileEntry& detached,
                                                     const PathVector& path,
                                                     SyncFileEntry* parent) {
  BaseAllocator& pool = *tree.GetAllocator();
  if (parent == nullptr) parent = FindOrMakeLoadedParent(tree, path);
  // A node outside the tree until AddEntry links it; a loaded entry is what
  // the database holds, so not modified.
  SyncFileEntry* node = SyncFileEntry::ConstructInTree(nullptr, detached, pool);
  node->SetModified(false);
  if (tree.AddEntry(parent, node)) {
    // The stored own hash still describes the entry: recomputing it would
    // mark every loaded entry for saving again.
    node->SetFlag(2, SyncFileEntry::kNeedToRecalcTreeHash, detached.NeedsTreeHashRecalc());
    return node;
  }
  node->ReleaseExtraData(pool);
  pool.Free(node);
  return nullptr;
}

bool SyncFilesController::SetAsideLoneDbFile(const std::string& mainPath,
                                             const std::string& filesPath) {
  const bool hasMain = OsFile::Exists(mainPath.c_str());
  const bool hasFiles = OsFile::Exists(filesPath.c_str());
  if (hasMain == hasFiles) return hasMain;
  // The other half of the database is gone: a fresh pair is made, and the
  // lone file's rows (entries without their owners and ACLs, or owners
  // without their entries) must not meet it at a later start.
  const std::string& lone = hasMain ? mainPath : filesPath;
  const std::string& missing = hasMain ? filesPath : mainPath;
  const std::string aside = SetOrphanedDbAside(lone);
  if (aside.empty()) {
    const int error = errno;
    LogAlways("FC[%R]: database %s has no %s beside it and cannot be set aside (%d)",
              &share_->logTag, lone.c_str(), missing.c_str(), error);
  } else {
    LogAlways("FC[%R]: database %s has no %s beside it, set aside as %s", &share_->logTag,
              lone.c_str(), missing.c_str(), aside.c_str());
  }
  return false;
}

void SyncFilesController::ReadDB(SyncFileEntryTree& tree, std::list<SyncFileEntry*>& errors) {
  if (strategy != nullptr) sizeCounters = strategy->CreateTransferSize();
  if (sizeCounters == nullptr) sizeCounters = std::make_unique<TransferSize>();
  if (database == nullptr) {
    // Nothing to read from: the folder starts empty.
    ASSERT_FAILED();
    databaseLoaded = true;
    return;
  }
  // The entries' last save, for a database that does not store the moment
  // its entries held the disk, taken before any open: opening the files
  // database folds what an unclean stop left in its -wal into the file,
  // which stamps both with the time of this start.
  const timespec lastSave = LastWriteOf(database->GetFilesDbPath());
  // Files that hold no bytes hold no rows, nor do their journals: a set-up
  // of them that fails may be tried again later without a load missing
  // anything.
  const auto holdsNothing = [](const std::string& path) {
    for (const char* suffix : {"", "-wal", "-journal"}) {
      struct stat status {};
      const std::string file = path + suffix;
      if (stat(file.c_str(), &status) != 0 ? errno != ENOENT : status.st_size != 0) return false;
    }
    return true;
  };
  const bool heldNothing =
      holdsNothing(database->GetPath()) && holdsNothing(database->GetFilesDbPath());
  // Whatever opened the database before (an upgrade) closes: the load opens
  // it in its own mode.
  database->Close();
  // A previous run's main database moved here comes without its files
  // database: its rows (hashes kept) are this run's, not an orphan's.
  const bool previousRunDb =
      previousRunContext != nullptr && previousRunContext->HasMovedDbTo(database->GetPath());
  if (previousRunDb || !SetAsideLoneDbFile(database->GetPath(), database->GetFilesDbPath())) {
    databaseLoaded = true;
    database->Init(settings, kDbPreloadNone);
    databaseSetUpRetried_ = heldNothing && database->HasError() != 0;
    return;
  }

  int32_t modeSetting = Settings().GetInt(TransferSettings::kDbPreloadOnStartupMode);
  if (modeSetting < 0 || modeSetting > kDbPreloadReadAhead) {
    ASSERT_FAILED();
    // Only the modes SyncDb knows reach it.
    modeSetting = modeSetting < 0 ? kDbPreloadNone : kDbPreloadReadAhead;
  }
  const auto mode = static_cast<DBPreloadOnStartupMode>(modeSetting);
  const auto started = std::chrono::steady_clock::now();
  database->Init(settings, mode);
  if (mode == kDbPreloadWholeFile) {
    LogDebug(LogCategory::kFiles, "FC[%R]: db preloaded with mmap in %t seconds", &share_->logTag,
             MillisecondsSince(started) / 1000);
  }

  LogDebug(LogCategory::kFiles, "FC[%R]: start reading storages from DB", &share_->logTag);
  if (share_->peerIds != nullptr) share_->peerIds->Load();
  if (share_->acls != nullptr) share_->acls->Load();
  if (share_->errors != nullptr) share_->errors->Load();
  if (share_->pieces != nullptr) share_->pieces->Load();
  if (share_->conversionTables != nullptr) share_->conversionTables->Load();
  CheckStoredPeerID();
  LogDebug(LogCategory::kFiles, "FC[%R]: end reading storages from DB", &share_->logTag);
  // A read-only preload open cannot make a missing table.
  if (mode != kDbPreloadNone && !database->HasFilesTable()) {
    LogDebug(LogCategory::kFiles,
             "FC[%R]: reopen db and disable preload, db wasn't initialized properly",
             &share_->logTag);
    database->Close();
    database->Init(settings, kDbPreloadNone);
  }

  tree.SetSeparator(separator_);
  LogDebug(LogCategory::kFiles, "FC[%R]: start reading files from DB, preload_mode = %d",
           &share_->logTag, static_cast<int>(mode));
  const uint64_t read = LoadFilesFrom(SyncDb::DirectFileIter(*database), SyncDb::DirectFileIter(),
                                      MainFilesLoadDst(*this, tree, errors));
  if (IsStopped()) {
    LogDebug(LogCategory::kFiles, "FC[%R]: db read aborted due to shutdown", &share_->logTag);
    LogDebug(LogCategory::kFiles, "FC[%R]: waiting for unfinished jobs before aborting db load",
             &share_->logTag);
    return;
  }
  LogDebug(LogCategory::kFiles, "FC[%R]: end reading files from DB, read %z records",
           &share_->logTag, read);
  if (read != 0) entriesOfThisRunOnly_ = false;
  // {0, 0} is the moment of a folder no whole-folder scan has vouched for
  // yet (saved so by a save before any scan): it says nothing of the disk,
  // and taken for a moment it would make every file found there a change
  // since, so that a download cut by a stop would be dropped for the very
  // previous version it was to replace.
  const std::optional<timespec> stored = database->ReadDiskSeenAt();
  const bool vouched = stored.has_value() && (stored->tv_sec != 0 || stored->tv_nsec != 0);
  if (const std::optional<timespec> seen = vouched ? stored : std::nullopt) {
    entriesOfThisRunOnly_ = false;
    NoteEntriesSavedAt(*seen);
    OnDiskSeenAtSaved(*seen);
  } else if (read != 0) {
    // Later than the moment the entries held the disk by the time between a
    // scan and the save after it: a change in between passes for saved.
    NoteEntriesSavedAt(lastSave);
  }
  // What the last whole save kept of the disk stamps, taken back by the
  // traversal below for the entries loaded with the versions they were
  // saved with; a database written without them has none.
  std::vector<std::pair<uint64_t, uint64_t>> savedStamps = database->ReadDiskStamps();
  if (!std::is_sorted(savedStamps.begin(), savedStamps.end())) {
    std::sort(savedStamps.begin(), savedStamps.end());
  }
  if (!savedStamps.empty()) diskStamps_.Reserve(diskStamps_.Size() + savedStamps.size());
  LogDebug(LogCategory::kFiles, "FC[%R]: start reading deleted_files from DB", &share_->logTag);
  if (trashFolder != nullptr) trashFolder->LoadFromDb(*database);
  LogDebug(LogCategory::kFiles, "FC[%R]: end reading deleted_files from DB", &share_->logTag);

  // Entries whose folders never had a row of their own cannot stand.
  tree.PurgeStubs(&tree.GetRoot(), [this, &errors](SyncFileEntry* orphan) {
    LogDebug(LogCategory::kFiles, "FC[%R]: Failed to insert entry %O", &share_->logTag,
             Obj(orphan->GetAllFmt(*share_)));
    errors.remove(orphan);
  });

  // Preloading serves only the start-up read; a database in error keeps its
  // handles so that its error stays reported.
  if (mode != kDbPreloadNone && database->HasError() == 0) {
    database->Close();
    database->Init(settings, kDbPreloadNone);
  }
  if (missingInode_) {
    LogDebug(LogCategory::kFiles, "FC[%R]: start fixing inodes in files tree", &share_->logTag);
    FixInodes(tree);
    LogDebug(LogCategory::kFiles, "FC[%R]: end fixing inodes", &share_->logTag);
  }
  SortChildrenArrays(tree, share_->logTag);

  databaseLoaded = true;
  databaseSetUpRetried_ = heldNothing && read == 0 && database->HasError() != 0;
  LogDebug(LogCategory::kFiles, "FC[%R]: updating tree hash", &share_->logTag);
  tree.CalcEntryTreeHash(true);
  const ByteVector hash = tree.CalcEntryTreeHash(false);
  LogDebug(LogCategory::kFiles, "FC[%R]: loaded tree hash %B", &share_->logTag, &hash);

  LogDebug(LogCategory::kFiles, "FC[%R]: start tree traversal", &share_->logTag);
  for (SyncFileEntry::d_iterator it(&tree.GetRoot()); it.Current() != nullptr; it.Next()) {
    SyncFileEntry* entry = it.Current();
    if (entry->GetParentRaw() == nullptr) continue;
    tree.UpdateMaxTime(*entry);
    sizeCounters->AddEntry(*entry, false, true);
    if (!savedStamps.empty() && entry->GetType() == SyncFileEntry::kTypeFile) {
      RestoreDiskStamp(*entry, savedStamps);
    }
  }
  const std::string size = sizeCounters->ToString();
  LogDebug(LogCategory::kFiles, "FC[%R]: end tree traversal. size: %s", &share_->logTag,
           size.c_str());
  LogDebug(LogCategory::kFiles, "FC[%R]: db load complete (%t)", &share_->logTag,
           MillisecondsSince(started));
}

void SyncFilesController::CheckStoredPeerID() {
  if (share_->peerIds == nullptr || share_->key == nullptr) return;
  const PeerID* stored = share_->peerIds->Get(0);
  if (stored == nullptr) return;
  const PeerID current = share_->key->GetPeerIDOrEmpty();
  if (*stored == current) return;
  const bool clusterId = (stored->data()[0] & 0x0F) == 4 || (current.data()[0] & 0x0F) == 4;
  if (clusterId && stored->WithSuffixOf() == current.WithSuffixOf()) return;
  const std::string storedHex = stored->ToHex();
  const std::string currentHex = current.ToHex();
  LogDebug(LogCategory::kFiles,
           "FC[%R]: global peerid has changed, %s != %s, reassigning shares peerid to an old "
           "value",
           &share_->logTag, storedHex.c_str(), currentHex.c_str());
  ScopedCoreLock lock;
  share_->key->SetPeerID(*stored);
}

void SyncFilesController::NoteLoadedReplacedStandingVersion(const SyncFileEntry& entry) {
  replacedStandingVersions_.insert(entry.GetRelativePath());
}

void SyncFilesController::OnEntryLoaded(SyncFileEntry* entry, std::list<SyncFileEntry*>& errors) {
  if (entry->IsPendingDiskOperation()) {
    pendingDiskOperations_ = true;
  } else {
    entry->ClearFSErrors();
  }
  if (entry->HasFSError()) {
    ++entriesWithErrors;
    errors.push_back(entry);
  }
  // A list that changed while the folder was down is applied to what was
  // stored under the old one.
  if (ignoreList.IsChangedSinceLoad() && entry->GetType() != SyncFileEntry::kTypeStream) {
    SetEntryIgnored(entry, ignoreList.IsIgnored(entry->GetRelativePath()));
  }
  if (share_->key != nullptr) {
    const PeerID* owner = entry->GetOwnerPeerID(*share_);
    if (owner != nullptr && *owner == share_->key->GetPeerIDOrEmpty()) {
      maxOwnOtime_ = std::max(maxOwnOtime_, entry->GetOTime());
    }
  }
  nextInode_ = std::max(nextInode_, entry->GetInode());
  if (entry->GetInode() == 0) missingInode_ = true;
  UpdateMaxSyncMTime(entry);
  SyncFileEntry* parent = entry->GetParentRaw();
  if (entry->IsNonEmptyFile() && entry->GetHavePieces() != 0 && parent != nullptr) {
    parent->SetChildrenHavePieces(true);
  }
  if (entry->IsInvalidated() && HasWriteAccess()) {
    entry->SetInvalidated(*share_, false);
    entry->SetModified(true);
  }
}

void SyncFilesController::RestoreDiskStamp(
    const SyncFileEntry& entry, const std::vector<std::pair<uint64_t, uint64_t>>& saved) {
  const uint64_t number = entry.GetInode();
  if (number == 0) return;
  const auto found = std::lower_bound(
      saved.begin(), saved.end(), number,
      [](const std::pair<uint64_t, uint64_t>& stamp, uint64_t key) { return stamp.first < key; });
  if (found == saved.end() || found->first != number) return;
  diskStamps_.Restore(number, found->second, DiskStampVersionOf(entry));
}

void SyncFilesController::FixInodes(SyncFileEntryTree& tree) {
  for (SyncFileEntry::d_iterator it(&tree.GetRoot()); it.Current() != nullptr; it.Next()) {
    SyncFileEntry* entry = it.Current();
    if (entry->GetParentRaw() != nullptr && entry->GetInode() == 0) entry->SetInode(++nextInode_);
  }
}
