// The continuous master over a plain files controller whose jobs stay
// queued: the tree check that commits each change, its record, its pinned
// settings, and master records read back.
#include "transfer/ContinuousMasterTransferJob.h"

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/RunContext.h"
#include "core/SyncMessageThread.h"
#include "core/SyncSecret.h"
#include "core/TransferSettings.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "logging/LogCategory.h"
#include "support/FakeFilesController.h"
#include "support/JobRecord.h"
#include "support/LogCapture.h"
#include "util/BencStreamWriter.h"
#include "util/BencodedDict.h"
#include "util/Bencoding.h"
#include "util/string/HexText.h"

namespace {

struct ContinuousLock {
  ContinuousLock() {
    SyncMessageThread::Instance().SetStopFlag(false);
    UpdateCachedClocks();
  }
  ScopedCoreLock lock;
};

class ContinuousMasterTransferJobTest : protected ContinuousLock, public ::testing::Test {
 protected:
  ContinuousMasterTransferJobTest() : log_(LogCategory::kCore) {
    job_.filesController = fake_.Shared();
    job_.folderKey = fake_.Share().key;
    fake_.AddFile("f", 100, 1700000000);
    fake_.Controller().indexingStarted = true;
    fake_.Controller().initialized = true;
  }
  ~ContinuousMasterTransferJobTest() override { job_.filesController.reset(); }

  ByteVector Hash() { return fake_.Controller().GetTree().CalcEntryTreeHash(true); }
  std::string Hex(const ByteVector& bytes) { return UpperHex(bytes.data(), bytes.size()); }

  FakeFilesController fake_;
  LogCapture log_;
  ContinuousMasterTransferJob job_{std::make_shared<RunContext>()};
  std::vector<std::string> states_;
};

TEST_F(ContinuousMasterTransferJobTest, EachChangeOfTheTreeIsCommittedAndAnUnchangedTreeWaits) {
  job_.SetJobState(TransferJob::kWaitingCommit);
  const ByteVector first = Hash();
  EXPECT_TRUE(job_.CheckTree());
  EXPECT_TRUE(log_.Contains("Tree hash has been changed,  != " + Hex(first)));
  EXPECT_TRUE(log_.Contains("change state from \"WAITING_COMMIT\" to \"WORKING\""));
  EXPECT_EQ(job_.GetJobState(), TransferJob::kSeeding);
  EXPECT_EQ(job_.GetTreeHash(), first);

  // Unchanged: the job waits, even from SEEDING.
  EXPECT_TRUE(job_.CheckTree());
  EXPECT_EQ(job_.GetJobState(), TransferJob::kWaitingCommit);

  // A change that cannot be committed yet keeps the old hash and asks again.
  fake_.AddFile("g", 10, 1700000001);
  fake_.Controller().initialized = false;
  EXPECT_FALSE(job_.CheckTree());
  EXPECT_EQ(job_.GetJobState(), TransferJob::kWorking);
  EXPECT_EQ(job_.GetTreeHash(), first);
  fake_.Controller().initialized = true;
  EXPECT_TRUE(job_.CheckTree());
  EXPECT_EQ(job_.GetJobState(), TransferJob::kSeeding);
  EXPECT_EQ(job_.GetTreeHash(), Hash());
  EXPECT_NE(job_.GetTreeHash(), first);

  // A commit asked for changes nothing.
  job_.Commit();
  EXPECT_EQ(job_.GetJobState(), TransferJob::kSeeding);
}

// The ending steps (the complete script, the clean-up) keep their state
// whatever the folder does meanwhile.
TEST_F(ContinuousMasterTransferJobTest, ACheckAfterSeedingChangesNothing) {
  for (const int32_t state : {TransferJob::kExecutingCompleteScript, TransferJob::kCleaningUpSrc}) {
    SCOPED_TRACE(state);
    job_.SetJobState(state);
    EXPECT_TRUE(job_.CheckTree());
    EXPECT_EQ(job_.GetJobState(), state);
    EXPECT_TRUE(job_.GetTreeHash().empty());
  }
}

TEST_F(ContinuousMasterTransferJobTest,
       LazyIndexingIsOffAndOverwriteChangesOnWhateverTheProfileSays) {
  job_.settings->SetValueFromText(TransferSettings::kLazyIndexing, "true");
  job_.OnSettingsLoaded();
  EXPECT_FALSE(job_.settings->GetBool(TransferSettings::kLazyIndexing));
  EXPECT_EQ(job_.settings->GetInt(TransferSettings::kOverwriteChanges), 1);
  job_.settings->SetValueFromText(TransferSettings::kLazyIndexing, "true");
  EXPECT_FALSE(job_.settings->GetBool(TransferSettings::kLazyIndexing));
}

// A record of each master kind, of a finished run, read back and written
// again: the sources, the working directory, the tree hash and the files
// controller's configuration that the run keeps until it is removed.
TEST_F(ContinuousMasterTransferJobTest, AFinishedMastersRecordComesBackWithoutItsFiles) {
  for (const int32_t type : {TransferJob::kMaster, TransferJob::kContinuousMaster}) {
    SCOPED_TRACE(type);
    BencEntity record =
        MakeJobRecord(type, TransferJob::kCompleted, SyncSecret::GenerateNew().Text());
    record.AsDict().InsertByteVector("tree_hash", ByteVector("\x01\x02", 2));
    record.AsDict().InsertInt("path_list_create_parents", 1);
    BencEntity entry(BENC_DICT);
    entry.AsDict().InsertString("path", "/data/src");
    entry.AsDict().InsertString("tree_path", "");
    BencEntity list(BENC_LIST);
    list.AsList().Append(std::move(entry));
    record.AsDict().Insert("path_list", std::move(list));
    record.AsDict().InsertString("working_dir", "/data/work");
    BencEntity fc(BENC_DICT);
    fc.AsDict().InsertString("db_name", "run.db");
    record.AsDict().Insert("fc", std::move(fc));

    ErrorInfo error;
    const std::unique_ptr<TransferJob> job = TransferJob::CreateFromRecord(
        std::make_shared<RunContext>(), record.AsDict(), true, nullptr, nullptr, error);
    if (!job) {
      for (const std::string& line : log_.Lines()) std::cerr << line << "\n";
    }
    ASSERT_TRUE(job) << error.Format(true);
    const auto& master = static_cast<const MasterTransferJob&>(*job);
    EXPECT_EQ(job->GetJobType(), type);
    EXPECT_EQ(job->GetJobState(), TransferJob::kCompleted);
    EXPECT_EQ(job->filesController, nullptr);
    EXPECT_EQ(job->GetJobPath(), "/data/work");
    ASSERT_EQ(master.GetPathList().entries.size(), 1u);
    EXPECT_EQ(master.GetPathList().entries[0].path, "/data/src");
    EXPECT_TRUE(master.GetPathList().createParents);
    // Only the plain master keeps the configuration of its run.
    EXPECT_EQ(job->GetSavedFilesControllerConfig().has_value(), type == TransferJob::kMaster);

    BencStreamWriter writer;
    writer.AddToken("d");
    ASSERT_TRUE(job->SerializeFields(writer));
    writer.AddToken("e");
    const ByteVector bytes = writer.TakeBuffer();
    BencEntity written;
    ASSERT_TRUE(
        Bencoding::ParseAll(reinterpret_cast<const char*>(bytes.data()), bytes.size(), written));
    EXPECT_EQ(written.AsDict().Find("path_list")->ToJson(),
              "[{\"path\":\"/data/src\",\"tree_path\":\"\"}]");
    EXPECT_EQ(written.AsDict().GetString("working_dir"), "/data/work");
    EXPECT_EQ(written.AsDict().Find("tree_hash") != nullptr,
              type == TransferJob::kContinuousMaster);
    if (type == TransferJob::kContinuousMaster) {
      EXPECT_EQ(static_cast<const ContinuousMasterTransferJob&>(*job).GetTreeHash(),
                ByteVector("\x01\x02", 2));
      // The continuous job's record begins with its tree hash.
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), 12), "d9:tree_hash");
    } else {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), 28),
                "d24:path_list_create_parents");
    }
  }
}

}  // namespace
