/*
 * Checks that PendingTransferEvents announces its collected transfers when the last shared_ptr to
 * the collector goes, and announces nothing once the announce function has been cleared.
 */
#include "core/PendingTransferEvents.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "transfer/BaseTransfer.h"

namespace {

TEST(PendingTransferEventsTest, TheLastHolderAnnouncesTheBatchInOrder) {
  BaseTransfer a(BaseTransfer::kSyncFolder);
  BaseTransfer b(BaseTransfer::kTransferJob);
  BaseTransfer c(BaseTransfer::kTransferJob);
  BaseTransfer d(BaseTransfer::kTransferJob);
  std::vector<BaseTransfer*> announced;
  auto collector = std::make_shared<PendingTransferEvents>(
      [&announced](BaseTransfer* transfer) { announced.push_back(transfer); });
  for (BaseTransfer* transfer : {&a, &b, &c, &d}) collector->Add(transfer);
  // A transfer removed meanwhile is not announced; the last one moves up.
  collector->Remove(&b);
  // The second removal finds nothing and must leave the others alone.
  collector->Remove(&b);
  auto second = collector;
  collector.reset();
  EXPECT_TRUE(announced.empty());
  second.reset();
  // Removing b from a, b, c, d puts d in its place, which gives a, d, c.
  EXPECT_EQ(announced, (std::vector<BaseTransfer*>{&a, &d, &c}));
}

TEST(PendingTransferEventsTest, NothingIsAnnouncedOnceTheActionIsCleared) {
  BaseTransfer a(BaseTransfer::kSyncFolder);
  int announced = 0;
  auto collector =
      std::make_shared<PendingTransferEvents>([&announced](BaseTransfer*) { ++announced; });
  collector->Add(&a);
  collector->ClearAnnounce();
  collector.reset();
  EXPECT_EQ(announced, 0);
}

}  // namespace
