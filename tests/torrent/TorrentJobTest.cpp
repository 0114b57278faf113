#include "torrent/TorrentJob.h"

#include <fcntl.h>

#include "core/SharedBufferPool.h"
#include "fs/DiskBuffer.h"
#include "support/DirectIo.h"
#include "torrent/TorrentEngineFixture.h"
#include "util/Sanitizers.h"

namespace {

// A file handle whose positioned writes move half of what they are asked.
class HalfWritingHandle : public FileHandle {
 public:
  using FileHandle::FileHandle;
  uint32_t WriteAsync(const void* data, uint32_t length, uint64_t offset,
                      IOResult* result) override {
    return FileHandle::WriteAsync(data, length / 2, offset, result);
  }
  uint32_t Write(const void* data, uint32_t length) override {
    return FileHandle::Write(data, length / 2);
  }
};

// A file handle whose positioned reads answer a failed precondition.
class ChangedFileHandle : public FileHandle {
 public:
  using FileHandle::FileHandle;
  uint32_t ReadAsync(void*, uint32_t, uint64_t, IOResult* result) override {
    if (result != nullptr) result->error.http_code = 412;
    return 0;
  }
};

class TorrentJobTest : public TorrentEngineFixture {
 protected:
  // Queues a job and waits for its completion.
  void Run(std::unique_ptr<Worker::Job> job, bool* done) {
    ASSERT_TRUE(torrent_->QueueDiskJob(std::move(job), false));
    ASSERT_TRUE(Pump([done] { return *done; }));
  }
};

TEST_F(TorrentJobTest, ReadAtFileEndSucceedsAndShortReadFailsWithFileChanged) {
  const std::string bytes(10000, 'x');
  folder_.Write("file.bin.!sync", bytes);
  Make(10000, 4096);
  struct Case {
    uint64_t offset;
    uint64_t length;
    SYNC_ERROR expected;
  };
  for (const Case& c : {Case{8192, 1808, SE_NO_ERROR}, Case{8192, 1809, SE_FS_FILE_CHANGED},
                        Case{0, 4096, SE_NO_ERROR}}) {
    SCOPED_TRACE(c.length);
    bool done = false;
    ErrorInfo result;
    auto buffer = std::make_shared<DiskBuffer>(c.length);
    Run(std::make_unique<ReadJob>(
            torrent_.get(),
            [&](const ErrorInfo& error, const std::shared_ptr<DiskBuffer>&) {
              result = error;
              done = true;
            },
            c.offset, buffer, kSuffixFile),
        &done);
    EXPECT_EQ(result.sync_error, c.expected);
    if (c.expected == SE_NO_ERROR) {
      EXPECT_EQ(std::string(buffer->Data(), buffer->Data() + c.length),
                bytes.substr(c.offset, c.length));
    }
  }
}

TEST_F(TorrentJobTest, JobOfRemovedTorrentDoesNoIoAndCompletesWithoutError) {
  Make(10000, 4096);
  auto buffer = std::make_shared<DiskBuffer>(100);
  memset(buffer->Data(), 'a', 100);
  bool done = false;
  ErrorInfo result = ErrorInfo(SE_FS_FILE_CHANGED);
  std::unique_ptr<Worker::Job> job = std::make_unique<WriteChunkJob>(
      torrent_.get(),
      [&](const ErrorInfo& error) {
        result = error;
        done = true;
      },
      0, buffer);
  torrent_->Remove("gone");
  // Forced, or a removed torrent drops it unrun.
  ASSERT_TRUE(torrent_->QueueDiskJob(std::move(job), true));
  ASSERT_TRUE(Pump([&] { return done; }));
  EXPECT_FALSE(result.IsError());
  struct stat info {};
  EXPECT_NE(stat((folder_ / "file.bin.!sync").c_str(), &info), 0);
}

TEST_F(TorrentJobTest, WriteInsideFileLeavesFollowingBytesAndEndWriteKeepsLength) {
  folder_.Write("file.bin.!sync", std::string(10000, 'o'));
  Make(10000, 4096, [](TorrentFile::InitArgs& args, TorrentFile& t) {
    t.GetSettings().unbuffered_io = true;
    args.unbuffered_io_usable = true;
  });
  for (uint64_t offset : {uint64_t{4096}, uint64_t{9000}}) {
    const uint64_t length = offset == 9000 ? 1000 : 100;
    auto buffer = std::make_shared<DiskBuffer>(length);
    memset(buffer->Data(), 'n', length);
    bool done = false;
    ErrorInfo result;
    Run(std::make_unique<WriteChunkJob>(
            torrent_.get(),
            [&](const ErrorInfo& error) {
              result = error;
              done = true;
            },
            offset, buffer),
        &done);
    EXPECT_FALSE(result.IsError()) << result.ToString();
  }
  torrent_->GetFileStorage()->CloseAll();
  std::string expected(10000, 'o');
  expected.replace(4096, 100, std::string(100, 'n'));
  expected.replace(9000, 1000, std::string(1000, 'n'));
  EXPECT_EQ(ReadFileText(folder_ / "file.bin.!sync"), expected);
}

TEST_F(TorrentJobTest, WriteThatStaysShortFailsWithEio) {
  TorrentFile& torrent = Make(10000, 4096, [](TorrentFile::InitArgs& args, TorrentFile&) {
    args.make_handle = [](const std::string& path) {
      return std::make_shared<HalfWritingHandle>(path);
    };
  });
  auto buffer = std::make_shared<DiskBuffer>(4096);
  memset(buffer->Data(), 'h', 4096);
  bool done = false;
  ErrorInfo result;
  Run(std::make_unique<WriteChunkJob>(
          &torrent,
          [&](const ErrorInfo& error) {
            result = error;
            done = true;
          },
          0, buffer),
      &done);
  EXPECT_EQ(result.system_error, EIO);
  // The completion of a chunk write raises the write error.
  torrent.SwitchState(TorrentFile::DOWNLOAD);
  torrent.StartDownloadPiece(0, 4096);
  torrent.OnDoneWriteToDisk(0, result, 0);
  EXPECT_EQ(torrent.GetFileErrorCode(), TorrentFile::ERROR_WRITE_TO_DISK);
}

TEST_F(TorrentJobTest, ReadOfChangedFileRaisesFileChanged) {
  TorrentFile& torrent = Make(10000, 4096, [](TorrentFile::InitArgs& args, TorrentFile&) {
    args.make_handle = [](const std::string& path) {
      return std::make_shared<ChangedFileHandle>(path);
    };
  });
  folder_.Write("file.bin.!sync", std::string(10000, 'c'));
  torrent.SwitchState(TorrentFile::DOWNLOAD);
  bool done = false;
  ErrorInfo result;
  torrent.ReadRange(0, 100,
                    [&](const ErrorInfo& error, uint64_t, const std::shared_ptr<DiskBuffer>&) {
                      result = error;
                      done = true;
                    });
  ASSERT_TRUE(Pump([&] { return done; }));
  EXPECT_EQ(result.http_code, 412);
  EXPECT_EQ(torrent.GetFileErrorCode(), TorrentFile::ERROR_FILE_CHANGED);
}

TEST_F(TorrentJobTest, UnbufferedWritesPadOnlyTheFileEnd) {
  const DirectIo direct = ProbeDirectIo(folder_.Path());
  folder_.Write("file.bin.!sync", std::string(10000, 'o'));
  TorrentFile& torrent = Make(10000, 4096, [](TorrentFile::InitArgs& args, TorrentFile& t) {
    t.GetSettings().unbuffered_io = true;
    args.unbuffered_io_usable = true;
  });
  ErrorInfo error;
  ASSERT_TRUE(torrent.GetFileStorage()->GetSuffixHandle(1, &error)->IsOpen());
  EXPECT_EQ(torrent.GetFileStorage()->GetDirectAlignment() != 0, direct.opens);
  struct Case {
    uint64_t offset;
    uint64_t length;
  };
  std::string expected(10000, 'o');
  // Aligned inside, unaligned inside, the aligned last piece padded.
  for (const Case& c : {Case{0, 4096}, Case{5000, 100}, Case{8192, 1808}}) {
    SCOPED_TRACE(c.offset);
    auto buffer = std::make_shared<DiskBuffer>(c.length);
    memset(buffer->Data(), 'n' + static_cast<char>(c.offset % 7), c.length);
    expected.replace(c.offset, c.length,
                     std::string(c.length, 'n' + static_cast<char>(c.offset % 7)));
    bool done = false;
    ErrorInfo result;
    Run(std::make_unique<WriteChunkJob>(
            &torrent,
            [&](const ErrorInfo& written) {
              result = written;
              done = true;
            },
            c.offset, buffer),
        &done);
    EXPECT_FALSE(result.IsError()) << result.ToString();
  }
  torrent.GetFileStorage()->CloseAll();
  EXPECT_EQ(ReadFileText(folder_ / "file.bin.!sync"), expected);
}

TEST_F(TorrentJobTest, AsynchronousReadsAndWritesComplete) {
#if defined(QM_THREAD_SANITIZER)
  GTEST_SKIP() << "AIO completions run on threads the C library starts unseen";
#endif
  TorrentFile& torrent = Make(
      10000, 4096, [](TorrentFile::InitArgs&, TorrentFile& t) { t.GetSettings().async_io = true; });
  ASSERT_TRUE(torrent.GetFileStorage()->UsesAsyncIO());
  auto buffer = std::make_shared<DiskBuffer>(1808);
  memset(buffer->Data(), 'a', 1808);
  bool done = false;
  ErrorInfo result = ErrorInfo(SE_FS_FILE_CHANGED);
  Run(std::make_unique<WriteChunkJob>(
          &torrent,
          [&](const ErrorInfo& error) {
            result = error;
            done = true;
          },
          8192, buffer),
      &done);
  EXPECT_FALSE(result.IsError()) << result.ToString();
  auto read = std::make_shared<DiskBuffer>(1808);
  done = false;
  result = ErrorInfo(SE_FS_FILE_CHANGED);
  Run(std::make_unique<ReadJob>(
          &torrent,
          [&](const ErrorInfo& error, const std::shared_ptr<DiskBuffer>&) {
            result = error;
            done = true;
          },
          8192, read, kSuffixFile),
      &done);
  EXPECT_FALSE(result.IsError()) << result.ToString();
  EXPECT_EQ(std::string(read->Data(), read->Data() + 1808), std::string(1808, 'a'));
}

TEST_F(TorrentJobTest, TorrentJobsRunFirstInAscendingOffset) {
  Make(10000, 4096);
  auto buffer = std::make_shared<DiskBuffer>(10);
  std::unique_ptr<Worker::Job> low =
      std::make_unique<ReadJob>(torrent_.get(), nullptr, 100, buffer, kSuffixFile);
  std::unique_ptr<Worker::Job> high =
      std::make_unique<ReadJob>(torrent_.get(), nullptr, 5000, buffer, kSuffixFile);
  struct OtherJob : Worker::Job {
    bool Execute() override { return true; }
    bool Complete() override { return true; }
  };
  std::unique_ptr<Worker::Job> other = std::make_unique<OtherJob>();
  EXPECT_TRUE(low->ShouldRunBefore(high));
  EXPECT_FALSE(high->ShouldRunBefore(low));
  EXPECT_TRUE(high->ShouldRunBefore(other));
  low.reset();
  high.reset();
}

TEST_F(TorrentJobTest, HashJobDigestsTheBuffer) {
  Make(10000, 4096);
  auto buffer = std::make_shared<DiskBuffer>(3);
  memcpy(buffer->Data(), "abc", 3);
  bool done = false;
  ByteVector digest;
  workers_->AddJob(std::make_unique<HashJob>(
      torrent_.get(), Sha1Provider::Instance().CreatePieceHash(), 0, 3, buffer,
      [&](ByteVector hash, const ErrorInfo&, const std::shared_ptr<DiskBuffer>&) {
        digest = std::move(hash);
        done = true;
      }));
  ASSERT_TRUE(Pump([&] { return done; }));
  EXPECT_EQ(digest, Sha1("abc"));
}

}  // namespace
