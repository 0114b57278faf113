#include "torrent/FileStorage.h"

#include <sys/stat.h>

#include "fs/util/Handle.h"
#include "torrent/TorrentEngineFixture.h"

namespace {

class FileStorageTest : public TorrentEngineFixture {};

off_t FileStorageSizeOf(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? info.st_size : -1;
}

TEST_F(FileStorageTest, LastPieceOfTenThousandBytesIs1808) {
  TorrentFile& torrent = Make(10000, 4096);
  EXPECT_EQ(torrent.GetPieceCount(), 3u);
  EXPECT_EQ(torrent.GetFileStorage()->PieceSize(2), 1808u);
  EXPECT_EQ(torrent.PieceSize(0), 4096u);
}

TEST_F(FileStorageTest, OpensAndClosesWithLogLinesAndCreatesWithUmaskedMode) {
  LogCapture log(LogCategory::kFiles);
  TorrentFile& torrent = Make(10000, 4096);
  ErrorInfo error;
  std::shared_ptr<SyncHandle> handle =
      torrent.GetFileStorage()->GetSuffixHandle(FileStorage::kOpenOrCreate, &error);
  ASSERT_TRUE(handle->IsOpen()) << error.ToString();
  EXPECT_TRUE(log.Contains("FSTORAGE: Opened handle "));
  EXPECT_TRUE(log.Contains(folder_ / "file.bin.!sync"));
  const mode_t mask = umask(0);
  umask(mask);
  struct stat info {};
  ASSERT_EQ(stat((folder_ / "file.bin.!sync").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
  torrent.GetFileStorage()->CloseAll();
  EXPECT_TRUE(log.Contains("FSTORAGE: Closed handle "));
  EXPECT_FALSE(torrent.GetFileStorage()->HasOpenHandle());
}

TEST_F(FileStorageTest, ExecutableFileGets0777LessUmask) {
  TorrentFile& torrent =
      Make(100, 1024, [](TorrentFile::InitArgs& args, TorrentFile&) { args.executable = true; });
  ErrorInfo error;
  ASSERT_TRUE(torrent.GetFileStorage()->GetSuffixHandle(1, &error)->IsOpen());
  const mode_t mask = umask(0);
  umask(mask);
  struct stat info {};
  ASSERT_EQ(stat((folder_ / "file.bin.!sync").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0777 & ~mask);
}

TEST_F(FileStorageTest, PreallocatesOnlyWithoutVerifiedPieces) {
  struct Case {
    bool advanced;
    bool havePieces;
    off_t size;
  };
  for (const Case& c : {Case{false, false, 10000}, Case{true, false, 10000}, Case{false, true, 0},
                        Case{true, true, 0}}) {
    SCOPED_TRACE(testing::Message() << c.advanced << c.havePieces);
    TorrentFile& torrent = Make(10000, 4096, [&](TorrentFile::InitArgs& args, TorrentFile& t) {
      t.GetSettings().preallocate = !c.advanced;
      t.GetSettings().advanced_preallocate = c.advanced;
      if (c.havePieces) {
        args.present_bits = FilledBytes(1, 1);
        args.present_count = 1;
      }
    });
    ErrorInfo error;
    ASSERT_TRUE(torrent.GetFileStorage()->GetSuffixHandle(1, &error)->IsOpen());
    EXPECT_FALSE(error.IsError());
    EXPECT_EQ(FileStorageSizeOf(folder_ / "file.bin.!sync"), c.size);
    Destroy();
    unlink((folder_ / "file.bin.!sync").c_str());
  }
}

TEST_F(FileStorageTest, InPlaceDownloadWithoutMultipartUsesDownloadFile) {
  LogCapture log(LogCategory::kFiles);
  TorrentFile& torrent =
      Make(100, 1024, [](TorrentFile::InitArgs& args, TorrentFile&) { args.in_place = true; });
  EXPECT_FALSE(torrent.WritesInPlace());
  EXPECT_TRUE(log.Contains("disable inplace download, can't init multipart upload"));
  EXPECT_EQ(torrent.GetFileStorage()->GetPath(kSuffixFile), folder_ / "file.bin.!sync");
}

}  // namespace
