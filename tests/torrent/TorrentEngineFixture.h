/*
 * Sets up a TorrentFile on real disk and worker pools and lets a test drive it from its own
 * thread. Jobs finish on the pools, but their completions wait in two queues until Pump drains
 * them, so nothing the torrent does on completion happens unless a test pumps. Make or MakeAt
 * wires the pools, cache and hash provider into a torrent before it is initialized, and Destroy
 * must see its jobs and file handles finished before the pools stop. The fake peer at the end
 * stands in for a connection: tests set its public fields to steer the torrent and read them back
 * to see what it asked for.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/CoreClock.h"
#include "core/HashProvider.h"
#include "crypto/BaseHash.h"
#include "fs/DiskBuffer.h"
#include "fs/DiskIO.h"
#include "fs/DiskIOCache.h"
#include "fs/WorkerPool.h"
#include "logging/LogCategory.h"
#include "support/LogCapture.h"
#include "support/RunningMessageThread.h"
#include "support/TempFolder.h"
#include "torrent/FileStorage.h"
#include "torrent/TorrentFile.h"
#include "torrent/TorrentPeer.h"
#include "util/RollingChecksum.h"

// n bytes of one value.
inline ByteVector FilledBytes(size_t n, uint8_t value) {
  ByteVector bytes;
  bytes.assign(n, value);
  return bytes;
}

// size bytes of a fixed pseudo-random pattern drawn from seed.
inline std::string SeededBytes(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  for (char& byte : bytes) {
    // A linear congruential step that relies on uint32_t wrapping modulo 2^32, so a seed gives the
    // same bytes on every platform. Seed 0 becomes 1013904223, which is 0x3C6EF35F.
    seed = seed * 1664525 + 1013904223;
    // The top byte is used because the low bits of such a generator repeat after short periods.
    // For seed 0 the first byte is 0x3C.
    byte = static_cast<char>(seed >> 24);
  }
  return bytes;
}

// A torrent on real disk and worker pools, the test's thread standing in for
// the core thread: Pump drains both completion queues until a condition
// holds. The core clock is the test's (Advance).
class TorrentEngineFixture : public testing::Test {
 protected:
  TorrentEngineFixture() {
    // The wake-up callbacks are empty because Pump polls both queues and needs no signal.
    diskQueue_ = disk_->RegisterQueue([] {});
    workerQueue_ = workers_->RegisterQueue([] {});
    workers_->SetDefaultCompletionQueue(static_cast<int32_t>(workerQueue_));
    driveId_ = disk_->CreateDriveId(2, false);
    // The clock is shared by the whole process, so each test puts it back to the same second,
    // whatever an earlier one added.
    CoreClock::seconds.store(1000000);
  }
  ~TorrentEngineFixture() override {
    // The torrent goes first, since closing its handles needs running pools and drained queues.
    if (torrent_ != nullptr) Destroy();
    workers_->Stop();
    disk_->Stop();
  }

  // Drains the completion queues until done() holds or 10 s passed.
  bool Pump(const std::function<bool()>& done) {
    // The limit uses the steady clock, as the core clock stands still unless a test calls Advance.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      disk_->DrainQueue(diskQueue_);
      workers_->DrainQueue(workerQueue_);
      RunPostedCoreMessages();
      // Checked after a round of draining and before the deadline, so each call drains at least
      // once and a condition met late still counts.
      if (done()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
  }
  // Until the torrent's jobs are all done.
  bool Settle() {
    // Watches only the fixture's own torrent. For one from MakeAt, a test has to pump on its own
    // condition.
    return Pump([this] { return torrent_ == nullptr || torrent_->GetIoRefs() == 0; });
  }

  // Only the time moves; no tick or job runs because of it.
  void Advance(int64_t seconds) { CoreClock::seconds.fetch_add(seconds); }

  // A torrent for a file of fileSize bytes in pieces of pieceSize, its
  // download file and final file in the fixture's folder.
  TorrentFile& Make(
      uint64_t fileSize, uint64_t pieceSize,
      const std::function<void(TorrentFile::InitArgs&, TorrentFile&)>& adjust = nullptr) {
    // The returned reference lasts until Destroy or another Make replaces torrent_.
    torrent_ = MakeAt(folder_ / "file.bin", fileSize, pieceSize, adjust);
    return *torrent_;
  }

  // A torrent of the test's own on the fixture's pools: the file at
  // fullPath, its download file beside it.
  std::shared_ptr<TorrentFile> MakeAt(
      const std::string& fullPath, uint64_t fileSize, uint64_t pieceSize,
      const std::function<void(TorrentFile::InitArgs&, TorrentFile&)>& adjust = nullptr) {
    auto torrent = std::make_shared<TorrentFile>(fullPath, ByteVector(), true);
    TorrentFile::Services services;
    services.disk_io = disk_;
    services.drive_id = driveId_;
    services.workers = workers_.get();
    services.disk_cache = cache_;
    services.hash_provider = &Sha1Provider::Instance();
    services.completion_queue = diskQueue_;
    torrent->SetServices(services);
    TorrentFile::InitArgs args;
    args.full_path = fullPath;
    args.download_path = fullPath + ".!sync";
    args.file_size = fileSize;
    args.piece_size = pieceSize;
    // Called after services and defaults are set and before Init, so a test can override either
    // and Init sees the result.
    if (adjust) adjust(args, *torrent);
    torrent->Init(args);
    return torrent;
  }

  // Removes the torrent, waits for its handles to close and destroys it.
  void Destroy() {
    torrent_->Remove("test over");
    // Remove does not finish the closing itself, so this pumps until no job and no handle is left.
    // If that takes over 10 s the ASSERT returns and torrent_ stays set.
    ASSERT_TRUE(Pump([this] {
      return torrent_->GetIoRefs() == 0 && !torrent_->GetFileStorage()->HasOpenHandle();
    }));
    torrent_.reset();
  }

  static ByteVector Sha1(const std::string& bytes) {
    std::unique_ptr<BaseHash> hash = Sha1Provider::Instance().CreatePieceHash();
    hash->Update(bytes.data(), bytes.size());
    ByteVector digest;
    digest.resize(hash->GetDigestSize());
    hash->Final(digest.data(), digest.size());
    return digest;
  }

  // Gives torrent the piece hashes of content, and with rollingChecksums
  // each piece's rolling checksum.
  static void SetPieceHashes(TorrentFile& torrent, const std::string& content,
                             bool rollingChecksums = false) {
    const uint64_t size = torrent.GetPieceSize();
    for (uint64_t i = 0; i < torrent.GetPieceCount(); ++i) {
      // substr shortens the last piece by itself: 2500 bytes in pieces of 1000 give 1000, 1000 and
      // 500. It throws if content ends before a piece's start, so content must be as long as the
      // torrent's file.
      const std::string piece = content.substr(i * size, size);
      const uint32_t rolling =
          rollingChecksums ? RollingChecksum(piece.data(), piece.size()).Digest().Value() : 0;
      torrent.GetPieceHashIndex().SetPiece(i, Sha1(piece), rolling);
    }
  }

  // Members are destroyed from the last up, so the torrent goes before the cache and pools, and
  // the folder with its files goes last.
  TempFolder folder_;
  std::shared_ptr<DiskIO> disk_ = std::make_shared<DiskIO>();
  std::shared_ptr<WorkerPool> workers_ = std::make_shared<WorkerPool>("torrent-test", 2);
  std::shared_ptr<DiskIOCache> cache_ = std::make_shared<DiskIOCache>(64 << 20);
  uint32_t diskQueue_ = 0;
  uint32_t workerQueue_ = 0;
  int64_t driveId_ = 0;
  std::shared_ptr<TorrentFile> torrent_;
};

// A peer connection that records what its torrent asks of it.
class FakeTorrentPeer : public TorrentPeer {
 public:
  explicit FakeTorrentPeer(uint8_t tag = 1, bool outgoing = true) : outgoing_(outgoing) {
    id_.assign(20, 0);
    // Only the last of the 20 id bytes varies, so peers that must differ need different tags; two
    // made with the default have equal ids.
    id_[19] = tag;
  }

  bool IsEstablished() const override { return established; }
  bool IsAlive() const override { return alive; }
  bool IsAttached() const override { return torrent != nullptr; }
  bool IsOutgoing() const override { return outgoing_; }
  std::shared_ptr<SyncPeer> GetSyncPeer() const override { return syncPeer; }
  bool IsUnchoked() const override { return unchoked; }
  uint32_t GetPeerVersion() const override { return version; }
  const ByteVector& GetPeerId() const override { return id_; }
  std::string GetPeerText() const override { return "fake"; }
  int64_t GetLastSendTime() const override { return lastSend; }
  bool HasAllPieces() const override { return allPieces; }
  void OnTick() override { ++ticks; }
  void CheckDone() override { ++checks; }
  // The pointer is cleared before the torrent is told, so a nested Disconnect from
  // RemoveConnection would not call it again. Each call still adds its reason, which lets a test
  // count them.
  void Disconnect(const std::string& reason) override {
    reasons.push_back(reason);
    alive = false;
    if (torrent != nullptr) {
      TorrentFile* owner = torrent;
      torrent = nullptr;
      owner->RemoveConnection(this);
    }
  }
  void OnTorrentLoaded(TorrentFile* loaded, int64_t code) override {
    // Packs both outcomes into one number: 1 for a loaded torrent, -code - 1 for a failure. Code 0
    // becomes -1 and code 5 becomes -6, so a failure with code 0 is still visible.
    loadedCalls.push_back(loaded != nullptr ? 1 : -code - 1);
    if (loaded != nullptr && torrent == nullptr) {
      // Set before attaching, so IsAttached already holds while the torrent takes the connection
      // in.
      torrent = loaded;
      // shared_from_this needs an owning shared_ptr, so a fake that gets loaded must be made with
      // make_shared and not on the stack.
      loaded->AttachConnection(std::static_pointer_cast<TorrentPeer>(shared_from_this()));
    }
  }
  void SetNoRequests() override { noRequests = true; }
  void UpdateInterest() override { ++interest; }
  void AnnounceHave(uint64_t piece) override { haves.push_back(piece); }
  void ForgetChunk(const ChunkID::Key& key) override { forgotten.push_back(key); }
  void SendBadPiece(uint64_t piece) override { badPieces.push_back(piece); }
  bool PeerHasMetadata() const override { return hasMetadata; }
  uint8_t GetMetadataSelection() const override { return metadataSelection; }
  void SetMetadataSelection(uint8_t bits) override { metadataSelection = bits; }
  void CancelMetadataRequests() override { ++metadataCancels; }
  void RequestMetadata() override { ++metadataAsked; }
  void OnMetadataLoaded() override { ++metadataLoaded; }
  void SendFileEntry() override { ++fileEntriesSent; }

  // By default the peer is connected and unchoked but has neither all pieces nor metadata; tests
  // change what they need.
  bool established = true;
  bool alive = true;
  bool unchoked = true;
  bool allPieces = false;
  uint32_t version = 0x03000000;
  int64_t lastSend = 0;
  std::shared_ptr<SyncPeer> syncPeer;
  // Not owned. Set by OnTorrentLoaded or by the test, and cleared by Disconnect.
  TorrentFile* torrent = nullptr;
  int ticks = 0;
  int checks = 0;
  int interest = 0;
  bool noRequests = false;
  std::vector<std::string> reasons;
  std::vector<int32_t> loadedCalls;
  std::vector<uint64_t> haves;
  std::vector<ChunkID::Key> forgotten;
  std::vector<uint64_t> badPieces;
  bool hasMetadata = false;
  uint8_t metadataSelection = 0;
  int metadataCancels = 0;
  int metadataAsked = 0;
  int metadataLoaded = 0;
  int fileEntriesSent = 0;

 private:
  ByteVector id_;
  const bool outgoing_;
};
