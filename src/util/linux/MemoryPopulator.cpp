#include "util/linux/MemoryPopulator.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "util/posix/PosixThread.h"

namespace {

// What one madvise call populates: small enough that a Forget waits little.
constexpr uintptr_t kSlice = uintptr_t{2} << 20;

struct Range {
  uintptr_t first;
  uintptr_t last;
  bool Overlaps(uintptr_t from, uintptr_t to) const { return first < to && from < last; }
};

class Populator {
 public:
  bool Populate(uintptr_t first, uintptr_t last) {
    // A forked child has no populating thread.
    if (started_.load(std::memory_order_acquire) && getpid() != owner_) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (unsupported_) return false;
    if (!started_.load(std::memory_order_relaxed)) {
      owner_ = getpid();
      // Detached: the populator lives as long as the process, and a thread
      // still populating at exit changes nothing anyone reads.
      try {
        std::thread([this] { Run(); }).detach();
      } catch (const std::system_error&) {
        // No thread to be had: memory is faulted in by its users, as before.
        unsupported_ = true;
        return false;
      }
      started_.store(true, std::memory_order_release);
    }
    queue_.push_back({first, last});
    work_.notify_one();
    return true;
  }

  void Forget(uintptr_t first, uintptr_t last) {
    if (!started_.load(std::memory_order_acquire) || getpid() != owner_) return;
    std::unique_lock<std::mutex> lock(mutex_);
    for (auto it = queue_.begin(); it != queue_.end();) {
      if (!it->Overlaps(first, last)) {
        ++it;
        continue;
      }
      // What lies outside the forgotten range stays queued, in its place.
      const Range queued = *it;
      it = queue_.erase(it);
      if (queued.first < first) it = std::next(queue_.insert(it, {queued.first, first}));
      if (last < queued.last) it = std::next(queue_.insert(it, {last, queued.last}));
    }
    idle_.wait(lock, [&] { return !current_.Overlaps(first, last); });
  }

  void WaitIdle() {
    if (!started_.load(std::memory_order_acquire)) return;
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [&] { return queue_.empty() && current_.first == current_.last; });
  }

 private:
  void Run() {
    SetThreadName("populate");
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      work_.wait(lock, [&] { return !queue_.empty(); });
      Range& front = queue_.front();
      const Range slice{front.first, std::min(front.last, front.first + kSlice)};
      front.first = slice.last;
      if (front.first == front.last) queue_.pop_front();
      current_ = slice;
      lock.unlock();
      const int result = madvise(reinterpret_cast<void*>(slice.first), slice.last - slice.first,
                                 MADV_POPULATE_WRITE);
      const int error = errno;
      lock.lock();
      // EINVAL: a kernel without the advice. Anything else (a range already
      // given back, no memory) concerns that slice only.
      if (result != 0 && error == EINVAL) {
        unsupported_ = true;
        queue_.clear();
      }
      current_ = {0, 0};
      idle_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable idle_;
  std::deque<Range> queue_;
  // The slice being populated; empty between slices.
  Range current_{0, 0};
  bool unsupported_ = false;
  std::atomic<bool> started_{false};
  pid_t owner_ = 0;
};

Populator& Instance() {
  // Never destroyed: its thread may still wait on it during exit.
  static Populator* const populator = new Populator();
  return *populator;
}

uintptr_t PageSize() {
  static const auto size = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  return size;
}

}  // namespace

namespace MemoryPopulator {

bool Populate(void* data, size_t size) {
  if (data == nullptr) return false;
  const uintptr_t page = PageSize();
  const auto start = reinterpret_cast<uintptr_t>(data);
  const uintptr_t first = (start + page - 1) & ~(page - 1);
  const uintptr_t last = (start + size) & ~(page - 1);
  if (last <= first) return false;
  return Instance().Populate(first, last);
}

void Forget(const void* data, size_t size) {
  const auto start = reinterpret_cast<uintptr_t>(data);
  Instance().Forget(start, start + size);
}

void WaitIdleForTesting() {
  Instance().WaitIdle();
}

}  // namespace MemoryPopulator
