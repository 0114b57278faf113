#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "torrent/ChunkID.h"
#include "util/ByteVector.h"

class SyncPeer;
class TorrentFile;

// What a TorrentFile asks of one of its peer connections. PeerConnection is
// the one implementation in the agent; tests put fakes in its place. Core
// thread only; held by std::shared_ptr in the torrent's connection lists.
class TorrentPeer : public std::enable_shared_from_this<TorrentPeer> {
 public:
  virtual ~TorrentPeer() = default;

  // The socket pipe has completed its handshake (pipe state 2).
  virtual bool IsEstablished() const = 0;
  // The pipe exists and the state delivered to the core thread is below
  // error.
  virtual bool IsAlive() const = 0;
  // The connection has a torrent (it attached itself to one).
  virtual bool IsAttached() const = 0;
  virtual bool IsOutgoing() const = 0;
  // The sync peer behind the connection while it lives.
  virtual std::shared_ptr<SyncPeer> GetSyncPeer() const = 0;
  // The sync peer is not choked.
  virtual bool IsUnchoked() const = 0;
  // The remote agent's packed version.
  virtual uint32_t GetPeerVersion() const = 0;
  // The remote PeerID (20 bytes once the handshake is through).
  virtual const ByteVector& GetPeerId() const = 0;
  // The peer's display text for log lines.
  virtual std::string GetPeerText() const = 0;
  // Core clock seconds of the last message sent to the peer.
  virtual int64_t GetLastSendTime() const = 0;
  // The peer has every piece of the file (its have count equals the piece
  // count).
  virtual bool HasAllPieces() const = 0;

  virtual void OnTick() = 0;
  // The seed-and-synced check; may close the connection.
  virtual void CheckDone() = 0;
  // Closes the connection with reason; calls back TorrentFile::RemoveConnection.
  virtual void Disconnect(const std::string& reason) = 0;
  // The torrent is ready for the connection: torrent null hands it none (it
  // sends code to the peer when not 0 and closes with "No such torrent").
  virtual void OnTorrentLoaded(TorrentFile* torrent, int64_t code) = 0;
  // The peers policy refuses the peer: the connection never requests.
  virtual void SetNoRequests() = 0;
  virtual void UpdateInterest() = 0;
  // Queues VR_HAVE for piece unless it was announced already.
  virtual void AnnounceHave(uint64_t piece) = 0;
  // Drops key from the connection's received or pending request set.
  virtual void ForgetChunk(const ChunkID::Key& key) = 0;
  // What waited for the disk shrank below its bound without a chunk of this
  // connection's being forgotten: it may ask for more.
  virtual void OnDiskRoom() {}
  virtual void SendBadPiece(uint64_t piece) = 0;

  // ---- The file's metadata from peers. The defaults are a connection that
  // carries no metadata messages.
  // The connection's metadata-source selection bits: this connection is the
  // one metadata is asked of, and it was chosen in the current round.
  static constexpr uint8_t kMetadataSource = 8;
  static constexpr uint8_t kMetadataTried = 16;
  // The peer announced metadata of a size the torrent took, sent a piece of
  // it or its file entry.
  virtual bool PeerHasMetadata() const { return false; }
  virtual uint8_t GetMetadataSelection() const { return 0; }
  virtual void SetMetadataSelection(uint8_t /*bits*/) {}
  // Asks the peer for the metadata pieces the torrent hands out.
  virtual void RequestMetadata() {}
  // Hands every outstanding metadata request back to the torrent.
  virtual void CancelMetadataRequests() {}
  // The torrent's metadata was loaded: the piece count is final.
  virtual void OnMetadataLoaded() {}
  // Sends the torrent's file entry (VR_FILE_ENTRY) to the peer.
  virtual void SendFileEntry() {}
};
