#include "core/file-policy/FilePolicyCacheController.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/SyncMessageThread.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "support/FakeFilesController.h"
#include "support/LogCapture.h"
#include "util/BencJsonParser.h"

namespace {
namespace cache_test {

// ignored by the folder's ignore list: "*.ign"; excluded "^x/", pinned "pin",
// hydrated "hyd".
const char* const kPolicy =
    "{\"pinning\":[\"pin\"],\"hydration\":[\"hyd\"],\"exclusion\":[\"^x/\"],"
    "\"sizeLimit\":{\"type\":\"absolute\",\"value\":1000000}}";

class FilePolicyCacheControllerTest : public testing::Test {
 protected:
  FilePolicyCacheControllerTest() {
    SyncMessageThread::Instance().SetStopFlag(false);
    CoreClock::seconds.store(946100000);
    fake_.Controller().ignoreList.SetManagementClientPatterns("*.ign\n");
  }

  ScopedCoreLock coreLock_;
  LogCapture log_{0xFFFFFFFF};
  FakeFilesController fake_;
};

TEST_F(FilePolicyCacheControllerTest, ClassificationPrecedence) {
  FilePolicyCacheController cache(fake_.Controller(), JsonToBenc(kPolicy));
  ASSERT_TRUE(cache.IsEnabled());
  const auto copy = cache.MakeWorkerCopy();
  struct Case {
    const char* path;
    bool mayHydrate;
    FilePolicyKind kind;
  };
  const Case cases[] = {
      {"x/pin.ign", true, kFilePolicyIgnoreList},
      {"x/pin-hyd", true, kFilePolicyExclusion},
      {"a/pin-hyd", true, kFilePolicyPinning},
      {"a/hyd", true, kFilePolicyHydration},
      {"a/hyd", false, kFilePolicySimple},
      {"a/plain", true, kFilePolicySimple},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(cache.ClassifyPath(test.path, test.mayHydrate), test.kind) << test.path;
    EXPECT_EQ(copy->ClassifyPath(test.path, test.mayHydrate), test.kind) << test.path;
  }
  EXPECT_TRUE(cache.IsExcluded("x/a"));
  EXPECT_FALSE(cache.IsExcluded("a/x/a"));

  // Entries: a selected or dehydrated file is never Hydration; a folder is
  // Invalid unless ignored, and never pinned.
  SyncFileEntry* selected = fake_.AddFile("a/hyd1", 10, 1700000000);
  SyncFileEntry* unselected = fake_.AddFile("a/hyd2", 10, 1700000000);
  unselected->SetSelectedForDownload(false);
  SyncFileEntry* dehydrated = fake_.AddFile("a/hyd3", 10, 1700000000);
  dehydrated->SetSelectedForDownload(false);
  dehydrated->SetFlag(3, SyncFileEntry::kDehydrated, true);
  SyncFileEntry* folder = fake_.AddFolder("pin");
  EXPECT_EQ(cache.ClassifyEntry(*selected), kFilePolicySimple);
  EXPECT_EQ(cache.ClassifyEntry(*unselected), kFilePolicyHydration);
  EXPECT_EQ(cache.ClassifyEntry(*dehydrated), kFilePolicySimple);
  EXPECT_EQ(cache.ClassifyEntry(*folder), kFilePolicyInvalid);
  EXPECT_FALSE(cache.IsPolicyEntry(folder));
  EXPECT_TRUE(cache.IsPolicyEntry(selected));
  folder->SetFlag(0, SyncFileEntry::kIgnored, true);
  EXPECT_EQ(cache.ClassifyEntry(*folder), kFilePolicySimple);
  EXPECT_TRUE(cache.IsPolicyEntry(folder));
  EXPECT_STREQ(FilePolicyCacheController::KindName(kFilePolicyHydration), "Hydration");
  EXPECT_STREQ(FilePolicyCacheController::KindName(kFilePolicyInvalid), "Invalid");
}

TEST_F(FilePolicyCacheControllerTest, SetPolicyAnswersUnchangedAppliedOrRefused) {
  using R = FilePolicyCacheController::SetResult;
  FilePolicyCacheController cache(fake_.Controller(), JsonToBenc("{}"));
  EXPECT_FALSE(cache.IsEnabled());
  EXPECT_FALSE(cache.IsPolicyEntry(fake_.AddFile("a", 1, 1)));
  EXPECT_EQ(cache.SetPolicy(fake_.Controller(), JsonToBenc(kPolicy)), R::kApplied);
  EXPECT_EQ(cache.SetPolicy(fake_.Controller(), JsonToBenc(kPolicy)), R::kUnchanged);
  EXPECT_EQ(cache.SetPolicy(fake_.Controller(),
                            JsonToBenc("{\"pinning\":[\"(\"],\"hydration\":[],\"exclusion\":[]}")),
            R::kRefused);
  // The good policy stays in force, for the core thread and the readers.
  EXPECT_TRUE(cache.IsEnabled());
  EXPECT_EQ(cache.GetSizeLimit(), 1000000u);
  EXPECT_EQ(cache.ClassifyPath("a/pin", false), kFilePolicyPinning);
  EXPECT_TRUE(cache.IsExcluded("x/a"));
  EXPECT_TRUE(cache.GetPolicyDict().Equals(JsonToBenc(kPolicy)));
  EXPECT_EQ(cache.SetPolicy(fake_.Controller(), JsonToBenc(kPolicy)), R::kUnchanged);
}

}  // namespace cache_test
}  // namespace

namespace {
namespace apply_test {

class FilePolicyApplyKindTest : public testing::Test {
 protected:
  FilePolicyApplyKindTest() {
    SyncMessageThread::Instance().SetStopFlag(false);
    CoreClock::seconds.store(946100000);
  }

  ScopedCoreLock coreLock_;
  FakeFilesController fake_;
  FilePolicyCacheController cache_{fake_.Controller(),
                                   JsonToBenc("{\"pinning\":[\"pin\"],\"hydration\":[\"hyd\"],"
                                              "\"exclusion\":[\"^x/\"],\"sizeLimit\":{\"type\":"
                                              "\"absolute\",\"value\":1000000}}")};
};

TEST_F(FilePolicyApplyKindTest, PinningSelectsTheUnselectedAncestorsTopDown) {
  SyncFileEntry* file = fake_.AddFile("a/b/pin.txt", 10, 1700000000);
  SyncFileEntry* b = file->GetParentRaw();
  SyncFileEntry* a = b->GetParentRaw();
  for (SyncFileEntry* entry : {file, b, a}) entry->SetSelectedForDownload(false);
  fake_.Listener().notices.clear();
  ASSERT_EQ(cache_.ApplyPolicies(file, true, true), kFilePolicyPinning);
  EXPECT_TRUE(file->IsAlwaysSelectedSelf());
  for (SyncFileEntry* entry : {file, b, a}) {
    EXPECT_TRUE(entry->IsSelectedForDownload()) << entry->GetRelativePath();
    EXPECT_TRUE(entry->IsPendingDiskOperation()) << entry->GetRelativePath();
  }
  // Told top-down: the folders before the file.
  std::vector<std::string> order;
  for (const std::string& notice : fake_.Listener().notices) {
    if (notice.rfind("selected:", 0) == 0) order.push_back(notice.substr(9));
  }
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.back(), "a/b/pin.txt");
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end(),
                             [](const std::string& x, const std::string& y) {
                               return x.size() < y.size();
                             }));

  // Simple and Hydration take the pin away and select nothing again.
  file->SetSelectedForDownload(false);
  cache_.ApplyKind(file, kFilePolicyHydration, true, true);
  EXPECT_FALSE(file->IsAlwaysSelectedSelf());
  EXPECT_FALSE(file->IsSelectedForDownload());
  // Hydration of an unpinned file selects it.
  cache_.ApplyKind(file, kFilePolicyHydration, true, true);
  EXPECT_TRUE(file->IsSelectedForDownload());
  EXPECT_FALSE(file->IsAlwaysSelectedSelf());
}

TEST_F(FilePolicyApplyKindTest, ExclusionIgnoresAndOtherKindsTakeTheEntryBack) {
  SyncFileEntry* file = fake_.AddFile("x/pin", 10, 1700000000);
  file->SetAlwaysSelectedSelf(true);
  ASSERT_EQ(cache_.ApplyPolicies(file, true, true), kFilePolicyExclusion);
  EXPECT_TRUE(file->IsIgnored());
  EXPECT_FALSE(file->IsSelectedForDownload());
  EXPECT_FALSE(file->IsAlwaysSelectedSelf());
  cache_.ApplyKind(file, kFilePolicySimple, true, true);
  EXPECT_FALSE(file->IsIgnored());
  EXPECT_TRUE(file->IsSelectedForDownload());
  // Invalid changes nothing.
  cache_.ApplyKind(file, kFilePolicyInvalid, true, true);
  EXPECT_FALSE(file->IsIgnored());
  // An entry the policy does not concern is left alone.
  SyncFileEntry* folder = fake_.AddFolder("pin-folder");
  EXPECT_EQ(cache_.ApplyPolicies(folder, true, true), kFilePolicyInvalid);
}

}  // namespace apply_test
}  // namespace
