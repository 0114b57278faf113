#include "util/BencNodeAllocator.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "util/BencEntity.h"
#include "util/Bencoding.h"

// Dictionary nodes come from slabs; these tests count the slabs taken from
// the heap and not given back, and run under the address sanitizer, which
// sees a node used after it was freed or handed out twice.

namespace {

// A peer message of some forty dictionary nodes, numbered by seq.
std::string Message(int seq) {
  std::string text = "d5:filesl";
  for (int i = 0; i < 8; ++i) {
    text += "d5:flagsi3e4:hash20:abcdefghijklmnopqrst5:mtimei1700000000e4:name6:file-" +
            std::to_string(i) + "4:sizei" + std::to_string(4096 * i) + "ee";
  }
  return text + "e3:seqi" + std::to_string(seq) + "ee";
}

std::unique_ptr<BencEntity> ParseAllocated(const std::string& text) {
  auto value = std::make_unique<BencEntity>();
  if (!Bencoding::ParseAll(text.data(), text.size(), *value)) return nullptr;
  return value;
}

int64_t SeqOf(const BencEntity& message) {
  const BencEntity* seq = message.FindKey("seq");
  const BencEntity* files = message.FindKey("files");
  if (seq == nullptr || files == nullptr || !files->IsList() ||
      files->GetVectorUnchecked().size() != 8)
    return -1;
  return seq->GetInt64(-1);
}

void AddKey(BencEntity& dict, int key) {
  BencEntity value;
  value.SetInt(key);
  dict.GetMapUnchecked().emplace("key-" + std::to_string(key), std::move(value));
}

// Slots are cut in steps of 8 bytes: a node whose size is a multiple of 16
// keeps the alignment of 16 its type may need, any other is aligned to 8, and
// nodes of one size never overlap.
TEST(BencNodeAllocatorTest, NodesAreAlignedForTheirSizeAndApart) {
  constexpr int kNodes = 500;
  for (size_t size : {8u, 24u, 40u, 72u, 16u, 48u, 80u, 512u}) {
    SCOPED_TRACE(size);
    const uintptr_t alignment = size % 16 == 0 ? 16 : 8;
    std::vector<char*> nodes;
    for (int i = 0; i < kNodes; ++i) {
      char* node = static_cast<char*>(BencNodeSlabs::Allocate(size));
      EXPECT_EQ(reinterpret_cast<uintptr_t>(node) % alignment, 0u);
      // The whole node is writable (the address sanitizer watches).
      memset(node, i & 0xFF, size);
      nodes.push_back(node);
    }
    std::sort(nodes.begin(), nodes.end());
    for (size_t i = 1; i < nodes.size(); ++i)
      EXPECT_GE(nodes[i] - nodes[i - 1], static_cast<ptrdiff_t>(size));
    for (char* node : nodes) BencNodeSlabs::Free(node, size);
  }
}

// A kept dictionary that gains one key after every short-lived message
// (settings or stored state beside a stream of peer messages) holds no more
// slabs than the same keys made alone: the messages' freed nodes are used
// again instead of each key pinning a slab of them.
TEST(BencNodeAllocatorTest, KeyAddedBetweenShortLivedMessagesPinsNoSlab) {
  constexpr int kRounds = 100000;
  const size_t before = BencNodeSlabs::LiveSlabs();
  size_t alone = 0;
  {
    BencEntity dict(BENC_DICT);
    for (int key = 0; key < kRounds; ++key) AddKey(dict, key);
    alone = BencNodeSlabs::LiveSlabs() - before;
  }
  ASSERT_GT(alone, 10u);

  const std::string message = Message(1);
  // One message first: list arrays come from the slabs too, and the slab a
  // size class is being served from stays while the thread lives; it is no
  // slab pinned by the kept keys.
  ParseAllocated(message);
  const size_t start = BencNodeSlabs::LiveSlabs();
  BencEntity kept(BENC_DICT);
  size_t most = 0;
  for (int key = 0; key < kRounds; ++key) {
    std::unique_ptr<BencEntity> value = ParseAllocated(message);
    ASSERT_NE(value, nullptr);
    ASSERT_EQ(SeqOf(*value), 1);
    AddKey(kept, key);
    most = std::max(most, BencNodeSlabs::LiveSlabs());
  }
  // One message's nodes and a slab or two being cut or kept come on top.
  EXPECT_LE(most, start + alone + 3);
  ASSERT_EQ(kept.GetMapUnchecked().size(), static_cast<size_t>(kRounds));
  for (int key = 0; key < kRounds; key += 997) {
    const BencEntity* value = kept.FindKey("key-" + std::to_string(key));
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->GetInt(-1), key);
  }
  kept.FreeMembers();
  EXPECT_LE(BencNodeSlabs::LiveSlabs(), start);
}

// Messages made on one thread and freed on another while the maker goes on
// parsing: the maker serves the nodes freed elsewhere before new slabs, so
// its slabs follow what is in flight rather than what it ever made.
TEST(BencNodeAllocatorTest, NodesFreedByAnotherThreadAreUsedAgain) {
  constexpr int kMessages = 20000;
  constexpr size_t kInFlight = 32;
  const size_t before = BencNodeSlabs::LiveSlabs();
  std::mutex lock;
  std::condition_variable changed;
  std::deque<std::unique_ptr<BencEntity>> queue;
  size_t most = 0;

  std::thread maker([&] {
    for (int seq = 0; seq < kMessages; ++seq) {
      std::unique_ptr<BencEntity> value = ParseAllocated(Message(seq));
      std::unique_lock<std::mutex> guard(lock);
      changed.wait(guard, [&] { return queue.size() < kInFlight; });
      queue.push_back(std::move(value));
      most = std::max(most, BencNodeSlabs::LiveSlabs());
      changed.notify_all();
    }
  });
  int wrong = 0;
  for (int seq = 0; seq < kMessages; ++seq) {
    std::unique_ptr<BencEntity> value;
    {
      std::unique_lock<std::mutex> guard(lock);
      changed.wait(guard, [&] { return !queue.empty(); });
      value = std::move(queue.front());
      queue.pop_front();
      changed.notify_all();
    }
    if (value == nullptr || SeqOf(*value) != seq) ++wrong;
  }
  maker.join();
  EXPECT_EQ(wrong, 0);
  // Without reuse the maker would hold some 5,000 slabs.
  EXPECT_LE(most, before + 2 * kInFlight);
}

// Threads that made nodes end before other threads free them, several at
// once and interleaved so that the nodes of one slab are freed by several
// threads: every slab goes back to the heap once its last node is freed.
TEST(BencNodeAllocatorTest, SlabsOfEndedThreadsGoBackWhenTheirNodesAreFreed) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  const size_t before = BencNodeSlabs::LiveSlabs();
  std::vector<std::unique_ptr<BencEntity>> made(kThreads * kPerThread);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const int seq = t * kPerThread + i;
        made[seq] = ParseAllocated(Message(seq));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  threads.clear();
  EXPECT_GT(BencNodeSlabs::LiveSlabs(), before);

  std::vector<int> wrong(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&made, &wrong, t] {
      for (size_t seq = t; seq < made.size(); seq += kThreads) {
        if (made[seq] == nullptr || SeqOf(*made[seq]) != static_cast<int64_t>(seq)) ++wrong[t];
        made[seq].reset();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
  EXPECT_EQ(BencNodeSlabs::LiveSlabs(), before);
}

// Slabs are cut from regions the allocator maps itself and shares between
// threads. A thread that cuts nodes over several regions and frees them all
// gives every slab back by its end: the regions wholly free beyond the kept
// ones go back to the system, and the kept ones serve the next thread
// without a new mapping.
TEST(BencNodeAllocatorTest, RegionsAreUsedAgainAndGivenBackBeyondTheKeptOnes) {
  constexpr size_t kSize = BencNodeSlabs::kMaxNodeSize;
  // Some 10 regions' worth: more than are kept.
  constexpr size_t kManyNodes =
      5 * BencNodeSlabs::kKeptRegions * BencNodeSlabs::kRegionSize / 2 / kSize;
  // One region's worth: served by the kept regions.
  constexpr size_t kFewNodes = BencNodeSlabs::kRegionSize / kSize;
  // Cuts the nodes on a thread of its own, each written whole, and frees
  // them there; the regions mapped at the most, and whether all nodes were
  // apart.
  const auto cutAndFree = [](size_t count, size_t& mostRegions, bool& apart) {
    std::thread([&] {
      std::vector<char*> nodes;
      nodes.reserve(count);
      for (size_t i = 0; i < count; ++i) {
        char* node = static_cast<char*>(BencNodeSlabs::Allocate(kSize));
        memset(node, static_cast<int>(i & 0xFF), kSize);
        nodes.push_back(node);
      }
      mostRegions = BencNodeSlabs::MappedRegions();
      std::sort(nodes.begin(), nodes.end());
      apart = true;
      for (size_t i = 1; i < nodes.size(); ++i)
        apart = apart && nodes[i] - nodes[i - 1] >= static_cast<ptrdiff_t>(kSize);
      for (char* node : nodes) BencNodeSlabs::Free(node, kSize);
    }).join();
  };

  const size_t before = BencNodeSlabs::MappedRegions();
  size_t most = 0;
  bool apart = false;
  cutAndFree(kManyNodes, most, apart);
  EXPECT_TRUE(apart);
  EXPECT_GE(most, kManyNodes * kSize / BencNodeSlabs::kRegionSize);
  const size_t after = BencNodeSlabs::MappedRegions();
  EXPECT_LE(after, before + BencNodeSlabs::kKeptRegions);
  EXPECT_GE(after, BencNodeSlabs::kKeptRegions);

  cutAndFree(kFewNodes, most, apart);
  EXPECT_TRUE(apart);
  EXPECT_EQ(most, after);
  EXPECT_EQ(BencNodeSlabs::MappedRegions(), after);
}

// The bytes of address space the process holds.
size_t AddressSpaceBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  statm >> pages;
  return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// When the system maps no more, a node that needs a new region is refused
// with bad_alloc, as the heap refuses, not a crash or a null node.
TEST(BencNodeAllocatorDeathTest, ARegionTheSystemRefusesIsBadAlloc) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        constexpr size_t kSize = BencNodeSlabs::kMaxNodeSize;
        // Far more than the kept regions and slabs hold, so that a limit
        // that does not hold fails the test rather than running on.
        constexpr size_t kMostNodes = 64 * BencNodeSlabs::kRegionSize / kSize;
        std::vector<void*> nodes;
        nodes.reserve(kMostNodes);
        rlimit limit{};
        getrlimit(RLIMIT_AS, &limit);
        limit.rlim_cur = AddressSpaceBytes() + BencNodeSlabs::kRegionSize;
        if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
        bool refused = false;
        try {
          while (nodes.size() < kMostNodes) nodes.push_back(BencNodeSlabs::Allocate(kSize));
        } catch (const std::bad_alloc&) {
          refused = true;
        }
        std::_Exit(refused ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
