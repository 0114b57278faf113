// The slotted reader/writer lock: readers of every slot share it, and a
// reader of any slot holds off a writer.
#include "util/posix/ReadMostlyLock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "support/ThreadState.h"
#include "support/WaitFor.h"

namespace {

// More threads than slots, so that every slot has a reader and some share.
constexpr size_t kReaders = 2 * ReadMostlyLock::kSlots + 1;

TEST(ReadMostlyLockTest, ReadersOfEverySlotHoldItAtOnce) {
  ReadMostlyLock lock;
  std::atomic<size_t> holding{0};
  std::atomic<size_t> sawAll{0};
  // One reader that waits in vain spares the others the wait.
  std::atomic<bool> gaveUp{false};
  std::vector<std::thread> readers;
  for (size_t i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      std::shared_lock<ReadMostlyLock> guard(lock);
      ++holding;
      if (WaitFor([&] { return holding.load() == kReaders || gaveUp.load(); },
                  std::chrono::seconds(20)) &&
          !gaveUp.load()) {
        ++sawAll;
      } else {
        gaveUp = true;
      }
    });
  }
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(sawAll.load(), kReaders);
}

// Each new thread takes the next slot: one reader at a time, on each slot in
// turn, must hold off a writer on its own.
TEST(ReadMostlyLockTest, AReaderOfAnySlotHoldsOffAWriter) {
  ReadMostlyLock lock;
  for (size_t slot = 0; slot < ReadMostlyLock::kSlots; ++slot) {
    std::atomic<bool> holding{false};
    std::atomic<bool> release{false};
    std::thread reader([&] {
      std::shared_lock<ReadMostlyLock> guard(lock);
      holding = true;
      ASSERT_TRUE(WaitFor([&] { return release.load(); }));
    });
    ASSERT_TRUE(WaitFor([&] { return holding.load(); }));
    std::atomic<pid_t> writerThread{0};
    std::atomic<bool> written{false};
    std::thread writer([&] {
      writerThread = gettid();
      std::unique_lock<ReadMostlyLock> guard(lock);
      written = true;
    });
    // Asleep on the lock, or through it when the reader's slot was missed.
    ASSERT_TRUE(WaitFor([&] { return written.load() || IsThreadSleeping(writerThread.load()); }));
    EXPECT_FALSE(written.load()) << "reader " << slot;
    release = true;
    reader.join();
    writer.join();
    EXPECT_TRUE(written.load());
  }
}

}  // namespace
