#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "torrent/TorrentPeer.h"

class TorrentFile;

// Joins a downloading torrent to a sender in one process, doing what a peer
// connection does for the engine: it picks chunks within a budget of eight
// requests, reads them from the sender and hands them to the downloader as
// received chunks, and carries bad-piece reports back. Links of one
// downloader share the set of chunks in flight, so a chunk asked of two
// senders at once is counted. Core thread only (the caller's).
class TorrentLink : public TorrentPeer {
 public:
  using InFlight = std::set<std::pair<uint64_t, uint64_t>>;

  TorrentLink(uint8_t tag, TorrentFile* sender, InFlight* inFlight);

  // Attaches the link to downloader.
  void Join(TorrentFile* downloader);
  // Asks for what the budget allows; nothing while the downloader does not
  // download. A sender with an error closes the link.
  void Pump();

  uint64_t requests = 0;
  // The pieces asked of this link.
  std::set<uint64_t> requestedPieces;
  // Chunks asked of this link while another link had them in flight.
  uint64_t duplicates = 0;
  std::vector<uint64_t> badPieces;
  // A lying sender: one byte of every chunk it hands over is flipped, while
  // its own copy stays sound.
  bool flipsBytes = false;
  std::vector<uint64_t> haves;

  bool IsEstablished() const override { return alive_; }
  bool IsAlive() const override { return alive_; }
  bool IsAttached() const override { return downloader_ != nullptr; }
  bool IsOutgoing() const override { return true; }
  std::shared_ptr<SyncPeer> GetSyncPeer() const override { return nullptr; }
  bool IsUnchoked() const override { return true; }
  uint32_t GetPeerVersion() const override { return 0x03000000; }
  const ByteVector& GetPeerId() const override { return id_; }
  std::string GetPeerText() const override { return "link"; }
  int64_t GetLastSendTime() const override;
  bool HasAllPieces() const override;
  void OnTick() override {}
  void CheckDone() override {}
  void Disconnect(const std::string& reason) override;
  void OnTorrentLoaded(TorrentFile* torrent, int64_t code) override;
  void SetNoRequests() override {}
  void UpdateInterest() override {}
  void AnnounceHave(uint64_t piece) override { haves.push_back(piece); }
  void ForgetChunk(const ChunkID::Key& key) override { pending_.erase({key.piece, key.chunk}); }
  // The downloader's report of piece, carried to the sender as from this
  // link's peer.
  void SendBadPiece(uint64_t piece) override;

 private:
  void OnRead(const ChunkID::Key& key, bool failed, const uint8_t* data);

  ByteVector id_;
  TorrentFile* const sender_;
  InFlight* const inFlight_;
  TorrentFile* downloader_ = nullptr;
  bool alive_ = true;
  InFlight pending_;
};
