#include "util/linux/MemoryAdvice.h"

#include <sys/mman.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Mapping {
  uintptr_t start;
  uintptr_t end;
  bool hugePages;  // "hg" among its VmFlags
};

// The mappings of this process that overlap [start, end).
std::vector<Mapping> MappingsIn(uintptr_t start, uintptr_t end) {
  std::vector<Mapping> mappings;
  std::ifstream smaps("/proc/self/smaps");
  unsigned long long from = 0;
  unsigned long long to = 0;
  for (std::string line; std::getline(smaps, line);) {
    // A field name may start with hex digits ("AnonHugePages"): only a full
    // range opens a mapping.
    unsigned long long a = 0;
    unsigned long long b = 0;
    if (sscanf(line.c_str(), "%llx-%llx ", &a, &b) == 2) {
      from = a;
      to = b;
      continue;
    }
    if (line.rfind("VmFlags:", 0) != 0 || to <= start || from >= end) continue;
    mappings.push_back({static_cast<uintptr_t>(from), static_cast<uintptr_t>(to),
                        (line + " ").find(" hg ") != std::string::npos});
  }
  return mappings;
}

// An anonymous mapping of 4 huge pages and one small page more, starting one
// small page past a huge-page boundary: it holds 3 whole huge pages.
class MemoryAdviceTest : public testing::Test {
 protected:
  void SetUp() override {
    page_ = MemoryAdvice::HugePageSize();
    ASSERT_NE(page_, 0u) << "the kernel has no transparent huge pages";
    reserved_ =
        mmap(nullptr, 6 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(reserved_, MAP_FAILED);
    const auto aligned = (reinterpret_cast<uintptr_t>(reserved_) + page_ - 1) & ~(page_ - 1);
    start_ = aligned + 4096;
    size_ = 4 * page_;
  }
  void TearDown() override {
    if (reserved_ != MAP_FAILED) munmap(reserved_, 6 * page_);
  }

  size_t page_ = 0;
  void* reserved_ = MAP_FAILED;
  uintptr_t start_ = 0;
  size_t size_ = 0;
};

TEST_F(MemoryAdviceTest, AdvisesOnlyTheWholeHugePagesInsideTheRange) {
  ASSERT_TRUE(MemoryAdvice::AdviseHugePages(reinterpret_cast<void*>(start_), size_));
  const uintptr_t first = start_ - 4096 + page_;
  const uintptr_t last = first + 3 * page_;
  uintptr_t advised = 0;
  for (const Mapping& mapping : MappingsIn(start_ - 4096, start_ + size_ + page_)) {
    if (!mapping.hugePages) continue;
    EXPECT_GE(mapping.start, first);
    EXPECT_LE(mapping.end, last);
    advised += mapping.end - mapping.start;
  }
  EXPECT_EQ(advised, 3 * page_);
  // Writing through the advised memory works as before.
  auto* bytes = reinterpret_cast<uint8_t*>(start_);
  bytes[0] = 1;
  bytes[size_ - 1] = 2;
  EXPECT_EQ(bytes[0] + bytes[size_ - 1], 3);
}

TEST_F(MemoryAdviceTest, RangesWithoutAWholeHugePageAreLeftAlone) {
  struct Case {
    uintptr_t start;
    size_t size;
  };
  const Case cases[] = {
      {start_, page_},             // straddles a boundary: two partial pages
      {start_, page_ - 4096},      // ends just before the boundary
      {start_ - 4096 + page_, 0},  // empty, on a boundary
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(MemoryAdvice::AdviseHugePages(reinterpret_cast<void*>(c.start), c.size));
  }
  for (const Mapping& mapping : MappingsIn(start_ - 4096, start_ + size_)) {
    EXPECT_FALSE(mapping.hugePages) << std::hex << mapping.start;
  }
  EXPECT_FALSE(MemoryAdvice::AdviseHugePages(nullptr, size_));
}

}  // namespace
