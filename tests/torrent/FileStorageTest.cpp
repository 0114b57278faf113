#include "torrent/FileStorage.h"

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string>
#include <utility>
#include <vector>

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

// A local file handle that records the multipart uploads it is asked to
// start, as an object store's upload handle would get them.
class UploadRecordingHandle final : public FileHandle {
 public:
  struct Start {
    uint64_t size;
    uint64_t partSize;
    bool resume;
  };
  UploadRecordingHandle(std::string path, std::vector<Start>* starts, int failWith)
      : FileHandle(std::move(path)), starts_(starts), failWith_(failWith) {}
  bool InitMultipartUpload(uint64_t size, uint64_t partSize, bool resume,
                           IOResult* result) override {
    starts_->push_back({size, partSize, resume});
    if (failWith_ == 0) return true;
    result->error = ErrorInfo::FromSystemError(failWith_);
    return false;
  }

 private:
  std::vector<Start>* starts_;
  int failWith_;
};

// An in-place download on storage that uploads in parts writes the file
// itself as one upload: the first open of the file starts it with the file's
// size and the torrent's range as part size, resuming when pieces are
// verified already; a second request reuses the open handle; a hold keeps it
// open through the torrent's closes until released. A start that fails
// closes the handle and answers every later request with its error.
TEST_F(FileStorageTest, InPlaceDownloadOnPartUploadStorageIsOneUpload) {
  struct Case {
    bool havePieces;
    int failWith;
  };
  const uint64_t kPart = 5242880;
  for (const Case& c : {Case{false, 0}, Case{true, 0}, Case{false, ENOENT}}) {
    SCOPED_TRACE(testing::Message() << c.havePieces << " " << c.failWith);
    std::vector<UploadRecordingHandle::Start> starts;
    TorrentFile& torrent = Make(12 * 1048576, 32768, [&](TorrentFile::InitArgs& args, TorrentFile&) {
      args.in_place = true;
      args.multipart_upload = true;
      args.least_part_size = kPart;
      args.make_handle = [&](const std::string& path) {
        return std::make_shared<UploadRecordingHandle>(path, &starts, c.failWith);
      };
      if (c.havePieces) {
        args.present_bits = FilledBytes(20, 0xFF);
        args.present_count = 160;
      }
    });
    ASSERT_TRUE(torrent.WritesInPlace());
    FileStorage& storage = *torrent.GetFileStorage();
    EXPECT_EQ(storage.GetPath(kSuffixFile), folder_ / "file.bin");
    ErrorInfo first;
    ErrorInfo second;
    const bool opened = storage.GetSuffixHandle(FileStorage::kOpenOrCreate, &first)->IsOpen();
    const bool reopened = storage.GetSuffixHandle(FileStorage::kOpenOrCreate, &second)->IsOpen();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].size, 12u * 1048576);
    EXPECT_EQ(starts[0].partSize, kPart);
    EXPECT_EQ(starts[0].resume, c.havePieces);
    EXPECT_EQ(opened, c.failWith == 0);
    EXPECT_EQ(reopened, c.failWith == 0);
    EXPECT_EQ(first.system_error, c.failWith);
    EXPECT_EQ(second.system_error, c.failWith);
    // Held for the completion job, the upload outlives the torrent's closes.
    storage.HoldUpload();
    storage.CloseAll();
    EXPECT_EQ(storage.HasOpenHandle(), c.failWith == 0);
    storage.ReleaseUpload();
    EXPECT_FALSE(storage.HasOpenHandle());
    Destroy();
    unlink((folder_ / "file.bin").c_str());
  }
}

// A record whose piece count and bitfield disagree (the count saved with
// the entry, the bitfield in the pieces store, a kill between): an upload in
// parts keeps the bitfield's pieces, which its resumption checks against the
// parts the service holds; a file written on a disk forgets them.
TEST_F(FileStorageTest, ACountThatDisagreesWithTheBitfieldKeepsThePiecesOnlyForAnUploadInParts) {
  const uint64_t kPart = 5242880;
  for (const bool inParts : {true, false}) {
    SCOPED_TRACE(inParts);
    std::vector<UploadRecordingHandle::Start> starts;
    TorrentFile& torrent = Make(12 * 1048576, 32768, [&](TorrentFile::InitArgs& args, TorrentFile&) {
      if (inParts) {
        args.multipart_upload = true;
        args.least_part_size = kPart;
        args.make_handle = [&](const std::string& path) {
          return std::make_shared<UploadRecordingHandle>(path, &starts, 0);
        };
      }
      args.present_bits = FilledBytes(20, 0xFF);
      args.present_count = 158;
    });
    EXPECT_EQ(torrent.GetHaveCount(), inParts ? 160u : 0u);
    if (inParts) {
      ErrorInfo error;
      EXPECT_TRUE(torrent.GetFileStorage()->GetSuffixHandle(FileStorage::kOpenOrCreate, &error)->IsOpen());
      ASSERT_EQ(starts.size(), 1u);
      EXPECT_TRUE(starts[0].resume);
      torrent.GetFileStorage()->CloseAll();
    }
    Destroy();
    unlink((folder_ / "file.bin.!sync").c_str());
  }
}

// On storage that renames and uploads in parts, a download under its
// download name that takes more than one part is one upload of that file
// too (whole writes of its parts could not reach the service otherwise); a
// file that fits one part, or of one piece, is written whole.
TEST_F(FileStorageTest, DownloadUnderItsNameOnPartUploadStorageIsOneUploadWhenItTakesParts) {
  const uint64_t kPart = 5242880;
  const struct {
    uint64_t size;
    uint64_t pieceSize;
    size_t starts;
  } kCases[] = {
      {12 * 1048576, 32768, 1},
      {kPart + 1, 32768, 1},
      {kPart, 32768, 1},
      {kPart - 1, 32768, 0},
      {kPart + 1, 8 * 1048576, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.size);
    std::vector<UploadRecordingHandle::Start> starts;
    TorrentFile& torrent = Make(c.size, c.pieceSize, [&](TorrentFile::InitArgs& args, TorrentFile&) {
      args.multipart_upload = true;
      args.least_part_size = kPart;
      args.make_handle = [&](const std::string& path) {
        return std::make_shared<UploadRecordingHandle>(path, &starts, 0);
      };
    });
    EXPECT_FALSE(torrent.WritesInPlace());
    FileStorage& storage = *torrent.GetFileStorage();
    EXPECT_EQ(storage.GetPath(kSuffixFile), folder_ / "file.bin.!sync");
    ErrorInfo error;
    EXPECT_TRUE(storage.GetSuffixHandle(FileStorage::kOpenOrCreate, &error)->IsOpen());
    ASSERT_EQ(starts.size(), c.starts);
    if (c.starts != 0) {
      EXPECT_EQ(starts[0].size, c.size);
      EXPECT_EQ(starts[0].partSize, kPart);
      EXPECT_FALSE(starts[0].resume);
    }
    storage.CloseAll();
    Destroy();
    unlink((folder_ / "file.bin.!sync").c_str());
  }
}

}  // namespace
