// The end of a download: B, downloading into a folder under a real files
// controller, finishes the file A sends, verifies it when asked, removes
// itself and hands the entry to the controller, whose job puts the file in
// place. A download file that cannot be opened at the end is the torrent's
// error, not the process's.

#include <sys/stat.h>

#include <filesystem>

#include "core/CoreLock.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/util/Handle.h"
#include "support/PostDownloadFolder.h"
#include "support/TorrentLink.h"
#include "torrent/TorrentEngineFixture.h"

namespace {

constexpr uint64_t kPostPiece = 4096;

std::string PostDownloadBytes(size_t size) {
  std::string bytes(size, '\0');
  uint32_t seed = 17;
  for (char& byte : bytes) {
    seed = seed * 1664525 + 1013904223;
    byte = static_cast<char>(seed >> 24);
  }
  return bytes;
}

// A local file handle that takes the multipart upload it is asked to start,
// as an object store's upload handle does.
class PartUploadHandle final : public FileHandle {
 public:
  using FileHandle::FileHandle;
  bool InitMultipartUpload(uint64_t, uint64_t, bool, IOResult*) override { return true; }
};

class TorrentFilePostDownloadTest : public TorrentEngineFixture {
 protected:
  std::shared_ptr<TorrentFile> MakePostAgent(const std::string& fullPath,
                                             const std::string& downloadPath,
                                             const std::string& content, bool sender, bool verify,
                                             SyncFileEntry* entry = nullptr,
                                             std::shared_ptr<SyncFilesController> controller = {}) {
    auto torrent = MakeAt(
        fullPath, content.size(), kPostPiece, [&](TorrentFile::InitArgs& args, TorrentFile& made) {
          made.GetSettings().transfer_job_verify_downloaded_files = verify;
          args.download_path = downloadPath;
          args.exists_on_disk = sender;
          args.present_count = sender ? (content.size() + kPostPiece - 1) / kPostPiece : 0;
          if (entry != nullptr) {
            // The entry's folder runs on its own core thread.
            ScopedCoreLock core;
            made.Init(entry, std::move(controller), nullptr);
          }
        });
    SetPieceHashes(*torrent, content);
    return torrent;
  }

  bool Finish(const std::shared_ptr<TorrentFile>& torrent) {
    return Pump(
        [&] { return torrent->GetIoRefs() == 0 && !torrent->GetFileStorage()->HasOpenHandle(); });
  }
};

TEST_F(TorrentFilePostDownloadTest, AFinishedDownloadLandsInTheFolderThroughTheController) {
  for (const bool verify : {false, true}) {
    SCOPED_TRACE(verify ? "verified" : "not verified");
    PostDownloadFolder folder;
    const std::string content = PostDownloadBytes(10 * kPostPiece + 123);
    SyncFileEntry* entry = folder.AddFile("f", content);
    const std::string suffix = folder.DownloadPath(entry);
    folder_.Write("a", content);
    auto a = MakePostAgent(folder_ / "a", folder_ / "a.!sync", content, true, false);
    a->Start();
    auto b = MakePostAgent(folder.Path("f"), suffix, content, false, verify, entry,
                           folder.Fixture().Controller().shared_from_this());
    b->SetEntryRef(FileEntryWeakPtr(entry));
    LogCapture log(LogCategory::kFiles);
    {
      // The test's thread is B's core thread: the controller's waits.
      ScopedCoreLock core;
      b->SwitchState(TorrentFile::DOWNLOAD);
      TorrentLink::InFlight inFlight;
      auto link = std::make_shared<TorrentLink>(1, a.get(), &inFlight);
      link->Join(b.get());
      // Its post-download job holds it until the job ends on the folder's
      // own core thread, once this thread lets the core lock go.
      ASSERT_TRUE(Pump([&] {
        link->Pump();
        return b->IsDeleted();
      }));
      link->Disconnect("over");
      EXPECT_FALSE(b->HasError());
      EXPECT_EQ(b->GetDownloadSize(), std::optional<uint64_t>(content.size()));
      a->Remove("over");
      ASSERT_TRUE(Finish(a));
    }
    ASSERT_TRUE(folder.Fixture().WaitIdle());
    int32_t refs = -1;
    folder.OnCore([&](SyncFilesController&) { refs = b->GetIoRefs(); });
    EXPECT_EQ(refs, 0) << "the job gave its reference back";
    EXPECT_TRUE(log.Contains("removing torrent for file: work complete"));
    EXPECT_TRUE(log.Contains("torrent finished \"" + folder.Path("f") + "\""));
    EXPECT_EQ(log.Contains("will verify downloaded file"), verify);
    EXPECT_EQ(log.Contains("successfully verified downloaded file"), verify);
    EXPECT_TRUE(log.Contains("Finished post-download-work for entry \"" + folder.Path("f") +
                             "\", result: 1"));
    EXPECT_EQ(ReadFileText(folder.Path("f")), content);
    EXPECT_FALSE(std::filesystem::exists(suffix));
    bool present = false;
    folder.OnCore([&](SyncFilesController&) { present = entry->ExistsOnDisk(false); });
    EXPECT_TRUE(present);
    ASSERT_TRUE(Finish(b));
  }
}

// A download file gone with its folder: the finish step (and, when the
// download is verified, the flush step) cannot open it. The torrent takes
// ERROR_FIX_SUFFIX_FILE with the open's error and is not removed.
TEST_F(TorrentFilePostDownloadTest, ADownloadFileThatCannotBeOpenedIsTheTorrentsError) {
  for (const bool verify : {false, true}) {
    SCOPED_TRACE(verify ? "flush" : "finish");
    LogCapture log(LogCategory::kFiles);
    const std::string content = PostDownloadBytes(3 * kPostPiece);
    auto torrent = MakePostAgent(folder_ / "f", folder_ / "gone/f.!sync", content, false, verify);
    torrent->SetupPostDownloadWork(false);
    ASSERT_TRUE(Pump([&] { return torrent->HasError() && torrent->GetIoRefs() == 0; }));
    EXPECT_EQ(torrent->GetFileErrorCode(), TorrentFile::ERROR_FIX_SUFFIX_FILE);
    EXPECT_EQ(torrent->GetErrorInfo()->system_error, ENOENT);
    EXPECT_FALSE(torrent->IsDeleted());
    EXPECT_EQ(log.Contains("unable to flush buffers on suffix file"), verify);
    EXPECT_EQ(log.Contains("error occurred during DoPostDownloadWork"), !verify);
    torrent->Remove("over");
    ASSERT_TRUE(Finish(torrent));
  }
}

// The verification hashes the whole download file again, also where the
// rescan before a download would prefer the network: a sound file goes on
// to the finish step, one whose piece 6 changed behind the agent fails.
TEST_F(TorrentFilePostDownloadTest, VerificationRehashesTheDownloadFile) {
  const std::string content = PostDownloadBytes(10 * kPostPiece);
  for (const bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "changed" : "sound");
    LogCapture log(LogCategory::kFiles);
    std::string download = content;
    if (changed) download[6 * kPostPiece + 7] = static_cast<char>(download[6 * kPostPiece + 7] ^ 1);
    folder_.Write("v.!sync", download);
    auto torrent = MakePostAgent(folder_ / "v", folder_ / "v.!sync", content, false, true);
    for (uint64_t i = 0; i < torrent->GetPieceCount(); ++i) torrent->SetPieceHave(i);
    torrent->SetupPostDownloadWork(false);
    ASSERT_TRUE(Pump([&] {
      return (torrent->HasError() || torrent->IsDeleted()) && torrent->GetIoRefs() == 0;
    }));
    EXPECT_TRUE(log.Contains("will verify downloaded file"));
    EXPECT_TRUE(log.Contains("suffix file buffers were flushed"));
    if (changed) {
      EXPECT_TRUE(log.Contains("file verification failed, have 9 of 10 pieces"));
      EXPECT_EQ(torrent->GetFileErrorCode(), TorrentFile::ERROR_BAD_FILE_HASH);
      EXPECT_FALSE(torrent->HasPiece(6));
    } else {
      EXPECT_TRUE(log.Contains("successfully verified downloaded file"));
      EXPECT_TRUE(log.Contains("removing torrent for file: work complete"));
      EXPECT_FALSE(torrent->HasError());
    }
    torrent->Remove("over");
    ASSERT_TRUE(Finish(torrent));
  }
}

// A torrent removed while its download file is verified finishes nothing:
// the flush queued before still runs, the rest is dropped, the handles close.
TEST_F(TorrentFilePostDownloadTest, ATorrentRemovedDuringItsVerificationFinishesNothing) {
  LogCapture log(LogCategory::kFiles);
  const std::string content = PostDownloadBytes(4 * kPostPiece);
  folder_.Write("r.!sync", content);
  auto torrent = MakePostAgent(folder_ / "r", folder_ / "r.!sync", content, false, true);
  for (uint64_t i = 0; i < torrent->GetPieceCount(); ++i) torrent->SetPieceHave(i);
  torrent->SetupPostDownloadWork(false);
  torrent->Remove("gone");
  ASSERT_TRUE(Finish(torrent));
  EXPECT_TRUE(log.Contains("suffix file buffers were flushed"));
  EXPECT_FALSE(log.Contains("performing full rescan"));
  EXPECT_FALSE(log.Contains("verified downloaded file"));
  EXPECT_FALSE(log.Contains("work complete"));
  EXPECT_FALSE(torrent->HasError());
}

// An in-place download on storage that uploads in parts holds its upload
// open for the job that puts the file in place. When no such job takes it
// (the torrent removed while its finish step ran, its entry replaced by a
// peer's; or its entry gone when the work ends), the removed torrent's close
// releases the hold and the torrent is let go: the kept handle made every
// close job's release queue another, so the agent never finished stopping.
// A torrent removed during the work hands nothing to its folder.
TEST_F(TorrentFilePostDownloadTest, AnUploadHeldForNoJobIsReleasedWithTheRemovedTorrent) {
  const struct {
    const char* name;
    bool removedDuringWork;
    const char* line;
  } kCases[] = {
      {"removed during the work", true, "torrent removed, skipping post download"},
      {"entry gone", false, "entry changed, skipping post download"},
  };
  const std::string content = PostDownloadBytes(6 * kPostPiece);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LogCapture log(LogCategory::kFiles);
    folder_.Write("up", content);
    auto torrent = MakeAt(folder_ / "up", content.size(), kPostPiece,
                          [](TorrentFile::InitArgs& args, TorrentFile&) {
                            args.in_place = true;
                            args.multipart_upload = true;
                            args.least_part_size = kPostPiece;
                            args.make_handle = [](const std::string& path) {
                              return std::make_shared<PartUploadHandle>(path);
                            };
                          });
    ASSERT_TRUE(torrent->WritesInPlace());
    SetPieceHashes(*torrent, content);
    for (uint64_t i = 0; i < torrent->GetPieceCount(); ++i) torrent->SetPieceHave(i);
    torrent->SetupPostDownloadWork(true);
    if (c.removedDuringWork) torrent->Remove("entry changed (remote)");
    const bool finished = Finish(torrent);
    EXPECT_TRUE(finished) << "the held upload kept the torrent";
    EXPECT_TRUE(log.Contains(c.line));
    EXPECT_FALSE(log.Contains("torrent finished"));
    EXPECT_TRUE(torrent->IsDeleted());
    EXPECT_FALSE(torrent->HasError());
    // Let a failed case end without the destructor's check of open handles.
    if (!finished) torrent->GetFileStorage()->ReleaseUpload();
  }
}

}  // namespace
