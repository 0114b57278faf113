#include "core/file-policy/FilePolicyApplyJob.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/file-policy/FilePolicyCacheController.h"
#include "fs/FileEntryIterators.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/WorkerPool.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "support/LogCapture.h"
#include "support/ScanFolderFixture.h"
#include "util/BencJsonParser.h"

namespace {
namespace apply_job_test {

const char* const kPolicy =
    "{\"pinning\":[\"7$\"],\"hydration\":[\"5$\"],\"exclusion\":[\"^d1/\"],"
    "\"sizeLimit\":{\"type\":\"absolute\",\"value\":1000000}}";

// "i" ignored, "s" selected, "a" pinned, per path.
std::string FlagsOf(const SyncFileEntry& entry) {
  std::string flags;
  if (entry.IsIgnored()) flags += 'i';
  if (entry.IsSelectedForDownload()) flags += 's';
  if (entry.IsAlwaysSelectedSelf()) flags += 'a';
  return flags;
}

// A pool of its own whose finished jobs go to a queue nothing drains: the
// job's futures carry what it needs.
std::unique_ptr<WorkerPool> MakePool(int threads) {
  auto pool = std::make_unique<WorkerPool>("policy", threads);
  pool->SetDefaultCompletionQueue(static_cast<int32_t>(pool->RegisterQueue([] {})));
  return pool;
}

class FilePolicyApplyJobTest : public testing::Test {
 protected:
  // folders d0 .. d<folders-1> of files f0 .. f<files-1>, all unselected.
  void AddTree(int folders, int files) {
    fixture_.OnCore([&](SyncFilesController& c) {
      for (int d = 0; d < folders; ++d) {
        const std::string folder = "d" + std::to_string(d);
        SyncFileEntry* added = c.GetTree().InsertEntryCopy(SyncFileEntry(
            c.GetShare(), PathVector::FromString(folder, '/'), SyncFileEntry::kTypeFolder));
        ASSERT_NE(added, nullptr);
        for (int f = 0; f < files; ++f) {
          const PathVector path = PathVector::FromString(folder + "/f" + std::to_string(f), '/');
          SyncFileEntry* file = c.GetTree().InsertEntryCopy(
              SyncFileEntry(c.GetShare(), path, ByteVector(), 0, 0, SyncFileEntry::kTypeEmpty));
          ASSERT_NE(file, nullptr);
          file->SetSelectedForDownload(false);
        }
      }
    });
  }

  std::map<std::string, std::string> Flags() {
    std::map<std::string, std::string> flags;
    fixture_.OnCore([&](SyncFilesController& c) {
      for (SyncFileEntry::d_iterator walk(c.GetRootEntry()); walk.Current() != nullptr;
           walk.Next()) {
        const SyncFileEntry* entry = walk.Current();
        if (entry->GetType() == SyncFileEntry::kTypeEmpty) flags[entry->GetRelativePath()] = FlagsOf(*entry);
      }
    });
    return flags;
  }

  // Applies kPolicy with a pool of that many threads and waits for the job.
  std::map<std::string, std::string> Apply(int threads) {
    const auto pool = MakePool(threads);
    std::unique_ptr<FilePolicyCacheController> cache;
    fixture_.OnCore([&](SyncFilesController& c) {
      cache = std::make_unique<FilePolicyCacheController>(c, JsonToBenc("{}"));
      cache->SetWorkerPool(pool.get());
      EXPECT_EQ(cache->SetPolicy(c, JsonToBenc(kPolicy)),
                FilePolicyCacheController::SetResult::kApplied);
    });
    EXPECT_TRUE(fixture_.WaitIdle());
    fixture_.OnCore([&](SyncFilesController&) {
      EXPECT_EQ(cache->GetApplyJob(), nullptr) << "the job ended and detached";
      cache.reset();
    });
    return Flags();
  }

  ScanFolderFixture fixture_;
};

TEST_F(FilePolicyApplyJobTest, OneOrEightWorkersGiveTheSameFlags) {
  AddTree(100, 1000);
  LogCapture log(0xFFFFFFFF);
  const auto one = Apply(1);
  ASSERT_EQ(one.size(), 100000u);
  EXPECT_EQ(one.at("d1/f7"), "i");
  EXPECT_EQ(one.at("d2/f7"), "sa");
  EXPECT_EQ(one.at("d2/f15"), "s");
  EXPECT_EQ(one.at("d2/f3"), "");
  EXPECT_TRUE(log.Contains("FilePolicyApplyJob[T]: Pinning: "));
  // The same flags from eight workers, over entries reset to unselected.
  fixture_.OnCore([&](SyncFilesController& c) {
    for (SyncFileEntry::d_iterator walk(c.GetRootEntry()); walk.Current() != nullptr; walk.Next()) {
      SyncFileEntry* entry = walk.Current();
      if (entry->GetType() != SyncFileEntry::kTypeEmpty) continue;
      c.SetEntryIgnored(entry, false);
      entry->SetSelectedForDownload(false);
      entry->SetAlwaysSelectedSelf(false);
      entry->SetPendingDiskOperation(false);
    }
  });
  EXPECT_EQ(Apply(8), one);
}

TEST_F(FilePolicyApplyJobTest, ANewPolicyCancelsTheJobBefore) {
  AddTree(2, 10);
  LogCapture log(0xFFFFFFFF);
  const auto pool = MakePool(2);
  std::unique_ptr<FilePolicyCacheController> cache;
  fixture_.OnCore([&](SyncFilesController& c) {
    cache = std::make_unique<FilePolicyCacheController>(c, JsonToBenc("{}"));
    cache->SetWorkerPool(pool.get());
    cache->SetPolicy(c, JsonToBenc(kPolicy));
    FilePolicyApplyJob* first = cache->GetApplyJob();
    ASSERT_NE(first, nullptr);
    // The same dictionary again starts nothing.
    EXPECT_EQ(cache->SetPolicy(c, JsonToBenc(kPolicy)),
              FilePolicyCacheController::SetResult::kUnchanged);
    EXPECT_EQ(cache->GetApplyJob(), first);
    // A bad one keeps the good job.
    EXPECT_EQ(cache->SetPolicy(c, JsonToBenc("{\"pinning\":1}")),
              FilePolicyCacheController::SetResult::kRefused);
    EXPECT_EQ(cache->GetApplyJob(), first);
    EXPECT_FALSE(first->IsCancelled());
    std::string other = kPolicy;
    other.replace(other.find("7$"), 2, "9$");
    EXPECT_EQ(cache->SetPolicy(c, JsonToBenc(other)),
              FilePolicyCacheController::SetResult::kApplied);
    EXPECT_TRUE(first->IsCancelled());
    EXPECT_NE(cache->GetApplyJob(), first);
  });
  EXPECT_TRUE(fixture_.WaitIdle());
  EXPECT_EQ(log.CountContaining("FilePolicyApplyJob[T]: cancelled"), 1u);
  EXPECT_EQ(Flags().at("d0/f9"), "sa");
  EXPECT_EQ(Flags().at("d0/f7"), "");
  fixture_.OnCore([&](SyncFilesController&) { cache.reset(); });
}

// Entries removed while their batch is being classified are skipped, not
// read after they were freed.
TEST_F(FilePolicyApplyJobTest, EntriesRemovedWhileClassifiedAreSkipped) {
  AddTree(20, 500);
  LogCapture log(0xFFFFFFFF);
  const auto pool = MakePool(1);
  // The pool's only thread waits until the entries are gone.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::future<void> blocker = pool->RunAsync([released] { released.wait(); });
  std::unique_ptr<FilePolicyCacheController> cache;
  fixture_.OnCore([&](SyncFilesController& c) {
    cache = std::make_unique<FilePolicyCacheController>(c, JsonToBenc("{}"));
    cache->SetWorkerPool(pool.get());
    cache->SetPolicy(c, JsonToBenc(kPolicy));
  });
  // Let the job fill its batch and hand it over.
  for (int pass = 0; pass < 5; ++pass) fixture_.OnCore([](SyncFilesController&) {});
  fixture_.OnCore([&](SyncFilesController& c) {
    ASSERT_NE(cache->GetApplyJob(), nullptr);
    EXPECT_EQ(cache->GetApplyJob()->CountHeldItems(), 8191u) << "a full batch in flight";
    for (int d = 0; d < 20; ++d) {
      SyncFileEntry* folder = c.FindEntry("d" + std::to_string(d));
      ASSERT_NE(folder, nullptr);
      c.GetTree().RemoveEntry(folder);
    }
  });
  release.set_value();
  blocker.get();
  EXPECT_TRUE(fixture_.WaitIdle());
  EXPECT_TRUE(Flags().empty());
  EXPECT_FALSE(log.Contains("FilePolicyApplyJob[T]: Pinning"));
  fixture_.OnCore([&](SyncFilesController&) { cache.reset(); });
}

}  // namespace apply_job_test
}  // namespace
