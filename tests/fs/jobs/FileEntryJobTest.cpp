#include "fs/jobs/FileEntryJob.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/FullFilesAvailability.h"
#include "core/PeerID.h"
#include "core/PeerVersion.h"
#include "core/SyncPeer.h"
#include "core/TransferSettings.h"
#include "fs/FSEvent.h"
#include "fs/FSEventCheckParams.h"
#include "fs/FilesControllerListener.h"
#include "fs/FullFileIndexer.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileInfo.h"
#include "fs/SyncFilesController.h"
#include "fs/SyncTrashFolder.h"
#include "fs/SyncTrashFolderKey.h"
#include "fs/TorrentHasher.h"
#include "fs/jobs/DirectPostDownloadJob.h"
#include "fs/jobs/FixFSErrorJob.h"
#include "fs/jobs/ScheduledJob.h"
#include "fs/jobs/ScheduledTreeScanJob.h"
#include "fs/posix/FSBridgeImpl.h"
#include "fs/storage/PeerIDStorage.h"
#include "fs/strategy/FilesControllerStrategy.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "net/Transport.h"
#include "net/util/SockAddr.h"
#include "support/FakeTorrent.h"
#include "support/LogCapture.h"
#include "support/RunProgram.h"
#include "support/ScanFolderFixture.h"
#include "support/TempFolder.h"
#include "support/WaitFor.h"
#include "torrent/BaseTorrentFile.h"
#include "torrent/TorrentController.h"

namespace {

// A local storage with the faults a test asks for: one path that cannot be
// examined (EIO), one that cannot be created, no renames, no file times,
// and names with ':' that it would change.
class ApplyFaultBridge final : public FSBridgeImpl {
 public:
  using FSBridgeImpl::FSBridgeImpl;
  SyncFileInfo CreateFileInfo(const std::string& path, uint32_t flags = 0) const override {
    SyncFileInfo info = FSBridgeImpl::CreateFileInfo(path, flags);
    if (path == Unreadable()) info.SetError(ErrorInfo::FromSystemError(EIO));
    return info;
  }
  std::shared_ptr<SyncHandle> CreateHandle(const std::string& path, uint32_t type) const override {
    if (path == Uncreatable()) return nullptr;
    return FSBridgeImpl::CreateHandle(path, type);
  }
  bool SupportsFolders() const override { return folders.load(); }
  bool SupportsRename() const override { return renames.load(); }
  bool SupportsSetFileTimes() const override { return fileTimes.load(); }
  std::string MakeValidFileName(const std::string& name, size_t maxLength) const override {
    std::string valid = FSBridgeImpl::MakeValidFileName(name, maxLength);
    for (char& c : valid) {
      if (c == ':') c = '_';
    }
    return valid;
  }

  void SetUnreadable(const std::string& path) { Set(unreadable_, path); }
  void SetUncreatable(const std::string& path) { Set(uncreatable_, path); }
  std::atomic<bool> folders{true};
  std::atomic<bool> renames{true};
  std::atomic<bool> fileTimes{true};

 private:
  void Set(std::string& target, const std::string& path) {
    const std::lock_guard<std::mutex> guard(mutex_);
    target = path;
  }
  std::string Unreadable() const {
    const std::lock_guard<std::mutex> guard(mutex_);
    return unreadable_;
  }
  std::string Uncreatable() const {
    const std::lock_guard<std::mutex> guard(mutex_);
    return uncreatable_;
  }
  mutable std::mutex mutex_;
  std::string unreadable_;
  std::string uncreatable_;
};

std::shared_ptr<SyncPeer> ApplyPeer() {
  const std::string id(20, 'B');
  auto peer = std::make_shared<SyncPeer>(PeerID::FromBytes(id.data(), id.size()));
  return peer;
}

// The first line of sha1sum's answer for path: its digest.
std::string Sha1Of(const std::string& path) {
  std::string output;
  if (!RunProgram({"sha1sum", path}, output)) return std::string();
  return output.substr(0, 40);
}

struct stat StatOf(const std::string& path) {
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0) status.st_mode = 0;
  return status;
}

// The files controller on its pools over a temporary folder with an archive
// in its preferences folder and the fault bridge; jobs run as the queue
// runs them.
class FileEntryJobTest : public testing::Test {
 protected:
  void SetUp() override {
    fixture_.UseArchive(bridge_);
    fixture_.OnCore([&](SyncFilesController& c) {
      const std::string own(20, 'A');
      c.GetShare().key->SetPeerID(PeerID::FromBytes(own.data(), own.size()));
      c.GetShare().peerIds = std::make_shared<PeerIDStorage>(c.GetShare().key);
      c.InitTasks();
    });
  }
  void TearDown() override {
    ASSERT_TRUE(fixture_.WaitIdle());
    fixture_.DropArchive();
  }

  // A peer's entry at path, newer than anything the tree holds there.
  SyncFileEntry Remote(const std::string& path, uint32_t type, const std::string& target = "") {
    SyncFileEntry entry;
    fixture_.OnCore([&](SyncFilesController& c) {
      entry = SyncFileEntry(c.GetShare(), PathVector::FromString(path, '/'), type);
      entry.SetMTime(kMTime);
      entry.SetTime(CachedWallClockSeconds() + 1000);
      entry.SetOTime(90);
      entry.SetOwnerPeerID(ApplyPeer()->GetPeerID(), c.GetShare());
      if (type == SyncFileEntry::kTypeSymlink) entry.SetLinkTarget(target);
    });
    return entry;
  }
  SyncFileEntry RemoteFile(const std::string& path, uint64_t size) {
    SyncFileEntry entry;
    fixture_.OnCore([&](SyncFilesController& c) {
      const uint32_t pieces = static_cast<uint32_t>((size + 16383) / 16384);
      entry = SyncFileEntry(c.GetShare(), PathVector::FromString(path, '/'),
                            ByteVector(std::string(20, 'r').data(), 20), pieces, size,
                            SyncFileEntry::kTypeFile);
      entry.SetMTime(kMTime);
      entry.SetTime(CachedWallClockSeconds() + 1000);
      entry.SetOTime(90);
      entry.SetOwnerPeerID(ApplyPeer()->GetPeerID(), c.GetShare());
    });
    return entry;
  }
  SyncFileEntry Deleted(SyncFileEntry entry) {
    entry.SetState(SyncFileEntry::kStateDeleted);
    return entry;
  }
  // The tree's entry for what the disk holds at path now, as a scan left it.
  SyncFileEntry* Local(const std::string& path) {
    SyncFileEntry* added = nullptr;
    fixture_.OnCore([&](SyncFilesController& c) {
      const ShareContext& share = c.GetShare();
      const SyncFileInfo info = bridge_->CreateFileInfo(fixture_.Path(path));
      const uint32_t type = info.GetEntryType();
      const uint64_t size = type == SyncFileInfo::kTypeFile ? info.GetSize() : 0;
      const uint32_t pieces = static_cast<uint32_t>((size + 16383) / 16384);
      SyncFileEntry detached(share, PathVector::FromString(path, '/'),
                             size != 0 ? ByteVector(std::string(20, 'l').data(), 20) : ByteVector(),
                             pieces, size, type);
      detached.SetMTime(info.GetMTime());
      detached.SetTime(CachedWallClockSeconds() - 1000);
      detached.SetOTime(5);
      detached.SetSelectedForDownload(true);
      detached.SetFlag(1, SyncFileEntry::kExists, true);
      detached.SetHavePieces(pieces);
      detached.SetPVInfo(PVInfo::FromFileInfo(info, share), share);
      added = c.GetTree().InsertEntryCopy(detached);
    });
    return added;
  }
  void Apply(const SyncFileEntry& copy, std::shared_ptr<SyncPeer> sender = ApplyPeer()) {
    fixture_.OnCore([&](SyncFilesController& c) {
      SyncFileEntry sent = copy;
      c.QueueEntryJob(std::make_unique<FileEntryJob>(c, &sent, std::move(sender)));
    });
    ASSERT_TRUE(fixture_.WaitIdle());
  }
  // What the tree says of path: pending mark, kinds of file-system errors.
  struct TreeState {
    bool found = false;
    bool pending = false;
    bool ignored = false;
    std::set<uint32_t> errors;
  };
  TreeState StateOf(const std::string& path) {
    TreeState state;
    fixture_.OnCore([&](SyncFilesController& c) {
      const SyncFileEntry* entry = c.FindEntry(path);
      if (entry == nullptr) return;
      state.found = true;
      state.pending = entry->IsPendingDiskOperation();
      state.ignored = entry->IsIgnored();
      for (const FileEntryFSError& error : entry->GetFSErrorsVector())
        state.errors.insert(error.kind);
    });
    return state;
  }
  std::string FixReason() {
    std::string reason;
    fixture_.OnCore(
        [&](SyncFilesController& c) { reason = c.fixFSErrorsTask->GetTask().GetReason(); });
    return reason;
  }
  std::string Line(const std::string& text) const { return "FC[T]: " + text; }

  static constexpr int64_t kMTime = 1700000000;
  ScanFolderFixture fixture_;
  std::shared_ptr<ApplyFaultBridge> bridge_ = std::make_shared<ApplyFaultBridge>(fixture_.Root());
};

// Each check of the decision ends the job before any disk work, with its
// line, its error kind and its retry mark as the decision says; a stream
// needs no modification time.
TEST_F(FileEntryJobTest, DecisionsBeforeDiskWork) {
  fixture_.Set(TransferSettings::kFsSymlinksSupported, "0");
  fixture_.Set(TransferSettings::kFixConflictingPaths, "0");
  ASSERT_TRUE(WriteFileText(fixture_.Path("owner"), "owner"));
  Local("owner");
  SyncFileEntry noTime = Remote("untimed", SyncFileEntry::kTypeFolder);
  noTime.SetMTime(-1);
  SyncFileEntry stream = Remote("owner/s", SyncFileEntry::kTypeStream);
  stream.SetMTime(-1);
  const struct {
    const char* what;
    SyncFileEntry copy;
    const char* line;
    bool pending;
    uint32_t error;
    bool onDisk;
  } cases[] = {
      {"link without link support", Remote("link", SyncFileEntry::kTypeSymlink, "t"),
       "won't perform job for symlink \"link\"", true, 9, false},
      {"created entry without mtime", noTime,
       "won't perform job for entry with invalid mtime \"untimed\"", false, 10, false},
      {"name the storage would change", Remote("a:b", SyncFileEntry::kTypeFolder), nullptr, true, 6,
       false},
      {"stream without mtime", stream, nullptr, false, 0, false},
  };
  for (const auto& c : cases) {
    LogCapture log(0xFFFFFFFF);
    Apply(c.copy);
    const std::string path = c.copy.GetRelativePath();
    if (c.line != nullptr) {
      EXPECT_TRUE(log.Contains(Line(c.line))) << c.what;
    }
    const TreeState state = StateOf(path);
    EXPECT_TRUE(state.found) << c.what;
    EXPECT_EQ(state.pending, c.pending) << c.what;
    if (c.error != 0) {
      EXPECT_EQ(state.errors, std::set<uint32_t>{c.error}) << c.what;
    } else {
      EXPECT_TRUE(state.errors.empty()) << c.what;
    }
    EXPECT_EQ(PathExists(fixture_.Path(path)), c.onDisk) << c.what;
  }
}

// A remote file in the ignore list goes into the tree marked ignored and
// the disk stays as it is.
TEST_F(FileEntryJobTest, AnIgnoredRemoteFileIsMergedMarkedIgnored) {
  fixture_.OnCore([&](SyncFilesController& c) { c.ignoreList.SetInternals("*.tmp"); });
  LogCapture log(0xFFFFFFFF);
  Apply(Remote("x.tmp", SyncFileEntry::kTypeFolder));
  EXPECT_TRUE(log.Contains(Line("remote file \"x.tmp\" is in ignore list, skipping it")));
  const TreeState state = StateOf("x.tmp");
  EXPECT_TRUE(state.found);
  EXPECT_TRUE(state.ignored);
  EXPECT_FALSE(state.pending);
  EXPECT_FALSE(PathExists(fixture_.Path("x.tmp")));
}

// A child whose parent still waits for its own disk work keeps its mark
// and is retried with its parent, which the repair walk applies first.
TEST_F(FileEntryJobTest, AChildOfAPendingParentWaitsForIt) {
  fixture_.OnCore([&](SyncFilesController& c) {
    SyncFileEntry folder =
        SyncFileEntry(c.GetShare(), PathVector::FromString("p", '/'), SyncFileEntry::kTypeFolder);
    folder.SetMTime(kMTime);
    folder.SetOTime(4);
    folder.SetSelectedForDownload(true);
    c.GetTree().InsertEntryCopy(folder)->SetPendingDiskOperation(true);
  });
  LogCapture log(0xFFFFFFFF);
  Apply(Remote("p/c", SyncFileEntry::kTypeFolder));
  EXPECT_TRUE(log.Contains(
      Line("won't perform job for entry \"" + fixture_.Path("p/c") + "\" - parent has fs error")));
  ASSERT_TRUE(WaitFor([&] { return !StateOf("p").pending && !StateOf("p/c").pending; }));
  ASSERT_TRUE(fixture_.WaitIdle());
  EXPECT_TRUE(S_ISDIR(StatOf(fixture_.Path("p/c")).st_mode));
  const std::vector<std::string> lines = log.Lines();
  size_t parentDone = lines.size();
  size_t childDone = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("(result = 1) \"{\"path\":\"p\"") != std::string::npos) parentDone = i;
    if (lines[i].find("(result = 1) \"{\"path\":\"p/c\"") != std::string::npos) childDone = i;
  }
  EXPECT_LT(parentDone, childDone);
  EXPECT_LT(childDone, lines.size());
}

// A child held back for its pending parent is applied as soon as a job puts
// the parent on disk, not at the repair walk's next turn: that walk ran just
// before and waits out its interval (300 s by default), which left the child
// missing that long after the peer's version arrived.
TEST_F(FileEntryJobTest, AChildHeldForItsParentFollowsItOnceItIsOnDisk) {
  fixture_.Set(TransferSettings::kSyncFixFsErrorsInterval, "3600");
  fixture_.OnCore([](SyncFilesController& c) { c.KickScheduledTask("first turn", true); });
  ASSERT_TRUE(WaitFor([&] {
    int64_t lastRun = 0;
    fixture_.OnCore(
        [&](SyncFilesController& c) { lastRun = c.fixFSErrorsTask->GetTask().GetLastRun(); });
    return lastRun != 0;
  }));
  ASSERT_TRUE(fixture_.WaitIdle());
  fixture_.OnCore([&](SyncFilesController& c) {
    SyncFileEntry folder =
        SyncFileEntry(c.GetShare(), PathVector::FromString("p", '/'), SyncFileEntry::kTypeFolder);
    folder.SetMTime(kMTime);
    folder.SetOTime(4);
    folder.SetSelectedForDownload(true);
    c.GetTree().InsertEntryCopy(folder)->SetPendingDiskOperation(true);
  });
  LogCapture log(0xFFFFFFFF);
  Apply(Remote("p/c", SyncFileEntry::kTypeFolder));
  ASSERT_TRUE(log.Contains(
      Line("won't perform job for entry \"" + fixture_.Path("p/c") + "\" - parent has fs error")));
  ASSERT_TRUE(StateOf("p/c").pending);
  // The parent's own job, as a peer's version or the walk's retry brings it.
  fixture_.OnCore([](SyncFilesController& c) { c.QueueEntryApply(c.FindEntry("p"), false); });
  EXPECT_TRUE(WaitFor([&] { return !StateOf("p").pending && !StateOf("p/c").pending; }));
  ASSERT_TRUE(fixture_.WaitIdle());
  EXPECT_TRUE(S_ISDIR(StatOf(fixture_.Path("p/c")).st_mode));
}

// A modification time ahead of the clock, on a storage that cannot set
// times, is reported at the default log mask, and the entry still applied.
TEST_F(FileEntryJobTest, AFutureTimeIsReportedAndApplied) {
  bridge_->fileTimes = false;
  fixture_.OnCore([&](SyncFilesController& c) {
    // A read-only copy of a transfer's folder: its entries are applied here.
    c.continuousFileTransfer = false;
    c.GetShare().key->GetSecret()->MakeReadOnly();
  });
  SyncFileEntry future = Remote("future", SyncFileEntry::kTypeFolder);
  future.SetMTime(CachedWallClockSeconds() + 10 * 86400);
  LogCapture log;
  Apply(future);
  EXPECT_TRUE(log.Contains(Line("File \"" + fixture_.Path("future") +
                                "\" will be re-downloaded to the destination Agent, because its "
                                "modification timestamp has a future date")));
  EXPECT_TRUE(S_ISDIR(StatOf(fixture_.Path("future")).st_mode));
}

// What a created remote entry finds on disk at its path, cell by cell: a
// file in the way of anything else goes to the archive, a folder in the
// way holding a file no scan saw goes aside whole under the first free
// conflict name (a peer holding another type at its name never takes what
// it holds, so waiting for it would hold both sides for good), a link or
// an empty file in the way is deleted, and an item of the wanted type
// stays; then the entry is made.
TEST_F(FileEntryJobTest, CreationClearsTheWayAsTheTableSays) {
  enum Found { kNothing, kFile, kFolder, kLink, kEmpty };
  const struct {
    const char* name;
    Found found;
    uint32_t desired;
    bool archived;
  } cases[] = {
      {"folder-over-file", kFile, SyncFileEntry::kTypeFolder, true},
      {"link-over-file", kFile, SyncFileEntry::kTypeSymlink, true},
      {"empty-over-file", kFile, SyncFileEntry::kTypeEmpty, true},
      {"empty-over-folder", kFolder, SyncFileEntry::kTypeEmpty, false},
      {"link-over-folder", kFolder, SyncFileEntry::kTypeSymlink, false},
      {"folder-over-link", kLink, SyncFileEntry::kTypeFolder, false},
      {"empty-over-link", kLink, SyncFileEntry::kTypeEmpty, false},
      {"folder-over-empty", kEmpty, SyncFileEntry::kTypeFolder, false},
      {"link-over-empty", kEmpty, SyncFileEntry::kTypeSymlink, false},
      {"empty-over-empty", kEmpty, SyncFileEntry::kTypeEmpty, false},
      {"folder-over-folder", kFolder, SyncFileEntry::kTypeFolder, false},
      {"link-over-nothing", kNothing, SyncFileEntry::kTypeSymlink, false},
  };
  const std::string archive = fixture_.Path(".sync/Archive/");
  for (const auto& c : cases) {
    const std::string path = fixture_.Path(c.name);
    std::string archivedFile;
    switch (c.found) {
      case kNothing:
        break;
      case kFile:
        ASSERT_TRUE(WriteFileText(path, std::string("old ") + c.name));
        archivedFile = c.name;
        break;
      case kFolder:
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        ASSERT_TRUE(WriteFileText(path + "/inner", std::string("inner ") + c.name));
        archivedFile = std::string(c.name) + "/inner";
        break;
      case kLink:
        ASSERT_EQ(symlink("elsewhere", path.c_str()), 0);
        break;
      case kEmpty:
        ASSERT_TRUE(WriteFileText(path, ""));
        break;
    }
    const std::string before = archivedFile.empty() ? "" : Sha1Of(fixture_.Path(archivedFile));
    const ino_t inode = StatOf(path).st_ino;
    // A second name holds the inode, so that a file made anew cannot get
    // its number back.
    if (c.found == kEmpty) {
      ASSERT_EQ(link(path.c_str(), (path + ".held").c_str()), 0);
    }
    const bool setAside = c.found == kFolder && c.desired != SyncFileEntry::kTypeFolder;
    // The first conflict name is taken on the set-aside cells, on disk on
    // one, on the other by a peer's file in the tree whose bytes are still
    // to come: the search moves on and leaves what stands there alone.
    const bool takenOnDisk = setAside && c.desired == SyncFileEntry::kTypeSymlink;
    const bool takenInTree = setAside && !takenOnDisk;
    const std::string aside = path + (setAside ? ".Conflict1" : ".Conflict");
    if (takenOnDisk) {
      ASSERT_TRUE(WriteFileText(path + ".Conflict", "taken"));
    }
    if (takenInTree) {
      const SyncFileEntry peers = RemoteFile(std::string(c.name) + ".Conflict", 700);
      fixture_.OnCore([&](SyncFilesController& core) { core.GetTree().InsertEntryCopy(peers); });
    }
    if (c.found != kNothing) Local(c.name);
    LogCapture log(0xFFFFFFFF);
    Apply(Remote(c.name, c.desired, "target"));
    const struct stat status = StatOf(path);
    if (setAside) {
      EXPECT_TRUE(S_ISDIR(StatOf(aside).st_mode)) << c.name;
      EXPECT_EQ(StatOf(aside).st_ino, inode) << c.name << ": the folder itself went aside";
      EXPECT_EQ(Sha1Of(aside + "/inner"), before) << c.name;
      EXPECT_TRUE(log.Contains("moved aside to \"" + aside + "\"")) << c.name;
      if (takenOnDisk) {
        EXPECT_EQ(ReadFileText(path + ".Conflict"), "taken") << c.name;
      }
      if (takenInTree) {
        EXPECT_FALSE(PathExists(path + ".Conflict")) << c.name;
      }
      // Its look indexes it as this side's own, which the peers then take.
      const std::vector<std::string> checks = fixture_.Checks();
      EXPECT_NE(std::find(checks.begin(), checks.end(), aside), checks.end()) << c.name;
    }
    switch (c.desired) {
      case SyncFileEntry::kTypeFolder:
        EXPECT_TRUE(S_ISDIR(status.st_mode)) << c.name;
        break;
      case SyncFileEntry::kTypeSymlink: {
        char target[64] = {};
        EXPECT_EQ(readlink(path.c_str(), target, sizeof(target) - 1), 6) << c.name;
        EXPECT_STREQ(target, "target") << c.name;
        break;
      }
      default:
        EXPECT_TRUE(S_ISREG(status.st_mode) && status.st_size == 0) << c.name;
    }
    if (c.found == static_cast<Found>(c.desired == SyncFileEntry::kTypeFolder ? kFolder : kEmpty) &&
        c.desired != SyncFileEntry::kTypeSymlink) {
      EXPECT_EQ(status.st_ino, inode) << c.name << ": the item of the wanted type stays";
    }
    if (c.archived) {
      EXPECT_EQ(Sha1Of(archive + archivedFile), before) << c.name;
    }
    const TreeState state = StateOf(c.name);
    EXPECT_FALSE(state.pending) << c.name;
    EXPECT_TRUE(state.errors.empty()) << c.name;
  }
}

// A remote deletion, by what the disk holds: a file goes to the archive,
// an empty file or a link is deleted, a folder is archived file by file;
// a missing path and an invalidated entry end without touching anything,
// and a path the storage cannot examine is not taken as gone.
TEST_F(FileEntryJobTest, RemovalTakesWhatTheDiskHolds) {
  ASSERT_TRUE(WriteFileText(fixture_.Path("file"), "file bytes"));
  ASSERT_TRUE(WriteFileText(fixture_.Path("empty"), ""));
  ASSERT_EQ(symlink("t", fixture_.Path("link").c_str()), 0);
  ASSERT_EQ(mkdir(fixture_.Path("dir").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFileText(fixture_.Path("dir/a"), "a bytes"));
  // No scan saw it, but it holds nothing to keep the folder for.
  ASSERT_TRUE(WriteFileText(fixture_.Path("dir/blank"), ""));
  ASSERT_TRUE(WriteFileText(fixture_.Path("kept"), "kept bytes"));
  ASSERT_TRUE(WriteFileText(fixture_.Path("unreadable"), "unreadable bytes"));
  const std::string fileSum = Sha1Of(fixture_.Path("file"));
  const std::string innerSum = Sha1Of(fixture_.Path("dir/a"));
  for (const char* name : {"file", "empty", "link", "dir", "dir/a", "kept", "unreadable"}) {
    Local(name);
  }
  fixture_.OnCore(
      [&](SyncFilesController& c) { c.FindEntry("kept")->SetInvalidated(c.GetShare(), true); });
  bridge_->SetUnreadable(fixture_.Path("unreadable"));
  LogCapture log(0xFFFFFFFF);
  Apply(Deleted(RemoteFile("file", 10)));
  Apply(Deleted(Remote("empty", SyncFileEntry::kTypeEmpty)));
  Apply(Deleted(Remote("link", SyncFileEntry::kTypeSymlink, "t")));
  Apply(Deleted(Remote("dir", SyncFileEntry::kTypeFolder)));
  Apply(Deleted(Remote("never", SyncFileEntry::kTypeFolder)));
  Apply(Deleted(RemoteFile("kept", 10)));
  Apply(Deleted(RemoteFile("unreadable", 16)));
  const std::string archive = fixture_.Path(".sync/Archive/");
  EXPECT_FALSE(PathExists(fixture_.Path("file")));
  EXPECT_EQ(Sha1Of(archive + "file"), fileSum);
  EXPECT_FALSE(PathExists(fixture_.Path("empty")));
  EXPECT_FALSE(PathExists(archive + "empty"));
  EXPECT_EQ(StatOf(fixture_.Path("link")).st_mode, 0u);
  EXPECT_FALSE(PathExists(fixture_.Path("dir")));
  EXPECT_EQ(Sha1Of(archive + "dir/a"), innerSum);
  EXPECT_EQ(ReadFileText(fixture_.Path("kept")), "kept bytes");
  EXPECT_EQ(ReadFileText(fixture_.Path("unreadable")), "unreadable bytes");
  EXPECT_TRUE(log.Contains(
      Line("unable to obtain info for entry \"" + fixture_.Path("unreadable") + "\", error: ")));
  for (const char* name : {"file", "empty", "link", "dir", "kept"}) {
    EXPECT_FALSE(StateOf(name).pending) << name;
  }
  EXPECT_TRUE(StateOf("unreadable").pending);
  EXPECT_EQ(FixReason(), "file operation failed for entry \"" + fixture_.Path("unreadable") + "\"");
}

// A folder's deletion archives each file under the hash its entry records,
// which a restore of that version looks for; a file replaced since its index
// (another renamed onto it) is a change made here, which the deletion leaves
// in place, and the folder stays for it.
TEST_F(FileEntryJobTest, AFolderDeletionKeepsAFileReplacedSinceItsIndexAndTheFolder) {
  const ByteVector recordedHash(std::string(20, 'l').data(), 20);
  // The replaced folder first: the hash is the same in both.
  for (const bool replaced : {true, false}) {
    SCOPED_TRACE(replaced ? "replaced" : "as indexed");
    const std::string folder = replaced ? "replaced" : "indexed";
    ASSERT_EQ(mkdir(fixture_.Path(folder).c_str(), 0755), 0);
    ASSERT_TRUE(WriteFileText(fixture_.Path(folder + "/a"), "a bytes"));
    Local(folder);
    Local(folder + "/a");
    if (replaced) {
      ASSERT_TRUE(WriteFileText(fixture_.Path(folder + "/b"), "other, longer bytes"));
      ASSERT_EQ(
          std::rename(fixture_.Path(folder + "/b").c_str(), fixture_.Path(folder + "/a").c_str()),
          0);
    }
    const std::string sum = Sha1Of(fixture_.Path(folder + "/a"));
    LogCapture log(0xFFFFFFFF);
    Apply(Deleted(Remote(folder, SyncFileEntry::kTypeFolder)));
    EXPECT_EQ(PathExists(fixture_.Path(folder)), replaced);
    EXPECT_EQ(Sha1Of(fixture_.Path((replaced ? "" : ".sync/Archive/") + folder + "/a")), sum);
    EXPECT_EQ(log.Contains("changed here since the peer removed it: the folder stays"), replaced);
    bool underTheHash = false;
    fixture_.OnCore([&](SyncFilesController& c) {
      underTheHash =
          !c.trashFolder->FindArchivedVersion(SyncTrashFolderKey(recordedHash)).IsEmpty();
    });
    EXPECT_EQ(underTheHash, !replaced);
  }
}

// Files a user made in a folder that no scan has seen yet exist nowhere
// else: a peer's removal of the folder leaves them and the folders holding
// them in place, and its replacement by a file sets them aside with the
// folder under a conflict name, with the archive on and off, while what the
// tree knows goes as on a removal (never counted as unsynced, so never set
// aside), and so do the agent's own download files and files the ignore
// list leaves out.
TEST_F(FileEntryJobTest, AFolderRemovedOrReplacedKeepsFilesNoScanHasSeen) {
  fixture_.OnCore([&](SyncFilesController& c) { c.ignoreList.SetInternals("*.tmp"); });
  for (const bool archive : {true, false}) {
    for (const bool replaced : {false, true}) {
      const std::string folder =
          std::string(archive ? "archived" : "deleted") + (replaced ? "-replaced" : "-removed");
      SCOPED_TRACE(folder);
      fixture_.OnCore([&](SyncFilesController& c) { c.trashFolder->SetUseTrash(archive); });
      ASSERT_EQ(mkdir(fixture_.Path(folder).c_str(), 0755), 0);
      ASSERT_TRUE(WriteFileText(fixture_.Path(folder + "/a"), "indexed bytes"));
      const std::string sum = Sha1Of(fixture_.Path(folder + "/a"));
      Local(folder);
      Local(folder + "/a");
      ASSERT_TRUE(WriteFileText(fixture_.Path(folder + "/new"), "new bytes"));
      ASSERT_EQ(mkdir(fixture_.Path(folder + "/fresh").c_str(), 0755), 0);
      ASSERT_TRUE(WriteFileText(fixture_.Path(folder + "/fresh/new"), "deeper new bytes"));
      ASSERT_EQ(mkdir(fixture_.Path(folder + "/empty").c_str(), 0755), 0);
      ASSERT_TRUE(WriteFileText(fixture_.Path(folder + "/x.!sync"), "a download's part"));
      ASSERT_TRUE(WriteFileText(fixture_.Path(folder + "/x.tmp"), "ignored"));
      LogCapture log(0xFFFFFFFF);
      Apply(replaced ? Remote(folder, SyncFileEntry::kTypeEmpty)
                     : Deleted(Remote(folder, SyncFileEntry::kTypeFolder)));
      // A replaced folder goes aside with what it kept, and the peer's file
      // takes its name.
      const std::string kept = replaced ? folder + ".Conflict" : folder;
      EXPECT_TRUE(S_ISDIR(StatOf(fixture_.Path(kept)).st_mode));
      EXPECT_EQ(ReadFileText(fixture_.Path(kept + "/new")), "new bytes");
      EXPECT_EQ(ReadFileText(fixture_.Path(kept + "/fresh/new")), "deeper new bytes");
      EXPECT_TRUE(log.Contains(Line("ArchiveFolder: file \"" + fixture_.Path(folder + "/new") +
                                    "\" was never synced: kept")));
      EXPECT_FALSE(PathExists(fixture_.Path(kept + "/empty")));
      EXPECT_FALSE(PathExists(fixture_.Path(kept + "/x.!sync")));
      EXPECT_FALSE(PathExists(fixture_.Path(kept + "/x.tmp")));
      const TreeState state = StateOf(folder);
      // Either way the file the tree knew went first, archived (deleted
      // with the archive off), as a removal takes it.
      EXPECT_FALSE(PathExists(fixture_.Path(kept + "/a")));
      EXPECT_EQ(PathExists(fixture_.Path(".sync/Archive/" + folder + "/a")), archive);
      if (archive) {
        EXPECT_EQ(Sha1Of(fixture_.Path(".sync/Archive/" + folder + "/a")), sum);
      }
      if (replaced) {
        EXPECT_TRUE(S_ISREG(StatOf(fixture_.Path(folder)).st_mode));
        EXPECT_FALSE(state.pending);
        EXPECT_TRUE(state.errors.empty());
      } else {
        // The folder stays for the others, indexed again, also after a
        // restart before that look.
        EXPECT_FALSE(state.pending);
        EXPECT_TRUE(log.Contains("made here that were never synced: the folder stays"));
        // As a restart finds it, without the mark of the look to come (never
        // saved): the folder on disk still reads as a change to index.
        fixture_.OnCore([&](SyncFilesController& c) {
          SyncFileEntry* kept = c.FindEntry(folder);
          ASSERT_NE(kept, nullptr);
          kept->SetForceUpdate(false);
          EXPECT_TRUE(c.CheckEntryUpdatedOnDiskAndVerifyFileID(
              kept, bridge_->CreateFileInfo(fixture_.Path(folder))));
        });
      }
    }
  }
}

// The peer's removal of a file below the folder, merged into the tree but
// still waiting for the folder's disk work when the peer's file at the
// folder's name arrives, is a file the tree knows: it goes as the removal
// says (archived, or deleted with the archive off) and never goes aside
// with what no scan saw, nor does a file that stayed as indexed.
TEST_F(FileEntryJobTest, AFolderReplacedByAFileTakesTheRemovalsWaitingBelowIt) {
  for (const bool archive : {true, false}) {
    const std::string folder = archive ? "archived" : "deleted";
    SCOPED_TRACE(folder);
    fixture_.OnCore([&](SyncFilesController& c) { c.trashFolder->SetUseTrash(archive); });
    ASSERT_EQ(mkdir(fixture_.Path(folder).c_str(), 0755), 0);
    ASSERT_TRUE(WriteFileText(fixture_.Path(folder + "/removed"), "removed by the peer's user"));
    ASSERT_TRUE(WriteFileText(fixture_.Path(folder + "/stayed"), "indexed, never touched"));
    Local(folder);
    Local(folder + "/removed");
    Local(folder + "/stayed");
    fixture_.OnCore([&](SyncFilesController& c) {
      SyncFileEntry* removed = c.FindEntry(folder + "/removed");
      ASSERT_NE(removed, nullptr);
      removed->SetState(SyncFileEntry::kStateDeleted);
    });
    ASSERT_TRUE(WriteFileText(fixture_.Path(folder + "/new"), "new bytes"));
    Apply(Remote(folder, SyncFileEntry::kTypeEmpty));
    const std::string aside = fixture_.Path(folder + ".Conflict");
    EXPECT_TRUE(S_ISREG(StatOf(fixture_.Path(folder)).st_mode));
    EXPECT_EQ(ReadFileText(aside + "/new"), "new bytes");
    for (const char* known : {"/removed", "/stayed"}) {
      EXPECT_FALSE(PathExists(aside + known)) << known;
      EXPECT_EQ(PathExists(fixture_.Path(".sync/Archive/" + folder + known)), archive) << known;
    }
  }
}

// A peer's removal (or rename) of a folder keeps the versions below it that
// the sender never held by the owner times it gave, whether this agent's or
// a third agent's, written before or after the removal by the clock, with
// the archive on and off: the folder stays for them (also for a third
// agent's version still to be downloaded). What it held goes: archived or
// deleted. A sender that gave no owner times leaves the clock's rule alone.
TEST_F(FileEntryJobTest, AFolderRemovalKeepsVersionsTheSenderNeverHeld) {
  const std::string third(20, 'C');
  constexpr uint64_t kNewOTime = 7;
  // What the sender said of the version's owner.
  enum class Said {
    kFigure,     // a figure
    kLeftOut,    // nothing, in a list that names every owner it holds
    kPastUnread  // nothing, past an owner this side could not read
  };
  const struct {
    const char* name;
    bool own;                  // else a third agent's version
    std::optional<Said> said;  // none: no owner times at all
    uint64_t figure;
    bool afterRemoval;  // written after the removal by the clock
    bool onDisk;
    bool renamed;  // the peer's new name arrives first
    bool kept;
  } cases[] = {
      {"own unheld before", true, Said::kFigure, kNewOTime - 1, false, true, false, true},
      {"own unheld before renamed", true, Said::kFigure, kNewOTime - 1, false, true, true, true},
      {"own held before", true, Said::kFigure, kNewOTime, false, true, false, false},
      {"own held before renamed", true, Said::kFigure, kNewOTime, false, true, true, false},
      {"own held after", true, Said::kFigure, kNewOTime, true, true, false, true},
      {"own unsaid before", true, std::nullopt, 0, false, true, false, false},
      {"own unsaid after", true, std::nullopt, 0, true, true, false, true},
      {"third unheld before", false, Said::kFigure, kNewOTime - 1, false, true, false, true},
      {"third held before", false, Said::kFigure, kNewOTime + 3, false, true, false, false},
      {"third left out before", false, Said::kLeftOut, 0, false, true, false, true},
      {"third past unread before", false, Said::kPastUnread, 0, false, true, false, false},
      {"third unsaid before", false, std::nullopt, 0, false, true, false, false},
      {"third unheld to come", false, Said::kFigure, kNewOTime - 1, false, false, false, true},
      {"third held to come", false, Said::kFigure, kNewOTime, false, false, false, false},
  };
  for (const bool archive : {true, false}) {
    fixture_.OnCore([&](SyncFilesController& c) { c.trashFolder->SetUseTrash(archive); });
    for (const auto& test : cases) {
      const std::string folder = std::string(archive ? "on " : "off ") + test.name;
      SCOPED_TRACE(folder);
      ASSERT_EQ(mkdir(fixture_.Path(folder).c_str(), 0755), 0);
      ASSERT_TRUE(WriteFileText(fixture_.Path(folder + "/a"), "indexed bytes"));
      ASSERT_TRUE(WriteFileText(fixture_.Path(folder + "/new"), "new bytes"));
      const std::string newSum = Sha1Of(fixture_.Path(folder + "/new"));
      Local(folder);
      Local(folder + "/a");
      SyncFileEntry* added = Local(folder + "/new");
      uint32_t owner = 0;
      fixture_.OnCore([&](SyncFilesController& c) {
        const ShareContext& share = c.GetShare();
        if (!test.own) added->SetOwnerPeerID(PeerID::FromBytes(third.data(), third.size()), share);
        added->SetOTime(kNewOTime);
        added->SetTime(CachedWallClockSeconds() + (test.afterRemoval ? 2000 : -500));
        if (!test.onDisk) {
          added->SetHavePieces(0);
          added->ClearPVInfo(share);
        }
        owner = added->GetOwner();
      });
      if (!test.onDisk) {
        ASSERT_EQ(unlink(fixture_.Path(folder + "/new").c_str()), 0);
      }
      std::shared_ptr<SyncPeer> sender = ApplyPeer();
      if (test.said.has_value()) {
        // The sender held every one of the other owners' versions here.
        OwnerTimesHeld held;
        held.figures.assign(owner, 100);
        if (*test.said == Said::kFigure) held.figures.push_back(test.figure);
        held.whole = *test.said != Said::kPastUnread;
        sender->SetOTimesHeld(held);
      }
      LogCapture log(0xFFFFFFFF);
      if (test.renamed) Apply(Remote(folder + " moved", SyncFileEntry::kTypeFolder));
      Apply(Deleted(Remote(folder, SyncFileEntry::kTypeFolder)), sender);
      EXPECT_EQ(S_ISDIR(StatOf(fixture_.Path(folder)).st_mode), test.kept);
      EXPECT_FALSE(PathExists(fixture_.Path(folder + "/a")));
      EXPECT_EQ(PathExists(fixture_.Path(".sync/Archive/" + folder + "/a")), archive);
      if (test.onDisk) {
        EXPECT_EQ(Sha1Of(fixture_.Path(folder + "/new")), test.kept ? newSum : "");
        EXPECT_EQ(PathExists(fixture_.Path(".sync/Archive/" + folder + "/new")),
                  archive && !test.kept);
      }
      EXPECT_EQ(log.Contains("changed here since the peer removed it: the folder stays"),
                test.kept);
      bool created = false;
      fixture_.OnCore([&](SyncFilesController& c) {
        const SyncFileEntry* entry = c.FindEntry(folder + "/new");
        created = entry != nullptr && entry->IsCreated(false);
      });
      // What went with the folder is removed in the tree too.
      EXPECT_EQ(created, test.kept);
    }
  }
}

// A peer's file that arrives below a folder removed here (by this side or
// by a peer's removal it took) is a version the removal never held: the
// removed folders above it are made again, down to a peer's folder taken
// below them, and the look indexes them as this side's own versions, newer
// than the removal, with the file waiting for its download. Else the tree
// would hold the file below a removed folder and count it as held, and a
// third agent told of the removal would take it along. A folder or an empty
// file goes with the removal as before, and the user's file in the way
// stays.
TEST_F(FileEntryJobTest, AFileArrivingBelowAFolderRemovedHereBringsTheFolderBack) {
  const struct {
    const char* name;
    bool peersRemoval;  // else removed here
    const char* held;   // a folder below it, removed with it
    const char* taken;  // a peer's folder taken below it before the file
    uint32_t type;      // of what arrives
    bool inTheWay;      // the user's file where the folder was
    bool revived;
  } cases[] = {
      {"own removal", false, nullptr, nullptr, SyncFileEntry::kTypeFile, false, true},
      {"peer's removal", true, nullptr, nullptr, SyncFileEntry::kTypeFile, false, true},
      {"below a removed folder it held", false, "held", nullptr, SyncFileEntry::kTypeFile, false,
       true},
      {"below a peer's folder taken since", false, nullptr, "sub", SyncFileEntry::kTypeFile, false,
       true},
      {"a folder", false, nullptr, nullptr, SyncFileEntry::kTypeFolder, false, false},
      {"an empty file", false, nullptr, nullptr, SyncFileEntry::kTypeEmpty, false, false},
      {"the user's file in the way", false, nullptr, nullptr, SyncFileEntry::kTypeFile, true,
       false},
  };
  for (const auto& test : cases) {
    const std::string folder = test.name;
    SCOPED_TRACE(folder);
    ASSERT_EQ(mkdir(fixture_.Path(folder).c_str(), 0755), 0);
    ASSERT_TRUE(WriteFileText(fixture_.Path(folder + "/a"), "indexed bytes"));
    Local(folder);
    Local(folder + "/a");
    std::string parent = folder;
    if (test.held != nullptr) {
      parent += std::string("/") + test.held;
      ASSERT_EQ(mkdir(fixture_.Path(parent).c_str(), 0755), 0);
      Local(parent);
    }
    if (test.peersRemoval) {
      Apply(Deleted(Remote(folder, SyncFileEntry::kTypeFolder)));
    } else {
      std::string output;
      ASSERT_TRUE(RunProgram({"rm", "-r", fixture_.Path(folder)}, output));
      fixture_.OnCore([&](SyncFilesController& c) {
        SyncFileEntry* removed = c.FindEntry(folder);
        ASSERT_NE(removed, nullptr);
        c.strategy->RemoveEntry(removed, true);
      });
    }
    ASSERT_FALSE(PathExists(fixture_.Path(folder)));
    if (test.inTheWay) {
      ASSERT_TRUE(WriteFileText(fixture_.Path(folder), "the user's bytes"));
    }
    if (test.taken != nullptr) {
      parent += std::string("/") + test.taken;
      Apply(Remote(parent, SyncFileEntry::kTypeFolder));
    }
    const std::string path = parent + "/new";
    // The lowest folder removed here.
    const std::string lowest = test.held != nullptr ? folder + "/" + test.held : folder;
    LogCapture log(0xFFFFFFFF);
    Apply(test.type == SyncFileEntry::kTypeFile ? RemoteFile(path, 10) : Remote(path, test.type));
    EXPECT_EQ(S_ISDIR(StatOf(fixture_.Path(lowest)).st_mode), test.revived);
    EXPECT_EQ(log.Contains("parent should not exist"), test.type != SyncFileEntry::kTypeFile);
    if (test.inTheWay) {
      EXPECT_EQ(ReadFileText(fixture_.Path(folder)), "the user's bytes");
      EXPECT_TRUE(log.Contains(Line("unable to make removed folder \"" + fixture_.Path(folder))));
    }
    EXPECT_EQ(log.Contains("the folder comes back for it"), test.type == SyncFileEntry::kTypeFile);
    if (!test.revived) continue;
    // The looks asked for, the highest removed folder first, as the agent's
    // own ask queues them (the fixture's controller records those instead of
    // running them).
    std::vector<std::string> looks{folder};
    if (test.held != nullptr) looks.push_back(folder + "/" + test.held);
    for (const std::string& look : looks) {
      fixture_.OnCore([&](SyncFilesController& c) {
        FSEvent event;
        event.InitFromPath(c, fixture_.Path(look));
        FSEventCheckParams params;
        params.forceJob = true;
        params.notifyScanner = true;
        params.selfRepost = true;
        params.checkMutexOnRemoval = true;
        params.context.posted = true;
        ASSERT_TRUE(c.QueueFSEventCheckJob(event, params));
      });
      ASSERT_TRUE(fixture_.WaitIdle());
    }
    fixture_.OnCore([&](SyncFilesController& c) {
      const SyncFileEntry* highest = c.FindEntry(folder);
      ASSERT_NE(highest, nullptr);
      EXPECT_TRUE(highest->IsCreated(true)) << folder;
      EXPECT_TRUE(highest->IsOwnedByMe(c.GetShare())) << folder;
      const SyncFileEntry* file = c.FindEntry(path);
      ASSERT_NE(file, nullptr);
      // Every folder above it stands: it waits for its download.
      EXPECT_TRUE(file->IsCreated(true)) << folder;
      EXPECT_FALSE(file->IsOwnedByMe(c.GetShare())) << folder;
      EXPECT_TRUE(file->ShouldDownload(c.GetShare())) << folder;
      // What this side tells its peers it holds of the file's owner counts
      // the file: it stands below folders that stand, not a removed one.
      const std::vector<uint64_t>& figures = c.GetTree().GetOwnerOtimes();
      ASSERT_LT(file->GetOwner(), figures.size()) << folder;
      EXPECT_GE(figures[file->GetOwner()], file->GetOTime()) << folder;
      // What the removal took stays removed.
      const SyncFileEntry* indexed = c.FindEntry(folder + "/a");
      EXPECT_TRUE(indexed == nullptr || !indexed->IsCreated(false)) << folder;
    });
    EXPECT_FALSE(PathExists(fixture_.Path(folder + "/a")));
    EXPECT_TRUE(S_ISDIR(StatOf(fixture_.Path(parent)).st_mode));
  }
}

// The folders made again for such a file are made beneath the folder's
// root, no link followed: a standing folder above the removed one that a
// user swapped for a link since its index (to a place outside the folder,
// or to another folder inside it) gets nothing made where the link points,
// and the file waits.
TEST_F(FileEntryJobTest, AFolderMadeAgainIsNeverMadeThroughALink) {
  TempFolder outside;
  ASSERT_EQ(mkdir(fixture_.Path("elsewhere").c_str(), 0755), 0);
  Local("elsewhere");
  const struct {
    const char* name;
    std::string target;
  } cases[] = {{"out", outside.Path()}, {"in", fixture_.Path("elsewhere")}};
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const std::string parent = test.name;
    const std::string folder = parent + "/D";
    ASSERT_EQ(mkdir(fixture_.Path(parent).c_str(), 0755), 0);
    ASSERT_EQ(mkdir(fixture_.Path(folder).c_str(), 0755), 0);
    ASSERT_TRUE(WriteFileText(fixture_.Path(folder + "/a"), "indexed bytes"));
    Local(parent);
    Local(folder);
    Local(folder + "/a");
    std::string output;
    ASSERT_TRUE(RunProgram({"rm", "-r", fixture_.Path(folder)}, output));
    fixture_.OnCore([&](SyncFilesController& c) {
      SyncFileEntry* removed = c.FindEntry(folder);
      ASSERT_NE(removed, nullptr);
      c.strategy->RemoveEntry(removed, true);
    });
    ASSERT_EQ(rmdir(fixture_.Path(parent).c_str()), 0);
    ASSERT_EQ(symlink(test.target.c_str(), fixture_.Path(parent).c_str()), 0);
    LogCapture log(0xFFFFFFFF);
    Apply(RemoteFile(folder + "/new", 10));
    EXPECT_FALSE(PathExists(test.target + "/D"));
    EXPECT_EQ(StatOf(test.target).st_nlink, 2u) << "something was made in " << test.target;
    EXPECT_TRUE(log.Contains(Line("unable to make removed folder \"" + fixture_.Path(folder))));
    EXPECT_TRUE(S_ISLNK(StatOf(fixture_.Path(parent)).st_mode));
  }
}

// A peer's folder and empty file that arrive below a folder kept for the
// changes in it, before the look that indexes the folder again, are made
// once that look finds it: no peer sends them again, since the tree holds
// them.
TEST_F(FileEntryJobTest, EntriesArrivingBelowAKeptFolderAreMadeOnceItsLookFindsIt) {
  ASSERT_EQ(mkdir(fixture_.Path("kept").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFileText(fixture_.Path("kept/a"), "indexed bytes"));
  Local("kept");
  Local("kept/a");
  ASSERT_TRUE(WriteFileText(fixture_.Path("kept/new"), "new bytes"));
  Apply(Deleted(Remote("kept", SyncFileEntry::kTypeFolder)));
  ASSERT_TRUE(S_ISDIR(StatOf(fixture_.Path("kept")).st_mode));
  Apply(Remote("kept/sub", SyncFileEntry::kTypeFolder));
  Apply(Remote("kept/sub/deeper", SyncFileEntry::kTypeFolder));
  Apply(Remote("kept/empty", SyncFileEntry::kTypeEmpty));

  // The look the keep asked for, as the agent's own ask queues it (the
  // fixture's controller records those instead of running them).
  fixture_.OnCore([&](SyncFilesController& c) {
    FSEvent event;
    event.InitFromPath(c, fixture_.Path("kept"));
    FSEventCheckParams params;
    params.forceJob = true;
    params.notifyScanner = true;
    params.selfRepost = true;
    params.checkMutexOnRemoval = true;
    params.context.posted = true;
    ASSERT_TRUE(c.QueueFSEventCheckJob(event, params));
  });
  ASSERT_TRUE(fixture_.WaitIdle());
  bool created = false;
  fixture_.OnCore([&](SyncFilesController& c) {
    const SyncFileEntry* kept = c.FindEntry("kept");
    created = kept != nullptr && kept->IsCreated(true) && kept->IsOwnedByMe(c.GetShare());
  });
  EXPECT_TRUE(created);
  EXPECT_TRUE(S_ISDIR(StatOf(fixture_.Path("kept/sub")).st_mode));
  EXPECT_TRUE(S_ISDIR(StatOf(fixture_.Path("kept/sub/deeper")).st_mode));
  EXPECT_TRUE(PathExists(fixture_.Path("kept/empty")));
  EXPECT_EQ(ReadFileText(fixture_.Path("kept/new")), "new bytes");
}

// A file's deletion archives it under the recorded version's hash unless
// other bytes stand there since this agent hashed it: another file of the
// same size and modification second renamed onto it that no scan has seen
// yet, which only the stamp the agent took of the file it hashed tells
// apart. Such bytes are a change made here: the deletion leaves them in
// place, to be indexed and sent, and files nothing under the hash.
TEST_F(FileEntryJobTest, AFileDeletionKeepsBytesReplacedSinceTheirIndex) {
  const ByteVector recordedHash(std::string(20, 'l').data(), 20);
  const struct {
    const char* name;
    const char* replacement;  // renamed onto the file; none: left as hashed
  } cases[] = {
      // The replaced file first: the hash is the same in both.
      {"renamed onto, same size and second", "OTHER B"},
      {"as hashed", nullptr},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const std::string name = test.name;
    ASSERT_TRUE(WriteFileText(fixture_.Path(name), "a bytes"));
    const timespec times[2] = {{1600000000, 100}, {1600000000, 100}};
    ASSERT_EQ(utimensat(AT_FDCWD, fixture_.Path(name).c_str(), times, 0), 0);
    SyncFileEntry* local = Local(name);
    fixture_.OnCore([&](SyncFilesController& c) {
      local->SetInode(400 + static_cast<uint64_t>(&test - cases));
      PVInfo version = local->GetPVInfo();
      version.hash = recordedHash;
      local->SetPVInfo(version, c.GetShare());
      c.RecordDiskStamp(local, bridge_->CreateFileInfo(fixture_.Path(name)));
    });
    if (test.replacement != nullptr) {
      const std::string other = fixture_.Path(name + ".other");
      ASSERT_TRUE(WriteFileText(other, test.replacement));
      const timespec later[2] = {{1600000000, 900}, {1600000000, 900}};
      ASSERT_EQ(utimensat(AT_FDCWD, other.c_str(), later, 0), 0);
      ASSERT_EQ(std::rename(other.c_str(), fixture_.Path(name).c_str()), 0);
    }
    const std::string sum = Sha1Of(fixture_.Path(name));
    const SyncFileEntry deleted = Deleted(RemoteFile(name, 7));
    LogCapture log(0xFFFFFFFF);
    Apply(deleted);
    const bool replaced = test.replacement != nullptr;
    EXPECT_EQ(PathExists(fixture_.Path(name)), replaced);
    EXPECT_EQ(Sha1Of(fixture_.Path((replaced ? "" : ".sync/Archive/") + name)), sum);
    EXPECT_EQ(PathExists(fixture_.Path(".sync/Archive/" + name)), !replaced);
    bool underTheHash = false;
    fixture_.OnCore([&](SyncFilesController& c) {
      underTheHash =
          !c.trashFolder->FindArchivedVersion(SyncTrashFolderKey(recordedHash)).IsEmpty();
    });
    EXPECT_EQ(underTheHash, !replaced);
  }
}

// A peer renamed a folder while this agent was fetching the peer's new
// version of a file in it: the tree's entry at the old path is not present
// and records no version on disk. Its deletion then meets two empty
// versions, which say that nothing is known of the path, not that it is
// empty: the job asks the disk. Bytes there that the tree does not know (the
// fetched file moved into place before its completion was recorded, or a
// file not yet scanned) are left to the scan, not passed over as the desired
// state; an empty path is the desired state and the deletion is done.
TEST_F(FileEntryJobTest, ADeletionUnderARenamedFolderAsksTheDiskWhenNothingIsRecorded) {
  const std::string folder = "naïve café_1.26/alpha_0.d1";
  ASSERT_EQ(mkdir(fixture_.Path("naïve café_1.26").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(fixture_.Path(folder).c_str(), 0755), 0);
  Local("naïve café_1.26");
  Local(folder);
  struct Case {
    const char* name;
    bool bytesOnDisk;
    const char* line;
    bool performed;
  };
  const Case cases[] = {
      {"Ärger 2.1.txt", true, "- entry was updated", false},
      {"Brücke 2.2.txt", false, "has desired state on disk pvi[NULL]", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = folder + "/" + c.name;
    ASSERT_TRUE(WriteFileText(fixture_.Path(file), "the peer's new version"));
    SyncFileEntry* pending = Local(file);
    fixture_.OnCore([&](SyncFilesController& controller) {
      pending->SetFlag(1, SyncFileEntry::kExists, false);
      pending->SetHavePieces(0);
      pending->ClearPVInfo(controller.GetShare());
    });
    if (!c.bytesOnDisk) {
      ASSERT_EQ(unlink(fixture_.Path(file).c_str()), 0);
    }
    LogCapture log(0xFFFFFFFF);
    Apply(Deleted(RemoteFile(file, 22)));
    EXPECT_FALSE(log.Contains("pvi[NULL] == pvi[NULL]"));
    EXPECT_TRUE(log.Contains(c.line));
    EXPECT_TRUE(log.Contains(std::string("remote entry job complete for entry (result = ") +
                             (c.performed ? "1" : "0") + ") \"{\"path\":\"" + file));
    EXPECT_EQ(ReadFileText(fixture_.Path(file)), c.bytesOnDisk ? "the peer's new version" : "");
    EXPECT_FALSE(StateOf(file).pending);
  }
}

// A creation the storage refuses keeps the entry marked, records its error
// and asks for the repair; once the storage lets it, the repair's walk
// applies the entry.
TEST_F(FileEntryJobTest, AFailedCreationIsRetriedByTheRepairWalk) {
  const std::string path = fixture_.Path("later");
  bridge_->SetUncreatable(path);
  LogCapture log(0xFFFFFFFF);
  Apply(Remote("later", SyncFileEntry::kTypeFolder));
  EXPECT_TRUE(log.Contains(Line("remote entry job complete for entry (result = 0) \"")));
  TreeState state = StateOf("later");
  EXPECT_TRUE(state.pending);
  EXPECT_EQ(state.errors, std::set<uint32_t>{2});
  EXPECT_EQ(FixReason(), "file operation failed for entry \"" + path + "\"");
  EXPECT_FALSE(PathExists(path));

  bridge_->SetUncreatable(std::string());
  log.Clear();
  fixture_.OnCore([](SyncFilesController& c) { c.fixFSErrorsScanTask->Schedule("OnFixFSErrors"); });
  ASSERT_TRUE(WaitFor([&] { return !StateOf("later").pending; }));
  ASSERT_TRUE(fixture_.WaitIdle());
  EXPECT_TRUE(log.Contains(Line("remote entry job complete for entry (result = 1) \"")));
  EXPECT_TRUE(S_ISDIR(StatOf(path).st_mode));
  EXPECT_TRUE(StateOf("later").errors.empty());
}

// A new folder's sub-folders that are not on disk yet are marked for their
// own disk work, with the repair asked for "out of order parent creation",
// which then makes them; an unselected entry ends without a mark, so no
// repair queues it again.
TEST_F(FileEntryJobTest, CompletionMarksSubFoldersAndLeavesUnselectedEntries) {
  fixture_.OnCore([&](SyncFilesController& c) {
    for (const char* name : {"top/sub", "top/sub/deeper"}) {
      SyncFileEntry folder(c.GetShare(), PathVector::FromString(name, '/'),
                           SyncFileEntry::kTypeFolder);
      folder.SetMTime(kMTime);
      folder.SetOTime(3);
      folder.SetSelectedForDownload(true);
      c.GetTree().InsertEntryCopy(folder);
    }
    SyncFileEntry unselected(c.GetShare(), PathVector::FromString("unselected", '/'),
                             SyncFileEntry::kTypeFolder);
    unselected.SetMTime(kMTime);
    unselected.SetOTime(3);
    unselected.SetSelectedForDownload(false);
    c.QueueFileEntryJob(c.GetTree().InsertEntryCopy(unselected));
  });
  ASSERT_TRUE(fixture_.WaitIdle());
  EXPECT_FALSE(StateOf("unselected").pending);
  EXPECT_FALSE(PathExists(fixture_.Path("unselected")));

  Apply(Remote("top", SyncFileEntry::kTypeFolder));
  EXPECT_TRUE(S_ISDIR(StatOf(fixture_.Path("top")).st_mode));
  EXPECT_EQ(FixReason(), "out of order parent creation");
  // The repair walk runs at once here and applies what was marked.
  EXPECT_TRUE(WaitFor([&] {
    return S_ISDIR(StatOf(fixture_.Path("top/sub/deeper")).st_mode) &&
           !StateOf("top/sub").pending && !StateOf("top/sub/deeper").pending;
  }));
}

// A listener that takes a folder out of the tree while it hears of a new
// remote entry below it, so that the entry's merge finds no parent.
class FolderDroppingListener final : public FilesControllerListenerStub {
 public:
  explicit FolderDroppingListener(SyncFilesController& controller) : controller_(controller) {}
  void OnRemoteFileAdded(SyncFileEntry* /*entry*/) override {
    SyncFileEntry* folder = controller_.FindEntry("vanishing");
    if (folder != nullptr) controller_.GetTree().RemoveEntry(folder);
  }

 private:
  SyncFilesController& controller_;
};

// A peer's entry that cannot be merged after all is dropped with a
// reported, non-fatal assertion: the agent goes on.
TEST_F(FileEntryJobTest, AFailedMergeOfAnAcceptedEntryIsDropped) {
  FolderDroppingListener listener(fixture_.Controller());
  fixture_.OnCore([&](SyncFilesController& c) {
    SyncFileEntry folder(c.GetShare(), PathVector::FromString("vanishing", '/'),
                         SyncFileEntry::kTypeFolder);
    folder.SetMTime(kMTime);
    folder.SetOTime(4);
    folder.SetSelectedForDownload(true);
    c.GetTree().InsertEntryCopy(folder);
    c.SetListener(&listener);
  });
  LogCapture log(0xFFFFFFFF);
  Apply(Remote("vanishing/child", SyncFileEntry::kTypeFolder));
  fixture_.OnCore([](SyncFilesController& c) { c.SetListener(nullptr); });
  EXPECT_TRUE(log.Contains(Line("unable to insert remote file \"vanishing/child\"")));
  EXPECT_TRUE(log.Contains("assert failed"));
  EXPECT_FALSE(StateOf("vanishing/child").found);
  EXPECT_FALSE(PathExists(fixture_.Path("vanishing/child")));
}

// A strategy whose archive move only counts: how many moves, and the most
// that ran at once.
class CountingArchiveStrategy final : public SpaceStrategy {
 public:
  using SpaceStrategy::SpaceStrategy;
  bool ArchiveFile(const std::string& /*relativePath*/, const SyncTrashFolderKey& /*key*/,
                   uint64_t /*value*/, bool /*flag*/, std::string* /*archivedPath*/) override {
    const int now = ++running;
    int seen = mostAtOnce.load();
    while (now > seen && !mostAtOnce.compare_exchange_weak(seen, now)) {
    }
    // Long enough for the moves of one batch to overlap.
    usleep(20);
    --running;
    ++moves;
    return true;
  }
  std::atomic<int> running{0};
  std::atomic<int> mostAtOnce{0};
  std::atomic<int> moves{0};
};

// A deleted folder of 20,000 files on a storage without renames is archived
// file by file in three batches collected on the core thread, with no more
// moves at once than the drive has disk threads.
TEST_F(FileEntryJobTest, ALargeFolderIsArchivedInBatchesOnAStorageWithoutRenames) {
  bridge_->renames = false;
  ASSERT_EQ(mkdir(fixture_.Path("big").c_str(), 0755), 0);
  Local("big");
  CountingArchiveStrategy* strategy = nullptr;
  uint64_t driveThreads = 0;
  fixture_.OnCore([&](SyncFilesController& c) {
    auto counting = std::make_shared<CountingArchiveStrategy>(c);
    strategy = counting.get();
    c.strategy = std::move(counting);
    driveThreads = c.runContext->diskIO.lock()->FindDrive(c.driveId);
    for (int i = 0; i < 20000; ++i) {
      SyncFileEntry file(c.GetShare(), PathVector::FromString("big/f" + std::to_string(i), '/'),
                         ByteVector(std::string(20, 'h').data(), 20), 1, 1,
                         SyncFileEntry::kTypeFile);
      file.SetMTime(kMTime);
      file.SetOTime(3);
      file.SetSelectedForDownload(true);
      file.SetHavePieces(1);
      c.GetTree().InsertEntryCopy(file);
    }
  });
  LogCapture log(0xFFFFFFFF);
  Apply(Deleted(Remote("big", SyncFileEntry::kTypeFolder)));
  EXPECT_EQ(strategy->moves.load(), 20000);
  EXPECT_GE(driveThreads, 2u);
  EXPECT_LE(strategy->mostAtOnce.load(), static_cast<int>(driveThreads));
  const std::string batchLine = "files of folder \"" + fixture_.Path("big") + "\"";
  EXPECT_EQ(log.CountContaining("archiving 8192 " + batchLine), 2u);
  EXPECT_EQ(log.CountContaining("archiving 3616 " + batchLine), 1u);
  EXPECT_EQ(log.CountContaining("archiving "), 3u);
  EXPECT_FALSE(PathExists(fixture_.Path("big")));
  EXPECT_FALSE(StateOf("big").pending);
}

// A deleted named stream is removed when it still has the size the tree
// recorded, the file's modification time left as it was; one resized on
// disk stays, and the entry keeps its mark.
TEST_F(FileEntryJobTest, ADeletedStreamIsRemovedUnlessResizedOnDisk) {
  const struct {
    const char* file;
    const char* onDisk;
    bool removed;
  } cases[] = {
      {"same", "abc", true},
      {"resized", "abcdef", false},
  };
  for (const auto& c : cases) {
    const std::string path = fixture_.Path(c.file);
    ASSERT_TRUE(WriteFileText(path, "file bytes"));
    std::string ignored;
    ASSERT_TRUE(RunProgram({"setfattr", "-n", "user.s", "-v", c.onDisk, path}, ignored));
    const struct timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    Local(c.file);
    const std::string streamPath = std::string(c.file) + "/s";
    fixture_.OnCore([&](SyncFilesController& ctl) {
      const ShareContext& share = ctl.GetShare();
      SyncFileEntry stream(share, PathVector::FromString(streamPath, '/'), ByteVector(), 1, 3,
                           SyncFileEntry::kTypeStream);
      stream.SetMTime(kMTime);
      stream.SetOTime(5);
      stream.SetTime(CachedWallClockSeconds() - 1000);
      stream.SetSelectedForDownload(true);
      PVInfo recorded;
      recorded.type = SyncFileEntry::kTypeStream;
      recorded.size = 3;
      stream.SetPVInfo(recorded, share);
      ASSERT_NE(ctl.GetTree().InsertEntryCopy(stream), nullptr);
    });
    LogCapture log(0xFFFFFFFF);
    Apply(Deleted(Remote(streamPath, SyncFileEntry::kTypeStream)));
    std::string value;
    const bool present = RunProgram({"getfattr", "-n", "user.s", "--only-values", path}, value);
    EXPECT_EQ(present, !c.removed) << c.file;
    if (!c.removed) {
      EXPECT_EQ(value, c.onDisk);
      EXPECT_TRUE(log.Contains(
          Line("won't remove stream \"" + path + "/s\", it was resized on disk, 6 != 3")));
    }
    EXPECT_EQ(StatOf(path).st_mtime, 1600000000) << c.file;
    EXPECT_EQ(StateOf(streamPath).pending, !c.removed) << c.file;
  }
}

// A running torrent that adopts the peer's newer entry settles it without
// disk work, the tree entry taking the new version; one that does not is
// removed, and the entry goes on to be applied.
TEST_F(FileEntryJobTest, ALoadedTorrentAdoptsTheRemoteEntryOrIsRemoved) {
  TorrentController torrents;
  fixture_.OnCore([&](SyncFilesController& c) { c.torrentController = &torrents; });
  for (const bool adopts : {true, false}) {
    const std::string name = adopts ? "adopted" : "replaced";
    ASSERT_TRUE(WriteFileText(fixture_.Path(name), ""));
    Local(name);
    auto torrent = std::make_shared<FakeTorrent>(fixture_.Path(name), BaseTorrentFile::kKindFile,
                                                 BaseTorrentFile::INVALID,
                                                 fixture_.Controller().shared_from_this());
    torrent->acceptsNewer = adopts;
    fixture_.OnCore([&](SyncFilesController& c) {
      torrent->SetEntryRef(c.FindEntry(name));
      torrents.AddTorrent(torrent);
    });
    LogCapture log(0xFFFFFFFF);
    Apply(Remote(name, SyncFileEntry::kTypeFolder));
    const bool adoptedLine =
        log.Contains(Line("won't perform job for entry \"" + fixture_.Path(name) +
                          "\", same entry with calculated file hash (1)"));
    EXPECT_EQ(adoptedLine, adopts) << name;
    fixture_.OnCore([&](SyncFilesController& c) {
      if (adopts) {
        EXPECT_EQ(torrent->GetEntryRef().Get(), c.FindEntry(name)) << name;
      }
    });
    EXPECT_EQ(torrent->removals, adopts ? std::vector<std::string>{}
                                        : std::vector<std::string>{"entry changed (remote)"})
        << name;
    uint64_t otime = 0;
    fixture_.OnCore([&](SyncFilesController& c) { otime = c.FindEntry(name)->GetOTime(); });
    EXPECT_EQ(otime, 90u) << name;
    // Adopted, the empty file stays; replaced, the folder the peer sent is made.
    EXPECT_EQ(S_ISDIR(StatOf(fixture_.Path(name)).st_mode), !adopts) << name;
  }
  fixture_.OnCore([&](SyncFilesController& c) {
    torrents.RemoveTorrentsByPath(fixture_.Root(), "test over");
    c.torrentController = nullptr;
  });
}

// A peer's file whose data is still to come goes into the tree with its
// pieces counted from none and completes there; its data is the torrent's.
TEST_F(FileEntryJobTest, ARemoteFileWithoutDataCompletesInTheTree) {
  LogCapture log(0xFFFFFFFF);
  Apply(RemoteFile("data", 40000));
  EXPECT_TRUE(
      log.Contains(Line("remote entry job complete for entry (result = 1) \"{\"path\":\"data\"")));
  uint32_t have = 1;
  fixture_.OnCore([&](SyncFilesController& c) { have = c.FindEntry("data")->GetHavePieces(); });
  EXPECT_EQ(have, 0u);
}

// An own version that the sender holds none of and that is missing here is
// made from the folder's file that holds its content (a rename no scan saw
// before a kill, the record of it lost with the database), while that file
// still holds the bytes hashed there; otherwise it waits for a download, as
// a peer's version or one the sender offers always does.
TEST_F(FileEntryJobTest, AnOwnVersionNoPeerHoldsIsMadeFromTheFileWithItsContent) {
  struct Case {
    const char* name;
    bool own;
    bool senderHolds;
    bool sourceStampKnown;
    bool sourceChanged;
    bool made;
  };
  const Case cases[] = {
      {"own, offered by no one", true, false, true, false, true},
      {"a peer's version", false, false, true, false, false},
      {"own, offered by the sender", true, true, true, false, false},
      {"own, the holder not hashed as it stands", true, false, false, false, false},
      {"own, the holder changed since its hash", true, false, true, true, false},
  };
  constexpr uint64_t kSize = 40000;
  const std::string content = [] {
    std::string bytes(kSize, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
    return bytes;
  }();
  // The holder's change stamp needs the file's identity.
  fixture_.Set(TransferSettings::kFsQueryFileId, "true");
  fixture_.OnCore([](SyncFilesController& c) { c.OnFsQueryFileIdChanged(std::nullopt); });
  int index = 0;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const std::string holder = "holder " + std::to_string(index) + ".bin";
    const std::string wanted = "wanted " + std::to_string(index) + ".bin";
    ASSERT_TRUE(WriteFileText(fixture_.Path(holder), content));
    SyncFileEntry* local = Local(holder);
    ASSERT_NE(local, nullptr);
    // Each holder's own hash, so that a case finds only its holder.
    const ByteVector hash(std::string(19, 'h').append(1, static_cast<char>('0' + index)).data(),
                          20);
    fixture_.OnCore([&](SyncFilesController& c) {
      local->SetHash(hash, kSize, local->GetTotalPieces());
      // The stamps are kept by entry number, which the database gives.
      local->SetInode(200 + static_cast<uint64_t>(index));
      if (test.sourceStampKnown) {
        c.RecordDiskStamp(local, c.GetFileInfo(fixture_.Path(holder), 4));
      }
    });
    if (test.sourceChanged) {
      // Equal size and bytes, another inode change time.
      ASSERT_EQ(chmod(fixture_.Path(holder).c_str(), 0600), 0);
    }
    SyncFileEntry copy = RemoteFile(wanted, kSize);
    fixture_.OnCore([&](SyncFilesController& c) {
      const ShareContext& share = c.GetShare();
      copy = SyncFileEntry(share, PathVector::FromString(wanted, '/'), hash, copy.GetTotalPieces(),
                           kSize, SyncFileEntry::kTypeFile);
      copy.SetMTime(kMTime);
      copy.SetTime(CachedWallClockSeconds() + 1000);
      copy.SetOTime(90);
      const std::string own(20, 'A');
      copy.SetOwnerPeerID(
          test.own ? PeerID::FromBytes(own.data(), own.size()) : ApplyPeer()->GetPeerID(), share);
      if (test.senderHolds) copy.SetHavePieces(copy.GetTotalPieces());
    });
    Apply(copy);
    const struct stat made = StatOf(fixture_.Path(wanted));
    EXPECT_EQ(made.st_mode != 0, test.made);
    bool onDisk = false;
    bool whole = false;
    fixture_.OnCore([&](SyncFilesController& c) {
      const SyncFileEntry* entry = c.FindEntry(wanted);
      ASSERT_NE(entry, nullptr);
      onDisk = entry->ExistsOnDisk(false);
      whole = entry->HasAllPieces();
    });
    EXPECT_EQ(onDisk, test.made);
    EXPECT_EQ(whole, test.made);
    if (test.made) {
      EXPECT_TRUE(ReadFileText(fixture_.Path(wanted)) == content);
      EXPECT_EQ(made.st_mtime, kMTime);
    }
    EXPECT_TRUE(ReadFileText(fixture_.Path(holder)) == content);
    ++index;
  }
}

// The content of an own version that no peer holds may be only in the
// archive: there under the version's hash, or without a key (bytes renamed
// onto a file and archived when a peer's version replaced them). A copy of
// it is placed only when its bytes hash to the version's; the archive keeps
// its copy. An archived copy changed since (same size, other bytes) is not
// the version, and one filed under another hash is not looked at.
TEST_F(FileEntryJobTest, AnOwnVersionNoPeerHoldsIsMadeFromItsArchivedCopy) {
  enum class Filed { kUnderItsHash, kWithoutKey, kUnderAnotherHash };
  struct Case {
    const char* name;
    Filed filed;
    bool changedSince;
    bool made;
  };
  const Case cases[] = {
      {"filed under its hash", Filed::kUnderItsHash, false, true},
      {"archived without a key", Filed::kWithoutKey, false, true},
      {"without a key, changed since", Filed::kWithoutKey, true, false},
      {"under its hash, changed since", Filed::kUnderItsHash, true, false},
      {"filed under another hash", Filed::kUnderAnotherHash, false, false},
  };
  constexpr uint64_t kSize = 40000;
  int index = 0;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // Each case its own bytes, so that no case finds another's copy.
    std::string content(kSize, '\0');
    for (size_t i = 0; i < content.size(); ++i) {
      content[i] = static_cast<char>(i * 7 + i / 251 + static_cast<size_t>(index) * 13);
    }
    const std::string archivedName = "gone " + std::to_string(index) + ".bin";
    const std::string wanted = "wanted " + std::to_string(index) + ".bin";
    ASSERT_TRUE(WriteFileText(fixture_.Path(archivedName), content));
    SyncFileEntry copy = RemoteFile(wanted, kSize);
    ByteVector hash;
    fixture_.OnCore([&](SyncFilesController& c) {
      const ShareContext& share = c.GetShare();
      TorrentHasher hasher;
      uint64_t hashed = 0;
      ByteVector info;
      ASSERT_TRUE(hasher.Init(c.runContext, *share.key, kSize,
                              FullFileIndexer::CalcPieceSize(kSize, copy.GetTotalPieces())));
      ASSERT_TRUE(
          hasher.HashRange(reinterpret_cast<const uint8_t*>(content.data()), kSize, 0, &hashed));
      ASSERT_TRUE(hasher.BuildInfoDict(info, hash));
      copy = SyncFileEntry(share, PathVector::FromString(wanted, '/'), hash, copy.GetTotalPieces(),
                           kSize, SyncFileEntry::kTypeFile);
      copy.SetMTime(kMTime);
      copy.SetTime(CachedWallClockSeconds() + 1000);
      copy.SetOTime(90);
      const std::string own(20, 'A');
      copy.SetOwnerPeerID(PeerID::FromBytes(own.data(), own.size()), share);
    });
    const ByteVector other(std::string(19, 'o').append(1, static_cast<char>('0' + index)).data(),
                           20);
    const SyncTrashFolderKey key = test.filed == Filed::kUnderItsHash ? SyncTrashFolderKey(hash)
                                   : test.filed == Filed::kWithoutKey ? SyncTrashFolderKey()
                                                                      : SyncTrashFolderKey(other);
    std::string archived;
    fixture_.OnCore([&](SyncFilesController& c) {
      ASSERT_TRUE(c.trashFolder->MoveToTrash(
          archivedName, key, key.IsEmpty() ? -1 : static_cast<int64_t>(kSize), archived, true));
    });
    ASSERT_FALSE(archived.empty());
    ASSERT_FALSE(PathExists(fixture_.Path(archivedName)));
    std::string archivedBytes = content;
    if (test.changedSince) {
      // Same size and time, other bytes.
      const struct stat before = StatOf(archived);
      archivedBytes[kSize / 2] = static_cast<char>(archivedBytes[kSize / 2] + 1);
      ASSERT_TRUE(WriteFileText(archived, archivedBytes));
      const struct timespec times[2] = {before.st_atim, before.st_mtim};
      ASSERT_EQ(utimensat(AT_FDCWD, archived.c_str(), times, 0), 0);
    }
    LogCapture log(0xFFFFFFFF);
    Apply(copy);
    const struct stat made = StatOf(fixture_.Path(wanted));
    EXPECT_EQ(made.st_mode != 0, test.made);
    bool onDisk = false;
    bool whole = false;
    fixture_.OnCore([&](SyncFilesController& c) {
      const SyncFileEntry* entry = c.FindEntry(wanted);
      ASSERT_NE(entry, nullptr);
      onDisk = entry->ExistsOnDisk(false);
      whole = entry->HasAllPieces();
    });
    EXPECT_EQ(onDisk, test.made);
    EXPECT_EQ(whole, test.made);
    if (test.made) {
      EXPECT_TRUE(ReadFileText(fixture_.Path(wanted)) == content);
      EXPECT_EQ(made.st_mtime, kMTime);
      EXPECT_TRUE(log.Contains("that no peer offers made from \"" + archived + "\""));
    }
    // The archive keeps its copy as it was, and no download file is left.
    EXPECT_TRUE(ReadFileText(archived) == archivedBytes);
    for (const auto& item : std::filesystem::directory_iterator(fixture_.Path(".sync"))) {
      EXPECT_NE(item.path().extension(), ".!sync") << item.path();
    }
    ++index;
  }
}

// On storage without folders a folder is there as an object of its own or
// only through the files below it. A peer's version of a folder the storage
// already shows keeps what the last look found there: an implied folder
// whose only file the peer deleted (its files archived here first, the peer
// having renamed the folder) is then not trusted to be gone when the
// storage no longer shows it, so its absence is no removal made here; a
// folder object stays one and its absence is.
TEST_F(FileEntryJobTest, APeersFolderOnStorageWithoutFoldersKeepsWhatTheStorageHolds) {
  bridge_->folders = false;
  for (const bool object : {false, true}) {
    const std::string name = object ? "object" : "implied";
    SCOPED_TRACE(name);
    ASSERT_EQ(0, mkdir(fixture_.Path(name).c_str(), 0755));
    SyncFileEntry* folder = Local(name);
    const SyncFileEntry gone = Deleted(RemoteFile(name + "/deep.txt", 100));
    fixture_.OnCore([&](SyncFilesController& c) {
      ASSERT_TRUE(c.IsFolderlessStorage());
      folder->SetExistsOnDisk(true, object ? 1 : 2, c.GetShare());
      SyncFileEntry* file = c.GetTree().InsertEntryCopy(gone);
      ASSERT_NE(file, nullptr);
      ASSERT_FALSE(file->ExistsOnDisk(false));
    });
    SyncFileEntry version = Remote(name, SyncFileEntry::kTypeFolder);
    LogCapture log(0xFFFFFFFF);
    Apply(version);
    EXPECT_TRUE(log.Contains("has desired state on disk"));
    ASSERT_EQ(0, rmdir(fixture_.Path(name).c_str()));
    fixture_.OnCore([&](SyncFilesController& c) {
      SyncFileEntry* entry = c.FindEntry(name);
      ASSERT_NE(entry, nullptr);
      EXPECT_EQ(entry->HasFlag(3, SyncFileEntry::kFolderExists), object);
      EXPECT_EQ(c.IsEntryListable(entry), object);
      FSEvent removal;
      removal.InitFromPath(c, fixture_.Path(name));
      removal.info = std::make_shared<SyncFileInfo>(SyncFileInfo::CreateLocal(removal.path));
      c.ProcessFSRemoval(removal);
    });
    EXPECT_EQ(log.Contains(Line("won't process removal for \"" + fixture_.Path(name))), !object);
    fixture_.OnCore([&](SyncFilesController& c) {
      const SyncFileEntry* entry = c.FindEntry(name);
      ASSERT_NE(entry, nullptr);
      EXPECT_EQ(entry->GetState() == SyncFileEntry::kStateCreated, !object);
    });
  }
}

// The folder's peers, as its transfer lists them.
class PeerListListener final : public FilesControllerListenerStub {
 public:
  std::shared_ptr<const PeerList> GetPeers() override {
    return std::make_shared<const PeerList>(peers);
  }
  PeerList peers;
};

// A peer of id fill... whose availability is kept in full; online ones
// have an address.
std::shared_ptr<SyncPeer> AvailabilityPeer(char fill, const std::shared_ptr<ShareContext>& share,
                                           bool online) {
  const std::string id(20, fill);
  auto peer = std::make_shared<SyncPeer>(PeerID::FromBytes(id.data(), id.size()));
  peer->SetAvailability(std::make_unique<FullFilesAvailability>(share));
  if (online) {
    peer->SetAddress(SockAddr::FromIPv4(0x0A000000u + static_cast<uint8_t>(fill), 4000),
                     TRANSPORT::TCP, PeerVersion(0x04010001), ByteVector(), SyncPeer::kStoredPeer);
  }
  return peer;
}

// A peer's new version of a file leaves none of what the folder's peers
// were known to hold of the old one: the sender holds what it reported,
// the version's owner, when connected and not the sender, all of it.
TEST_F(FileEntryJobTest, APeersVersionResetsWhatThePeersHold) {
  const struct {
    const char* what;
    char sender;  // 'B' is the version's owner
    bool ownerOnline;
    uint32_t fromSender;
    uint32_t fromOwner;
  } cases[] = {
      {"a connected owner holds the whole file", 'S', true, 1, 3},
      {"an owner not connected holds nothing known", 'S', false, 1, 0},
      {"the owner that sent it holds what it reported", 'B', true, 1, 1},
  };
  int round = 0;
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    const std::string name = "data" + std::to_string(round++);
    ASSERT_TRUE(WriteFileText(fixture_.Path(name), std::string(40000, 'o')));
    SyncFileEntry* local = Local(name);
    PeerListListener listener;
    std::shared_ptr<SyncPeer> sender;
    std::shared_ptr<SyncPeer> owner;
    std::shared_ptr<SyncPeer> bystander;
    fixture_.OnCore([&](SyncFilesController& c) {
      owner = AvailabilityPeer('B', c.GetSharePtr(), test.ownerOnline);
      sender = test.sender == 'B' ? owner : AvailabilityPeer(test.sender, c.GetSharePtr(), true);
      bystander = AvailabilityPeer('C', c.GetSharePtr(), true);
      listener.peers = {owner, bystander};
      if (sender != owner) listener.peers.push_back(sender);
      // What they held of the old version.
      // Its index, as a loaded entry has one, keys what peers hold of it.
      local->SetInode(100 + static_cast<uint64_t>(round));
      for (const auto& peer : listener.peers) {
        peer->GetAvailability()->SetHavePieces(*local, 3, nullptr, 0);
      }
      c.SetListener(&listener);
    });
    SyncFileEntry version = RemoteFile(name, 40000);
    version.SetHavePieces(1);
    Apply(version, sender);
    uint32_t fromSender = 0;
    uint32_t fromOwner = 0;
    uint32_t fromBystander = 0;
    fixture_.OnCore([&](SyncFilesController& c) {
      SyncFileEntry* entry = c.FindEntry(name);
      ASSERT_NE(entry, nullptr);
      fromSender = sender->GetAvailability()->CountDownloadablePieces(*entry, false, false);
      fromOwner = owner->GetAvailability()->CountDownloadablePieces(*entry, false, false);
      fromBystander = bystander->GetAvailability()->CountDownloadablePieces(*entry, false, false);
      c.SetListener(nullptr);
    });
    EXPECT_EQ(fromSender, test.fromSender);
    EXPECT_EQ(fromOwner, test.fromOwner);
    EXPECT_EQ(fromBystander, 0u);
  }
}

// An own version that the sender holds none of, missing here, whose content
// neither a file of the folder nor the archive holds, is nowhere: what the
// disk shows is recorded, a removal with a new version, and nothing is
// written at the path. Where a copy might hold it (a tree file with its
// hash, an archived copy touched since, a download file at the path), or
// where it is a peer's version, the sender holds some or another peer is
// connected (asked what it holds, not answered yet), it stays a version to
// fetch or is placed, and no removal is made. In a folder whose key has no
// id every version reads as this agent's own, so none is searched for or
// removed: it waits for a peer that holds it (a transfer job's receivers
// relaying the sender's files before they hold them).
TEST_F(FileEntryJobTest, AnOwnVersionFoundNowhereIsRecordedAsItsRemoval) {
  enum class Holder { kNothing, kTreeFile, kArchiveOtherBytes, kArchiveTouched, kDownloadFile };
  struct Case {
    const char* name;
    bool own;
    bool senderHolds;
    bool otherPeerOnline;
    Holder holder;
    bool removed;
    bool made;
    // False: the folder's key has no id, as a transfer job's files have, so
    // that every agent names every version the all-zero id's.
    bool ownIdKnown = true;
  };
  const Case cases[] = {
      {"own, nothing holds it", true, false, false, Holder::kNothing, true, false},
      {"own, a file of the folder holds it", true, false, false, Holder::kTreeFile, false, true},
      {"own, the archive holds other bytes of its size", true, false, false,
       Holder::kArchiveOtherBytes, true, false},
      {"own, its archived copy touched since", true, false, false, Holder::kArchiveTouched, false,
       false},
      {"own, a download file at the path", true, false, false, Holder::kDownloadFile, false, false},
      {"a peer's version, nothing holds it", false, false, false, Holder::kNothing, false, false},
      {"own, the sender holds it", true, true, false, Holder::kNothing, false, false},
      {"own, nothing holds it, another peer connected", true, false, true, Holder::kNothing, false,
       false},
      {"no id of its own, nothing holds it", true, false, false, Holder::kNothing, false, false,
       false},
      {"no id of its own, a file of the folder holds it", true, false, false, Holder::kTreeFile,
       false, false, false},
  };
  constexpr uint64_t kSize = 40000;
  const std::string content = [] {
    std::string bytes(kSize, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 5 + i / 241);
    return bytes;
  }();
  // A tree file's change stamp needs the file's identity.
  fixture_.Set(TransferSettings::kFsQueryFileId, "true");
  fixture_.OnCore([](SyncFilesController& c) { c.OnFsQueryFileIdChanged(std::nullopt); });
  const std::string own(20, 'A');
  int index = 0;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const std::string wanted = "wanted " + std::to_string(index) + ".bin";
    const std::string other = "other " + std::to_string(index) + ".bin";
    const ByteVector hash(std::string(19, 'g').append(1, static_cast<char>('0' + index)).data(),
                          20);
    std::shared_ptr<PeerIDStorage> keyedIds;
    if (!test.ownIdKnown) {
      fixture_.OnCore([&](SyncFilesController& c) {
        keyedIds = c.GetShare().peerIds;
        c.GetShare().peerIds = std::make_shared<PeerIDStorage>(nullptr);
      });
    }
    SyncFileEntry copy = RemoteFile(wanted, kSize);
    fixture_.OnCore([&](SyncFilesController& c) {
      const ShareContext& share = c.GetShare();
      copy = SyncFileEntry(share, PathVector::FromString(wanted, '/'), hash, copy.GetTotalPieces(),
                           kSize, SyncFileEntry::kTypeFile);
      copy.SetMTime(kMTime);
      copy.SetTime(CachedWallClockSeconds() + 1000);
      copy.SetOTime(90);
      copy.SetOwnerPeerID(!test.ownIdKnown ? PeerID()
                          : test.own       ? PeerID::FromBytes(own.data(), own.size())
                                           : ApplyPeer()->GetPeerID(),
                          share);
      if (test.senderHolds) copy.SetHavePieces(copy.GetTotalPieces());
    });
    std::string download;
    if (test.holder == Holder::kTreeFile) {
      ASSERT_TRUE(WriteFileText(fixture_.Path(other), content));
      SyncFileEntry* local = Local(other);
      ASSERT_NE(local, nullptr);
      fixture_.OnCore([&](SyncFilesController& c) {
        local->SetHash(hash, kSize, local->GetTotalPieces());
        local->SetInode(300 + static_cast<uint64_t>(index));
        c.RecordDiskStamp(local, c.GetFileInfo(fixture_.Path(other), 4));
      });
    } else if (test.holder == Holder::kArchiveOtherBytes ||
               test.holder == Holder::kArchiveTouched) {
      ASSERT_TRUE(WriteFileText(fixture_.Path(other), content));
      const bool keyed = test.holder == Holder::kArchiveTouched;
      std::string archived;
      fixture_.OnCore([&](SyncFilesController& c) {
        const SyncTrashFolderKey key = keyed ? SyncTrashFolderKey(hash) : SyncTrashFolderKey();
        ASSERT_TRUE(c.trashFolder->MoveToTrash(other, key, keyed ? static_cast<int64_t>(kSize) : -1,
                                               archived, true));
      });
      ASSERT_FALSE(archived.empty());
      if (keyed) {
        const struct timespec times[2] = {{kMTime, 0}, {kMTime, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, archived.c_str(), times, 0), 0);
      }
    } else if (test.holder == Holder::kDownloadFile) {
      fixture_.OnCore(
          [&](SyncFilesController& c) { download = copy.GetDownloadPath(c.GetShare()); });
      ASSERT_TRUE(WriteFileText(download, "a download's bytes"));
    }
    PeerListListener listener;
    if (test.otherPeerOnline) {
      fixture_.OnCore([&](SyncFilesController& c) {
        listener.peers = {AvailabilityPeer('C', c.GetSharePtr(), true)};
        c.SetListener(&listener);
      });
    }
    LogCapture log(0xFFFFFFFF);
    Apply(copy);
    const struct stat made = StatOf(fixture_.Path(wanted));
    EXPECT_EQ(made.st_mode != 0, test.made);
    bool found = false;
    bool created = false;
    bool owned = false;
    uint64_t otime = 0;
    bool onDisk = false;
    fixture_.OnCore([&](SyncFilesController& c) {
      const SyncFileEntry* entry = c.FindEntry(wanted);
      if (entry == nullptr) return;
      found = true;
      created = entry->IsCreated(true);
      owned = entry->IsOwnedByMe(c.GetShare());
      otime = entry->GetOTime();
      onDisk = entry->ExistsOnDisk(false);
      if (test.otherPeerOnline) c.SetListener(nullptr);
    });
    ASSERT_TRUE(found);
    EXPECT_EQ(created, !test.removed);
    EXPECT_EQ(onDisk, test.made);
    EXPECT_EQ(log.Contains("recorded as removed here"), test.removed);
    // Found nowhere, and still no removal while another peer is connected.
    EXPECT_EQ(log.Contains("may hold it: no removal"), test.otherPeerOnline);
    if (test.removed) {
      // A removal made here: this agent's, after the version it replaces.
      EXPECT_TRUE(owned);
      EXPECT_GT(otime, 90u);
    } else {
      EXPECT_EQ(otime, 90u);
    }
    if (test.made) {
      EXPECT_TRUE(ReadFileText(fixture_.Path(wanted)) == content);
    }
    if (!download.empty()) {
      EXPECT_TRUE(ReadFileText(download) == "a download's bytes");
    }
    if (keyedIds != nullptr) {
      fixture_.OnCore([&](SyncFilesController& c) { c.GetShare().peerIds = keyedIds; });
    }
    ++index;
  }
}

// A peer that records the files offered to its download queue.
class FileEntryJobQueueingPeer : public SyncPeer {
 public:
  using SyncPeer::SyncPeer;
  void OnFileWantsDownload(SyncFileEntry* entry, bool) override {
    offered.push_back(entry->GetRelativePath());
  }
  std::vector<std::string> offered;
};

// A peer's version whose data this folder lacks (a new file, or a new
// version of one on disk) goes to the sender's download queue as its
// availability is taken. A sender that relays a version it is still
// downloading also offers it to the owner, which holds it whole (else the
// pieces the sender lacks wait for the owner's next tree walk); one that
// holds none of it yet leaves it to every other connected peer as well.
TEST_F(FileEntryJobTest, AVersionIsOfferedToThePeersThatCanSupplyIt) {
  ASSERT_TRUE(WriteFileText(fixture_.Path("here"), std::string(40000, 'o')));
  Local("here");
  const struct {
    const char* name;
    uint32_t have;
    bool ownerOnline;
    bool toSender;
    bool toOwner;
    bool toBystander;
  } cases[] = {
      {"missing", 2, true, true, true, false},
      {"whole at the sender", 3, true, true, false, false},
      {"here", 2, true, true, true, false},
      {"part at the sender, owner away", 2, false, true, false, false},
      {"empty-handed", 0, true, false, true, true},
      {"empty-handed, owner away", 0, false, false, false, true},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    PeerListListener listener;
    std::shared_ptr<FileEntryJobQueueingPeer> sender;
    std::shared_ptr<FileEntryJobQueueingPeer> owner;
    std::shared_ptr<FileEntryJobQueueingPeer> bystander;
    fixture_.OnCore([&](SyncFilesController& c) {
      const auto make = [&](char fill, bool online) {
        const std::string id(20, fill);
        auto peer =
            std::make_shared<FileEntryJobQueueingPeer>(PeerID::FromBytes(id.data(), id.size()));
        peer->SetAvailability(std::make_unique<FullFilesAvailability>(c.GetSharePtr()));
        if (online) {
          peer->SetAddress(SockAddr::FromIPv4(0x0A000000u + static_cast<uint8_t>(fill), 4000),
                           TRANSPORT::TCP, PeerVersion(0x04010001), ByteVector(),
                           SyncPeer::kStoredPeer);
        }
        return peer;
      };
      sender = make('S', true);
      owner = make('B', test.ownerOnline);  // the version's owner
      bystander = make('C', true);
      listener.peers = {sender, owner, bystander};
      c.SetListener(&listener);
    });
    SyncFileEntry version = RemoteFile(test.name, 40000);
    version.SetHavePieces(test.have);
    Apply(version, sender);
    fixture_.OnCore([&](SyncFilesController& c) { c.SetListener(nullptr); });
    const auto offered = [&](bool wanted) {
      return wanted ? std::vector<std::string>{test.name} : std::vector<std::string>{};
    };
    EXPECT_EQ(sender->offered, offered(test.toSender));
    EXPECT_EQ(owner->offered, offered(test.toOwner));
    EXPECT_EQ(bystander->offered, offered(test.toBystander));
  }
}

// A new file of another agent's, whose job the strategy leaves to the
// download (nothing is known of the path here), holds none of its pieces
// here, whatever its sender holds. Selected, it goes to the download queue
// of a sender that holds some, also in a selective folder without continuous
// transfer, whose copy is selected only after its availability was taken. In
// a selective folder the sender's count stayed: the unselected file looked
// whole on disk, and the next scan took it for a file removed here.
TEST_F(FileEntryJobTest, ANewFileLeftToTheDownloadHoldsNoPiecesHere) {
  std::shared_ptr<FilesControllerStrategy> original;
  bool continuous = true;
  fixture_.OnCore([&](SyncFilesController& c) {
    original = c.strategy;
    continuous = c.continuousFileTransfer;
  });
  const struct {
    const char* what;
    bool selective;
    bool continuous;
    bool selected;
  } folders[] = {
      {"plain", false, false, true},
      {"selective", true, false, true},
      {"selective-continuous", true, true, false},
  };
  for (const auto& folder : folders) {
    fixture_.OnCore([&](SyncFilesController& c) {
      c.continuousFileTransfer = folder.continuous;
      c.selectiveSync = folder.selective;
      c.strategy = FilesControllerStrategy::Create(c, {}, false);
    });
    for (const uint32_t have : {3u, 1u, 0u}) {
      const std::string name = std::string(folder.what) + "-new" + std::to_string(have);
      SCOPED_TRACE(name);
      PeerListListener listener;
      std::shared_ptr<FileEntryJobQueueingPeer> sender;
      fixture_.OnCore([&](SyncFilesController& c) {
        const std::string id(20, 'S');
        sender =
            std::make_shared<FileEntryJobQueueingPeer>(PeerID::FromBytes(id.data(), id.size()));
        sender->SetAvailability(std::make_unique<FullFilesAvailability>(c.GetSharePtr()));
        sender->SetAddress(SockAddr::FromIPv4(0x0A000053u, 4000), TRANSPORT::TCP,
                           PeerVersion(0x04010001), ByteVector(), SyncPeer::kStoredPeer);
        listener.peers = {sender};
        c.SetListener(&listener);
      });
      SyncFileEntry version = RemoteFile(name, 40000);
      version.SetHavePieces(have);
      Apply(version, sender);
      uint32_t held = 99;
      bool onDisk = true;
      bool selected = !folder.selected;
      fixture_.OnCore([&](SyncFilesController& c) {
        const SyncFileEntry* entry = c.FindEntry(name);
        ASSERT_NE(entry, nullptr);
        held = entry->GetHavePieces();
        onDisk = entry->ExistsOnDisk(false);
        selected = entry->IsSelectedForDownload();
        c.SetListener(nullptr);
      });
      EXPECT_EQ(selected, folder.selected);
      // An unselected copy keeps the sender's count until its selection
      // clears it (SelectForDownloadJob).
      if (folder.selected) {
        EXPECT_EQ(held, 0u);
        EXPECT_FALSE(onDisk);
      }
      EXPECT_FALSE(std::filesystem::exists(fixture_.Path(name)));
      // A peer's queue refuses an unselected file itself.
      if (folder.selected) {
        EXPECT_EQ(sender->offered,
                  have != 0 ? std::vector<std::string>{name} : std::vector<std::string>{});
      }
    }
  }
  fixture_.OnCore([&](SyncFilesController& c) {
    c.selectiveSync = false;
    c.continuousFileTransfer = continuous;
    c.strategy = original;
  });
}

// The folder's gateway cluster: it wants the files that a member asked this
// agent to keep, and selects them as the transfer does.
class GatewayListener final : public FilesControllerListenerStub {
 public:
  explicit GatewayListener(SyncFilesController& controller) : controller_(controller) {}
  bool ShouldSelectCachedEntry(const SyncFileEntry& entry) override {
    return wanted.count(entry.GetRelativePath()) != 0;
  }
  void SelectCachedEntry(SyncFileEntry& entry) override {
    if (ShouldSelectCachedEntry(entry)) controller_.UpdateEntryFlag(&entry, true);
  }
  std::set<std::string> wanted;

 private:
  SyncFilesController& controller_;
};

// In a selective folder a peer's file stays unselected, unless the gateway
// cluster wants it as the copy is applied: a new file, or a newer version of
// one left unselected before.
TEST_F(FileEntryJobTest, AGatewayClustersWantedCopyIsSelected) {
  std::shared_ptr<FilesControllerStrategy> original;
  bool continuous = true;
  std::unique_ptr<GatewayListener> listener;
  fixture_.OnCore([&](SyncFilesController& c) {
    original = c.strategy;
    continuous = c.continuousFileTransfer;
    c.continuousFileTransfer = true;
    c.selectiveSync = true;
    c.strategy = FilesControllerStrategy::Create(c, {}, false);
    listener = std::make_unique<GatewayListener>(c);
    listener->wanted = {"wanted"};
    c.SetListener(listener.get());
  });
  const auto selected = [&](const std::string& name) {
    bool result = false;
    fixture_.OnCore([&](SyncFilesController& c) {
      const SyncFileEntry* entry = c.FindEntry(name);
      ASSERT_NE(entry, nullptr);
      result = entry->IsSelectedForDownload();
    });
    return result;
  };
  const SyncFileEntry wanted = RemoteFile("wanted", 40000);
  const SyncFileEntry later = RemoteFile("later", 40000);
  Apply(wanted);
  Apply(later);
  EXPECT_TRUE(selected("wanted"));
  EXPECT_FALSE(selected("later"));
  fixture_.OnCore([&](SyncFilesController&) { listener->wanted.insert("later"); });
  SyncFileEntry newer = later;
  newer.SetTime(later.GetTime() + 10);
  Apply(newer);
  EXPECT_TRUE(selected("later"));
  fixture_.OnCore([&](SyncFilesController& c) {
    c.SetListener(nullptr);
    c.selectiveSync = false;
    c.continuousFileTransfer = continuous;
    c.strategy = original;
  });
}

// A peer's version equal to the tree's (merged from another peer before,
// or before its folder was created here) still tells what its sender holds:
// a file missing here goes to that sender's download queue.
TEST_F(FileEntryJobTest, AnEqualVersionTellsWhatItsSenderHolds) {
  for (const uint32_t have : {3u, 0u}) {
    const std::string name = "relayed" + std::to_string(have);
    SCOPED_TRACE(name);
    PeerListListener listener;
    std::shared_ptr<FileEntryJobQueueingPeer> first;
    std::shared_ptr<FileEntryJobQueueingPeer> second;
    fixture_.OnCore([&](SyncFilesController& c) {
      const auto make = [&](char fill) {
        const std::string id(20, fill);
        auto peer =
            std::make_shared<FileEntryJobQueueingPeer>(PeerID::FromBytes(id.data(), id.size()));
        peer->SetAvailability(std::make_unique<FullFilesAvailability>(c.GetSharePtr()));
        return peer;
      };
      first = make('S');
      second = make('T');
      listener.peers = {first};
      c.SetListener(&listener);
    });
    SyncFileEntry version = RemoteFile(name, 40000);
    version.SetHavePieces(0);
    Apply(version, first);
    fixture_.OnCore([&](SyncFilesController&) { listener.peers = {first, second}; });
    version.SetHavePieces(have);
    Apply(version, second);
    uint32_t known = 0;
    fixture_.OnCore([&](SyncFilesController& c) {
      known = second->GetAvailability()->CountDownloadablePieces(*c.FindEntry(name), false, false);
      c.SetListener(nullptr);
    });
    EXPECT_EQ(first->offered, std::vector<std::string>{});
    EXPECT_EQ(second->offered,
              have != 0 ? std::vector<std::string>{name} : std::vector<std::string>{});
    EXPECT_EQ(known, have);
  }
}

// A peer's file inside a folder deleted here is taken before the folder's
// own newer version (a merge sends them in the order they changed), with
// no availability, the folder not being created yet. Once a peer's version
// creates the folder again, its missing files go to the peers' download
// queues.
TEST_F(FileEntryJobTest, AFolderCreatedAgainOffersTheFilesItTookMeanwhile) {
  PeerListListener listener;
  std::shared_ptr<FileEntryJobQueueingPeer> sender;
  fixture_.OnCore([&](SyncFilesController& c) {
    const std::string id(20, 'S');
    sender = std::make_shared<FileEntryJobQueueingPeer>(PeerID::FromBytes(id.data(), id.size()));
    sender->SetAvailability(std::make_unique<FullFilesAvailability>(c.GetSharePtr()));
    sender->SetAddress(SockAddr::FromIPv4(0x0A000053u, 4000), TRANSPORT::TCP,
                       PeerVersion(0x04010001), ByteVector(), SyncPeer::kStoredPeer);
    listener.peers = {sender};
    c.SetListener(&listener);
  });
  SyncFileEntry folder = Remote("back", SyncFileEntry::kTypeFolder);
  Apply(folder, sender);
  Apply(Deleted(folder), sender);
  ASSERT_FALSE(std::filesystem::exists(fixture_.Path("back")));
  SyncFileEntry file = RemoteFile("back/inside", 40000);
  file.SetHavePieces(3);
  Apply(file, sender);
  EXPECT_EQ(sender->offered, std::vector<std::string>{}) << "the folder is not created yet";
  folder.SetTime(folder.GetTime() + 10);
  folder.SetOTime(95);
  Apply(folder, sender);
  fixture_.OnCore([&](SyncFilesController& c) { c.SetListener(nullptr); });
  EXPECT_TRUE(std::filesystem::is_directory(fixture_.Path("back")));
  EXPECT_EQ(sender->offered, std::vector<std::string>{"back/inside"});
}

// A file this folder downloaded records no version apart from its entry
// (the download's completion clears it: the entry is what is on disk). A
// peer's next version must still find the file there: a deletion takes it
// to the archive, and a change archives it as the new bytes land.
TEST_F(FileEntryJobTest, APeersNextVersionOfADownloadedFileFindsItOnDisk) {
  for (const bool deleted : {true, false}) {
    const std::string name = deleted ? "deleted" : "changed";
    SCOPED_TRACE(name);
    const std::string path = fixture_.Path(name);
    ASSERT_TRUE(WriteFileText(path, "the downloaded version"));
    const std::string downloadedSum = Sha1Of(path);
    SyncFileEntry* local = Local(name);
    fixture_.OnCore([&](SyncFilesController& c) { local->ClearPVInfo(c.GetShare()); });
    const std::string next(20000, 'n');
    const SyncFileEntry version = RemoteFile(name, next.size());
    Apply(deleted ? Deleted(version) : version);
    if (!deleted) {
      auto torrent = std::make_shared<FakeTorrent>(path, BaseTorrentFile::kKindDirect,
                                                   BaseTorrentFile::INVALID,
                                                   fixture_.Controller().shared_from_this());
      torrent->receivedData = ByteVector(next.data(), next.size());
      fixture_.OnCore([&](SyncFilesController& c) {
        auto job = std::make_unique<DirectPostDownloadJob>(c.FindEntry(name), &c);
        job->SetTorrent(torrent);
        c.QueueEntryJob(std::move(job));
      });
      ASSERT_TRUE(fixture_.WaitIdle());
    }
    EXPECT_EQ(Sha1Of(fixture_.Path(".sync/Archive/" + name)), downloadedSum);
    if (deleted) {
      EXPECT_FALSE(PathExists(path));
    } else {
      EXPECT_TRUE(ReadFileText(path) == next) << "the new bytes are not in place";
    }
  }
}

// A peer's version of the same size and modification second as the bytes
// on disk, applied while the first scan runs (the job then compares the
// disk itself): bytes this folder indexed with another hash are not that
// version, and the job leaves the entry to its download, which archives
// them; bytes that changed since the state this folder recorded (a local
// change of the same second the scan has not hashed yet) are indexed
// first; bytes the tree recorded nothing of are taken for it by size and
// time where they carry a download's whole-second stamp (a download whose
// completion was not saved), and indexed first where a finer stamp says
// they were written since (changed while the agent was down, before the
// lost save).
TEST_F(FileEntryJobTest, BytesIndexedWithAnotherHashAreNotThePeersVersion) {
  enum Kind { kIndexed, kChanged, kUnrecorded, kUnrecordedWritten };
  const struct {
    const char* name;
    Kind kind;
    bool taken;
  } cases[] = {{"indexed", kIndexed, false},
               {"changed", kChanged, false},
               {"unrecorded", kUnrecorded, true},
               {"unrecorded-written", kUnrecordedWritten, false}};
  fixture_.OnCore([](SyncFilesController& c) { c.initialPeriodic = true; });
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const std::string path = fixture_.Path(test.name);
    const std::string bytes(40000, 'o');
    ASSERT_TRUE(WriteFileText(path, test.kind == kChanged ? std::string(40000, 'e') : bytes));
    const int64_t recordedTime = test.kind == kChanged ? kMTime - 100 : kMTime;
    const long nanoseconds = test.kind == kUnrecorded ? 0 : 700000000;
    const struct timespec recorded[2] = {{recordedTime, nanoseconds}, {recordedTime, nanoseconds}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), recorded, 0), 0);
    const bool unrecorded = test.kind == kUnrecorded || test.kind == kUnrecordedWritten;
    // An indexed entry is its own record of the bytes, hash included.
    SyncFileEntry* local = Local(test.name);
    fixture_.OnCore([&](SyncFilesController& c) {
      if (test.kind != kChanged) local->ClearPVInfo(c.GetShare());
      if (unrecorded) local->SetHavePieces(0);
    });
    if (test.kind == kChanged) {
      ASSERT_TRUE(WriteFileText(path, bytes));
      const struct timespec now[2] = {{kMTime, 700000000}, {kMTime, 700000000}};
      ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), now, 0), 0);
    }
    LogCapture log(0xFFFFFFFF);
    Apply(RemoteFile(test.name, bytes.size()));
    EXPECT_EQ(log.Contains(std::string("has desired state on disk pvi[type:1 s:40000 mt:") +
                           std::to_string(kMTime) + "]"),
              test.taken);
    EXPECT_EQ(log.Contains("is not hashed since it changed: index it first"),
              test.kind == kChanged || test.kind == kUnrecordedWritten);
    bool present = !test.taken;
    fixture_.OnCore([&](SyncFilesController& c) {
      const SyncFileEntry* entry = c.FindEntry(test.name);
      ASSERT_NE(entry, nullptr);
      EXPECT_EQ(entry->GetHashVector(), ByteVector(std::string(20, 'r').data(), 20));
      present = entry->ExistsOnDisk(false);
    });
    EXPECT_EQ(present, test.taken);
    EXPECT_EQ(ReadFileText(path), bytes);
  }
}

}  // namespace
