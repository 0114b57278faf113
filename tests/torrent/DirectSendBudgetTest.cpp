#include "torrent/DirectSendBudget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// A budget whose drains wait in a queue the test runs as the core thread.
struct BudgetBench {
  explicit BudgetBench(uint64_t cap)
      : budget(std::make_shared<DirectSendBudget>(cap, [this](std::function<void()> function) {
          std::lock_guard<std::mutex> hold(lock);
          posted.push_back(std::move(function));
          return true;
        })) {}
  void RunPosted() {
    for (;;) {
      std::vector<std::function<void()>> run;
      {
        std::lock_guard<std::mutex> hold(lock);
        run.swap(posted);
      }
      if (run.empty()) return;
      for (auto& function : run) function();
    }
  }
  // Asks for bytes; the granted hold goes into holds[index].
  void Ask(size_t index, uint64_t bytes, const std::shared_ptr<int>& owner,
           const void* party = nullptr) {
    if (holds.size() <= index) holds.resize(index + 1);
    budget->Request(bytes, party, owner, [this, index](DirectSendBudget::Hold hold) {
      order.push_back(index);
      holds[index] = std::move(hold);
    });
  }

  // Lets go of those of reads granted so far, as their sends go; how many.
  size_t LetGo(const std::vector<size_t>& reads) {
    size_t gone = 0;
    for (size_t read : reads) {
      if (read < holds.size() && holds[read] != nullptr) {
        holds[read].reset();
        ++gone;
      }
    }
    return gone;
  }
  // The reads from first on, in the order they started.
  std::vector<size_t> StartedFrom(size_t first) const {
    std::vector<size_t> started;
    for (size_t read : order) {
      if (read >= first) started.push_back(read);
    }
    return started;
  }
  // Every hold goes, and what that lets start goes too.
  void LetAllGo() {
    for (size_t round = 0; round <= holds.size(); ++round) {
      for (auto& hold : holds) hold.reset();
      RunPosted();
    }
  }

  std::mutex lock;
  std::vector<std::function<void()>> posted;
  std::shared_ptr<DirectSendBudget> budget;
  std::vector<DirectSendBudget::Hold> holds;
  std::vector<size_t> order;
};

}  // namespace

// Reads of many sizes against one cap, their holds let go in an order the
// row picks, from the core thread or from other threads at once: what is
// held never passes the cap (but for a read let through alone), reads start
// in the order asked, and every read starts once what came before went.
TEST(DirectSendBudgetTest, WhatIsHeldStaysWithinTheCapAndEveryReadStartsInTurn) {
  struct Row {
    std::string name;
    uint64_t cap;
    std::vector<uint64_t> sizes;
    // Holds let go newest first instead of oldest first.
    bool newestFirst;
    // Holds let go on threads of their own, all at once.
    bool otherThreads;
  };
  const std::vector<Row> rows = {
      {"small reads, oldest first", 64 * 1024, std::vector<uint64_t>(200, 5000), false, false},
      {"small reads, newest first", 64 * 1024, std::vector<uint64_t>(200, 5000), true, false},
      {"mixed sizes on other threads",
       100 * 1024,
       {70000, 1, 30000, 99999, 100000, 4096, 65536, 2, 50000, 50001},
       false,
       true},
      {"every read above the cap", 1000, {5000, 7000, 1001, 90000}, false, false},
      {"a read above the cap among small ones", 10000, {3000, 3000, 50000, 3000, 3000}, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    BudgetBench bench(row.cap);
    auto owner = std::make_shared<int>(0);
    for (size_t index = 0; index < row.sizes.size(); ++index) {
      bench.Ask(index, row.sizes[index], owner);
    }
    uint64_t largest = 0;
    for (uint64_t size : row.sizes) largest = std::max(largest, size);
    size_t released = 0;
    while (released < row.sizes.size()) {
      // The holds granted and not yet let go.
      std::vector<size_t> live;
      for (size_t index : bench.order) {
        if (bench.holds[index] != nullptr) live.push_back(index);
      }
      ASSERT_FALSE(live.empty()) << "no read holds the budget and none starts: "
                                 << bench.budget->Waiting() << " waiting";
      EXPECT_LE(bench.budget->Held(), std::max(row.cap, largest));
      if (row.newestFirst) std::reverse(live.begin(), live.end());
      if (row.otherThreads) {
        std::vector<std::thread> threads;
        for (size_t index : live) {
          threads.emplace_back([hold = std::move(bench.holds[index])]() mutable { hold.reset(); });
        }
        for (auto& thread : threads) thread.join();
        released += live.size();
      } else {
        bench.holds[live.front()].reset();
        ++released;
      }
      bench.RunPosted();
    }
    EXPECT_EQ(bench.budget->Held(), 0u);
    EXPECT_EQ(bench.budget->Waiting(), 0u);
    std::vector<size_t> expected(row.sizes.size());
    for (size_t index = 0; index < expected.size(); ++index) expected[index] = index;
    EXPECT_EQ(bench.order, expected);
    // More than one read held at once wherever two fit.
    if (row.sizes.size() > 1 && row.sizes[0] + row.sizes[1] <= row.cap) {
      EXPECT_GT(bench.budget->MostHeld(), row.sizes[0]);
    }
    EXPECT_LE(bench.budget->MostHeld(), std::max(row.cap, largest));
  }
}

// A read whose torrent went while it waited takes nothing and holds up no
// read behind it; a hold that outlives everything else still gives back.
TEST(DirectSendBudgetTest, AWaiterWhoseOwnerWentIsPassedOverAndTakesNothing) {
  BudgetBench bench(10000);
  auto kept = std::make_shared<int>(0);
  auto gone = std::make_shared<int>(1);
  bench.Ask(0, 8000, kept);
  bench.Ask(1, 8000, gone);
  bench.Ask(2, 2000, kept);
  bench.Ask(3, 2000, kept);
  EXPECT_EQ(bench.order, std::vector<size_t>({0}));
  gone.reset();
  bench.holds[0].reset();
  bench.RunPosted();
  EXPECT_EQ(bench.order, std::vector<size_t>({0, 2, 3}));
  EXPECT_EQ(bench.budget->Held(), 4000u);
  EXPECT_EQ(bench.budget->Waiting(), 0u);
  bench.holds[2].reset();
  bench.holds[3].reset();
  bench.RunPosted();
  EXPECT_EQ(bench.budget->Held(), 0u);
}

// A peer that stops reading keeps what it was sent from going: whatever it
// asks for, it holds at most half the budget, and the reads of the others
// go on in their order as their own sends go.
TEST(DirectSendBudgetTest, APartyThatNeverLetsGoKeepsAtMostHalfFromTheOthers) {
  constexpr uint64_t kCap = 64 * 1024;
  BudgetBench bench(kCap);
  auto owner = std::make_shared<int>(0);
  const int stuck = 0;
  const int reader = 0;
  // The stuck party asks first and keeps asking; the reader asks between.
  size_t index = 0;
  std::vector<size_t> readerReads;
  for (int round = 0; round < 50; ++round) {
    bench.Ask(index++, 6000, owner, &stuck);
    readerReads.push_back(index);
    bench.Ask(index++, 6000, owner, &reader);
  }
  size_t readerDone = 0;
  for (int pass = 0; pass < 1000 && readerDone < readerReads.size(); ++pass) {
    EXPECT_LE(bench.budget->HeldFor(&stuck), kCap / 2 + 6000);
    EXPECT_LE(bench.budget->Held(), kCap);
    // The reader's sends go; the stuck party's never do.
    for (size_t read : readerReads) {
      if (read < bench.holds.size() && bench.holds[read] != nullptr) {
        bench.holds[read].reset();
        ++readerDone;
      }
    }
    bench.RunPosted();
  }
  EXPECT_EQ(readerDone, readerReads.size());
  std::vector<size_t> readerOrder;
  for (size_t read : bench.order) {
    if (read % 2 == 1) readerOrder.push_back(read);
  }
  EXPECT_EQ(readerOrder, readerReads);
  EXPECT_LE(bench.budget->HeldFor(&stuck), kCap / 2);
}

// A peer that stops reading right after one large read (up to the largest
// direct file, or more than the whole budget when it asked first), or after
// filling its share with small ones, while another peer asks for a file
// larger than what is left: the reader's reads, large and small, still go in
// their order as its sends go, and the stuck peer's reads queued in front of
// them hold up none of them.
TEST(DirectSendBudgetTest, APeerStuckOnALargeReadHoldsUpNoOtherPeer) {
  constexpr uint64_t kCap = 16 * 1024;
  struct Row {
    std::string name;
    // What the stuck party is granted first, then what it asks for after.
    std::vector<uint64_t> stuckReads;
    std::vector<uint64_t> readerReads;
  };
  const std::vector<Row> rows = {
      {"one read of most of the budget", {12 * 1024, 1000}, {5000, 1000, 9000, 200}},
      {"one read above the whole budget", {40 * 1024, 1000}, {9000, 1000, 16 * 1024, 3000}},
      {"its share in small reads", {2048, 2048, 2048, 2048, 2048}, {9000, 1000, 8000, 12000}},
      {"exactly the budget", {16 * 1024}, {8192, 8193, 1}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    BudgetBench bench(kCap);
    auto owner = std::make_shared<int>(0);
    const int stuck = 0;
    const int reader = 0;
    size_t index = 0;
    for (uint64_t bytes : row.stuckReads) bench.Ask(index++, bytes, owner, &stuck);
    std::vector<size_t> readerReads;
    for (uint64_t bytes : row.readerReads) {
      readerReads.push_back(index);
      bench.Ask(index++, bytes, owner, &reader);
    }
    size_t readerDone = 0;
    uint64_t largest = 0;
    for (uint64_t bytes : row.stuckReads) largest = std::max(largest, bytes);
    for (uint64_t bytes : row.readerReads) largest = std::max(largest, bytes);
    for (int pass = 0; pass < 100 && readerDone < readerReads.size(); ++pass) {
      // One large read past a share may go beside the rest, no more.
      EXPECT_LE(bench.budget->Held(), kCap + largest);
      readerDone += bench.LetGo(readerReads);
      bench.RunPosted();
    }
    EXPECT_EQ(readerDone, readerReads.size())
        << bench.budget->Waiting() << " waiting, " << bench.budget->Held() << " held";
    EXPECT_EQ(bench.StartedFrom(readerReads.front()), readerReads);
    // The stuck party's first read stays; what it holds is what it had.
    EXPECT_NE(bench.holds[0], nullptr);
    // Once the stuck peer's holds go (its connection ended), nothing is
    // held and the rest of its reads start.
    bench.LetAllGo();
    EXPECT_EQ(bench.budget->Held(), 0u);
    EXPECT_EQ(bench.budget->Waiting(), 0u);
    EXPECT_EQ(bench.order.size(), row.stuckReads.size() + row.readerReads.size());
  }
}

// Several peers that stop reading, each having filled its share: another
// peer's reads all go, in their order, as its own sends go. A cap on what
// all peers hold together would let two such peers stop every upload of
// the agent until their connections time out.
TEST(DirectSendBudgetTest, PeersThatNeverLetGoHoldUpNoOtherPeerHoweverMany) {
  constexpr uint64_t kCap = 64 * 1024;
  for (const int stuckPeers : {2, 3, 8}) {
    SCOPED_TRACE(std::to_string(stuckPeers) + " peers that never let go");
    BudgetBench bench(kCap);
    auto owner = std::make_shared<int>(0);
    const std::vector<int> stuck(static_cast<size_t>(stuckPeers), 0);
    const int reader = 0;
    size_t index = 0;
    for (const int& party : stuck) {
      for (int read = 0; read < 4; ++read) bench.Ask(index++, 10000, owner, &party);
    }
    std::vector<size_t> readerReads;
    for (int read = 0; read < 20; ++read) {
      readerReads.push_back(index);
      bench.Ask(index++, 6000, owner, &reader);
    }
    size_t readerDone = 0;
    for (int pass = 0; pass < 100 && readerDone < readerReads.size(); ++pass) {
      for (const int& party : stuck) EXPECT_LE(bench.budget->HeldFor(&party), kCap / 2);
      readerDone += bench.LetGo(readerReads);
      bench.RunPosted();
    }
    EXPECT_EQ(readerDone, readerReads.size())
        << bench.budget->Waiting() << " waiting, " << bench.budget->Held() << " held";
    EXPECT_EQ(bench.StartedFrom(readerReads.front()), readerReads);
    bench.LetAllGo();
    EXPECT_EQ(bench.budget->Held(), 0u);
    EXPECT_EQ(bench.budget->Waiting(), 0u);
  }
}
