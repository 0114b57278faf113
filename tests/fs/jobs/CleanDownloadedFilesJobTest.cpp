#include "fs/jobs/CleanDownloadedFilesJob.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "core/CoreLock.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "support/FakeFilesController.h"
#include "support/LogCapture.h"
#include "support/ScanFolderFixture.h"
#include "support/WaitFor.h"

namespace {

bool Exists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

FakeFilesController::Options Selective(bool selective) {
  FakeFilesController::Options options;
  options.selective = selective;
  return options;
}

// Makes the parent folders of path and writes bytes there.
void WriteWithFolders(const std::string& path, const std::string& bytes) {
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    mkdir(path.substr(0, at).c_str(), 0755);
  }
  FILE* file = fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr) << path;
  fwrite(bytes.data(), 1, bytes.size(), file);
  fclose(file);
}

// A selective folder's files lose their local copies and download files,
// and their entries leave the selection but stay known; empty files are
// left alone, and a file already gone is no failure.
TEST(CleanDownloadedFilesJobTest, DeletesCopiesAndDownloadFilesOfNonEmptyFiles) {
  FakeFilesController fake(Selective(true));
  fake.Install();
  SyncFilesController& controller = fake.Controller();
  ScopedCoreLock lock;
  SyncFileEntry* kept = fake.AddFile("a.bin", 100, 1700000000);
  SyncFileEntry* nested = fake.AddFile("sub/b.bin", 50, 1700000000);
  SyncFileEntry* gone = fake.AddFile("gone.bin", 70, 1700000000);
  SyncFileEntry* empty = fake.AddFile("empty", 0, 1700000000);
  fake.WriteFile("a.bin", std::string(100, 'a'), 1700000000);
  ASSERT_EQ(mkdir((fake.Folder() / "sub").c_str(), 0755), 0);
  fake.WriteFile("sub/b.bin", std::string(50, 'b'), 1700000000);
  fake.WriteFile("empty", "", 1700000000);
  const std::string download = kept->GetDownloadPath(controller.GetShare());
  WriteWithFolders(download, "partial");

  LogCapture log(0xFFFFFFFF);
  CleanDownloadedFilesJob job(controller);
  ASSERT_EQ(job.GetNextStep(controller), BaseEntryJob::PERFORM_DISK);
  ASSERT_EQ(job.GetFiles().size(), 3u);
  EXPECT_TRUE(log.Contains("FC[FAKE:0001]: Clean downloaded files job: add file \"" +
                           (fake.Folder() / "a.bin") + "\""));
  EXPECT_FALSE(log.Contains("add file \"" + (fake.Folder() / "empty") + "\""));

  ASSERT_TRUE(job.Perform(controller));
  EXPECT_FALSE(Exists(fake.Folder() / "a.bin"));
  EXPECT_FALSE(Exists(fake.Folder() / "sub/b.bin"));
  EXPECT_FALSE(Exists(download));
  EXPECT_TRUE(Exists(fake.Folder() / "empty"));
  EXPECT_FALSE(log.Contains("unable to delete file"));
  EXPECT_FALSE(log.Contains("unable to delete temp files"));

  ASSERT_TRUE(job.Complete(controller));
  EXPECT_TRUE(log.Contains("FC[FAKE:0001]: Clean downloaded files job completed"));
  for (SyncFileEntry* entry : {kept, nested, gone}) {
    EXPECT_EQ(fake.Find(entry->GetRelativePath()), entry);
    EXPECT_FALSE(entry->IsSelectedForDownload()) << entry->GetRelativePath();
  }
  EXPECT_TRUE(empty->IsSelectedForDownload());
}

// A file that cannot be deleted (a folder with contents stands at its
// path) is logged, and the others still go.
TEST(CleanDownloadedFilesJobTest, AFileThatCannotBeDeletedIsLogged) {
  FakeFilesController fake(Selective(true));
  fake.Install();
  SyncFilesController& controller = fake.Controller();
  ScopedCoreLock lock;
  fake.AddFile("x.bin", 10, 1700000000);
  fake.AddFile("y.bin", 10, 1700000000);
  ASSERT_EQ(mkdir((fake.Folder() / "x.bin").c_str(), 0755), 0);
  fake.WriteFile("x.bin/inside", "i", 1700000000);
  fake.WriteFile("y.bin", std::string(10, 'y'), 1700000000);

  LogCapture log(0xFFFFFFFF);
  CleanDownloadedFilesJob job(controller);
  ASSERT_EQ(job.GetNextStep(controller), BaseEntryJob::PERFORM_DISK);
  ASSERT_TRUE(job.Perform(controller));
  EXPECT_TRUE(log.Contains("FC[FAKE:0001]: Clean downloaded files job: unable to delete file " +
                           (fake.Folder() / "x.bin") + " - "));
  EXPECT_TRUE(Exists(fake.Folder() / "x.bin/inside"));
  EXPECT_FALSE(Exists(fake.Folder() / "y.bin"));
  EXPECT_TRUE(job.Complete(controller));
}

// Without selective sync the job ends at once and logs nothing; queueing
// it is logged and leaves one job waiting.
TEST(CleanDownloadedFilesJobTest, NotSelectiveEndsAtOnce) {
  FakeFilesController fake(Selective(false));
  fake.Install();
  SyncFilesController& controller = fake.Controller();
  fake.AddFile("a.bin", 100, 1700000000);
  LogCapture log(0xFFFFFFFF);
  EXPECT_TRUE(controller.QueueCleanDownloadedFiles());
  EXPECT_TRUE(log.Contains("FC[FAKE:0001]: Queue clean downloaded files job"));
  EXPECT_EQ(fake.CountJobs("CleanDownloadedFilesJob"), 1u);
  ScopedCoreLock lock;
  log.Clear();
  CleanDownloadedFilesJob job(controller);
  EXPECT_EQ(job.GetNextStep(controller), BaseEntryJob::SKIP);
  EXPECT_TRUE(job.GetFiles().empty());
  EXPECT_FALSE(log.Contains("Clean downloaded files job"));
}

// Entries are held by weak reference between the steps: one that left the
// tree meanwhile, or changed, is skipped at completion; the disk step works
// on the copies alone.
TEST(CleanDownloadedFilesJobTest, EntriesThatChangedMeanwhileAreSkipped) {
  FakeFilesController fake(Selective(true));
  fake.Install();
  SyncFilesController& controller = fake.Controller();
  ScopedCoreLock lock;
  fake.AddFile("removed.bin", 10, 1700000000);
  SyncFileEntry* changed = fake.AddFile("changed.bin", 10, 1700000000);
  SyncFileEntry* same = fake.AddFile("same.bin", 10, 1700000000);

  CleanDownloadedFilesJob job(controller);
  ASSERT_EQ(job.GetNextStep(controller), BaseEntryJob::PERFORM_DISK);
  controller.GetTree().RemoveEntry(fake.Find("removed.bin"));
  changed->SetOTime(99);
  ASSERT_TRUE(job.Perform(controller));
  ASSERT_TRUE(job.Complete(controller));
  EXPECT_TRUE(changed->IsSelectedForDownload());
  EXPECT_FALSE(same->IsSelectedForDownload());
  EXPECT_EQ(fake.Find("removed.bin"), nullptr);
}

// Asked from a thread of its own, as the local API asks, the clean-up runs
// through the folder's queue on the real pools: the copies go on the disk
// thread and the completion logs on the core thread.
TEST(CleanDownloadedFilesJobTest, QueuedFromAnotherThreadRunsOnThePools) {
  ScanFolderFixture fixture;
  FILE* file = fopen(fixture.Path("big.bin").c_str(), "wb");
  ASSERT_NE(file, nullptr);
  fputs("0123456789", file);
  fclose(file);
  fixture.OnCore([](SyncFilesController& c) {
    c.selectiveSync = true;
    SyncFileEntry detached(c.GetShare(), PathVector::FromString("big.bin", '/'),
                           ByteVector(std::string(20, 'h').data(), 20), 1, 10,
                           SyncFileEntry::kTypeFile);
    detached.SetMTime(1700000000);
    ASSERT_NE(c.GetTree().InsertEntryCopy(detached), nullptr);
  });
  LogCapture log(0xFFFFFFFF);
  EXPECT_TRUE(fixture.Controller().QueueCleanDownloadedFiles());
  ASSERT_TRUE(WaitFor([&] { return log.Contains("FC[T]: Clean downloaded files job completed"); }));
  EXPECT_TRUE(log.Contains("FC[T]: Clean downloaded files job: add file \"" +
                           fixture.Path("big.bin") + "\""));
  EXPECT_FALSE(Exists(fixture.Path("big.bin")));
}

}  // namespace
