/*
 * Drives the disk-write writers step by step over real files in temporary folders, and checks the
 * parts they share. WriteTest puts parameters, status, file manager and a queue together: Prepare
 * runs the job that creates the folder and checks the space, then StartWriters queues writers that
 * each hold an open file, and RunAll works the queue until it is empty. Writers stop through flags
 * in the shared status, which also hands out bytes. Preparation leaves that status complete, so a
 * test resets it before it starts writers. Scripted handles bring in short and failing writes.
 */
#include "orx/DiskWriteWorkerJob.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/TransferSettings.h"
#include "fs/DiskIO.h"
#include "fs/util/Handle.h"
#include "orx/DiskWriteTestStatus.h"
#include "orx/JobWriteStats.h"
#include "orx/TestFile.h"
#include "orx/TestFileManager.h"
#include "orx/TestFolder.h"
#include "orx/TestFolders.h"
#include "support/StepDrive.h"
#include "support/TempFolder.h"

namespace fs = std::filesystem;

namespace {

constexpr int64_t kWriteDrive = 77;

// A local file whose writes the test shortens or fails.
class ScriptedWriteHandle final : public FileHandle {
 public:
  // A negative failAfterWrites means no write is made to fail. With 2, two writes go through and
  // the third and later ones fail. The count belongs to one handle, so each file opened through a
  // new handle starts again at zero.
  ScriptedWriteHandle(std::string path, uint32_t maxPerWrite, int failAfterWrites)
      : FileHandle(std::move(path)), maxPerWrite_(maxPerWrite), failAfter_(failAfterWrites) {}
  uint32_t WriteAsync(const void* data, uint32_t length, uint64_t offset,
                      IOResult* result) override {
    if (failAfter_ >= 0 && writes_ >= failAfter_) {
      if (result != nullptr) {
        result->count = 0;
        result->error.system_error = EIO;
      }
      return 0;
    }
    ++writes_;
    // A capped length looks like a short write to the caller: a 4096-byte block with a cap of 1000
    // puts at most 1000 bytes on disk.
    return FileHandle::WriteAsync(data, std::min(length, maxPerWrite_), offset, result);
  }

 private:
  uint32_t maxPerWrite_;
  int failAfter_;
  int writes_ = 0;
};

std::shared_ptr<TransferSettings> DefaultSettings() {
  auto settings = std::make_shared<TransferSettings>(nullptr);
  TransferSettings::RegisterDefaults(*settings);
  // No reserve from the settings (the least one stays): a share of the live
  // drive is more than a nearly full build machine has free; the reserve
  // has its own cases.
  settings->SetValueFromText(TransferSettings::kDiskMinFreeSpace, "0");
  settings->SetValueFromText(TransferSettings::kDiskMinFreeSpaceGb, "0");
  return settings;
}

// One test's shared objects and its writers, started as the holder starts
// them.
struct WriteTest {
  explicit WriteTest(const std::string& base, uint64_t fileSize, uint64_t block, int32_t files) {
    params.path = base;
    params.fileSize = fileSize;
    params.blockSize = block;
    // A block size of 0 means the whole file is one write, so the write size becomes the file
    // size.
    params.writeSize = block == 0 ? fileSize : block;
    params.fileCount = files;
    params.unbuffered = false;
    // The test's own bytes, not the default 10 GiB, must fit in the free
    // space of whatever file system the temporary folder is on.
    params.maxTestBytes = fileSize * static_cast<uint64_t>(files);
    folder = std::make_shared<TestFolder>(1, params);
    auto folders = std::make_shared<TestFolders>();
    folders->add(folder);
    manager->setTestFolders(folders);
    status->Reset();
  }

  // Runs the preparation by itself and returns its figures, whose messages tell how it went. It
  // writes no blocks, so it gets no buffer. As the one job counted in status, its end sets
  // DWS_COMPLETE.
  std::shared_ptr<JobWriteStats> Prepare() {
    auto stats = std::make_shared<JobWriteStats>(0);
    auto job = std::make_unique<DiskWriteWorkerJob>(0, DiskWriteWorkerJob::kPrepare, nullptr,
                                                    status, stats, manager, drive, kWriteDrive,
                                                    settings, params, params.path.native());
    job->SetCompletionQueueId(1);
    // Counted before it can run, because the status is complete as soon as its count of jobs falls
    // back to zero.
    status->AddJob();
    std::unique_ptr<Worker::Job> queued(std::move(job));
    drive->AddJob(kWriteDrive, queued, true);
    drive->RunAll();
    return stats;
  }

  // Queues the writers without running them, so a test can still set flags before RunAll. Each has
  // a buffer and figures of its own.
  void StartWriters(int count) {
    for (int i = 1; i <= count; ++i) {
      auto buffer =
          std::make_shared<RandomBuf>(DiskWriteWorkerJob::BufferSize(params), params.unbuffered);
      buffer->Fill();
      auto stats = std::make_shared<JobWriteStats>(i);
      writers.push_back(stats);
      auto job = std::make_unique<DiskWriteWorkerJob>(i, DiskWriteWorkerJob::kNextFile, buffer,
                                                      status, stats, manager, drive, kWriteDrive,
                                                      settings, params, params.path.native());
      // A writer without a file is dropped here and not counted in status, where nothing would
      // ever finish it.
      if (!job->OpenNextFile()) continue;
      job->SetCompletionQueueId(1);
      status->AddJob();
      std::unique_ptr<Worker::Job> queued(std::move(job));
      drive->AddJob(kWriteDrive, queued, true);
    }
  }

  uint64_t TotalBytes() const {
    uint64_t total = 0;
    for (const auto& stats : writers) total += stats->GetBytesWritten();
    return total;
  }

  DiskWriteTestParams params;
  std::shared_ptr<TransferSettings> settings = DefaultSettings();
  std::shared_ptr<StepDrive> drive = std::make_shared<StepDrive>(kWriteDrive);
  std::shared_ptr<TestFileManager> manager = std::make_shared<TestFileManager>();
  std::shared_ptr<DiskWriteTestStatus> status = std::make_shared<DiskWriteTestStatus>();
  std::shared_ptr<TestFolder> folder;
  std::vector<std::shared_ptr<JobWriteStats>> writers;
};

}  // namespace

TEST(RandomBufTest, FillFromSeedRotateAndAlignment) {
  RandomBuf buffer(10, false);
  buffer.FillWithSeed(5489);
  // The first outputs of MT19937 seeded with 5489: 3499211612, 581869302,
  // 3890346734, 3586334585.
  const std::vector<uint8_t> expected = {0x5C, 0xBB, 0x91, 0xD0, 0xF6,
                                         0x9E, 0xAE, 0x22, 0xEE, 0x79};
  // Eight bytes are the first two outputs, low byte first: 3499211612 is 0xD091BB5C and gives 5C
  // BB 91 D0. Each byte of the tail takes the low byte of an output of its own: EE from the third,
  // 79 from the fourth.
  EXPECT_EQ(std::vector<uint8_t>(buffer.Data(), buffer.Data() + 10), expected);

  buffer.Rotate();
  // The first byte moves to the end with 0x61 added: 0x5C + 0x61 = 0xBD.
  const std::vector<uint8_t> rotated = {0xBB, 0x91, 0xD0, 0xF6, 0x9E, 0xAE, 0x22, 0xEE, 0x79, 0xBD};
  EXPECT_EQ(std::vector<uint8_t>(buffer.Data(), buffer.Data() + 10), rotated);

  RandomBuf aligned(5000, true);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned.Data()) % 4096, 0u);
  aligned.Fill();
  aligned.Rotate();
  // A buffer of no bytes has no memory, and Fill and Rotate must both cope with the null pointer.
  RandomBuf empty(0, true);
  EXPECT_EQ(empty.Data(), nullptr);
  empty.Fill();
  empty.Rotate();

  DiskWriteTestParams whole;
  whole.writeSize = 200ULL << 20;
  EXPECT_EQ(DiskWriteWorkerJob::BufferSize(whole), 64ULL << 20)
      << "a whole-file block is written in pieces from one 64 MiB buffer";
}

// The block a writer writes is the filled block rotated once per write,
// however the buffer keeps it: across the moves back to the buffer's start
// too, for blocks shorter and longer than the window, and every block
// differs from the one before it.
TEST(RandomBufTest, EveryRotationGivesTheBlockRotatedOnceMore) {
  for (const uint64_t size : {uint64_t{1}, uint64_t{7}, RandomBuf::kWindow - 1,
                              RandomBuf::kWindow + 3, 3 * RandomBuf::kWindow}) {
    SCOPED_TRACE(size);
    RandomBuf buffer(size, true);
    buffer.FillWithSeed(77);
    std::vector<uint8_t> expected(buffer.Data(), buffer.Data() + size);
    // More than twice the window: the block is moved back at least twice.
    const uint64_t rotations = 2 * RandomBuf::kWindow + size + 5;
    for (uint64_t i = 1; i <= rotations; ++i) {
      const uint8_t first = expected.front();
      expected.erase(expected.begin());
      // The sum wraps at 256: 0xF0 becomes 0x51.
      expected.push_back(static_cast<uint8_t>(first + 0x61));
      const std::vector<uint8_t> before(buffer.Data(), buffer.Data() + size);
      buffer.Rotate();
      const std::vector<uint8_t> block(buffer.Data(), buffer.Data() + size);
      ASSERT_EQ(block, expected) << "after rotation " << i;
      if (size > 1) {
        ASSERT_NE(block, before) << "rotation " << i << " left the block as it was";
      }
    }
  }
}

TEST(DiskWriteTestStatusTest, FlagsCompletionAndByteBudget) {
  DiskWriteTestStatus status;
  status.Reset();
  status.AddJob();
  status.AddJob();
  status.JobFinished();
  EXPECT_EQ(status.GetFlags(), 0);
  status.JobFinished();
  EXPECT_EQ(status.GetFlags(), DiskWriteTestStatus::DWS_COMPLETE);

  DiskWriteTestStatus stopped;
  stopped.Reset();
  stopped.AddJob();
  stopped.SetFlag(DiskWriteTestStatus::DWS_MAX_TIME);
  const int64_t stopTime = stopped.GetStopTime();
  stopped.SetFlag(DiskWriteTestStatus::DWS_CANCELLED);
  EXPECT_EQ(stopped.GetStopTime(), stopTime) << "the first flag notes the time";
  // After a stop flag, the end of the last job must not add DWS_COMPLETE, so a stopped test can be
  // told from a finished one.
  stopped.JobFinished();
  EXPECT_EQ(stopped.GetFlags(),
            DiskWriteTestStatus::DWS_MAX_TIME | DiskWriteTestStatus::DWS_CANCELLED);

  stopped.SetByteBudget(100);
  EXPECT_EQ(stopped.TakeBytes(60), 60u);
  EXPECT_EQ(stopped.TakeBytes(60), 40u);
  EXPECT_EQ(stopped.TakeBytes(1), 0u);
  // 40 bytes were granted and 35 written, so 5 return to the spent budget and a request for 10
  // gets those 5.
  stopped.BytesWritten(40, 35);
  EXPECT_EQ(stopped.TakeBytes(10), 5u) << "what a short write left goes back";
}

// The free-space guard: bytes being written count as gone, the free space
// is read again at least every kSpaceCheckBytes, and what others take
// meanwhile stops the writers above the reserve, with the reason.
TEST(DiskWriteTestStatusTest, TheGuardKeepsTheReserveFree) {
  constexpr uint64_t kM = 1ULL << 20;
  // The guard keeps a margin per writer on top of the reserve. Adding the same margin for two
  // writers to the free space leaves round numbers: 20 MiB free less the 10 MiB reserve is 10 MiB
  // to write.
  const uint64_t slack = DiskWriteTestStatus::kBlockSlackPerWriter * 2;
  int64_t freeNow = static_cast<int64_t>(20 * kM + slack);
  int reads = 0;
  DiskWriteTestStatus status;
  status.Reset();
  status.GuardFreeSpace(
      [&] {
        ++reads;
        return freeNow;
      },
      64 * kM, 10 * kM, 2);
  // Three writers take a block each before any write ends: each reading
  // counts the blocks taken before it as gone.
  EXPECT_EQ(status.TakeBytes(3 * kM), 3 * kM);
  EXPECT_EQ(status.TakeBytes(3 * kM), 3 * kM);
  EXPECT_EQ(status.TakeBytes(3 * kM), 3 * kM);
  EXPECT_EQ(reads, 3) << "each block beyond the last reading's grant reads again";
  // The bytes leave the free space and the in-flight count together; if they stayed in flight they
  // would be counted twice. 20 - 9 = 11 MiB are now free besides the margin.
  freeNow -= static_cast<int64_t>(9 * kM);
  for (int i = 0; i < 3; ++i) status.BytesWritten(3 * kM, 3 * kM);
  // Someone else takes all but 512 KiB above the reserve.
  freeNow -= static_cast<int64_t>(kM / 2);
  // 10.5 MiB less the reserve of 10 leaves 0.5, so the request for 3 MiB is cut and not refused.
  EXPECT_EQ(status.TakeBytes(3 * kM), kM / 2);
  EXPECT_TRUE(status.SpaceStopText().empty());
  EXPECT_EQ(status.TakeBytes(3 * kM), 0u) << "the 512 KiB in flight leave nothing";
  // The text gives the free space as read, margin included and in-flight bytes not taken off,
  // hence 10.6 and not 10.5.
  EXPECT_EQ(status.SpaceStopText(),
            "Stopped disk write test since storage ran out of space, total: 64.0 MB, available: "
            "10.6 MB, reserve: 10.0 MB");
  freeNow += static_cast<int64_t>(5 * kM);
  EXPECT_EQ(status.TakeBytes(kM), 0u) << "stopped stays stopped";

  DiskWriteTestStatus unreadable;
  unreadable.GuardFreeSpace([] { return int64_t{-1}; }, 64 * kM, 0, 1);
  EXPECT_EQ(unreadable.TakeBytes(kM), 0u) << "free space that cannot be read counts as none";
}

TEST(JobWriteStatsTest, MessagesSnapshotsAndOpenFiles) {
  JobWriteStats stats(3);
  stats.AddMessage(JobWriteStats::MSG_NOTICE, "n");
  EXPECT_EQ(stats.GetMessage(0).text, "n");
  EXPECT_EQ(stats.GetMessage(-1).kind, 0);
  EXPECT_EQ(stats.GetMessage(1).kind, 0);
  EXPECT_EQ(stats.GetMessage(1).text, "");

  EXPECT_FALSE(stats.HasNewData());
  stats.AddSample(4096, 1, 10, 20);
  EXPECT_TRUE(stats.HasNewData());
  // The rates come from the 0.5 s passed in and not from the sample's own times: 4096 / 0.5 =
  // 8192.
  const WriteStatsData row(stats, 0.5);
  EXPECT_EQ(row.index, 3);
  EXPECT_EQ(row.bytes, 4096u);
  EXPECT_DOUBLE_EQ(row.bytesPerSecond, 8192.0);
  EXPECT_DOUBLE_EQ(row.writesPerSecond, 2.0);
  stats.MarkSnapshot();
  EXPECT_FALSE(stats.HasNewData());
  EXPECT_TRUE(stats.GetWriteTimes().empty());
  stats.AddSample(0, 0, 30, 40);
  EXPECT_FALSE(stats.HasNewData()) << "an interval without bytes is no new data";

  TempFolder temp;
  auto first = std::make_shared<TestFile>(temp / "a", 1, false);
  auto second = std::make_shared<TestFile>(temp / "b", 1, false);
  ASSERT_NE(first->open(), nullptr);
  ASSERT_NE(second->open(), nullptr);
  stats.AddOpenFile(first);
  stats.AddOpenFile(second);
  second->close();
  // second is closed, but first stands ahead of it and is still open, so neither is let go.
  stats.ReleaseClosedFiles();
  EXPECT_EQ(stats.GetOpenFileCount(), 2u) << "freed in opening order";
  first->close();
  stats.ReleaseClosedFiles();
  EXPECT_EQ(stats.GetOpenFileCount(), 0u);
  EXPECT_EQ(stats.GetFilesOpened(), 2u);
}

TEST(DiskWriteWorkerJobTest, OneStepPerBlockAndOneClosingStepPerFile) {
  TempFolder temp;
  WriteTest test(temp.Path(), 4 * 4096, 4096, 3);
  const std::shared_ptr<JobWriteStats> prepared = test.Prepare();
  EXPECT_EQ(prepared->GetMessageCount(), 0) << prepared->GetMessage(0).text;
  ASSERT_TRUE(fs::is_directory(test.folder->getFolderPath()));
  test.status->Reset();

  test.StartWriters(1);
  const size_t steps = test.drive->RunAll();
  EXPECT_EQ(steps, 3u * (4 + 1));
  EXPECT_EQ(test.status->GetFlags(), DiskWriteTestStatus::DWS_COMPLETE);
  EXPECT_EQ(test.status->GetActiveJobs(), 0);
  const JobWriteStats& stats = *test.writers[0];
  EXPECT_EQ(stats.GetBytesWritten(), 3u * 4 * 4096);
  EXPECT_EQ(stats.GetWriteCount(), 12u);
  EXPECT_EQ(stats.GetFilesOpened(), 3u);
  for (int n = 1; n <= 3; ++n) {
    const fs::path file =
        fs::path(test.folder->getFolderPath()) / ("test1-file" + std::to_string(n) + ".tmp");
    EXPECT_EQ(fs::file_size(file), 4u * 4096) << file;
  }
}

TEST(DiskWriteWorkerJobTest, LastBlockOfAnUnevenFileIsShorterAndWritersShareFiles) {
  TempFolder temp;
  WriteTest test(temp.Path(), 10000, 4096, 5);
  ASSERT_EQ(test.Prepare()->GetMessageCount(), 0);
  test.status->Reset();
  test.StartWriters(3);
  test.drive->RunAll();
  EXPECT_EQ(test.status->GetFlags(), DiskWriteTestStatus::DWS_COMPLETE);
  // Each file is written as 4096 + 4096 + 1808 bytes. How the five files fall to the three writers
  // is left open; the sum of files opened must be five.
  EXPECT_EQ(test.TotalBytes(), 5u * 10000);
  uint64_t files = 0;
  for (const auto& stats : test.writers) files += stats->GetFilesOpened();
  EXPECT_EQ(files, 5u);
  for (const auto& entry : fs::directory_iterator(test.folder->getFolderPath()))
    EXPECT_EQ(entry.file_size(), 10000u) << entry.path();
}

TEST(DiskWriteWorkerJobTest, ShortWritesAdvanceByWhatWasWritten) {
  TempFolder temp;
  WriteTest test(temp.Path(), 8192, 4096, 1);
  test.folder->setHandleMaker([](const std::string& path) {
    return std::make_shared<ScriptedWriteHandle>(path, 1000, -1);
  });
  ASSERT_EQ(test.Prepare()->GetMessageCount(), 0);
  test.status->Reset();
  test.StartWriters(1);
  test.drive->RunAll();
  EXPECT_EQ(test.status->GetFlags(), DiskWriteTestStatus::DWS_COMPLETE);
  const JobWriteStats& stats = *test.writers[0];
  EXPECT_EQ(stats.GetBytesWritten(), 8192u);
  // Each request starts where the last write ended and asks for a full block again. Finishing
  // every 4096-byte block first would take 5 writes per block, 10 in all, and not 9.
  EXPECT_EQ(stats.GetWriteCount(), 9u) << "8 writes of 1000 bytes and one of 192";
  EXPECT_EQ(fs::file_size(fs::path(test.folder->getFolderPath()) / "test1-file1.tmp"), 8192u);
}

TEST(DiskWriteWorkerJobTest, FailedWriteStopsTheTestWithItsError) {
  TempFolder temp;
  WriteTest test(temp.Path(), 8 * 4096, 4096, 2);
  // Eight blocks per file and a failure at the third write of a handle, so no file can be
  // finished. UINT32_MAX leaves the length uncapped.
  test.folder->setHandleMaker([](const std::string& path) {
    return std::make_shared<ScriptedWriteHandle>(path, UINT32_MAX, 2);
  });
  ASSERT_EQ(test.Prepare()->GetMessageCount(), 0);
  test.status->Reset();
  test.StartWriters(2);
  test.drive->RunAll();
  const uint16_t flags = test.status->GetFlags();
  EXPECT_TRUE(flags & DiskWriteTestStatus::DWS_WRITE_FAILED);
  EXPECT_FALSE(flags & DiskWriteTestStatus::DWS_COMPLETE);
  EXPECT_EQ(test.status->GetActiveJobs(), 0);
  int errors = 0;
  for (const auto& stats : test.writers) {
    for (int32_t i = 0; i < stats->GetMessageCount(); ++i) {
      const JobWriteStats::Message message = stats->GetMessage(i);
      EXPECT_EQ(message.kind, JobWriteStats::MSG_ERROR);
      EXPECT_EQ(message.text.rfind(
                    "Error writing file '" + test.folder->getFolderPath() + "/test1-file", 0),
                0u)
          << message.text;
      EXPECT_NE(message.text.find("Input/output error"), std::string::npos) << message.text;
      ++errors;
    }
  }
  // The first failure sets a flag that stops the other writer, which may or may not reach an error
  // of its own before it, so the count has only a lower bound.
  EXPECT_GE(errors, 1);
}

TEST(DiskWriteWorkerJobTest, WritersNeverWriteBeyondTheByteBudget) {
  TempFolder temp;
  WriteTest test(temp.Path(), 4 * 4096, 4096, 4);
  ASSERT_EQ(test.Prepare()->GetMessageCount(), 0);
  test.status->Reset();
  // The files could take 65536 bytes, so the budget runs out first. The last grant is cut to fit,
  // and the total comes to exactly 10000, as in 4096 + 4096 + 1808.
  test.status->SetByteBudget(10000);
  test.StartWriters(3);
  test.drive->RunAll();
  EXPECT_EQ(test.TotalBytes(), 10000u);
  uint64_t onDisk = 0;
  for (const auto& entry : fs::directory_iterator(test.folder->getFolderPath()))
    onDisk += entry.file_size();
  EXPECT_EQ(onDisk, 10000u);
  EXPECT_EQ(test.status->GetActiveJobs(), 0);
}

TEST(DiskWriteWorkerJobTest, StopFlagEndsEveryWriterAtItsNextStep) {
  TempFolder temp;
  WriteTest test(temp.Path(), 64 * 4096, 4096, 2);
  ASSERT_EQ(test.Prepare()->GetMessageCount(), 0);
  test.status->Reset();
  test.StartWriters(2);
  // The writers already hold open files but have not run, so their first step must see the flag,
  // end the job and write nothing.
  test.status->SetFlag(DiskWriteTestStatus::DWS_CANCELLED);
  test.drive->RunAll();
  EXPECT_EQ(test.TotalBytes(), 0u);
  EXPECT_EQ(test.status->GetActiveJobs(), 0);
  EXPECT_FALSE(test.status->GetFlags() & DiskWriteTestStatus::DWS_COMPLETE);

  auto job = std::make_unique<DiskWriteWorkerJob>(
      9, DiskWriteWorkerJob::kNextFile, nullptr, test.status, std::make_shared<JobWriteStats>(9),
      test.manager, test.drive, kWriteDrive, test.settings, test.params, "");
  EXPECT_FALSE(job->OpenNextFile());
  EXPECT_EQ(job->GetState(), DiskWriteWorkerJob::kCancelled);
}

TEST(DiskWriteWorkerJobTest, PrepareReportsMissingPathsAndFullDisks) {
  TempFolder temp;
  {
    WriteTest test(temp / "new/deeper", 4096, 4096, 1);
    const auto stats = test.Prepare();
    ASSERT_EQ(stats->GetMessageCount(), 1);
    EXPECT_EQ(stats->GetMessage(0).kind, JobWriteStats::MSG_NOTICE);
    EXPECT_EQ(stats->GetMessage(0).text, "Path '" + temp / "new/deeper" +
                                             "' does not exist. Created '" + temp / "new/deeper" +
                                             "' to perform the test.");
    EXPECT_TRUE(fs::is_directory(test.folder->getFolderPath()));
  }
  {
    // The parent is an ordinary file, so creating a folder below it fails whatever rights the test
    // runs with.
    const std::string blocked = temp.Write("file", "x") + "/sub";
    WriteTest test(blocked, 4096, 4096, 1);
    const auto stats = test.Prepare();
    ASSERT_EQ(stats->GetMessageCount(), 1);
    EXPECT_EQ(stats->GetMessage(0).kind, JobWriteStats::MSG_ERROR);
    EXPECT_EQ(stats->GetMessage(0).text.rfind("Could not find path '" + blocked +
                                                  "'. Could not create path. Check folder "
                                                  "permissions.",
                                              0),
              0u)
        << stats->GetMessage(0).text;
  }
  {
    // A reserve of the whole drive: whatever others write meanwhile, the
    // free space never exceeds it.
    WriteTest test(temp.Path(), 4096, 4096, 1);
    test.settings->SetValueFromText(TransferSettings::kDiskMinFreeSpace, "100");
    const auto stats = test.Prepare();
    ASSERT_EQ(stats->GetMessageCount(), 1);
    EXPECT_EQ(stats->GetMessage(0).kind, JobWriteStats::MSG_ERROR);
    EXPECT_EQ(stats->GetMessage(0).text.rfind(
                  "Cannot start disk write test since storage ran out of space, total: ", 0),
              0u)
        << stats->GetMessage(0).text;
    // A failed preparation sets no failure flag; its error message is what tells that the writers
    // must not start.
    EXPECT_EQ(test.status->GetFlags(), DiskWriteTestStatus::DWS_COMPLETE)
        << "the preparation alone completes; the holder resets before the writers";
  }
}

TEST(DiskWriteWorkerJobTest, ReserveAndSpaceTable) {
  // Settings that ask for less than 5% of the drive (256 MiB at most) get
  // that much all the same.
  EXPECT_EQ(DiskWriteSpaceReserve("150", 0, 1000), 1000u);
  EXPECT_EQ(DiskWriteSpaceReserve("-5", 0, 1000), 50u);
  EXPECT_EQ(DiskWriteSpaceReserve("0.0", 0, 1000), 50u);
  EXPECT_EQ(DiskWriteSpaceReserve("not a number", 0, 1000), 50u);
  EXPECT_EQ(DiskWriteSpaceReserve("10", 0, 1000), 100u);
  // 1 GiB beats the 100 bytes of 10%, though the drive has just 1000 bytes: the result is not held
  // to the drive's size.
  EXPECT_EQ(DiskWriteSpaceReserve("10", 1, 1000), 1ULL << 30);
  EXPECT_EQ(DiskWriteSpaceReserve("0", -4, 1000), 50u);
  // 5% of 100 GiB would be 5 GiB, so the 256 MiB cap applies; the 1% below is 1 GiB and stands,
  // being more than the cap.
  EXPECT_EQ(DiskWriteSpaceReserve("0.0", 0, 100ULL << 30), 256ULL << 20);
  EXPECT_EQ(DiskWriteSpaceReserve("1", 0, 100ULL << 30), (100ULL << 30) / 100);

  constexpr uint64_t kG = 1ULL << 30;
  struct Case {
    uint64_t total, available, reserve, maxBytes;
    bool ok;
    int32_t kind;
    uint64_t allowed;
    std::string text;
  };
  // What may be written is available less reserve. 6 - 1 = 5 GiB covers the 5 asked for; 4 - 1 = 3
  // passes with a limit noted; 1 - 1 = 0 is refused. A total of 0 is reported as a folder that
  // cannot be accessed, not as a full drive.
  const std::vector<Case> cases = {
      {kG * 10, kG * 6, kG, kG * 5, true, 0, 0, ""},
      {kG * 10, kG * 4, kG, kG * 5, true, JobWriteStats::MSG_SPACE_LIMIT, kG * 3,
       "Stopped disk write test since storage ran out of space, total: 10.0 GB, available: 4.0 "
       "GB"},
      {kG * 10, kG, kG, kG * 5, false, JobWriteStats::MSG_ERROR, 0,
       "Cannot start disk write test since storage ran out of space, total: 10.0 GB, available: "
       "1.0 GB"},
      {0, 0, 0, 500, false, JobWriteStats::MSG_ERROR, 0,
       "Cannot access test folder '/base'. Check folder permissions."},
  };
  for (const Case& c : cases) {
    JobWriteStats stats(0);
    EXPECT_EQ(
        DiskWriteWorkerJob::CheckSpace(c.total, c.available, c.reserve, c.maxBytes, "/base", stats),
        c.ok)
        << c.available;
    EXPECT_EQ(stats.GetMessage(0).kind, c.kind) << c.available;
    EXPECT_EQ(stats.GetMessage(0).text, c.text);
    // Stays 0 unless the space cuts the test short, so 0 with a true result means no limit from
    // the space.
    EXPECT_EQ(stats.GetAllowedBytes(), c.allowed);
  }
}
