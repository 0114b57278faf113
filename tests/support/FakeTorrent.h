#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "torrent/BaseTorrentFile.h"
#include "util/ByteVector.h"

// A torrent of a set kind and state that moves no data, with the answers a
// test sets and the calls it records: what the torrent's users are tested
// with. A controller given here is the torrent's files controller without
// Init's binding to an entry (the release notice goes to it).
class FakeTorrent : public BaseTorrentFile {
 public:
  explicit FakeTorrent(std::string name, int32_t type = kKindFile, int32_t state = INVALID,
                       std::shared_ptr<SyncFilesController> controller = nullptr)
      : BaseTorrentFile(nullptr), type_(type) {
    name_ = std::move(name);
    state_ = state;
    controller_ = std::move(controller);
  }

  void SetShareId(ByteVector shareId) { share_id_ = std::move(shareId); }
  void SetSeedSide(bool seedSide) { is_seed_side_ = seedSide; }
  void SetWritesInPlace(bool inPlace) { writes_in_place_ = inPlace; }
  void ForceState(int32_t state) { AssignState(state); }
  // The entry copy a peer's newer version replaced.
  void SetTargetEntry(std::shared_ptr<const SyncFileEntry> entry) {
    target_entry_ = std::move(entry);
  }
  void SetMetadata(ByteVector metadata) { metadata_buffer_ = std::move(metadata); }

  int32_t GetType() const override { return type_; }
  void OnMetadataLoaded() override {}
  void Start() override {}
  void Remove(const std::string& reason) override {
    removals.push_back(reason);
    MarkRemoved();
  }
  void OnTick() override { ++ticks; }
  void LogStatus() override {}
  bool NeedsPeers() const override { return needsPeers; }
  bool CanUnload() const override { return canUnload; }
  bool IsActive() const override { return active; }
  bool ConnectPeer(const std::shared_ptr<SyncPeer>& peer) override {
    connected.push_back(peer);
    return acceptsPeers;
  }
  void DisconnectPeers(const std::string&) override {}
  std::vector<std::shared_ptr<SyncPeer>> GetPeers() const override { return {}; }
  uint64_t GetBytesLeft() const override { return bytesLeft; }
  bool AcceptNewerEntry(const std::shared_ptr<SyncPeer>&, const SyncFileEntry*) override {
    return acceptsNewer;
  }
  std::string GetTransferPath() const override { return transferPath; }
  FileStorage* GetFileStorage() const override { return fileStorage; }
  std::span<const uint8_t> GetReceivedData() const override {
    return std::span<const uint8_t>(receivedData.data(), receivedData.size());
  }
  void ReleaseArchivedCopy() override { ++archivedCopyReleases; }
  bool IsReadyWithoutMetadata() const override { return readyWithoutMetadata; }
  bool StopDownloadingFromPeer(const std::shared_ptr<SyncPeer>& peer,
                               const std::string& reason) override {
    stops.emplace_back(peer, reason);
    return true;
  }

  // Answers.
  bool active = true;
  bool needsPeers = false;
  bool canUnload = false;
  bool acceptsPeers = false;
  bool acceptsNewer = false;
  bool readyWithoutMetadata = false;
  uint64_t bytesLeft = 0;
  std::string transferPath;
  ByteVector receivedData;
  // Not owned.
  FileStorage* fileStorage = nullptr;
  // Calls.
  std::vector<std::string> removals;
  std::vector<std::shared_ptr<SyncPeer>> connected;
  std::vector<std::pair<std::shared_ptr<SyncPeer>, std::string>> stops;
  int32_t ticks = 0;
  int32_t archivedCopyReleases = 0;

 private:
  void PipeConnectionOnState(PipeConnection<Memory::ArenaSpan>*, DataPipe::State,
                             const DataPipeError&) override {}
  void PipeConnectionOnPacket(PipeConnection<Memory::ArenaSpan>*, Memory::ArenaSpan&&) override {}

  const int32_t type_;
};
