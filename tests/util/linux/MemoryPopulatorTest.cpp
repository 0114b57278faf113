#include "util/linux/MemoryPopulator.h"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

const size_t kPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));

// Fresh anonymous memory, unmapped at the end of the scope.
class PopulatedMapping {
 public:
  explicit PopulatedMapping(size_t size) : size_(size) {
    void* data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    data_ = data == MAP_FAILED ? nullptr : static_cast<uint8_t*>(data);
  }
  ~PopulatedMapping() {
    if (data_ != nullptr) munmap(data_, size_);
  }
  PopulatedMapping(const PopulatedMapping&) = delete;
  PopulatedMapping& operator=(const PopulatedMapping&) = delete;

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

  // How many pages of [offset, offset + length) the process has in memory.
  size_t ResidentPages(size_t offset, size_t length) const {
    std::vector<unsigned char> vector((length + kPage - 1) / kPage);
    if (mincore(data_ + offset, length, vector.data()) != 0) return 0;
    size_t count = 0;
    for (unsigned char v : vector) count += v & 1;
    return count;
  }

 private:
  uint8_t* data_;
  size_t size_;
};

bool KernelPopulates() {
  PopulatedMapping probe(kPage);
  return probe.data() != nullptr && madvise(probe.data(), kPage, MADV_POPULATE_WRITE) == 0;
}

TEST(MemoryPopulatorTest, FaultsInTheWholePagesOfARangeWithoutChangingAByte) {
  if (!KernelPopulates()) GTEST_SKIP() << "the kernel has no MADV_POPULATE_WRITE";
  const size_t pages = 1024;
  PopulatedMapping memory(pages * kPage);
  ASSERT_NE(memory.data(), nullptr);
  // Written before: a page in the middle, which populating must keep.
  memset(memory.data() + 100 * kPage, 0x5A, kPage);
  ASSERT_EQ(memory.ResidentPages(0, memory.size()), 1u);

  // The range starts and ends inside pages: those two stay out.
  ASSERT_TRUE(MemoryPopulator::Populate(memory.data() + 10, (pages - 1) * kPage));
  MemoryPopulator::WaitIdleForTesting();
  EXPECT_EQ(memory.ResidentPages(0, kPage), 0u);
  EXPECT_EQ(memory.ResidentPages(kPage, (pages - 2) * kPage), pages - 2);
  EXPECT_EQ(memory.ResidentPages((pages - 1) * kPage, kPage), 0u);
  for (size_t i = 0; i < kPage; ++i) ASSERT_EQ(memory.data()[100 * kPage + i], 0x5A) << i;
  for (size_t i = 0; i < kPage; ++i) ASSERT_EQ(memory.data()[200 * kPage + i], 0) << i;
}

TEST(MemoryPopulatorTest, RangesWithoutAWholePageAreRefused) {
  PopulatedMapping memory(2 * kPage);
  ASSERT_NE(memory.data(), nullptr);
  EXPECT_FALSE(MemoryPopulator::Populate(nullptr, kPage));
  EXPECT_FALSE(MemoryPopulator::Populate(memory.data(), 0));
  EXPECT_FALSE(MemoryPopulator::Populate(memory.data() + 1, kPage));
  EXPECT_FALSE(MemoryPopulator::Populate(memory.data(), kPage - 1));
}

// Forget is what makes it safe to give memory back: after it returns the
// populating thread never reaches into the range, so unmapping it at once
// and mapping something else there changes nothing in the new mapping.
TEST(MemoryPopulatorTest, AForgottenRangeIsNeverReachedAgain) {
  if (!KernelPopulates()) GTEST_SKIP() << "the kernel has no MADV_POPULATE_WRITE";
  const size_t size = 64u << 20;
  int checked = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto* data = static_cast<uint8_t*>(
        mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(data, MAP_FAILED);
    ASSERT_TRUE(MemoryPopulator::Populate(data, size));
    MemoryPopulator::Forget(data, size);
    ASSERT_EQ(munmap(data, size), 0);
    // The same addresses, mapped again: whatever was still queued of the
    // old range would fault them in.
    auto* again =
        static_cast<uint8_t*>(mmap(data, size, PROT_READ | PROT_WRITE,
                                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0));
    if (again == MAP_FAILED) continue;  // taken meanwhile by another thread's mapping
    MemoryPopulator::WaitIdleForTesting();
    std::vector<unsigned char> vector(size / kPage);
    ASSERT_EQ(mincore(again, size, vector.data()), 0);
    size_t resident = 0;
    for (unsigned char v : vector) resident += v & 1;
    EXPECT_EQ(resident, 0u);
    munmap(again, size);
    ++checked;
  }
  // A round whose addresses were taken meanwhile checks nothing; most must not be.
  EXPECT_GE(checked, 10);
}

// Forgetting the middle of a queued range keeps its two ends queued.
TEST(MemoryPopulatorTest, ForgettingPartOfARangeKeepsTheRest) {
  if (!KernelPopulates()) GTEST_SKIP() << "the kernel has no MADV_POPULATE_WRITE";
  const size_t slice = 2u << 20;
  // A long range first keeps the thread busy while the next one waits.
  PopulatedMapping busy(64u << 20);
  PopulatedMapping memory(16 * slice);
  ASSERT_NE(busy.data(), nullptr);
  ASSERT_NE(memory.data(), nullptr);
  ASSERT_TRUE(MemoryPopulator::Populate(busy.data(), busy.size()));
  ASSERT_TRUE(MemoryPopulator::Populate(memory.data(), memory.size()));
  MemoryPopulator::Forget(memory.data() + 4 * slice, 8 * slice);
  MemoryPopulator::WaitIdleForTesting();
  EXPECT_EQ(memory.ResidentPages(0, 4 * slice), 4 * slice / kPage);
  EXPECT_EQ(memory.ResidentPages(12 * slice, 4 * slice), 4 * slice / kPage);
  // The thread is still in the busy range when the middle is forgotten (it
  // takes far longer than the two calls), so it never reaches the middle.
  EXPECT_EQ(memory.ResidentPages(4 * slice, 8 * slice), 0u);
}

}  // namespace
