#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "torrent/BaseTorrentFile.h"

// Restores a file from the folder's archive instead of downloading it.
class ArchiveTorrent : public BaseTorrentFile {
 public:
  explicit ArchiveTorrent(std::shared_ptr<const TransferSettings> settings)
      : BaseTorrentFile(std::move(settings)) {}

  int32_t GetType() const override { return kKindArchive; }
  void OnMetadataLoaded() override {}
  void Start() override { OnMetadataLoaded(); }
  void Remove(const std::string& reason) override;
  void OnTick() override {}
  void LogStatus() override {}
  bool NeedsPeers() const override { return false; }
  bool CanUnload() const override { return GetIoRefs() == 0; }
  bool ConnectPeer(const std::shared_ptr<SyncPeer>&) override { return false; }
  void DisconnectPeers(const std::string&) override {}
  std::vector<std::shared_ptr<SyncPeer>> GetPeers() const override { return {}; }
  uint64_t GetBytesLeft() const override { return 0; }

 private:
  void PipeConnectionOnState(PipeConnection<Memory::ArenaSpan>*, DataPipe::State,
                             const DataPipeError&) override;
  void PipeConnectionOnPacket(PipeConnection<Memory::ArenaSpan>*, Memory::ArenaSpan&&) override;
};
