#include "logging/LogLineArena.h"

#include <pthread.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

namespace {

thread_local LogLineArena* tArena = nullptr;
// Set once the thread's exit clean-up has run: no new arena after that.
thread_local bool tArenaGone = false;

// Arenas of ended threads. Never destroyed, so a thread that ends while the
// process exits still finds it; taken only at thread exit.
struct RetiredArenas {
  std::mutex mutex;
  std::vector<std::unique_ptr<LogLineArena>> arenas;
};

RetiredArenas& Retired() {
  static RetiredArenas* retired = [] {
    auto* made = new RetiredArenas();
    // A child forked while another thread held the mutex must not inherit it
    // locked.
    pthread_atfork([] { Retired().mutex.lock(); }, [] { Retired().mutex.unlock(); },
                   [] { Retired().mutex.unlock(); });
    return made;
  }();
  return *retired;
}

void Retire(std::unique_ptr<LogLineArena> arena) {
  RetiredArenas& retired = Retired();
  std::lock_guard<std::mutex> lock(retired.mutex);
  retired.arenas.push_back(std::move(arena));
  std::erase_if(retired.arenas,
                [](const std::unique_ptr<LogLineArena>& each) { return each->Trim(); });
}

void OnThreadExit(void* value) {
  tArenaGone = true;
  tArena = nullptr;
  std::unique_ptr<LogLineArena> arena(static_cast<LogLineArena*>(value));
  if (!arena->Trim()) Retire(std::move(arena));
}

// 0 when no key could be made.
pthread_key_t* ExitKey() {
  static pthread_key_t key;
  static const bool made = pthread_key_create(&key, OnThreadExit) == 0;
  return made ? &key : nullptr;
}

// Made before main: a fork while another thread ran one of these first-use
// initialisations would leave the child waiting on it forever.
[[maybe_unused]] const bool gMadeBeforeMain = (Retired(), ExitKey(), true);

}  // namespace

LogLineArena* LogLineArena::ForThisThread() {
  if (tArena != nullptr) return tArena;
  if (tArenaGone) return nullptr;
  pthread_key_t* key = ExitKey();
  if (key == nullptr) return nullptr;
  auto arena = std::make_unique<LogLineArena>();
  if (pthread_setspecific(*key, arena.get()) != 0) return nullptr;
  tArena = arena.release();
  return tArena;
}

size_t LogLineArena::RetiredCount() {
  RetiredArenas& retired = Retired();
  std::lock_guard<std::mutex> lock(retired.mutex);
  return retired.arenas.size();
}

LogLineArena::LogLineArena() : arena_("logLines", nullptr, 0, 0) {}

Memory::ArenaSpan LogLineArena::Allocate(uint64_t size) {
  Memory::ArenaSpan span = allocator_.Allocate(size);
  if (!span.empty()) return span;
  allocator_.Reset();
  Memory::ArenaBlock* block = arena_.FindFreeBlock(size);
  if (block == nullptr && size > kBlockSize) {
    // A block of its own, not adopted: the line holds its only reference.
    block = arena_.AddBlock(size);
    if (block == nullptr) return Memory::ArenaSpan();
    block->AddReferences(1);
    const uint64_t offset =
        static_cast<uint64_t>(block->data() - reinterpret_cast<uint8_t*>(block));
    return Memory::ArenaSpan(block->data(),
                             Memory::ArenaSpan::MakeWord(Memory::ArenaSpan::kArenaSlice, offset));
  }
  if (block == nullptr) block = arena_.AddBlock(kBlockSize);
  if (block == nullptr) return Memory::ArenaSpan();
  allocator_.Adopt(block, kBlockSize);
  return allocator_.Allocate(size);
}

bool LogLineArena::Trim() {
  allocator_.Reset();
  return arena_.FreeUnreferenced();
}
