// A download filled from a local copy of the same file, found by the agent's
// index of files by hash, with every piece checked against the metadata.

#include <cstring>
#include <fstream>

#include "torrent/TorrentEngineFixture.h"

namespace {

// Runs one download per table row with a fake index standing in for the folder's hash look-up. The
// fake installs itself into the torrent's services, keeps the callback the torrent passes in, and
// feeds it one piece per Step until the callback returns false. The torrent must start with its
// piece hashes set, since a copied piece can only be accepted or refused against them. Each row
// then checks the end state, the pieces held, the copied bytes, the log and the copies reported as
// bad.
std::string LocalCopyBytes(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; i += 4) {
    seed = seed * 1664525 + 1013904223;
    memcpy(&bytes[i], &seed, std::min<size_t>(4, size - i));
  }
  return bytes;
}

size_t LocalCopyCountLines(const LogCapture& log, const std::string& text) {
  size_t count = 0;
  for (const std::string& line : log.Lines()) count += line.find(text) != std::string::npos;
  return count;
}

ByteVector LocalCopySha1(const std::string& bytes) {
  std::unique_ptr<BaseHash> hash = Sha1Provider::Instance().CreatePieceHash();
  hash->Update(bytes.data(), bytes.size());
  ByteVector digest;
  digest.resize(hash->GetDigestSize());
  hash->Final(digest.data(), digest.size());
  return digest;
}

// The index's part: a copy at path (none when empty) read one piece per
// Step, as the folder's read job hands them to the core thread.
struct LocalCopyIndexFake {
  std::string path;
  int lookups = 0;
  std::vector<ByteVector> dropped;
  uint64_t pieceSize = 0;
  uint64_t offset = 0;
  TorrentFile::Services::LocalCopyCallback callback;

  void Install(TorrentFile& torrent) {
    // The services are read, changed and set back, so those the fixture installed stay in place.
    // Both lambdas hold this, so the fake has to outlive the torrent's use of them.
    TorrentFile::Services services = torrent.GetServices();
    services.lookup_local_copy = [this](const ByteVector&, uint64_t size,
                                        TorrentFile::Services::LocalCopyCallback found) {
      ++lookups;
      pieceSize = size;
      callback = std::move(found);
    };
    services.drop_local_copy = [this](const ByteVector& hash) { dropped.push_back(hash); };
    torrent.SetServices(services);
  }
  void Step() {
    if (!callback) return;
    if (path.empty()) {
      // With no copy the callback hears once of a null piece at offset 0. It is moved out and
      // cleared first, so no later Step can call it again.
      auto last = std::move(callback);
      callback = nullptr;
      last(0, nullptr, ByteVector(), ErrorInfo());
      return;
    }
    std::ifstream file(path, std::ios::binary);
    file.seekg(static_cast<std::streamoff>(offset));
    std::string bytes(pieceSize, '\0');
    file.read(bytes.data(), static_cast<std::streamsize>(pieceSize));
    // The last piece is shorter: 654360 bytes in pieces of 65536 leave 64536 for piece 9. Without
    // the cut its hash would cover padding zeros and not match.
    bytes.resize(static_cast<size_t>(file.gcount()));
    auto piece = std::make_shared<DiskBuffer>(bytes.size());
    memcpy(piece->Data(), bytes.data(), bytes.size());
    // False from the callback ends the reading; true asks for the next piece.
    if (!callback(offset, piece, LocalCopySha1(bytes), ErrorInfo())) {
      callback = nullptr;
    } else {
      offset += pieceSize;
    }
  }
};

class TorrentFileLocalCopyTest : public TorrentEngineFixture {};

}  // namespace

TEST_F(TorrentFileLocalCopyTest, AnIndexedCopyFillsTheDownloadUntilAPieceDiffers) {
  const uint64_t pieceSize = 65536;
  const std::string content = LocalCopyBytes(10 * pieceSize - 1000, 41);
  struct Case {
    const char* name;
    bool deduplication;
    bool copy;
    int64_t changedPiece;  // -1: the copy is the file
    bool oldVersionOnDisk;
    bool preferNet;
    int32_t state;
    // Pieces taken from the copy, counted from piece 0: a copy that differs at piece 3 gives 3,
    // pieces 0 to 2.
    uint64_t present;
    size_t dropped;
  };
  const Case cases[] = {
      {"whole copy", true, true, -1, false, true, TorrentFile::POST_DOWNLOAD_WORK, 10, 0},
      {"differs at 3", true, true, 3, false, true, TorrentFile::DOWNLOAD, 3, 1},
      {"no copy", true, false, -1, false, true, TorrentFile::DOWNLOAD, 0, 0},
      {"deduplication off", false, true, -1, false, true, TorrentFile::DOWNLOAD, 0, 0},
      // An old version on disk is rescanned when disk work is preferred
      // (here it is gone by then: the rescan finds nothing).
      {"no copy, old version", true, false, -1, true, false, TorrentFile::DOWNLOAD, 0, 0},
      {"no copy, old version, net", true, false, -1, true, true, TorrentFile::DOWNLOAD, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log(LogCategory::kFiles);
    std::string copy = content;
    // One flipped bit at byte 3 * 65536 + 5 = 196613 spoils piece 3 alone.
    if (c.changedPiece >= 0) copy[c.changedPiece * pieceSize + 5] ^= 0x20;
    LocalCopyIndexFake index;
    if (c.copy) index.path = folder_.Write("copy", copy);
    TorrentFile& torrent =
        Make(content.size(), pieceSize, [&](TorrentFile::InitArgs&, TorrentFile& made) {
          made.GetSettings().file_deduplication = c.deduplication;
          made.GetSettings().prefer_net_over_disk_operations = c.preferNet;
          index.Install(made);
        });
    for (uint64_t i = 0; i < torrent.GetPieceCount(); ++i) {
      // The hashes come from content, not from copy, so the changed piece fails its check.
      torrent.GetPieceHashIndex().SetPiece(i, Sha1(content.substr(i * pieceSize, pieceSize)), 0);
    }
    InitialRecheckJob::Result result;
    result.completed = true;
    result.file_exists = c.oldVersionOnDisk;
    torrent.OnRecheckCompleted(std::move(result));
    // Pieces whose copy is still being written when the look-up ends are
    // not picked for a peer either.
    bool pickedWhileWritten = false;
    ASSERT_TRUE(Pump([&] {
      // Each pass delivers at most one piece, so the states between pieces can be observed.
      index.Step();
      if (torrent.GetState() == TorrentFile::DOWNLOAD) {
        for (uint64_t i = 0; i < c.present; ++i) pickedWhileWritten |= torrent.IsPickable(i);
      }
      // Leaving the look-up is not enough: writes may still be running in DOWNLOAD, and the counts
      // below need them finished.
      return !index.callback && torrent.GetState() != TorrentFile::LOOKUP_LOCAL_COPY &&
             torrent.GetIoRefs() == 0;
    }));
    EXPECT_FALSE(pickedWhileWritten);
    EXPECT_EQ(log.Contains("switching state LOOKUP_LOCAL_COPY -> RECHECK"),
              c.oldVersionOnDisk && !c.preferNet);
    EXPECT_EQ(index.lookups, c.deduplication ? 1 : 0);
    if (c.deduplication) {
      EXPECT_EQ(index.pieceSize, pieceSize);
    }
    EXPECT_EQ(torrent.GetState(), c.state);
    EXPECT_EQ(torrent.GetHaveCount(), c.present);
    // The copied bytes count as pieces not downloaded.
    uint64_t copied = 0;
    // Summed by piece size because of the short last one: 654360 for the whole copy, 196608 for
    // three pieces.
    for (uint64_t i = 0; i < c.present; ++i) copied += torrent.PieceSize(i);
    EXPECT_EQ(torrent.GetCopiedBytes(), copied);
    for (uint64_t i = 0; i < torrent.GetPieceCount(); ++i) {
      EXPECT_EQ(torrent.HasPiece(i), i < c.present) << i;
      // A copied piece is never asked of a peer.
      if (i < c.present) {
        EXPECT_FALSE(torrent.IsPickable(i) || torrent.IsWanted(i)) << i;
      }
    }
    // Only a copy that failed its check is reported to the index; a missing one is not.
    EXPECT_EQ(index.dropped.size(), c.dropped);
    EXPECT_EQ(LocalCopyCountLines(log, "complete (gs)"), c.present);
    EXPECT_EQ(log.Contains("file was found in global storage"), c.present != 0);
    EXPECT_EQ(LocalCopyCountLines(log, "notifying global storage about removed file, err = "),
              c.dropped);
    if (c.dropped != 0) {
      EXPECT_TRUE(log.Contains("hash valid = 0"));
      EXPECT_TRUE(log.Contains("file was not found in storage, offset = 196608"));
    }
    if (c.deduplication && !c.copy) {
      EXPECT_TRUE(log.Contains("file was not found in storage, offset = 0"));
    }
    // The complete content is still under the temporary name in POST_DOWNLOAD_WORK.
    if (c.present == 10) {
      EXPECT_EQ(ReadFileText(folder_ / "file.bin.!sync"), content);
    }
    // The torrent goes before index leaves scope, as its services point into it.
    Destroy();
  }
}
