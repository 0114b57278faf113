#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "torrent/BaseTorrentFile.h"

// The direct torrents: the whole file from one peer, in the three versions
// of the exchange. Their sockets are not built: a direct torrent moves no
// data, and its start says so at debug level.
class DirectTorrent : public BaseTorrentFile {
 public:
  explicit DirectTorrent(std::shared_ptr<const TransferSettings> settings)
      : DirectTorrent(kKindDirect, std::move(settings)) {}

  int32_t GetType() const override { return type_; }
  void OnMetadataLoaded() override {}
  void Start() override;
  void Remove(const std::string& reason) override;
  void OnTick() override {}
  void LogStatus() override {}
  bool NeedsPeers() const override { return false; }
  bool CanUnload() const override { return true; }
  bool ConnectPeer(const std::shared_ptr<SyncPeer>&) override { return false; }
  void DisconnectPeers(const std::string&) override {}
  std::vector<std::shared_ptr<SyncPeer>> GetPeers() const override { return {}; }
  uint64_t GetBytesLeft() const override { return 0; }

 protected:
  DirectTorrent(int32_t type, std::shared_ptr<const TransferSettings> settings)
      : BaseTorrentFile(std::move(settings)), type_(type) {}

 private:
  void PipeConnectionOnState(PipeConnection<Memory::ArenaSpan>*, DataPipe::State,
                             const DataPipeError&) override {}
  void PipeConnectionOnPacket(PipeConnection<Memory::ArenaSpan>*, Memory::ArenaSpan&&) override {}

  const int32_t type_;
};

class DirectTorrent_v2 : public DirectTorrent {
 public:
  explicit DirectTorrent_v2(std::shared_ptr<const TransferSettings> settings)
      : DirectTorrent(kKindDirectV2, std::move(settings)) {}

 protected:
  DirectTorrent_v2(int32_t type, std::shared_ptr<const TransferSettings> settings)
      : DirectTorrent(type, std::move(settings)) {}
};

class DirectTorrent_v3 : public DirectTorrent_v2 {
 public:
  explicit DirectTorrent_v3(std::shared_ptr<const TransferSettings> settings)
      : DirectTorrent_v2(kKindDirectV3, std::move(settings)) {}
};
