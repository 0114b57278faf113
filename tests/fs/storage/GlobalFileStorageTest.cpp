#include "fs/storage/GlobalFileStorage.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>

#include "core/CoreLock.h"
#include "core/ErrorInfo.h"
#include "core/RunContext.h"
#include "core/Settings.h"
#include "core/TransferSettings.h"
#include "fs/DiskIO.h"
#include "support/FakeMonotonicSeconds.h"
#include "support/LogCapture.h"
#include "support/RunSqlite3.h"
#include "support/RunningMessageThread.h"
#include "support/TempFolder.h"
#include "support/TestTransfer.h"

namespace {

// The transactions committed to a WAL database so far, read from its -wal
// file: frames of the current WAL generation (salts equal to the header's)
// whose "database size after commit" field is set.
int CountWalCommits(const std::string& walPath) {
  const std::string wal = ReadFileText(walPath);
  if (wal.size() < 32) return 0;
  auto be32 = [&wal](size_t at) {
    return (uint32_t{static_cast<uint8_t>(wal[at])} << 24) |
           (uint32_t{static_cast<uint8_t>(wal[at + 1])} << 16) |
           (uint32_t{static_cast<uint8_t>(wal[at + 2])} << 8) |
           uint32_t{static_cast<uint8_t>(wal[at + 3])};
  };
  const uint32_t pageSize = be32(8);
  int commits = 0;
  for (size_t frame = 32; frame + 24 + pageSize <= wal.size(); frame += 24 + pageSize) {
    if (wal.compare(frame + 8, 8, wal, 16, 8) != 0) break;
    if (be32(frame + 4) != 0) ++commits;
  }
  return commits;
}

ByteVector HashOf(int n) {
  std::string text = "hash-" + std::to_string(n);
  text.resize(20, '#');
  return ByteVector(text.data(), text.size());
}

class GlobalFileStorageTest : public ::testing::Test {
 protected:
  GlobalFileStorageTest()
      : savedStorage_(Settings::GetStoragePath()),
        runContext_(std::make_shared<RunContext>()),
        diskIO_(std::make_shared<DiskIO>()),
        folder_(FolderWithDeduplication(true)),
        plain_(FolderWithDeduplication(false)) {
    Settings::SetStoragePath(storage_.Path());
    runContext_->diskIO = diskIO_;
    thread_ = std::make_unique<RunningMessageThread>(runContext_);
  }
  ~GlobalFileStorageTest() override {
    Close();
    diskIO_->Stop();
    thread_.reset();
    Settings::SetStoragePath(savedStorage_);
  }

  // Made under the core lock, as the agent makes its transfers: a transfer
  // registers tasks with the core thread, which may be running.
  static std::unique_ptr<TestTransfer> FolderWithDeduplication(bool deduplication) {
    static uint64_t nextId = 40;
    const ScopedCoreLock lock;
    auto transfer = std::make_unique<TestTransfer>(BaseTransfer::kSyncFolder, ++nextId, 0);
    transfer->settings = std::make_shared<TransferSettings>(nullptr);
    TransferSettings::RegisterDefaults(*transfer->settings);
    transfer->settings->SetValueFromText(TransferSettings::kFileDeduplication,
                                         deduplication ? "true" : "false");
    return transfer;
  }

  void Start() {
    ASSERT_TRUE(thread_->RunAndWait(
        [this] { index_ = std::make_shared<GlobalFileStorage>(nullptr, diskIO_); }));
  }
  // Runs on the core thread, as core events do.
  void OnCore(std::function<void()> event) { ASSERT_TRUE(thread_->RunAndWait(std::move(event))); }
  // Waits until the service thread has run every statement posted so far and
  // their completions have run on the core thread.
  void Drain() {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ran = done->get_future();
    OnCore([&] { index_->QueueJob([] {}, [done] { done->set_value(); }); });
    ASSERT_EQ(ran.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  }
  void Add(BaseTransfer& transfer, const std::string& path, const ByteVector& hash) {
    OnCore([&] { index_->OnFileAdded(&transfer, path, hash, 100); });
  }
  void Tick() {
    OnCore([&] { index_->OnSecondsTick(0); });
    Drain();
  }
  int Commits() { return CountWalCommits(storage_ / "storage.db-wal"); }
  // Shuts the index down; it commits and closes once the last job is gone.
  void Close() {
    if (index_ == nullptr) return;
    Drain();
    OnCore([&] {
      index_->Shutdown();
      index_.reset();
    });
  }

  std::string savedStorage_;
  TempFolder storage_;
  FakeMonotonicSeconds clock_;
  std::shared_ptr<RunContext> runContext_;
  std::shared_ptr<DiskIO> diskIO_;
  std::unique_ptr<RunningMessageThread> thread_;
  std::shared_ptr<GlobalFileStorage> index_;
  std::unique_ptr<TestTransfer> folder_;
  std::unique_ptr<TestTransfer> plain_;
};

TEST_F(GlobalFileStorageTest, FilesOfDeduplicatingFoldersAreIndexedByHash) {
  LogCapture log;
  Start();
  Add(*folder_, "a/one.txt", HashOf(1));
  Add(*folder_, "two.txt", HashOf(2));
  Add(*plain_, "off.txt", HashOf(3));    // file_deduplication off: nothing
  Add(*folder_, "empty", ByteVector());  // no hash: nothing
  auto other = FolderWithDeduplication(true);
  Add(*other, "b/copy.txt", HashOf(2));  // the later report of a hash wins
  Add(*other, "c.txt", HashOf(4));
  OnCore([&] { index_->OnFileRemoved(folder_.get(), HashOf(1)); });
  OnCore([&] { index_->OnFileRemoved(plain_.get(), HashOf(4)); });  // off: kept
  OnCore([&] { index_->OnTransferRemoved(other.get()); });
  Add(*folder_, "d.txt", HashOf(5));
  Close();
  EXPECT_TRUE(log.Contains("GS: Added file \"a/one.txt\" with hash " + HashOf(1).ToString()));
  EXPECT_TRUE(log.Contains("GS: Removed file with hash " + HashOf(1).ToString()));
  EXPECT_TRUE(
      log.Contains("GS: Removed records with folder_id == " + std::to_string(other->transferId)));
  EXPECT_TRUE(log.Contains("GS: shutdown"));
  EXPECT_FALSE(log.Contains("off.txt"));
  EXPECT_FALSE(log.Contains("\"empty\""));
  EXPECT_EQ(RunSqlite3(storage_ / "storage.db", "SELECT folder_id, path FROM files ORDER BY path"),
            std::to_string(folder_->transferId) + "|d.txt\n");
  EXPECT_EQ(RunSqlite3(storage_ / "storage.db", ".schema"),
            "CREATE TABLE files(hash BLOB NOT NULL PRIMARY KEY, folder_id INTEGER, path TEXT NOT "
            "NULL) WITHOUT ROWID;\nCREATE INDEX folder_id_idx ON files(folder_id);\n");
  EXPECT_EQ(RunSqlite3(storage_ / "storage.db", "PRAGMA journal_mode"), "wal\n");
  EXPECT_EQ(PermissionBits(storage_ / "storage.db"), 0600);
  OnCore([&] { other.reset(); });
}

TEST_F(GlobalFileStorageTest, WritesAreCommittedInBatchesOfAtMostAThousand) {
  Start();
  Drain();
  const int afterCreate = Commits();
  // The first write after the start commits at once (the last commit is
  // "never"), before it runs: nothing of the batch is on disk yet.
  for (int n = 0; n < 1000; ++n) Add(*folder_, "f" + std::to_string(n), HashOf(n));
  Drain();
  EXPECT_EQ(Commits(), afterCreate);
  // The next write finds 1,000 waiting and commits them first.
  Add(*folder_, "f1000", HashOf(1000));
  Drain();
  EXPECT_EQ(Commits(), afterCreate + 1);
  Close();
  EXPECT_EQ(RunSqlite3(storage_ / "storage.db", "SELECT count(*) FROM files"), "1001\n");
}

TEST_F(GlobalFileStorageTest, ALoneWriteIsCommittedByTheFirstTickMoreThanNineSecondsLater) {
  Start();
  Add(*folder_, "first", HashOf(1));  // commits the (empty) batch before it
  Drain();
  const int before = Commits();
  clock_.Advance(2);
  Add(*folder_, "lone", HashOf(2));
  Drain();
  EXPECT_EQ(Commits(), before);
  struct Step {
    int64_t advance;
    int commits;
  };
  // From the commit at the first write: 9 seconds are not enough, 10 are.
  for (const Step& step : {Step{0, 0}, Step{7, 0}, Step{1, 1}, Step{5, 1}}) {
    clock_.Advance(step.advance);
    Tick();
    EXPECT_EQ(Commits(), before + step.commits) << "at +" << step.advance;
  }
}

// A write that fails is logged as a failure, and the writes after it go on.
TEST_F(GlobalFileStorageTest, AFailedWriteIsReportedAndDoesNotSilenceTheIndex) {
  RunSqlite3(storage_ / "storage.db",
             "CREATE TABLE files(hash BLOB NOT NULL PRIMARY KEY, folder_id INTEGER, path TEXT NOT "
             "NULL CHECK(path != 'refused')) WITHOUT ROWID");
  LogCapture log;
  Start();
  Add(*folder_, "refused", HashOf(1));
  Add(*folder_, "taken", HashOf(2));
  Close();
  EXPECT_FALSE(log.Contains("GS: Added file \"refused\""));
  EXPECT_TRUE(log.Contains("GS: failed to add a file - DB error: 275"));
  EXPECT_TRUE(log.Contains("GS: Added file \"taken\""));
  EXPECT_EQ(RunSqlite3(storage_ / "storage.db", "SELECT path FROM files"), "taken\n");
}

// A COMMIT that cannot write (the file size limit stops the -wal from
// growing) loses its batch, but the index goes on with the next one.
TEST_F(GlobalFileStorageTest, AFailedCommitIsRolledBackAndTheNextBatchIsWritten) {
  LogCapture log;
  Start();
  Add(*folder_, "first", HashOf(1));
  Add(*folder_, "lost", HashOf(2));
  Drain();
  struct stat wal {};
  ASSERT_EQ(stat((storage_ / "storage.db-wal").c_str(), &wal), 0);
  struct sigaction ignore {};
  struct sigaction savedAction {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &savedAction), 0);
  rlimit savedLimit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &savedLimit), 0);
  rlimit tight = savedLimit;
  tight.rlim_cur = static_cast<rlim_t>(wal.st_size);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
  index_->Flush();
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &savedLimit), 0);
  ASSERT_EQ(sigaction(SIGXFSZ, &savedAction, nullptr), 0);
  EXPECT_TRUE(log.Contains("sqlite3_exec failed for 'COMMIT'"));
  Add(*folder_, "kept", HashOf(3));
  Close();
  EXPECT_TRUE(log.Contains("GS: Added file \"kept\""));
  EXPECT_EQ(RunSqlite3(storage_ / "storage.db", "SELECT path FROM files"), "kept\n");
}

TEST_F(GlobalFileStorageTest, AnUnopenableIndexLeavesTheAgentRunningAndFindsNothing) {
  ASSERT_EQ(mkdir((storage_ / "storage.db").c_str(), 0700), 0);
  LogCapture log;
  Start();
  Add(*folder_, "a", HashOf(1));
  Tick();
  auto found = std::make_shared<std::promise<std::string>>();
  OnCore([&] {
    index_->LookupFile(HashOf(1), 4096,
                       [found](uint64_t offset, std::shared_ptr<DiskBuffer> buffer,
                               const ByteVector& bytes, const ErrorInfo& error) {
                         found->set_value(std::to_string(offset) + (buffer ? " buffer" : "") + " " +
                                          bytes.ToString() + " " + std::to_string(error.http_code));
                         return false;
                       });
  });
  auto answer = found->get_future();
  ASSERT_EQ(answer.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  EXPECT_EQ(answer.get(), "0  200");
  Close();
  EXPECT_FALSE(log.Contains("GS: Added file"));
  EXPECT_TRUE(log.Contains("GS: shutdown"));
}

TEST_F(GlobalFileStorageTest, ALookUpOfAnUnknownHashFindsNothing) {
  Start();
  Add(*folder_, "a", HashOf(1));
  auto found = std::make_shared<std::promise<int64_t>>();
  OnCore([&] {
    index_->LookupFile(HashOf(2), 1,
                       [found](uint64_t offset, std::shared_ptr<DiskBuffer>, const ByteVector&,
                               const ErrorInfo& error) {
                         found->set_value(error.IsError() ? -1 : static_cast<int64_t>(offset));
                         return false;
                       });
  });
  auto answer = found->get_future();
  ASSERT_EQ(answer.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  EXPECT_EQ(answer.get(), 0);
}

}  // namespace
