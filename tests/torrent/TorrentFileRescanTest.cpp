// The rescan of the previous version on disk before a download: B holds an
// old copy of the file A sends; what B finds there (moved by an insertion,
// changed in place, cut short) is copied into its download file and never
// asked of A, whose link counts the pieces it was asked for.

#include <fcntl.h>
#include <unistd.h>

#include <set>

#include "core/CoreLock.h"
#include "fs/PVInfo.h"
#include "fs/SyncFileEntry.h"
#include "support/FakeFilesController.h"
#include "support/TorrentLink.h"
#include "torrent/TorrentEngineFixture.h"
#include "util/RollingChecksum.h"

namespace {

constexpr uint64_t kRescanPiece = 4096;
constexpr uint64_t kRescanPieces = 10;

std::string RescanRandomBytes(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    seed = seed * 1664525 + 1013904223;
    bytes[i] = static_cast<char>(seed >> 24);
  }
  return bytes;
}

size_t RescanCountLines(const LogCapture& log, const std::string& text) {
  size_t count = 0;
  for (const std::string& line : log.Lines()) count += line.find(text) != std::string::npos;
  return count;
}

class TorrentFileRescanTest : public TorrentEngineFixture {
 protected:
  ~TorrentFileRescanTest() override {
    if (link_ != nullptr) link_->Disconnect("over");
    for (auto& torrent : {a_, b_}) {
      if (torrent == nullptr) continue;
      torrent->Remove("over");
      EXPECT_TRUE(Pump([&] {
        return torrent->GetIoRefs() == 0 && !torrent->GetFileStorage()->HasOpenHandle();
      }));
    }
  }

  std::shared_ptr<TorrentFile> MakeAgent(const std::string& name, const std::string& content,
                                         bool sender, bool preferNet, bool rollingChecksums,
                                         uint64_t oldSize) {
    auto torrent = MakeAt(
        folder_ / name, content.size(), kRescanPiece,
        [&](TorrentFile::InitArgs& args, TorrentFile& made) {
          made.GetSettings().prefer_net_over_disk_operations = preferNet;
          args.exists_on_disk = sender;
          args.present_count = sender ? (content.size() + kRescanPiece - 1) / kRescanPiece : 0;
          if (sender) return;
          // The entry of the new version remembers the size
          // of the one on disk.
          SyncFileEntry* entry = fake_.AddFile(name, content.size(), 1700000000, 'n', false);
          PVInfo version;
          version.type = SyncFileEntry::kTypeFile;
          version.size = oldSize;
          entry->SetPVInfo(version, fake_.Share());
          made.Init(entry, nullptr, nullptr);
        });
    SetPieceHashes(*torrent, content, rollingChecksums);
    return torrent;
  }

  // A sends content; B has old in place of it and rescans it, then fetches
  // the rest from A. False when either step did not end.
  bool Run(const std::string& content, const std::string& old, bool preferNet, bool rolling,
           uint64_t oldSize, const std::string* download = nullptr) {
    folder_.Write("a", content);
    folder_.Write("b", old);
    if (download != nullptr) folder_.Write("b.!sync", *download);
    a_ = MakeAgent("a", content, true, preferNet, rolling, 0);
    a_->Start();
    b_ = MakeAgent("b", content, false, preferNet, rolling, oldSize);
    InitialRecheckJob::Result result;
    result.completed = true;
    result.file_exists = true;
    if (download != nullptr) {
      result.suffix_exists = true;
      result.suffix_size = download->size();
    }
    b_->OnRecheckCompleted(std::move(result));
    if (!Pump([&] { return b_->GetState() >= TorrentFile::DOWNLOAD && b_->GetIoRefs() == 0; })) {
      return false;
    }
    stateAfterRescan_ = b_->GetState();
    link_ = std::make_shared<TorrentLink>(1, a_.get(), &inFlight_);
    link_->Join(b_.get());
    return Pump([&] {
      link_->Pump();
      return b_->GetHaveCount() == b_->GetPieceCount() && b_->GetIoRefs() == 0;
    });
  }

  std::set<uint64_t> Requested() const { return link_->requestedPieces; }

  // Both torrents gone with their handles, and B's download file.
  bool StartOver() {
    link_->Disconnect("over");
    link_.reset();
    for (auto* torrent : {&a_, &b_}) {
      (*torrent)->Remove("over");
      if (!Pump([&] {
            return (*torrent)->GetIoRefs() == 0 && !(*torrent)->GetFileStorage()->HasOpenHandle();
          })) {
        return false;
      }
      torrent->reset();
    }
    unlink((folder_ / "b.!sync").c_str());
    inFlight_.clear();
    return true;
  }

  ScopedCoreLock coreLock_;
  FakeFilesController fake_;
  std::shared_ptr<TorrentFile> a_;
  std::shared_ptr<TorrentFile> b_;
  std::shared_ptr<TorrentLink> link_;
  TorrentLink::InFlight inFlight_;
  int32_t stateAfterRescan_ = 0;
};

TEST_F(TorrentFileRescanTest, OnlyPiecesNotFoundInTheOldVersionTravel) {
  const std::string content = RescanRandomBytes(kRescanPieces * kRescanPiece, 7);
  std::string changed = content;
  changed[4 * kRescanPiece + 100] = static_cast<char>(changed[4 * kRescanPiece + 100] ^ 0x5A);
  const std::string shifted = "X" + content;
  std::set<uint64_t> all;
  for (uint64_t i = 0; i < kRescanPieces; ++i) all.insert(i);
  std::set<uint64_t> allBut01 = all;
  allBut01.erase(0);
  allBut01.erase(1);
  const struct {
    const char* name;
    std::string old;
    uint64_t oldSize;  // as the entry records it
    bool preferNet;
    bool rolling;
    std::set<uint64_t> requested;
    int32_t stateAfter;
    std::vector<std::string> logged;
  } cases[] = {
      {"one byte in front",
       shifted,
       shifted.size(),
       false,
       true,
       {},
       TorrentFile::POST_DOWNLOAD_WORK,
       {"checknextpiece: found piece 0 at 1", "checknextpiece: found piece 4 at 16385",
        "checknextpiece: found piece 9 at 36865", "switching state RECHECK -> POST_DOWNLOAD_WORK"}},
      {"one piece changed in place",
       changed,
       changed.size(),
       false,
       true,
       {4},
       TorrentFile::DOWNLOAD,
       {"checknextpiece: found piece 3 at 12288"}},
      {"no rolling checksums: aligned windows only",
       shifted,
       shifted.size(),
       false,
       false,
       all,
       TorrentFile::DOWNLOAD,
       {"performing full rescan for file"}},
      {"no rolling checksums, one piece changed",
       changed,
       changed.size(),
       false,
       false,
       {4},
       TorrentFile::DOWNLOAD,
       {"checknextpiece: found piece 9 at 36864"}},
      {"cut short behind the agent",
       shifted.substr(0, 3 * kRescanPiece + 50),
       shifted.size(),
       false,
       true,
       allBut01,
       TorrentFile::DOWNLOAD,
       {"checknextpiece: found piece 1 at 4097", "at 12288, aborting rescan"}},
      {"the network preferred",
       shifted,
       shifted.size(),
       true,
       true,
       all,
       TorrentFile::DOWNLOAD,
       {"switching state LOOKUP_LOCAL_COPY -> DOWNLOAD"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log(LogCategory::kFiles);
    ASSERT_TRUE(Run(content, c.old, c.preferNet, c.rolling, c.oldSize));
    EXPECT_EQ(stateAfterRescan_, c.stateAfter);
    EXPECT_EQ(Requested(), c.requested);
    for (const std::string& text : c.logged) EXPECT_TRUE(log.Contains(text)) << text;
    EXPECT_EQ(b_->GetCopiedBytes(), (kRescanPieces - c.requested.size()) * kRescanPiece);
    EXPECT_EQ(ReadFileText(folder_ / "b.!sync"), content);
    EXPECT_FALSE(b_->HasError());
    EXPECT_EQ(ReadFileText(folder_ / "b"), c.old) << "the old version is only read";
    // The next case starts over.
    ASSERT_TRUE(StartOver());
  }
}

// Pieces that all share one rolling checksum but not their SHA-1 (each a
// base block with +1, -2, +1 added to three neighbouring bytes, which keeps
// both sums): an old file of two base blocks spends the whole budget of
// false positives in one search, after which aligned windows still match.
TEST_F(TorrentFileRescanTest, FalsePositivesAreBoundedAndAlignedWindowsStillMatch) {
  std::string base = RescanRandomBytes(kRescanPiece, 3);
  // The bytes the variants change stay clear of wrapping.
  for (size_t j = 10; j < 10 + 3 * kRescanPieces; ++j) base[j] = 100;
  std::string content;
  std::vector<std::string> variants;
  for (uint64_t i = 0; i < kRescanPieces; ++i) {
    std::string piece = base;
    const size_t at = 10 + 3 * i;
    piece[at] = static_cast<char>(101);
    piece[at + 1] = static_cast<char>(98);
    piece[at + 2] = static_cast<char>(101);
    variants.push_back(piece);
    content += piece;
  }
  ASSERT_EQ(RollingChecksum(variants[0].data(), kRescanPiece).Digest(),
            RollingChecksum(variants[9].data(), kRescanPiece).Digest());
  ASSERT_EQ(RollingChecksum(base.data(), kRescanPiece).Digest(),
            RollingChecksum(variants[3].data(), kRescanPiece).Digest());
  const std::string old = base + base + variants[3] + variants[7];
  LogCapture log(LogCategory::kFiles);
  ASSERT_TRUE(Run(content, old, false, true, old.size()));
  EXPECT_EQ(RescanCountLines(log, "checknextpiece: found rollsum fp for piece"), kRescanPieces);
  EXPECT_EQ(RescanCountLines(log, "reached maximum fp rate for rolling hash"), 1u);
  EXPECT_TRUE(log.Contains("checknextpiece: found piece 3 at 8192"));
  EXPECT_TRUE(log.Contains("checknextpiece: found piece 7 at 12288"));
  EXPECT_EQ(Requested(), (std::set<uint64_t>{0, 1, 2, 4, 5, 6, 8, 9}));
  EXPECT_EQ(ReadFileText(folder_ / "b.!sync"), content);
}

// A download file kept without recorded pieces is rescanned first, piece by
// piece at its place; the old version in place then gives the rest.
TEST_F(TorrentFileRescanTest, ADownloadFileKeptWithoutRecordsIsRescannedBeforeTheOldVersion) {
  const std::string content = RescanRandomBytes(kRescanPieces * kRescanPiece, 9);
  const std::string download = content.substr(0, 5 * kRescanPiece);
  const std::string old = "X" + content;
  std::set<uint64_t> all;
  for (uint64_t i = 0; i < kRescanPieces; ++i) all.insert(i);
  const struct {
    const char* name;
    bool preferNet;
    std::set<uint64_t> requested;
    std::vector<std::string> logged;
  } cases[] = {
      {"disk preferred",
       false,
       {},
       {"checknextpiece: valid piece 0", "checknextpiece: valid piece 4", "(original), size: 40961",
        "checknextpiece: found piece 5 at 20481", "checknextpiece: found piece 9 at 36865"}},
      {"network preferred",
       true,
       all,
       {"-> RECHECK", "skipp full rescan due to prefer_net_over_disk_operations"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log(LogCategory::kFiles);
    ASSERT_TRUE(Run(content, old, c.preferNet, true, old.size(), &download));
    EXPECT_EQ(Requested(), c.requested);
    for (const std::string& text : c.logged) EXPECT_TRUE(log.Contains(text)) << text;
    EXPECT_EQ(RescanCountLines(log, "checknextpiece: found piece 4 "), 0u)
        << "a piece the download file gave is not looked for again";
    EXPECT_EQ(ReadFileText(folder_ / "b.!sync"), content);
    ASSERT_TRUE(StartOver());
  }
}

// What a recheck result tells the peers waiting for the torrent, and the
// mark the entry keeps so that its next torrent downloads at once.
TEST_F(TorrentFileRescanTest, RecheckResultsAnswerWaitingPeersAndMarkTheEntry) {
  const struct {
    const char* name;
    bool rejected;
    uint32_t entryPieces;
    // What the waiting incoming connection hears: a refusal's code, or 1
    // when the download takes it in.
    int32_t peerAnswer;
    bool marked;
  } cases[] = {
      {"rejected", true, 0, -static_cast<int32_t>(SE_TORRENT_FILE_CANT_SEED) - 1, false},
      {"pieces without their download file", false, 3,
       -static_cast<int32_t>(SE_TORRENT_FILE_NOT_FOUND) - 1, false},
      {"nothing on disk", false, 0, 1, true},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "r" + std::to_string(index++);
    SyncFileEntry* entry = fake_.AddFile(name, 10 * kRescanPiece, 1700000000, 'n', false);
    if (c.entryPieces != 0) entry->SetHavePieces(c.entryPieces);
    auto torrent = MakeAt(folder_ / name, 10 * kRescanPiece, kRescanPiece,
                          [&](TorrentFile::InitArgs&, TorrentFile& made) {
                            made.Init(entry, nullptr, nullptr);
                          });
    torrent->SetEntryRef(FileEntryWeakPtr(entry));
    auto waiting = std::make_shared<FakeTorrentPeer>(3, false);
    torrent->AcceptConnection(waiting);
    InitialRecheckJob::Result result;
    result.completed = true;
    result.rejected = c.rejected;
    torrent->OnRecheckCompleted(std::move(result));
    EXPECT_EQ(waiting->loadedCalls, std::vector<int32_t>{c.peerAnswer});
    EXPECT_EQ(entry->HasFlag(2, SyncFileEntry::kTorrentRecheckCompleted), c.marked);
    torrent->DisconnectPeers("over");
    torrent->Remove("over");
    ASSERT_TRUE(Pump([&] { return torrent->GetIoRefs() == 0; }));
  }
}

}  // namespace
