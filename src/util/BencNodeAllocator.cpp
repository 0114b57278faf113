#include "util/BencNodeAllocator.h"

#include <atomic>
#include <bit>
#include <cstdint>
#include <mutex>

#include "util/Sanitizers.h"
#include "util/linux/MemoryAdvice.h"
#include "util/posix/MmapAlloc.h"

#if defined(QM_ADDRESS_SANITIZER)
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#define QM_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define QM_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
#define QM_POISON(address, size) ((void)(address), (void)(size))
#define QM_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

// The leak checker does not look into memory the allocator maps itself: the
// regions are made roots, so that what live nodes point to is not taken for
// leaked. It skips poisoned memory, so freed nodes keep nothing alive.
#if defined(QM_ADDRESS_SANITIZER)
#define QM_LEAK_ROOT(address, size) __lsan_register_root_region(address, size)
#define QM_LEAK_UNROOT(address, size) __lsan_unregister_root_region(address, size)
#else
#define QM_LEAK_ROOT(address, size) ((void)(address), (void)(size))
#define QM_LEAK_UNROOT(address, size) ((void)(address), (void)(size))
#endif

// How it holds together:
// - A home is served by one thread at a time: the thread that owns it, or,
//   while no thread owns it, a freeing thread for as long as it gives back
//   slabs. `served` is that lock; every field marked "server" below is only
//   touched under it.
// - The server frees nodes of its own slabs onto the slab's local list. Any
//   other thread pushes onto the slab's remote list with a compare-and-swap;
//   the one whose push finds the list empty also pushes the slab onto the
//   home's queue. The server takes the queue and each remote list whole with
//   an exchange. Nothing but the server ever pops, so there is no ABA.
// - Before a new slab is cut, the server takes the queue and serves the
//   freed nodes first. A slab none of whose nodes is in use goes back to its
//   region, but for a reserve kept for the next burst (bounded, see kReserve).
// - Homes are never freed: a home left by a thread ends in a pool, so a late
//   free always finds its home, and the next thread to start takes it over.
// - Slabs are cut from regions of 2 MiB that the allocator maps itself,
//   aligned to their size and advised onto transparent huge pages: a parsed
//   document's nodes span megabytes, and freeing them missed the TLB every
//   few nodes on small pages. From the heap, each slab also cost an aligned
//   block, whose frees merged the heap's freed small blocks on the way. A
//   fresh huge page is dear to fault in, so a few wholly free regions are
//   kept mapped for the next document (kKeptRegions); the others go back to
//   the system. Regions are shared by all threads, under gRegionLock.
namespace BencNodeSlabs {

namespace {

constexpr size_t kSlabSize = 16 * 1024;
// Slots are cut in steps of 8 bytes from a 16-aligned start, so that a node
// whose size is a multiple of 16 is aligned to 16 and any other to 8: a
// dictionary member of 72 bytes takes 72, not 80.
constexpr size_t kSlotStep = 8;
constexpr size_t kSlotAlign = 16;
constexpr size_t kClasses = kMaxNodeSize / kSlotStep;
// Wholly free slabs an owned home keeps instead of giving them back: 4 MiB
// of one node size. A thread that reads and frees documents of megabytes in
// turn (peer messages, the console's JSON) then cuts each one's nodes from
// the slabs of the last, without taking the regions' lock for each.
constexpr uint32_t kReserve = 256;
// A remote list in one word: the offset in the slab of the newest node in
// the low bits, the number of nodes above. Zero exactly when the list is
// empty, which is exactly when the slab is not on its home's queue.
constexpr uint32_t kCountUnit = 1u << 16;
constexpr uint32_t kOffsetMask = kCountUnit - 1;
static_assert(kSlabSize <= kCountUnit, "offsets and counts must fit 16 bits");
constexpr size_t kSlabsPerRegion = kRegionSize / kSlabSize;
static_assert(kSlabsPerRegion % 64 == 0, "a region's slabs fill whole words of bits");

std::atomic<size_t> gLiveSlabs{0};
std::atomic<size_t> gMappedRegions{0};

// A mapped region's account, kept apart from it so that handing out and
// taking back slabs touches none of their memory. Under gRegionLock.
struct Region {
  char* base = nullptr;
  // On gOpenRegions while a slab is free.
  Region* prev = nullptr;
  Region* next = nullptr;
  // A bit per slab: set when free.
  uint64_t freeSlabs[kSlabsPerRegion / 64] = {};
  uint32_t used = 0;
};

std::mutex gRegionLock;
// Regions with a free slab; the regions of the slabs given back last first.
Region* gOpenRegions = nullptr;
// Regions on gOpenRegions with every slab free.
size_t gEmptyRegions = 0;

struct Home;

struct alignas(kSlotAlign) Slab {
  Slab(Home* owner, Region* from) : home(owner), region(from) {}

  Home* const home;
  Region* const region;
  std::atomic<uint32_t> remote{0};
  // The next slab on the home's queue; written by the thread that queues it.
  Slab* queuedNext = nullptr;
  // Server: on the home's ready list (slabs with room, other than the one
  // being served from) or, for a wholly free kept slab, on its reserve.
  Slab* prev = nullptr;
  Slab* next = nullptr;
  bool ready = false;
  char* bump = nullptr;    // Server: the first node never cut.
  void* freed = nullptr;   // Server: the local list.
  uint32_t cut = 0;        // Server: nodes ever cut.
  uint32_t available = 0;  // Server: nodes on the local list.
};

struct Home {
  explicit Home(size_t slot) : slotSize(slot) {}

  const size_t slotSize;
  std::atomic<bool> served{true};
  std::atomic<Slab*> queued{nullptr};
  Slab* current = nullptr;  // Server: the slab nodes come from.
  Slab* readyList = nullptr;
  Slab* reserve = nullptr;
  uint32_t reserved = 0;
  Home* poolNext = nullptr;  // Under gPoolLock.
};

std::mutex gPoolLock;
Home* gPool = nullptr;

char* Start(Slab* slab) {
  return reinterpret_cast<char*>(slab) + sizeof(Slab);
}

char* End(Slab* slab) {
  return reinterpret_cast<char*>(slab) + kSlabSize;
}

Slab* SlabOf(void* node) {
  // Slabs are aligned to their size.
  return reinterpret_cast<Slab*>(reinterpret_cast<uintptr_t>(node) & ~uintptr_t{kSlabSize - 1});
}

// A freed node stays poisoned but for the moments its link is read or written.
void* LinkOf(void* node) {
  QM_UNPOISON(node, sizeof(void*));
  void* next = *static_cast<void**>(node);
  QM_POISON(node, sizeof(void*));
  return next;
}

void SetLink(void* node, void* next) {
  QM_UNPOISON(node, sizeof(void*));
  *static_cast<void**>(node) = next;
  QM_POISON(node, sizeof(void*));
}

void Open(Region* region) {
  region->prev = nullptr;
  region->next = gOpenRegions;
  if (gOpenRegions != nullptr) gOpenRegions->prev = region;
  gOpenRegions = region;
}

void Close(Region* region) {
  (region->prev != nullptr ? region->prev->next : gOpenRegions) = region->next;
  if (region->next != nullptr) region->next->prev = region->prev;
}

// A new region, every slab free and poisoned, not yet open; null when the
// system has no memory to map.
Region* MapRegion() {
  // Mapped with room to spare, then cut to its alignment.
  void* mapped = MmapAlloc::TryAlloc(2 * kRegionSize);
  if (mapped == nullptr) return nullptr;
  MmapAlloc& mappings = MmapAlloc::Instance();
  const auto start = reinterpret_cast<uintptr_t>(mapped);
  const uintptr_t aligned = (start + kRegionSize - 1) & ~uintptr_t{kRegionSize - 1};
  if (aligned != start) mappings.Free(mapped, aligned - start);
  mappings.Free(reinterpret_cast<void*>(aligned + kRegionSize), start + kRegionSize - aligned);
  Region* region = new (std::nothrow) Region;
  if (region == nullptr) {
    mappings.Free(reinterpret_cast<void*>(aligned), kRegionSize);
    return nullptr;
  }
  region->base = reinterpret_cast<char*>(aligned);
  for (uint64_t& bits : region->freeSlabs) bits = ~uint64_t{0};
  MemoryAdvice::AdviseHugePages(region->base, kRegionSize);
  QM_LEAK_ROOT(region->base, kRegionSize);
  QM_POISON(region->base, kRegionSize);
  gMappedRegions.fetch_add(1, std::memory_order_relaxed);
  return region;
}

void UnmapRegion(Region* region) {
  QM_UNPOISON(region->base, kRegionSize);
  QM_LEAK_UNROOT(region->base, kRegionSize);
  MmapAlloc::Instance().Free(region->base, kRegionSize);
  delete region;
  gMappedRegions.fetch_sub(1, std::memory_order_relaxed);
}

// A free slab, poisoned, and the region it is in.
void* TakeSlabMemory(Region*& from) {
  const std::lock_guard<std::mutex> lock(gRegionLock);
  Region* region = gOpenRegions;
  if (region == nullptr) {
    region = MapRegion();
    if (region == nullptr) throw std::bad_alloc();
    Open(region);
    ++gEmptyRegions;
  }
  if (region->used == 0) --gEmptyRegions;
  size_t word = 0;
  while (region->freeSlabs[word] == 0) ++word;
  const auto bit = static_cast<size_t>(std::countr_zero(region->freeSlabs[word]));
  region->freeSlabs[word] &= ~(uint64_t{1} << bit);
  if (++region->used == kSlabsPerRegion) Close(region);
  from = region;
  return region->base + (word * 64 + bit) * kSlabSize;
}

// Takes back a slab of the region, poisoned.
void GiveSlabMemory(Region* region, void* memory) {
  const size_t index = static_cast<size_t>(static_cast<char*>(memory) - region->base) / kSlabSize;
  const std::lock_guard<std::mutex> lock(gRegionLock);
  if (region->used-- == kSlabsPerRegion) Open(region);
  region->freeSlabs[index / 64] |= uint64_t{1} << (index % 64);
  if (region->used != 0) return;
  if (gEmptyRegions < kKeptRegions) {
    ++gEmptyRegions;
    return;
  }
  Close(region);
  UnmapRegion(region);
}

Slab* NewSlab(Home& home) {
  Region* region = nullptr;
  void* memory = TakeSlabMemory(region);
  gLiveSlabs.fetch_add(1, std::memory_order_relaxed);
  QM_UNPOISON(memory, sizeof(Slab));
  Slab* slab = new (memory) Slab(&home, region);
  slab->bump = Start(slab);
  return slab;
}

void DeleteSlab(Slab* slab) {
  Region* const region = slab->region;
  slab->~Slab();
  QM_POISON(slab, kSlabSize);
  GiveSlabMemory(region, slab);
  gLiveSlabs.fetch_sub(1, std::memory_order_relaxed);
}

bool HasRoom(const Home& home, Slab* slab) {
  return slab->freed != nullptr || slab->bump + home.slotSize <= End(slab);
}

void MakeReady(Home& home, Slab* slab) {
  if (slab->ready || slab == home.current) return;
  slab->prev = nullptr;
  slab->next = home.readyList;
  if (home.readyList != nullptr) home.readyList->prev = slab;
  home.readyList = slab;
  slab->ready = true;
}

void Unready(Home& home, Slab* slab) {
  if (!slab->ready) return;
  (slab->prev != nullptr ? slab->prev->next : home.readyList) = slab->next;
  if (slab->next != nullptr) slab->next->prev = slab->prev;
  slab->ready = false;
}

// A slab none of whose nodes is in use, and not the current one: kept on the
// reserve while it has room and keep holds, else given back.
void Retire(Home& home, Slab* slab, bool keep) {
  Unready(home, slab);
  if (!keep || home.reserved >= kReserve) {
    DeleteSlab(slab);
    return;
  }
  slab->bump = Start(slab);
  slab->freed = nullptr;
  slab->cut = slab->available = 0;
  slab->next = home.reserve;
  home.reserve = slab;
  ++home.reserved;
}

// Server: moves the nodes freed by other threads onto the local lists.
void Collect(Home& home, bool keep) {
  Slab* slab = home.queued.exchange(nullptr, std::memory_order_acquire);
  while (slab != nullptr) {
    // Read before the exchange below lets the slab be queued again; the
    // exchange releases that read to the next remote free, whose exchange
    // acquires it before it writes queuedNext.
    Slab* const nextQueued = slab->queuedNext;
    const uint32_t taken = slab->remote.exchange(0, std::memory_order_acq_rel);
    const uint32_t count = taken / kCountUnit;
    slab->available += count;
    if (slab->available == slab->cut && slab != home.current) {
      Retire(home, slab, keep);
    } else {
      void* const newest = reinterpret_cast<char*>(slab) + (taken & kOffsetMask);
      void* oldest = newest;
      for (uint32_t i = 1; i < count; ++i) oldest = LinkOf(oldest);
      SetLink(oldest, slab->freed);
      slab->freed = newest;
      MakeReady(home, slab);
    }
    slab = nextQueued;
  }
}

// Server: the current slab is full; serve freed nodes first, then a kept
// slab, then a new one.
Slab* Refill(Home& home) {
  // A full slab is on no list: a node freed into it puts it on the ready list.
  home.current = nullptr;
  Collect(home, true);
  Slab* slab = home.readyList;
  if (slab != nullptr) {
    Unready(home, slab);
  } else if (home.reserve != nullptr) {
    slab = home.reserve;
    home.reserve = slab->next;
    --home.reserved;
  } else {
    slab = NewSlab(home);
  }
  home.current = slab;
  return slab;
}

void* Take(Home& home) {
  Slab* slab = home.current;
  if (slab == nullptr || !HasRoom(home, slab)) slab = Refill(home);
  void* node = slab->freed;
  if (node != nullptr) {
    slab->freed = LinkOf(node);
    --slab->available;
  } else {
    node = slab->bump;
    slab->bump += home.slotSize;
    ++slab->cut;
  }
  QM_UNPOISON(node, home.slotSize);
  return node;
}

void FreeLocal(Home& home, Slab* slab, void* node) {
  QM_POISON(node, home.slotSize);
  SetLink(node, slab->freed);
  slab->freed = node;
  ++slab->available;
  // Nodes on the remote list are not counted here, so a slab that looks
  // wholly free is, and is on no queue.
  if (slab->available == slab->cut && slab != home.current) {
    Retire(home, slab, true);
  } else {
    MakeReady(home, slab);
  }
}

// While no thread owns the home, the freeing threads give back its wholly
// free slabs. The stores and loads of served and queued are sequentially
// consistent, so either the thread that queued a slab sees the home unserved
// or the server leaving it sees the slab queued.
void ServeUnowned(Home& home) {
  while (home.queued.load() != nullptr) {
    bool expected = false;
    if (!home.served.compare_exchange_strong(expected, true)) return;
    Collect(home, false);
    home.served.store(false);
  }
}

void FreeRemote(Slab* slab, size_t slotSize, void* node) {
  QM_POISON(node, slotSize);
  const auto offset =
      static_cast<uint32_t>(static_cast<char*>(node) - reinterpret_cast<char*>(slab));
  uint32_t old = slab->remote.load(std::memory_order_relaxed);
  do {
    SetLink(node, old == 0 ? nullptr : reinterpret_cast<char*>(slab) + (old & kOffsetMask));
  } while (!slab->remote.compare_exchange_weak(old, (old & ~kOffsetMask) + kCountUnit + offset,
                                               std::memory_order_acq_rel,
                                               std::memory_order_relaxed));
  // The slab cannot go while its node waits on the list, so queueing it is
  // safe; afterwards only the home, which never goes, is touched.
  if (old != 0) return;
  Home& home = *slab->home;
  Slab* head = home.queued.load(std::memory_order_relaxed);
  do {
    slab->queuedNext = head;
  } while (!home.queued.compare_exchange_weak(head, slab));
  if (!home.served.load()) ServeUnowned(home);
}

// A home no thread serves, of the slot size, or a new one; served by the
// caller.
Home* Adopt(size_t slotSize) {
  {
    const std::lock_guard<std::mutex> lock(gPoolLock);
    for (Home** link = &gPool; *link != nullptr; link = &(*link)->poolNext) {
      Home* home = *link;
      bool expected = false;
      if (home->slotSize == slotSize && home->served.compare_exchange_strong(expected, true)) {
        *link = home->poolNext;
        return home;
      }
    }
  }
  return new Home(slotSize);
}

// The owner leaves: its wholly free slabs go back, the rest stay with the
// home in the pool.
void Abandon(Home& home) {
  Slab* slab = home.current;
  home.current = nullptr;
  if (slab != nullptr) {
    if (slab->available == slab->cut) {
      Retire(home, slab, false);
    } else if (HasRoom(home, slab)) {
      MakeReady(home, slab);
    }
  }
  Collect(home, false);
  while (home.reserve != nullptr) {
    slab = home.reserve;
    home.reserve = slab->next;
    DeleteSlab(slab);
  }
  home.reserved = 0;
  {
    const std::lock_guard<std::mutex> lock(gPoolLock);
    home.poolNext = gPool;
    gPool = &home;
  }
  home.served.store(false);
  ServeUnowned(home);
}

// The homes this thread owns, by slot size. Plain pointers, so that they
// can be read during the thread's teardown, after the guard below is gone.
thread_local Home* tHomes[kClasses] = {};
thread_local bool tLeft = false;

struct ThreadGuard {
  bool armed = false;
  ~ThreadGuard() {
    tLeft = true;
    for (Home*& home : tHomes) {
      Home* const left = home;
      home = nullptr;
      if (left != nullptr) Abandon(*left);
    }
  }
};
thread_local ThreadGuard tGuard;

size_t SlotSize(size_t nodeSize) {
  return (nodeSize + kSlotStep - 1) & ~(kSlotStep - 1);
}

}  // namespace

void* Allocate(size_t nodeSize) {
  const size_t slotSize = SlotSize(nodeSize);
  Home*& mine = tHomes[slotSize / kSlotStep - 1];
  if (mine == nullptr) {
    if (tLeft) {
      // A node made during the thread's teardown, after its homes were left.
      Home* home = Adopt(slotSize);
      void* node = Take(*home);
      Abandon(*home);
      return node;
    }
    tGuard.armed = true;
    mine = Adopt(slotSize);
  }
  return Take(*mine);
}

void Free(void* node, size_t nodeSize) {
  const size_t slotSize = SlotSize(nodeSize);
  Slab* slab = SlabOf(node);
  if (slab->home == tHomes[slotSize / kSlotStep - 1]) {
    FreeLocal(*slab->home, slab, node);
  } else {
    FreeRemote(slab, slotSize, node);
  }
}

size_t LiveSlabs() {
  return gLiveSlabs.load(std::memory_order_relaxed);
}

size_t MappedRegions() {
  return gMappedRegions.load(std::memory_order_relaxed);
}

}  // namespace BencNodeSlabs
