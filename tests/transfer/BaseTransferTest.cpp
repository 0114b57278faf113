#include "transfer/BaseTransfer.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

TEST(BaseTransfer, NetworkAdmissionByConnectionTypeOrNetworkName) {
  BaseTransfer transfer(BaseTransfer::kSyncFolder);
  transfer.minAllowedInterface = 3;
  transfer.allowedSsids = {"office"};
  struct Case {
    int32_t type;
    const char* name;
    bool allowed;
  };
  const Case cases[] = {{3, "", true},
                        {2, "home", false},
                        {2, "office", true},
                        {0, "office", true},
                        {1, "Office", false}};
  for (const Case& test : cases) {
    EXPECT_EQ(transfer.IsAllowedInNetwork(test.type, test.name), test.allowed)
        << test.type << " " << test.name;
  }
}

TEST(BaseTransfer, StopReasonsHoldTheTransferUntilTheLastIsCleared) {
  BaseTransfer transfer(BaseTransfer::kTransferJob);
  transfer.Start(1, false);
  EXPECT_FALSE(transfer.IsStopped());
  transfer.Stop(1, false, 0);
  transfer.Stop(5, false, 0);
  transfer.Start(1, false);
  EXPECT_TRUE(transfer.IsStopped());
  transfer.Start(5, false);
  EXPECT_FALSE(transfer.IsStopped());
}

TEST(BaseTransfer, TheDisplayNameIsTheNameOrTheLastPartOfThePath) {
  BaseTransfer transfer(BaseTransfer::kSyncFolder);
  const std::pair<const char*, const char*> cases[] = {
      {"/data/photos", "photos"}, {"/data/photos/", "photos"}, {"photos", "photos"}, {"/", ""}};
  for (const auto& [path, shown] : cases) {
    transfer.folderPath = path;
    EXPECT_EQ(transfer.GetDisplayName(), shown) << path;
  }
  transfer.name = "Photos";
  EXPECT_EQ(transfer.GetDisplayName(), "Photos");
}

TEST(TransferStats, TotalsSumCountersKeepMaximaAndCombineFlags) {
  TransferStats totals;
  totals.Reset();
  TransferStats one;
  one.bytesDown = 10;
  one.uploadRate = 3;
  one.etaDown = 50;
  one.a = 2;
  one.priorityPeersUploadComplete = true;
  one.indexing = true;
  TransferStats two;
  two.bytesDown = 5;
  two.uploadRate = 4;
  two.etaDown = 70;
  two.b = 1;
  two.priorityPeersUploadComplete = false;
  totals.Add(one);
  EXPECT_TRUE(totals.priorityPeersUploadComplete);
  totals.Add(two);
  EXPECT_EQ(totals.bytesDown, 15);
  EXPECT_EQ(totals.uploadRate, 7);
  EXPECT_EQ(totals.etaDown, 70);
  EXPECT_EQ(totals.a.load(), 2);
  EXPECT_EQ(totals.b.load(), 1);
  EXPECT_FALSE(totals.priorityPeersUploadComplete);
  EXPECT_TRUE(totals.indexing);
  EXPECT_FALSE(totals.downloading);
  totals.Reset();
  EXPECT_EQ(totals.bytesDown, 0);
  EXPECT_TRUE(totals.priorityPeersUploadComplete);
  EXPECT_FALSE(totals.indexing);
}

}  // namespace
