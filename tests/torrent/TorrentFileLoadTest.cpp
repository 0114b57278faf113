// A folder's torrent starts from what the folder database keeps for its file:
// the metadata stored under the file's hash is parsed before the torrent goes
// on, so B, downloading into a folder under a real files controller, knows
// its piece hashes at once and takes the file from A.

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/CoreLock.h"
#include "core/TransferSettings.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileInfo.h"
#include "fs/SyncFilesController.h"
#include "fs/TorrentHasher.h"
#include "fs/storage/SQLiteTransaction.h"
#include "fs/storage/SyncDb.h"
#include "support/PostDownloadFolder.h"
#include "support/TorrentLink.h"
#include "torrent/TorrentEngineFixture.h"

namespace {

constexpr uint64_t kLoadPiece = 4096;

std::string LoadTestBytes(size_t size) {
  return SeededBytes(size, 29);
}

// The metadata dictionary of content and its file hash, as the indexer
// stores them.
struct LoadTestMetadata {
  ByteVector dictionary;
  ByteVector fileHash;
};

LoadTestMetadata LoadTestMetadataOf(const std::string& content) {
  TorrentHasher hasher;
  EXPECT_TRUE(hasher.Init(Sha1Provider::Instance(), content.size(), kLoadPiece, false));
  uint64_t hashed = 0;
  EXPECT_TRUE(hasher.HashRange(reinterpret_cast<const uint8_t*>(content.data()), content.size(), 0,
                               &hashed));
  LoadTestMetadata made;
  EXPECT_TRUE(hasher.BuildInfoDict(made.dictionary, made.fileHash));
  return made;
}

class TorrentFileLoadTest : public TorrentEngineFixture {
 protected:
  // The folder's database, opened; rows are queued or written through it.
  void OpenDatabase(PostDownloadFolder& folder) {
    folder.OnCore([&](SyncFilesController& c) {
      c.database = std::make_unique<SyncDb>(folder_ / "folder.db", c.GetShare().key);
      ASSERT_TRUE(c.database->Init(nullptr, kDbPreloadNone));
    });
  }
  static void WriteQueuedRows(PostDownloadFolder& folder) {
    folder.OnCore([&](SyncFilesController& c) {
      SQLiteTransaction transaction(c.database->GetMainDb());
      ASSERT_TRUE(c.database->CommitKeyValueChanges());
    });
  }
  // A file of the tree under hash, not yet on disk.
  static SyncFileEntry* AddHashedFile(PostDownloadFolder& folder, const std::string& relative,
                                      const std::string& content, const ByteVector& hash) {
    SyncFileEntry* added = nullptr;
    folder.OnCore([&](SyncFilesController& c) {
      const uint32_t pieces = static_cast<uint32_t>((content.size() + kLoadPiece - 1) / kLoadPiece);
      const SyncFileEntry detached(c.GetShare(), PathVector::FromString(relative, '/'), hash,
                                   pieces, content.size(), SyncFileEntry::kTypeFile);
      added = c.GetTree().InsertEntryCopy(detached);
      ASSERT_NE(added, nullptr);
      added->SetOTime(5);
      added->SetMTime(PostDownloadFolder::kMTime);
      added->SetPerm(0644);
      added->SetModified(false);
    });
    return added;
  }
  // A's torrent: the complete file, its piece hashes given.
  std::shared_ptr<TorrentFile> Sender(const std::string& content) {
    folder_.Write("a", content);
    auto torrent = MakeAt(folder_ / "a", content.size(), kLoadPiece,
                          [&](TorrentFile::InitArgs& args, TorrentFile&) {
                            args.exists_on_disk = true;
                            args.present_count = (content.size() + kLoadPiece - 1) / kLoadPiece;
                          });
    SetPieceHashes(*torrent, content);
    torrent->Start();
    return torrent;
  }
  // A file on disk, complete in the tree, owned by this agent, without a
  // hash.
  static SyncFileEntry* AddCompleteFile(PostDownloadFolder& folder, const std::string& relative,
                                        const std::string& content) {
    EXPECT_TRUE(WriteFileText(folder.Path(relative), content));
    SyncFileEntry* entry = AddHashedFile(folder, relative, content, ByteVector());
    folder.OnCore([&](SyncFilesController&) {
      const SyncFileInfo info = SyncFileInfo::CreateLocal(folder.Path(relative), 0);
      entry->SetMTime(info.GetMTime());
      entry->SetHavePieces(entry->GetTotalPieces());
      entry->SetOwner(0);
    });
    return entry;
  }
  // The torrent of a complete file of the folder.
  std::shared_ptr<TorrentFile> Seeder(PostDownloadFolder& folder, SyncFileEntry* entry,
                                      const std::string& relative, const std::string& content) {
    auto torrent = MakeAt(folder.Path(relative), content.size(), kLoadPiece,
                          [&](TorrentFile::InitArgs& args, TorrentFile& made) {
                            args.exists_on_disk = true;
                            args.present_count = (content.size() + kLoadPiece - 1) / kLoadPiece;
                            ScopedCoreLock core;
                            made.Init(entry, folder.Fixture().Controller().shared_from_this(),
                                      nullptr);
                          });
    torrent->SetEntryRef(FileEntryWeakPtr(entry));
    return torrent;
  }
  // B's torrent of entry in folder: nothing of the metadata given; the
  // pieces of present are on disk already.
  std::shared_ptr<TorrentFile> Receiver(PostDownloadFolder& folder, SyncFileEntry* entry,
                                        const std::string& relative, const std::string& content,
                                        const ByteVector& hash,
                                        const std::vector<uint8_t>& present = {}) {
    const std::string suffix = folder.DownloadPath(entry);
    auto torrent =
        MakeAt(folder.Path(relative), content.size(), kLoadPiece,
               [&](TorrentFile::InitArgs& args, TorrentFile& made) {
                 args.download_path = suffix;
                 args.entry_hash = hash;
                 args.present_bits = ByteVector(present.data(), present.size());
                 for (size_t i = 0; i < present.size() * 8; ++i) {
                   args.present_count += (present[i / 8] >> (i % 8)) & 1;
                 }
                 ScopedCoreLock core;
                 made.Init(entry, folder.Fixture().Controller().shared_from_this(), nullptr);
               });
    torrent->SetEntryRef(FileEntryWeakPtr(entry));
    return torrent;
  }
  bool Finish(const std::shared_ptr<TorrentFile>& torrent) {
    return Pump(
        [&] { return torrent->GetIoRefs() == 0 && !torrent->GetFileStorage()->HasOpenHandle(); });
  }
  // Starts the torrent and waits, on this thread as its core thread, until
  // it reaches state; the load job completes on the folder's own core
  // thread meanwhile.
  bool StartUntil(PostDownloadFolder& folder, const std::shared_ptr<TorrentFile>& torrent,
                  int32_t state) {
    {
      ScopedCoreLock core;
      torrent->Start();
    }
    if (!folder.Fixture().WaitIdle()) return false;
    ScopedCoreLock core;
    const bool reached = Pump([&] { return torrent->GetState() == state || torrent->IsDeleted(); });
    EXPECT_EQ(torrent->GetState(), state);
    return reached && torrent->GetState() == state;
  }
};

// The stored row waits in the database's queue of unwritten changes, or is
// written and read back by the load job: either way B parses it at start,
// checks what it has and downloads, asking A only for pieces.
TEST_F(TorrentFileLoadTest, StoredMetadataIsParsedAtStartAndTheDownloadCompletes) {
  for (const bool written : {false, true}) {
    SCOPED_TRACE(written ? "written" : "queued");
    PostDownloadFolder folder;
    OpenDatabase(folder);
    const std::string content = LoadTestBytes(10 * kLoadPiece + 123);
    const LoadTestMetadata metadata = LoadTestMetadataOf(content);
    SyncFileEntry* entry = AddHashedFile(folder, "f", content, metadata.fileHash);
    folder.OnCore([&](SyncFilesController& c) {
      c.StoreTorrentMetadata(metadata.fileHash, metadata.dictionary);
    });
    if (written) WriteQueuedRows(folder);
    auto a = Sender(content);
    auto b = Receiver(folder, entry, "f", content, metadata.fileHash);
    LogCapture log(LogCategory::kFiles);
    ASSERT_TRUE(StartUntil(folder, b, TorrentFile::DOWNLOAD));
    {
      ScopedCoreLock core;
      EXPECT_TRUE(b->HasMeta());
      EXPECT_FALSE(b->WantsMeta());
      EXPECT_EQ(b->GetMetadataBuffer(), metadata.dictionary);
      EXPECT_EQ(b->GetPieceHashIndex()[3].expected_hash,
                Sha1(content.substr(3 * kLoadPiece, kLoadPiece)));
      EXPECT_TRUE(log.Contains("torrent loaded, meta:1, is_meta_partial:0, want_meta: 0"));
      TorrentLink::InFlight inFlight;
      auto link = std::make_shared<TorrentLink>(1, a.get(), &inFlight);
      link->Join(b.get());
      ASSERT_TRUE(Pump([&] {
        link->Pump();
        return b->IsDeleted();
      }));
      EXPECT_EQ(link->requestedPieces.size(), b->GetPieceCount());
      link->Disconnect("over");
      EXPECT_FALSE(b->HasError());
      a->Remove("over");
      ASSERT_TRUE(Finish(a));
    }
    ASSERT_TRUE(folder.Fixture().WaitIdle());
    EXPECT_TRUE(log.Contains("removing torrent for file: work complete"));
    EXPECT_EQ(ReadFileText(folder.Path("f")), content);
    ASSERT_TRUE(Finish(b));
  }
}

// Without a stored row B asks its peers for the metadata; a row that does
// not parse is dropped from the database so that the next load fetches it
// too.
TEST_F(TorrentFileLoadTest, MissingOrBrokenMetadataIsFetchedFromPeers) {
  for (const bool broken : {false, true}) {
    SCOPED_TRACE(broken ? "broken" : "missing");
    PostDownloadFolder folder;
    OpenDatabase(folder);
    const std::string content = LoadTestBytes(5 * kLoadPiece);
    const LoadTestMetadata metadata = LoadTestMetadataOf(content);
    SyncFileEntry* entry = AddHashedFile(folder, "f", content, metadata.fileHash);
    if (broken) {
      ByteVector cut = metadata.dictionary;
      cut.resize(cut.size() / 2);
      folder.OnCore(
          [&](SyncFilesController& c) { c.StoreTorrentMetadata(metadata.fileHash, cut); });
      WriteQueuedRows(folder);
    }
    auto b = Receiver(folder, entry, "f", content, metadata.fileHash);
    LogCapture log(LogCategory::kFiles);
    ASSERT_TRUE(StartUntil(folder, b, TorrentFile::REC_METADATA));
    {
      ScopedCoreLock core;
      EXPECT_FALSE(b->HasMeta());
      EXPECT_TRUE(b->WantsMeta());
      EXPECT_TRUE(b->GetPieceHashIndex()[0].expected_hash.empty());
    }
    EXPECT_EQ(log.Contains("looks like meta is broken, will be redownloaded"), broken);
    if (broken) WriteQueuedRows(folder);
    ByteVector stored;
    folder.OnCore(
        [&](SyncFilesController& c) { stored = c.database->ReadMetaValue(metadata.fileHash); });
    EXPECT_TRUE(stored.empty());
    ScopedCoreLock core;
    b->Remove("over");
    ASSERT_TRUE(Finish(b));
  }
}

// A download of a file without a hash, stopped midway, leaves the hashes of
// the pieces it has in the database; the next torrent of the entry takes
// them up for its present pieces, unless the stored value does not fit them:
// then it forgets the present pieces, whose hashes are lost.
TEST_F(TorrentFileLoadTest, PartialMetadataGivesPresentPiecesTheirHashesBack) {
  constexpr uint64_t kPieces = 40;
  enum Zeroed { kNoZero, kAbsentZero, kPresentZero };
  struct Case {
    const char* name;
    Zeroed zeroed;
    bool cut;
    bool written;
    bool changedVersion;
    const char* line;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"kept, queued", kNoZero, false, false, false, "is_meta_partial:1", true},
      {"kept, written", kNoZero, false, true, false, "is_meta_partial:1", true},
      {"zero hash of an absent piece", kAbsentZero, false, false, false, "is_meta_partial:1", true},
      {"zero hash of a present piece", kPresentZero, false, false, false,
       "invalid partial meta, empty hash of piece ", false},
      {"wrong size", kNoZero, true, false, false, "invalid partial meta, wrong size: 780 != 800",
       false},
      {"another version of the entry", kNoZero, false, false, true,
       "partial meta not found or out of date", false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    PostDownloadFolder folder;
    OpenDatabase(folder);
    const std::string content = LoadTestBytes(kPieces * kLoadPiece);
    SyncFileEntry* entry = AddHashedFile(folder, "f", content, ByteVector());
    auto a = Sender(content);
    auto first = Receiver(folder, entry, "f", content, ByteVector());
    ASSERT_TRUE(StartUntil(folder, first, TorrentFile::DOWNLOAD));
    std::vector<uint8_t> present;
    {
      ScopedCoreLock core;
      EXPECT_TRUE(first->IsLazyIndexing());
      EXPECT_FALSE(first->RechecksOnMetadata());
      TorrentLink::InFlight inFlight;
      auto link = std::make_shared<TorrentLink>(1, a.get(), &inFlight);
      link->Join(first.get());
      // Asking stops once four pieces were asked, not once four landed:
      // how fast the pieces land then cannot let the download complete, so
      // some pieces stay absent (their hashes zero) on any machine.
      ASSERT_TRUE(Pump([&] {
        if (link->requestedPieces.size() < 4) link->Pump();
        return first->GetHaveCount() == link->requestedPieces.size() && first->GetIoRefs() == 0;
      }));
      link->Disconnect("stopped midway");
      ASSERT_GE(first->GetHaveCount(), 4u);
      ASSERT_LT(first->GetHaveCount(), first->GetPieceCount());
      present.assign(first->GetHaveBits(), first->GetHaveBits() + (kPieces + 7) / 8);
      first->Remove("stopped");
      ASSERT_TRUE(Finish(first));
      first.reset();
    }
    std::vector<uint64_t> had;
    uint64_t firstAbsent = kPieces;
    for (uint64_t i = 0; i < kPieces; ++i) {
      if ((present[i / 8] >> (i % 8)) & 1) {
        had.push_back(i);
      } else if (firstAbsent == kPieces) {
        firstAbsent = i;
      }
    }
    folder.OnCore([&](SyncFilesController& c) {
      const ByteVector ident = entry->GetVersionKey();
      ByteVector stored =
          c.database
              ->ReadQueuedPartialMeta(
                  entry->GetPathHash(),
                  std::string_view(reinterpret_cast<const char*>(ident.data()), ident.size()))
              .value;
      ASSERT_EQ(stored.size(), kPieces * 20);
      for (uint64_t i = 0; i < kPieces; ++i) {
        const bool has = std::find(had.begin(), had.end(), i) != had.end();
        const ByteVector slice(stored.data() + i * 20, 20);
        EXPECT_EQ(slice,
                  has ? Sha1(content.substr(i * kLoadPiece, kLoadPiece)) : FilledBytes(20, 0))
            << "piece " << i;
      }
      const uint64_t zeroed = test.zeroed == kPresentZero ? had[0] : firstAbsent;
      if (test.zeroed != kNoZero)
        std::fill(stored.data() + zeroed * 20, stored.data() + zeroed * 20 + 20, 0);
      if (test.cut) stored.resize(stored.size() - 20);
      if (test.zeroed != kNoZero || test.cut) c.StorePartialMetadata(entry, stored);
      const ByteVector bits(present.data(), present.size());
      entry->UpdateHavePieces(static_cast<uint32_t>(had.size()), &bits, c.GetShare(), false, false);
      if (test.changedVersion) entry->SetMTime(PostDownloadFolder::kMTime + 60);
    });
    if (test.written) WriteQueuedRows(folder);
    LogCapture log(LogCategory::kFiles);
    auto next = Receiver(folder, entry, "f", content, ByteVector(), present);
    ASSERT_TRUE(StartUntil(folder, next, TorrentFile::DOWNLOAD));
    ScopedCoreLock core;
    const std::string line =
        test.zeroed == kPresentZero ? test.line + std::to_string(had[0]) : std::string(test.line);
    EXPECT_TRUE(log.Contains(line)) << line;
    EXPECT_EQ(next->GetHaveCount(), test.kept ? had.size() : 0u);
    for (uint64_t i : had) {
      EXPECT_EQ(next->GetPieceHashIndex()[i].computed_hash,
                test.kept ? Sha1(content.substr(i * kLoadPiece, kLoadPiece)) : ByteVector())
          << "piece " << i;
    }
    next->Remove("over");
    ASSERT_TRUE(Finish(next));
    a->Remove("over");
    ASSERT_TRUE(Finish(a));
  }
}

// A complete file without a hash is served while its pieces are hashed; its
// stored partial metadata counts as indexed. When it has every hash, the
// indexing ends at once: the entry gets the file hash (the digest of the
// piece hashes) with this agent as owner, the metadata is stored under it
// and every established connection is sent the file entry.
TEST_F(TorrentFileLoadTest, ACompleteFileWhosePartialMetadataHasEveryHashIsIndexedAtOnce) {
  for (const bool everyHash : {true, false}) {
    SCOPED_TRACE(everyHash ? "every hash" : "one hash missing");
    PostDownloadFolder folder;
    OpenDatabase(folder);
    folder.Fixture().Set(TransferSettings::kLazyIndexing, "true");
    const std::string content = LoadTestBytes(10 * kLoadPiece + 5);
    const LoadTestMetadata metadata = LoadTestMetadataOf(content);
    SyncFileEntry* entry = AddCompleteFile(folder, "f", content);
    ByteVector hashes;
    folder.OnCore([&](SyncFilesController& c) {
      TorrentHasher hasher;
      ASSERT_TRUE(hasher.Init(Sha1Provider::Instance(), content.size(), kLoadPiece, false));
      ASSERT_TRUE(hasher.HashRange(reinterpret_cast<const uint8_t*>(content.data()),
                                   content.size(), 0, nullptr));
      hashes = hasher.GetPieceDigests();
      if (!everyHash) std::fill(hashes.data() + 3 * 20, hashes.data() + 4 * 20, 0);
      c.StorePartialMetadata(entry, hashes);
    });
    auto seeder = Seeder(folder, entry, "f", content);
    const auto peer = std::make_shared<FakeTorrentPeer>(7);
    {
      ScopedCoreLock core;
      peer->OnTorrentLoaded(seeder.get(), 0);
    }
    LogCapture log(LogCategory::kFiles);
    ASSERT_TRUE(StartUntil(folder, seeder, TorrentFile::SEED));
    {
      ScopedCoreLock core;
      ASSERT_TRUE(Pump([&] { return seeder->GetIoRefs() == 0; }));
      EXPECT_TRUE(log.Contains("is_meta_partial:1"));
      EXPECT_EQ(seeder->GetIndexedPieces(), everyHash ? 11u : 10u);
      EXPECT_EQ(log.Contains("last piece indexed"), everyHash);
      EXPECT_EQ(seeder->HasMeta(), everyHash);
      EXPECT_EQ(seeder->IsLazyIndexing(), !everyHash);
      EXPECT_EQ(seeder->GetTargetEntry()->GetHashVector(),
                everyHash ? metadata.fileHash : ByteVector());
      EXPECT_EQ(peer->fileEntriesSent, everyHash ? 1 : 0);
    }
    // The tree's entry takes the hash, and the metadata is stored under it.
    ASSERT_TRUE(folder.Fixture().WaitIdle());
    folder.OnCore([&](SyncFilesController& c) {
      EXPECT_EQ(entry->GetHashVector(), everyHash ? metadata.fileHash : ByteVector());
      EXPECT_TRUE(entry->IsOwnedByMe(c.GetShare()));
      EXPECT_EQ(c.database->GetQueuedMeta(metadata.fileHash).value,
                everyHash ? metadata.dictionary : ByteVector());
    });
    ScopedCoreLock core;
    peer->Disconnect("over");
    seeder->Remove("over");
    ASSERT_TRUE(Finish(seeder));
  }
}

// A complete file whose entry has a hash that its indexed pieces do not
// give: the indexing ends without metadata, the peers go with "entry
// changed", the torrent reports the file changed and the folder looks at the
// path again.
TEST_F(TorrentFileLoadTest, AnIndexedFileWhoseHashIsNotItsEntrysIsLookedAtAgain) {
  PostDownloadFolder folder;
  OpenDatabase(folder);
  const std::string content = LoadTestBytes(6 * kLoadPiece + 5);
  const LoadTestMetadata indexed = LoadTestMetadataOf(content);
  const ByteVector otherHash = LoadTestMetadataOf(content + "x").fileHash;
  ASSERT_TRUE(WriteFileText(folder.Path("f"), content));
  SyncFileEntry* entry = AddHashedFile(folder, "f", content, otherHash);
  const SyncFileInfo onDisk = SyncFileInfo::CreateLocal(folder.Path("f"), 0);
  folder.OnCore([&](SyncFilesController&) {
    entry->SetMTime(onDisk.GetMTime());
    entry->SetHavePieces(entry->GetTotalPieces());
    entry->SetOwner(0);
  });
  auto seeder = Seeder(folder, entry, "f", content);
  const auto peer = std::make_shared<FakeTorrentPeer>(7);
  LogCapture log(0xFFFFFFFFu);
  {
    ScopedCoreLock core;
    peer->OnTorrentLoaded(seeder.get(), 0);
    seeder->OnIndexingCompleted(onDisk, ErrorInfo(), ByteVector(indexed.dictionary),
                                ByteVector(indexed.fileHash));
    EXPECT_TRUE(log.Contains("looks like file content has been changed, calculated file hash"));
    EXPECT_EQ(seeder->GetErrorKind(), TorrentFile::ERROR_FILE_CHANGED);
    EXPECT_NE(std::find(peer->reasons.begin(), peer->reasons.end(), "entry changed"),
              peer->reasons.end());
    EXPECT_TRUE(entry->IsModified());
  }
  ASSERT_TRUE(folder.Fixture().WaitIdle());
  EXPECT_EQ(folder.Fixture().Checks(), std::vector<std::string>{folder.Path("f")});
  folder.OnCore([&](SyncFilesController& c) {
    EXPECT_EQ(entry->GetHashVector(), otherHash);
    EXPECT_TRUE(c.database->GetQueuedMeta(indexed.fileHash).value.empty());
  });
  ScopedCoreLock core;
  seeder->Remove("over");
  ASSERT_TRUE(Finish(seeder));
}

// A complete file without a hash is served at once; each whole piece read
// for a peer is hashed on the way, and the last one ends the indexing: the
// entry gets the file hash of the pieces the peer received.
TEST_F(TorrentFileLoadTest, AHashlessFileIsServedAtOnceAndIndexedAsItsPiecesAreRead) {
  PostDownloadFolder folder;
  OpenDatabase(folder);
  folder.Fixture().Set(TransferSettings::kLazyIndexing, "true");
  const std::string content = SeededBytes(12 * kLoadPiece + 100, 31);
  const LoadTestMetadata metadata = LoadTestMetadataOf(content);
  SyncFileEntry* entry = AddCompleteFile(folder, "f", content);
  auto seeder = Seeder(folder, entry, "f", content);
  ASSERT_TRUE(StartUntil(folder, seeder, TorrentFile::SEED));
  LogCapture log(LogCategory::kFiles);
  {
    ScopedCoreLock core;
    ASSERT_TRUE(seeder->IsLazyIndexing());
    EXPECT_EQ(seeder->GetIndexedPieces(), 0u);
    auto b = MakeAt(folder_ / "b", content.size(), kLoadPiece);
    b->SwitchState(TorrentFile::DOWNLOAD);
    TorrentLink::InFlight inFlight;
    auto link = std::make_shared<TorrentLink>(1, seeder.get(), &inFlight);
    link->Join(b.get());
    ASSERT_TRUE(Pump([&] {
      link->Pump();
      return seeder->HasMeta() && seeder->GetIoRefs() == 0;
    })) << "indexed " << seeder->GetIndexedPieces();
    EXPECT_EQ(seeder->GetIndexedPieces(), 13u);
    EXPECT_TRUE(log.Contains("last piece indexed"));
    EXPECT_FALSE(seeder->IsLazyIndexing());
    EXPECT_EQ(seeder->GetTargetEntry()->GetHashVector(), metadata.fileHash);
    EXPECT_EQ(seeder->GetPieceHashIndex()[12].expected_hash,
              Sha1(content.substr(12 * kLoadPiece)));
    link->Disconnect("over");
    b->Remove("over");
    ASSERT_TRUE(Finish(b));
  }
  ASSERT_TRUE(folder.Fixture().WaitIdle());
  folder.OnCore([&](SyncFilesController&) {
    EXPECT_EQ(entry->GetHashVector(), metadata.fileHash);
  });
  ScopedCoreLock core;
  seeder->Remove("over");
  ASSERT_TRUE(Finish(seeder));
}

// A complete file served while it is indexed knows the hash of a piece only
// once the piece was read whole: a peer's bad-piece report of a piece not yet
// indexed reads nothing and raises nothing; one of an indexed piece is
// checked against the hash the indexing gave it.
TEST_F(TorrentFileLoadTest, ABadPieceReportToAFileBeingIndexedIsCheckedOnlyForIndexedPieces) {
  PostDownloadFolder folder;
  OpenDatabase(folder);
  folder.Fixture().Set(TransferSettings::kLazyIndexing, "true");
  const std::string content = SeededBytes(12 * kLoadPiece, 47);
  SyncFileEntry* entry = AddCompleteFile(folder, "f", content);
  auto seeder = Seeder(folder, entry, "f", content);
  ASSERT_TRUE(StartUntil(folder, seeder, TorrentFile::SEED));
  ScopedCoreLock core;
  ASSERT_TRUE(seeder->IsLazyIndexing());
  // A peer's read of piece 3 indexes it.
  seeder->ReadRange(3 * kLoadPiece, kLoadPiece,
                    [](const ErrorInfo&, uint64_t, const std::shared_ptr<DiskBuffer>&) {});
  ASSERT_TRUE(Pump([&] { return seeder->GetIndexedPieces() == 1 && seeder->GetIoRefs() == 0; }));
  LogCapture log(LogCategory::kFiles);
  seeder->OnBadPieceFromPeer(nullptr, 5);
  EXPECT_EQ(seeder->GetIoRefs(), 0);
  EXPECT_TRUE(log.Contains("bad piece 5 reported, its hash is not known here: not checked"));
  seeder->OnBadPieceFromPeer(nullptr, 3);
  EXPECT_EQ(seeder->GetIoRefs(), 1);
  ASSERT_TRUE(Pump([&] { return seeder->GetIoRefs() == 0; }));
  EXPECT_TRUE(log.Contains("bad piece 3 reported, our copy is sound"));
  EXPECT_FALSE(seeder->HasError());
  // Piece 3 changes behind the folder's back: the next report finds it.
  {
    std::string changed = content;
    changed[3 * kLoadPiece + 7] ^= 1;
    ASSERT_TRUE(WriteFileText(folder.Path("f"), changed));
  }
  seeder->OnBadPieceFromPeer(nullptr, 3);
  ASSERT_TRUE(Pump([&] { return seeder->GetIoRefs() == 0; }));
  EXPECT_EQ(seeder->GetFileErrorCode(), TorrentFile::ERROR_BAD_PIECE_HASH);
  seeder->Remove("over");
  ASSERT_TRUE(Finish(seeder));
}

// A peer's bitfield names pieces whose hash a seeder indexing its file does
// not know: it reads them, at most 16 at once (four per disk worker), each
// finished read starting the next unread one from its own piece on and
// wrapping to the file's start, until the last one ends the indexing.
TEST_F(TorrentFileLoadTest, PiecesAPeerHasAreReadForIndexingSixteenAtATime) {
  PostDownloadFolder folder;
  OpenDatabase(folder);
  folder.Fixture().Set(TransferSettings::kLazyIndexing, "true");
  constexpr uint64_t kPieces = 40;
  const std::string content = SeededBytes(kPieces * kLoadPiece, 37);
  const LoadTestMetadata metadata = LoadTestMetadataOf(content);
  SyncFileEntry* entry = AddCompleteFile(folder, "f", content);
  auto seeder = Seeder(folder, entry, "f", content);
  ASSERT_TRUE(StartUntil(folder, seeder, TorrentFile::SEED));
  ScopedCoreLock core;
  const auto peer = std::make_shared<FakeTorrentPeer>(7);
  peer->OnTorrentLoaded(seeder.get(), 0);
  LogCapture log(LogCategory::kFiles);
  const auto readsAsked = [&] {
    std::vector<uint64_t> pieces;
    const std::string mark = "will hash piece ";
    for (const std::string& line : log.Lines()) {
      const size_t at = line.find(mark);
      if (at != std::string::npos) pieces.push_back(std::stoull(line.substr(at + mark.size())));
    }
    return pieces;
  };
  // Pieces 30 to 39 first, then the whole file while those are read.
  std::vector<uint8_t> bits((kPieces + 7) / 8, 0);
  for (uint64_t i = 30; i < kPieces; ++i) bits[i / 8] |= 1u << (i % 8);
  seeder->OnPeerBitfield(*peer, bits.data(), 10);
  EXPECT_TRUE(log.Contains("will hash 10 pieces with no hash but known to remote peer"));
  std::fill(bits.begin(), bits.end(), 0xFF);
  seeder->OnPeerBitfield(*peer, bits.data(), kPieces);
  EXPECT_TRUE(log.Contains("will hash 30 pieces with no hash but known to remote peer"));
  std::vector<uint64_t> expected;
  for (uint64_t i = 30; i < kPieces; ++i) expected.push_back(i);
  for (uint64_t i = 0; i < 6; ++i) expected.push_back(i);
  EXPECT_EQ(readsAsked(), expected) << "16 at once";
  ASSERT_TRUE(Pump([&] { return seeder->HasMeta() && seeder->GetIoRefs() == 0; }))
      << "indexed " << seeder->GetIndexedPieces();
  std::vector<uint64_t> asked = readsAsked();
  EXPECT_EQ(asked.size(), kPieces) << "each piece read once";
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(std::unique(asked.begin(), asked.end()), asked.end());
  EXPECT_TRUE(log.Contains("last piece indexed"));
  EXPECT_EQ(seeder->GetTargetEntry()->GetHashVector(), metadata.fileHash);
  // A bitfield of pieces known already reads nothing.
  log.Clear();
  seeder->OnPeerBitfield(*peer, bits.data(), kPieces);
  EXPECT_TRUE(readsAsked().empty());
  peer->Disconnect("over");
  seeder->Remove("over");
  ASSERT_TRUE(Finish(seeder));
}

}  // namespace
