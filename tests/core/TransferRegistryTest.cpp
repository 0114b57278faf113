#include "core/TransferRegistry.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/CoreLock.h"
#include "core/PendingTransferEvents.h"
#include "support/TestTransfer.h"

namespace {

// A registry on its own, whose announcements and attachments are noted in
// the order they happen ("announce 3", "attach 3").
class TransferRegistryTest : public testing::Test {
 protected:
  ~TransferRegistryTest() override {
    for (BaseTransfer* transfer : registry_.TakeAll()) delete transfer;
  }

  TestTransfer* Folder(uint64_t id, int32_t priority) {
    auto* folder = new TestTransfer(BaseTransfer::kSyncFolder, id, priority);
    registry_.AddSyncFolder(folder);
    return folder;
  }
  TestTransfer* Job(uint64_t id, int32_t priority) {
    auto* job = new TestTransfer(BaseTransfer::kTransferJob, id, priority);
    EXPECT_TRUE(registry_.AddTransferJob(job));
    return job;
  }
  TransferRegistry::TransferAction Note(const char* what) {
    return [this, what](BaseTransfer* transfer) {
      events_.push_back(std::string(what) + " " + std::to_string(transfer->transferId));
    };
  }

  ScopedCoreLock coreLock_;
  std::vector<std::string> events_;
  TransferRegistry registry_{Note("announce"), Note("attach")};
};

TEST_F(TransferRegistryTest, EachNewTransferIsAnnouncedOnceAndOnlySyncFoldersAreAttached) {
  TestTransfer* folder = Folder(1, 0);
  TestTransfer* job = Job(2, 0);
  EXPECT_EQ(events_, (std::vector<std::string>{"announce 1", "attach 1", "announce 2"}));

  // Offered again, under either view: no second registration, nothing told.
  registry_.AddSyncFolder(job);
  registry_.AddSyncFolder(folder);
  EXPECT_FALSE(registry_.AddTransferJob(folder));
  EXPECT_FALSE(registry_.Add(nullptr));
  EXPECT_EQ(events_.size(), 3u);
  EXPECT_EQ(registry_.GetSyncFolders(), std::vector<BaseTransfer*>{folder});
  EXPECT_EQ(registry_.GetTransferJobs(), std::vector<BaseTransfer*>{job});
  EXPECT_TRUE(registry_.IsSyncFolder(folder));
  EXPECT_FALSE(registry_.IsSyncFolder(job));
}

TEST_F(TransferRegistryTest, AFolderThatRefusesToGoReturnsToItsPriorityPlace) {
  TestTransfer* low = Folder(1, 1);
  TestTransfer* refusing = Folder(2, 5);
  TestTransfer* high = Folder(3, 9);
  refusing->removable = false;
  // Its priority changed since it was registered: the refused removal puts
  // it where the new priority belongs, not at its old place or the end.
  refusing->SetPriority(10);
  EXPECT_FALSE(registry_.Remove(refusing, true));
  EXPECT_EQ(registry_.GetSyncFolders(), (std::vector<BaseTransfer*>{refusing, high, low}));
  EXPECT_EQ(registry_.GetById(2), refusing);

  TestTransfer* job = Job(4, 0);
  job->removable = false;
  EXPECT_FALSE(registry_.Remove(job, false));
  EXPECT_EQ(registry_.GetTransferJobs(), std::vector<BaseTransfer*>{job});
  EXPECT_EQ(registry_.GetAll().size(), 4u);

  bool destroyed = false;
  job->destroyed = &destroyed;
  job->removable = true;
  EXPECT_TRUE(registry_.Remove(job, false));
  EXPECT_TRUE(destroyed);
  EXPECT_TRUE(registry_.GetTransferJobs().empty());
  EXPECT_EQ(registry_.GetById(4), nullptr);
}

TEST_F(TransferRegistryTest, ANewBatchTakesOverAndTheEarlierOneAnnouncesWhatItCollected) {
  auto first = registry_.JoinNewBatch();
  Job(1, 0);
  auto second = registry_.JoinNewBatch();
  Job(2, 0);
  TestTransfer* leaving = Job(3, 0);
  EXPECT_TRUE(events_.empty());

  // A transfer removed before its batch ends is never told.
  EXPECT_TRUE(registry_.Remove(leaving, false));
  first.reset();
  EXPECT_EQ(events_, std::vector<std::string>{"announce 1"});
  second.reset();
  EXPECT_EQ(events_, (std::vector<std::string>{"announce 1", "announce 2"}));

  // With no batch alive, a new transfer is told at once.
  Job(4, 0);
  EXPECT_EQ(events_.back(), "announce 4");
}

TEST_F(TransferRegistryTest, TakeAllEmptiesEveryViewAndHandsOverEachTransferOnce) {
  TestTransfer* folder = Folder(1, 0);
  TestTransfer* job = Job(2, 3);
  std::vector<BaseTransfer*> taken = registry_.TakeAll();
  EXPECT_EQ(taken, (std::vector<BaseTransfer*>{job, folder}));
  EXPECT_TRUE(registry_.GetAll().empty());
  EXPECT_TRUE(registry_.GetSyncFolders().empty());
  EXPECT_TRUE(registry_.GetTransferJobs().empty());
  EXPECT_EQ(registry_.FindSyncFolderPosition(1, nullptr), nullptr);
  for (BaseTransfer* transfer : taken) delete transfer;
}

}  // namespace
