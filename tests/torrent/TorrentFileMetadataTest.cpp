// A torrent's side of the metadata peers send: the size it takes, the pieces
// it hands out, the assembly, the parse and the choice of the peer it asks.

#include <cstring>

#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "support/FakeFilesController.h"
#include "torrent/TorrentEngineFixture.h"
#include "util/BigEndian.h"

namespace {

std::string MetadataTestBytes(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; i += 4) {
    seed = seed * 1664525 + 1013904223;
    memcpy(&bytes[i], &seed, std::min<size_t>(4, size - i));
  }
  return bytes;
}

size_t MetadataTestCount(const LogCapture& log, const std::string& text) {
  size_t count = 0;
  for (const std::string& line : log.Lines()) count += line.find(text) != std::string::npos;
  return count;
}

class TorrentFileMetadataTest : public TorrentEngineFixture {
 protected:
  // A downloading torrent of content without its metadata, which knows the
  // entry's hash.
  TorrentFile& MakeWanting(const std::string& content, uint64_t pieceSize) {
    TorrentFile& torrent =
        Make(content.size(), pieceSize, [&](TorrentFile::InitArgs& args, TorrentFile&) {
          args.entry_hash = Sha1(Hashes(content, pieceSize));
        });
    torrent.SetWantMeta(true, false);
    return torrent;
  }
  std::string Hashes(const std::string& content, uint64_t pieceSize) {
    std::string hashes;
    for (uint64_t at = 0; at < content.size(); at += pieceSize) {
      const ByteVector hash = Sha1(content.substr(at, pieceSize));
      hashes.append(reinterpret_cast<const char*>(hash.data()), hash.size());
    }
    return hashes;
  }
  // The info value, with a rolling checksum of i + 1 for piece i.
  std::string Info(const std::string& content, uint64_t pieceSize) {
    const std::string hashes = Hashes(content, pieceSize);
    std::string rolling(4 * (hashes.size() / 20), '\0');
    for (size_t i = 0; i < rolling.size() / 4; ++i) {
      StoreBigEndian32(reinterpret_cast<uint8_t*>(&rolling[4 * i]), static_cast<uint32_t>(i + 1));
    }
    return "d6:lengthi" + std::to_string(content.size()) + "e12:piece lengthi" +
           std::to_string(pieceSize) + "e6:pieces" + std::to_string(hashes.size()) + ":" + hashes +
           "2:rp" + std::to_string(rolling.size()) + ":" + rolling + "e";
  }
  // Hands every piece of info to the torrent as peers would.
  void Deliver(TorrentFile& torrent, const std::string& info) {
    ASSERT_TRUE(torrent.SetMetadataSize(info.size()));
    uint64_t picked[8];
    const uint64_t count = torrent.PickMetadataPieces(picked, 8);
    ASSERT_EQ(count, TorrentFile::MetadataPieceCount(info.size()));
    for (uint64_t i = 0; i < count; ++i) {
      const uint64_t from = picked[i] * TorrentFile::kMetadataPieceSize;
      const std::string piece = info.substr(from, TorrentFile::kMetadataPieceSize);
      torrent.GotMetadataPiece(picked[i], reinterpret_cast<const uint8_t*>(piece.data()),
                               piece.size());
    }
  }
  std::shared_ptr<FakeTorrentPeer> Attach(TorrentFile& torrent, uint8_t tag, bool hasMetadata,
                                          bool established = true) {
    auto peer = std::make_shared<FakeTorrentPeer>(tag);
    peer->hasMetadata = hasMetadata;
    peer->established = established;
    peer->OnTorrentLoaded(&torrent, 0);
    peers_.push_back(peer);
    return peer;
  }

  std::vector<std::shared_ptr<FakeTorrentPeer>> peers_;
};

std::vector<uint64_t> MetadataTestPick(TorrentFile& torrent, uint64_t max) {
  std::vector<uint64_t> out(max + 1, UINT64_MAX);
  out.resize(torrent.PickMetadataPieces(out.data(), max));
  return out;
}

}  // namespace

TEST_F(TorrentFileMetadataTest, TheSizeIsTakenWithinTheLimitAndKeptAgainstAnother) {
  struct Case {
    uint64_t first;
    uint64_t second;  // 0: none
    bool wanting;
    bool firstTaken;
    bool secondTaken;
    const char* line;
  };
  const Case cases[] = {
      {16384, 0, true, true, false, "got metadata size 16384, pieces 1"},
      {16385, 0, true, true, false, "got metadata size 16385, pieces 2"},
      // The most 1,000 pieces of SHA-1 need: 24 bytes each and 256.
      {24256, 0, true, true, false, "got metadata size 24256, pieces 2"},
      {24257, 0, true, false, false, "Got metadata with too large size 24257, at most 24256"},
      {1000, 1000, true, true, true, "got metadata size 1000, pieces 1"},
      {1000, 999, true, true, false, "got metadata size 999 when I already thought it was 1000"},
      // A torrent that wants none hears the other size and keeps its own.
      {1000, 999, false, true, true, "got metadata size 999 when I already thought it was 1000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + " " + std::to_string(c.second));
    LogCapture log(LogCategory::kFiles);
    TorrentFile& torrent = Make(1000 * 1024, 1024);
    torrent.SetWantMeta(true, false);
    EXPECT_EQ(torrent.SetMetadataSize(c.first), c.firstTaken);
    if (!c.wanting) torrent.SetWantMeta(false, false);
    if (c.second != 0) {
      EXPECT_EQ(torrent.SetMetadataSize(c.second), c.secondTaken);
    }
    EXPECT_EQ(torrent.GetMetadataSize(), c.firstTaken ? c.first : 0);
    EXPECT_TRUE(log.Contains(c.line));
    Destroy();
  }
}

TEST_F(TorrentFileMetadataTest, PiecesAreHandedOutLowestFirstAndAgainOnlyWhenDropped) {
  // 4,000 pieces: metadata of up to 96,256 bytes.
  TorrentFile& torrent = Make(4000 * 1024, 1024);
  torrent.SetWantMeta(true, false);
  // While the size is unknown piece 0 goes out alone, once.
  EXPECT_EQ(MetadataTestPick(torrent, 2), std::vector<uint64_t>{0});
  EXPECT_EQ(MetadataTestPick(torrent, 2), std::vector<uint64_t>{});
  torrent.DropMetadataRequest(0);
  ASSERT_TRUE(torrent.SetMetadataSize(5 * 16384));
  EXPECT_EQ(MetadataTestPick(torrent, 4), (std::vector<uint64_t>{0, 1, 2, 3}));
  torrent.DropMetadataRequest(2);
  // 0, 1 and 3 are out: 2, then 4, then nothing.
  EXPECT_EQ(MetadataTestPick(torrent, 1), std::vector<uint64_t>{2});
  EXPECT_EQ(MetadataTestPick(torrent, 1), std::vector<uint64_t>{4});
  EXPECT_EQ(MetadataTestPick(torrent, 2), std::vector<uint64_t>{});
  // A piece longer than its share, or without data, is dropped and handed
  // out again; a received one never is, and its repeat is ignored.
  const std::string piece(16385, 'x');
  const auto* bytes = reinterpret_cast<const uint8_t*>(piece.data());
  torrent.GotMetadataPiece(1, bytes, 16385);
  torrent.GotMetadataPiece(3, nullptr, 0);
  torrent.GotMetadataPiece(0, bytes, 16384);
  torrent.GotMetadataPiece(0, bytes, 16384);
  EXPECT_EQ(torrent.GetMetadataPiecesReceived(), 1u);
  EXPECT_EQ(MetadataTestPick(torrent, 4), (std::vector<uint64_t>{1, 3}));
  EXPECT_EQ(torrent.GetMetadataRequestCount(), 5u);
  // A piece nobody was asked for is ignored.
  {
    LogCapture log(LogCategory::kStandard);
    Destroy();
    TorrentFile& other = Make(4000 * 1024, 1024);
    other.SetWantMeta(true, false);
    ASSERT_TRUE(other.SetMetadataSize(16384));
    other.GotMetadataPiece(0, bytes, 100);
    EXPECT_EQ(other.GetMetadataPiecesReceived(), 0u);
    EXPECT_TRUE(other.GetMetadataBuffer().empty());
  }
}

TEST_F(TorrentFileMetadataTest, AssembledMetadataGivesThePieceHashesAndIsAnnounced) {
  LogCapture log(LogCategory::kFiles);
  // 1,954 pieces: 39,080 bytes of hashes and 7,816 of checksums, three
  // metadata pieces.
  const std::string content = MetadataTestBytes(2000000, 5);
  const std::string info = Info(content, 1024);
  ASSERT_EQ(TorrentFile::MetadataPieceCount(info.size()), 3u);
  TorrentFile& torrent = MakeWanting(content, 1024);
  const auto peer = Attach(torrent, 1, true);
  Deliver(torrent, info);
  EXPECT_TRUE(log.Contains("finished receiving metadata"));
  EXPECT_TRUE(torrent.HasMeta());
  EXPECT_FALSE(torrent.WantsMeta());
  const ByteVector& buffer = torrent.GetMetadataBuffer();
  ASSERT_EQ(buffer.size(), info.size() + 8);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), buffer.size()),
            "d4:info" + info + "e");
  EXPECT_EQ(torrent.GetMetadataSize(), info.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(torrent.GetMetadataInfo()), info.size()),
            info);
  EXPECT_EQ(torrent.GetMetadataRequestCount(), 0u);
  for (uint64_t i : {uint64_t{0}, uint64_t{977}, uint64_t{1953}}) {
    EXPECT_EQ(torrent.GetPieceHashIndex()[i].expected_hash, Sha1(content.substr(i * 1024, 1024)));
    EXPECT_EQ(torrent.GetPieceHashIndex()[i].rolling_checksum, i + 1);
  }
  EXPECT_EQ(peer->metadataCancels, 1);
  EXPECT_EQ(peer->metadataLoaded, 1);
  EXPECT_EQ(torrent.GetState(), TorrentFile::DOWNLOAD);
}

TEST_F(TorrentFileMetadataTest, RefusedMetadataIsAskedOfEachPeerOnceARound) {
  LogCapture log(LogCategory::kStandard | LogCategory::kFiles);
  const std::string content = MetadataTestBytes(40000, 6);
  std::string forged = Info(content, 1024);
  forged[forged.find("6:pieces") + 30] ^= 1;
  TorrentFile& torrent = MakeWanting(content, 1024);
  const auto first = Attach(torrent, 1, true);
  const auto second = Attach(torrent, 2, true);
  // Neither without metadata nor without an established pipe is a source.
  const auto none = Attach(torrent, 3, false);
  const auto closed = Attach(torrent, 4, true, false);
  const auto source = [&] {
    std::vector<uint8_t> tags;
    for (const auto& peer : {first, second}) {
      if (peer->metadataSelection & TorrentPeer::kMetadataSource)
        tags.push_back(peer->GetPeerId()[19]);
    }
    return tags;
  };
  Deliver(torrent, forged);
  EXPECT_TRUE(log.Contains("err: Failed to verify metadata hash"));
  EXPECT_EQ(MetadataTestCount(log, "Metadata could not be loaded!"), 1u);
  // No source was chosen for the first assembly: nobody is blamed.
  EXPECT_EQ(MetadataTestCount(log, "BAN peer: Responsible for metadata not being loaded!"), 0u);
  EXPECT_TRUE(torrent.IsMetadataSourceChosen());
  EXPECT_FALSE(torrent.HasMeta());
  EXPECT_EQ(torrent.GetMetadataSize(), 0u);
  EXPECT_EQ(torrent.GetMetadataRequestCount(), 0u);
  ASSERT_EQ(source().size(), 1u);
  const uint8_t chosen = source()[0];
  Deliver(torrent, forged);
  EXPECT_EQ(MetadataTestCount(log, "BAN peer: Responsible for metadata not being loaded!"), 1u);
  // The other one, not tried in this round; both are tried now.
  ASSERT_EQ(source().size(), 1u);
  EXPECT_NE(source()[0], chosen);
  EXPECT_EQ(first->metadataSelection & TorrentPeer::kMetadataTried, TorrentPeer::kMetadataTried);
  EXPECT_EQ(second->metadataSelection & TorrentPeer::kMetadataTried, TorrentPeer::kMetadataTried);
  // A new round: one of them again, the other's tried mark cleared.
  Deliver(torrent, forged);
  ASSERT_EQ(source().size(), 1u);
  EXPECT_EQ((first->metadataSelection | second->metadataSelection) & TorrentPeer::kMetadataTried,
            TorrentPeer::kMetadataTried);
  EXPECT_NE(first->metadataSelection & TorrentPeer::kMetadataTried,
            second->metadataSelection & TorrentPeer::kMetadataTried);
  EXPECT_EQ(none->metadataSelection, 0);
  EXPECT_EQ(closed->metadataSelection, 0);
  // The sound metadata is then taken.
  Deliver(torrent, Info(content, 1024));
  EXPECT_TRUE(torrent.HasMeta());
}

TEST_F(TorrentFileMetadataTest, WithoutAnEligiblePeerASourceCountsAsChosenButNoneIsMarked) {
  const std::string content = MetadataTestBytes(40000, 7);
  TorrentFile& torrent = MakeWanting(content, 1024);
  const auto none = Attach(torrent, 1, false);
  torrent.ChooseMetadataSource(false);
  EXPECT_TRUE(torrent.IsMetadataSourceChosen());
  EXPECT_EQ(none->metadataSelection, 0);
}

TEST_F(TorrentFileMetadataTest, APeersEntryIsTakenOnlyForThisFileWhileItsHashIsNotKnown) {
  FakeFilesController folder;
  folder.Install();
  const ByteVector hash = FilledBytes(20, 0x5A);
  const PathVector path = PathVector::FromString("dir/file.bin", '/');
  const SyncFileEntry received(folder.Share(), path, hash, 10, 10000, SyncFileEntry::kTypeFile);
  const SyncFileEntry other(folder.Share(), PathVector::FromString("dir/other.bin", '/'), hash, 10,
                            10000, SyncFileEntry::kTypeFile);
  const SyncFileEntry resized(folder.Share(), path, hash, 10, 9999, SyncFileEntry::kTypeFile);
  struct Case {
    const char* name;
    uint64_t present;
    std::vector<const SyncFileEntry*> entries;
    std::vector<bool> taken;
    std::vector<const char*> lines;
    int32_t state;
    uint32_t entryPieces;
  };
  const Case cases[] = {
      // The torrent's entry is left as the tree gave it.
      {"another file's entry",
       3,
       {&other},
       {false},
       {"unexpected payload"},
       TorrentFile::DOWNLOAD,
       0},
      {"taken, then the same, then another version",
       3,
       {&received, &received, &resized},
       {true, true, false},
       {"local one is up to date", "unexpected payload"},
       TorrentFile::DOWNLOAD,
       3},
      // Complete without a hash: its pieces are verified by the metadata.
      {"every piece present", 10, {&received}, {true}, {}, TorrentFile::REC_METADATA, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log(LogCategory::kFiles);
    SyncFileEntry* entry =
        folder.AddFile(std::string("dir/file.bin"), 10000, 1700000000, 'h', false);
    entry->SetHash(ByteVector(), 10000, 10);
    TorrentFile& torrent = Make(10000, 1000, [&](TorrentFile::InitArgs& args, TorrentFile& made) {
      made.Init(entry, folder.Shared(), nullptr);
      args.present_count = c.present;
      args.present_bits.assign(2, 0);
      for (uint64_t i = 0; i < c.present; ++i) args.present_bits[i >> 3] |= 1u << (i & 7);
    });
    ASSERT_FALSE(torrent.EntryHasHash());
    torrent.SwitchState(TorrentFile::DOWNLOAD);
    const auto withMetadata = Attach(torrent, 1, true);
    const auto without = Attach(torrent, 2, false);
    for (size_t i = 0; i < c.entries.size(); ++i) {
      EXPECT_EQ(torrent.OnPeerFileEntry(nullptr, *c.entries[i]), c.taken[i]) << i;
    }
    for (const char* line : c.lines) EXPECT_TRUE(log.Contains(line)) << line;
    EXPECT_EQ(torrent.EntryHasHash(), c.taken[0]);
    EXPECT_EQ(torrent.GetState(), c.state);
    EXPECT_EQ(torrent.GetTargetEntry()->GetHavePieces(), c.entryPieces);
    EXPECT_EQ(torrent.WantsMeta(), c.state == TorrentFile::REC_METADATA);
    EXPECT_EQ(withMetadata->metadataAsked, c.state == TorrentFile::REC_METADATA ? 1 : 0);
    EXPECT_EQ(without->metadataAsked, 0);
    peers_.clear();
    Destroy();
  }
}

// A peer's newer version of the file: with the same content the torrent
// takes it over (its entry and the file entry it sends name the new
// version) and goes on; another content, a failed torrent or a seeding one
// leave it to the caller, which removes the torrent.
TEST_F(TorrentFileMetadataTest, ANewerEntryOfTheSameContentIsTakenOverWhileDownloading) {
  FakeFilesController folder;
  folder.Install();
  const ByteVector hash = FilledBytes(20, 0x5A);
  const PathVector path = PathVector::FromString("dir/file.bin", '/');
  SyncFileEntry newer(folder.Share(), path, hash, 10, 10000, SyncFileEntry::kTypeFile);
  newer.SetOTime(9);
  SyncFileEntry changed(folder.Share(), path, FilledBytes(20, 0x5B), 10, 10000,
                        SyncFileEntry::kTypeFile);
  changed.SetOTime(9);
  // A peer's deletion names the content it removes: taken as a version, it
  // left the file on the storage with its entry deleted.
  SyncFileEntry deleted = newer;
  deleted.SetState(SyncFileEntry::kStateDeleted);
  struct Case {
    const char* name;
    const SyncFileEntry* received;
    int32_t state;
    bool failed;
    bool taken;
  };
  const Case cases[] = {
      {"the same content", &newer, TorrentFile::DOWNLOAD, false, true},
      {"the same content, fetching metadata", &newer, TorrentFile::REC_METADATA, false, true},
      {"another content", &changed, TorrentFile::DOWNLOAD, false, false},
      {"a deletion of the same content", &deleted, TorrentFile::DOWNLOAD, false, false},
      {"seeding", &newer, TorrentFile::SEED, false, false},
      {"failed", &newer, TorrentFile::DOWNLOAD, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncFileEntry* entry =
        folder.AddFile(std::string("dir/file.bin"), 10000, 1700000000, 'h', false);
    entry->SetHash(hash, 10000, 10);
    entry->SetOTime(5);
    TorrentFile& torrent = Make(10000, 1000, [&](TorrentFile::InitArgs& args, TorrentFile& made) {
      made.Init(entry, folder.Shared(), nullptr);
      args.entry_hash = hash;
    });
    // The bencoded form names the entry's event time.
    TorrentFile::FileEntryForms forms;
    forms.dict = [&torrent] {
      BencEntity dict(BENC_DICT);
      dict.AsDict().InsertInt64("t", static_cast<int64_t>(torrent.GetTargetEntry()->GetOTime()));
      return dict;
    };
    torrent.SetFileEntryForms(forms);
    torrent.SwitchState(c.state);
    if (c.failed) torrent.ReportFileError(TorrentFile::ERROR_WRITE_TO_DISK, EIO);
    const ByteVector sentBefore = torrent.GetFileEntryPayload(false);
    EXPECT_EQ(torrent.AcceptNewerEntry(nullptr, c.received), c.taken);
    EXPECT_EQ(torrent.GetTargetEntry()->GetOTime(), c.taken ? 9u : 5u);
    EXPECT_EQ(torrent.GetFileEntryPayload(false) != sentBefore, c.taken);
    EXPECT_EQ(torrent.GetState(), c.state);
    EXPECT_EQ(torrent.HasError(), c.failed);
    peers_.clear();
    Destroy();
  }
}

// A download waiting for metadata whose first bitfield comes from a peer
// without metadata downloads without it, hashing its pieces itself; a later
// bitfield changes nothing, and a first one from a peer with metadata
// leaves it waiting.
TEST_F(TorrentFileMetadataTest, TheFirstBitfieldOfAPeerWithoutMetadataStartsALazyDownload) {
  for (const bool firstHasMetadata : {false, true}) {
    SCOPED_TRACE(firstHasMetadata ? "first peer has metadata" : "first peer has none");
    LogCapture log(LogCategory::kFiles);
    TorrentFile& torrent = Make(10000, 1000);
    torrent.SetWantMeta(true, false);
    torrent.SwitchState(TorrentFile::REC_METADATA);
    const auto first = Attach(torrent, 1, firstHasMetadata);
    const auto second = Attach(torrent, 2, false);
    std::vector<uint8_t> bits(2, 0);
    bits[0] = 0x1F;
    torrent.OnPeerBitfield(*first, bits.data(), 5);
    torrent.OnPeerBitfield(*second, bits.data(), 5);
    EXPECT_EQ(log.Contains("peer [0001] has 5 pieces and no meta, turn lazy_indexing on"),
              !firstHasMetadata);
    EXPECT_FALSE(log.Contains("peer [0002]"));
    EXPECT_EQ(torrent.GetState(),
              firstHasMetadata ? TorrentFile::REC_METADATA : TorrentFile::DOWNLOAD);
    EXPECT_EQ(torrent.IsLazyIndexing(), !firstHasMetadata);
    EXPECT_EQ(torrent.RechecksOnMetadata(), firstHasMetadata);
    peers_.clear();
    Destroy();
  }
}
