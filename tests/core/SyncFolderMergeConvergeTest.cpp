/*
 * Runs whole merges between two in-memory folder trees and checks that they end up equal, taking
 * equal root hashes as agreement. Each scenario fills the master and the slave differently and
 * runs with merge_full at 0 and at 1: a merge each way, then a third that must stop after the root
 * exchange. A separate test cuts a merge short and lets the next one finish.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "MergeWalkFixture.h"
#include "core/TransferSettings.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/SyncFileEntryTree.h"

namespace {

// What each side holds before the merges; after them both hold the newer
// version at every path.
struct ConvergeCase {
  // Goes into the gtest test name, so it must be unique and hold only letters and digits.
  const char* name;
  std::function<void(MergeSide& a, MergeSide& b)> build;
};

const std::vector<ConvergeCase>& ConvergeCases() {
  static const std::vector<ConvergeCase> cases = {
      {"NewFilesOnEachSide",
       [](MergeSide& a, MergeSide& b) {
         MergeWalkFixture::Put(a, "docs/a.txt", 'a', 100, 10);
         MergeWalkFixture::Put(b, "docs/b.txt", 'b', 100, 10);
         MergeWalkFixture::Put(b, "pics/x/y.png", 'y', 100, 11);
       }},
      {"AChangeOnTheSlave",
       [](MergeSide& a, MergeSide& b) {
         MergeWalkFixture::Put(a, "f.txt", 'a', 100, 10);
         MergeWalkFixture::Put(b, "f.txt", 'b', 200, 12);
       }},
      {"BothSidesChanged",
       [](MergeSide& a, MergeSide& b) {
         // The newer version has the lower otime: one/1 has time 300 and otime 20 on a, against
         // 100 and 21 on b. two/2 mirrors this, so each side holds the newer version of one path.
         MergeWalkFixture::Put(a, "one/1", '1', 300, 20);
         MergeWalkFixture::Put(b, "one/1", '2', 100, 21);
         MergeWalkFixture::Put(b, "two/2", '3', 400, 22);
         MergeWalkFixture::Put(a, "two/2", '4', 100, 23);
       }},
      {"ADeletionAndARename",
       [](MergeSide& a, MergeSide& b) {
         MergeWalkFixture::Put(a, "keep/gone.txt", 'g', 100, 10);
         MergeWalkFixture::Put(b, "keep/gone.txt", 'g', 100, 10);
         MergeWalkFixture::Put(b, "keep/gone.txt", 'g', 200, 11, SyncFileEntry::kStateDeleted);
         // A rename is a deletion of the old path plus a new entry with the same content, both at
         // time 300; b still has old/name at time 100.
         MergeWalkFixture::Put(a, "old/name", 'n', 100, 12);
         MergeWalkFixture::Put(b, "old/name", 'n', 100, 12);
         MergeWalkFixture::Put(a, "old/name", 'n', 300, 13, SyncFileEntry::kStateDeleted);
         MergeWalkFixture::Put(a, "new/name", 'n', 300, 14);
       }},
      {"AFolderOfTenThousandFiles",
       [](MergeSide& a, MergeSide& b) {
         MergeWalkFixture::Put(a, "small", 's', 100, 1);
         for (int i = 0; i < 10000; ++i) {
           // Distinct otimes, 100 to 10099, give each file its own place in the change order.
           MergeWalkFixture::Put(b, "big/f" + std::to_string(i), 'f', 100, 100 + i);
         }
       }},
  };
  return cases;
}

// (scenario, merge_full)
class SyncFolderMergeConvergeTest
    : public MergeWalkFixture,
      public ::testing::WithParamInterface<std::tuple<size_t, const char*>> {};

}  // namespace

TEST_P(SyncFolderMergeConvergeTest, TreesAgreeAfterMergesBothWays) {
  const ConvergeCase& scenario = ConvergeCases()[std::get<0>(GetParam())];
  SetBoth(TransferSettings::kMergeFull, std::get<1>(GetParam()));
  scenario.build(master_, slave_);
  // Without a difference at the start, the equality below would prove nothing.
  ASSERT_NE(ByteVector(master_.RootHash()), ByteVector(slave_.RootHash()));

  const std::vector<std::string> first = Merge();
  const std::vector<std::string> back = Merge(true);
  EXPECT_EQ(ByteVector(master_.RootHash()), ByteVector(slave_.RootHash()))
      << ::testing::PrintToString(first) << "\n"
      << ::testing::PrintToString(back);
  EXPECT_EQ(master_.tree->GetEntryCount(), slave_.tree->GetEntryCount());
  EXPECT_EQ(Merge(), (std::vector<std::string>{"A:get_root", "B:root"}));
}

// The range must match the number of scenarios: a sixth would not run until 5 is raised, and a
// larger bound would index past the vector.
INSTANTIATE_TEST_SUITE_P(Scenarios, SyncFolderMergeConvergeTest,
                         ::testing::Combine(::testing::Range<size_t>(0, 5),
                                            ::testing::Values("0", "1")),
                         [](const ::testing::TestParamInfo<std::tuple<size_t, const char*>>& info) {
                           return std::string(ConvergeCases()[std::get<0>(info.param)].name) +
                                  (std::string(std::get<1>(info.param)) == "1" ? "Full" : "Fast");
                         });

// A merge that stops in the middle of a "files" stream (its connection
// closed) leaves the next merge to finish the work.
TEST_F(MergeWalkFixture, AMergeCutInTheMiddleOfAStreamIsCompletedByTheNext) {
  for (int i = 0; i < 3000; ++i) Put(slave_, "d/f" + std::to_string(i), 'f', 100, 10 + i);
  const std::vector<std::string> cut = Merge(false, 6);
  ASSERT_EQ(cut.back(), "B:files");
  // The cut must leave entries missing on the master, or the next merge would have nothing to
  // complete.
  EXPECT_LT(master_.tree->GetEntryCount(), slave_.tree->GetEntryCount());
  Merge();
  EXPECT_EQ(ByteVector(master_.RootHash()), ByteVector(slave_.RootHash()));
  EXPECT_EQ(Merge(), (std::vector<std::string>{"A:get_root", "B:root"}));
}
