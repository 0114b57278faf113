#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/PeerID.h"
#include "core/SyncError.h"
#include "logging/LogThrottle.h"
#include "net/PipeConnection.h"
#include "torrent/ChunkID.h"
#include "torrent/IncomingRequestQueue.h"
#include "torrent/PeerConnData.h"
#include "torrent/RequestIssuer.h"
#include "torrent/TorrentLoginContent.h"
#include "torrent/TorrentLoginRequisites.h"
#include "torrent/TorrentPeer.h"
#include "util/ByteVector.h"
#include "util/CheckedFormat.h"
#include "util/PacketBuffer.h"

class BencEntity;
class DiskBuffer;
class ErrorInfo;
class SyncFilesController;
class SyncPeer;
class TorrentFile;
class TransferSettings;

// One peer wire connection between the torrent of one file and one remote
// agent. Its data pipe, the top of the connection's chain, is
// PeerConnection::Socket (PeerConnectionSocket.h). Both ends run this class:
// the side that opened the connection (outgoing) and the side that accepted
// it (incoming), which learns from the peer's login which file it is about.
// To its torrent it is a TorrentPeer.
//
// Always made by std::make_shared; handlers that may drop the last outside
// reference hold a strong one for the length of the call. Disconnect is the
// one way a connection ends and runs once: afterwards it has no socket, so
// no socket callback reaches it again. Core thread only.
class PeerConnection : public PipeConnection<PeerConnData::IncomingPkt>::ConnectionListener,
                       public TorrentPeer,
                       public RequestSource,
                       public IncomingRequestQueue::Issuer {
 public:
  class Socket;
  // A socket held the way a connection holds it: releasing the last
  // reference deletes the pipe chain, which closes it.
  using SocketPtr = std::shared_ptr<Socket>;
  static SocketPtr WrapSocket(Socket* socket);

  using LoginContent = TorrentLoginContent;

  // The accepting side's way to the torrent of a login: the files
  // controller of the peer's transfer (TransferTorrentFinder), or a test's
  // stand-in. It answers the torrent (loaded if needed) or null with a code;
  // refused, the folder does not serve the peer now.
  struct TorrentLookup {
    TorrentFile* torrent = nullptr;
    SYNC_ERROR code = SE_NO_ERROR;
    bool refused = false;
  };
  using TorrentFinder = std::function<TorrentLookup(
      const std::string& path, const TorrentLoginRequisites& requisites, uint32_t peerVersion)>;

  // Flags bits.
  static constexpr uint8_t kPeerHasAll = 1;
  static constexpr uint8_t kInterested = 2;
  static constexpr uint8_t kPeerHasMeta = 4;
  // Bits 3 and 4, kMetadataSource and the tried mark, are TorrentPeer's.
  static constexpr uint8_t kMetadataSourceChosen = kMetadataTried;

  // Live requests of the peer's above which a new one is rejected; also what
  // the extension handshake offers as "reqq".
  static constexpr uint32_t kMaxPeerRequests = 1024;
  // The torrent session's request block: the chunk length before anything
  // was measured, and the peer's max_req floor.
  static constexpr uint64_t kRequestBlockSize = 32768;
  // The torrent session's longest request a peer may make.
  static constexpr uint64_t kMaxRequestLength = 134217728;
  // The most recent VR_HAVE pieces kept for the picker.
  static constexpr size_t kRecentHaves = 200;
  // VR_HAVE messages a batch holds at most, and how long a delayable one
  // may wait.
  static constexpr uint32_t kHaveBatchMessages = 10;
  static constexpr int64_t kHaveBatchDelayNs = 50000000;

  // The connection does not attach the peer (SetPeer does); it only takes
  // the peer's request issuer. Either argument may be null.
  PeerConnection(std::shared_ptr<TransferSettings> settings, std::shared_ptr<SyncPeer> peer);
  ~PeerConnection() override;
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  std::shared_ptr<PeerConnection> Self() {
    return std::static_pointer_cast<PeerConnection>(shared_from_this());
  }
  std::weak_ptr<PeerConnection> WeakSelf() { return Self(); }

  // ==== Lifecycle, handshake and login (PeerConnection.cpp) ===============
  // Binds the connection to the remote agent: its PeerID, its byte limit
  // from the peer's download rate, its name in log lines ("[0x%04X]
  // \"%s\"") and its list of torrent connections.
  void SetPeer(std::shared_ptr<SyncPeer> peer);
  // An outgoing connection's socket, made by the connection itself.
  void AttachOutgoingSocket(SocketPtr socket);
  // The factory's step when a tunnel opens a connection for torrent to peer:
  // the socket in the tunnel's pool (none while the pool is paused), then
  // the peer and the torrent bound. The tunnel binds the socket it returns
  // over a new virtual socket and starts the chain.
  DataPipe* CreateOutgoingSocket(ConnectionPool* pool, DataPipeMessageThreadConfig& config,
                                 std::shared_ptr<SyncPeer> peer, TorrentFile* torrent);
  // An accepted socket: the peer keeps the connection alive among its
  // pending connections until the login is handled or the connection ends.
  // A socket without a listener gets this connection, which then hears the
  // state the socket reached before it was attached.
  void AttachIncomingSocket(std::shared_ptr<SyncPeer> peer, SocketPtr socket);
  // Binds the connection to torrent: the remote bitfield sized to its
  // pieces, the connection in its list, the byte limit at least the least.
  void AttachToTorrent(TorrentFile* torrent);
  // How an incoming connection finds the torrent of a login; without one no
  // login finds a torrent.
  void SetTorrentFinder(TorrentFinder finder) { finder_ = std::move(finder); }

  void PipeConnectionOnState(PipeConnection<PeerConnData::IncomingPkt>* socket,
                             DataPipe::State state, const DataPipeError& error) override;
  // Every received message (PeerConnectionDispatch.cpp).
  void PipeConnectionOnPacket(PipeConnection<PeerConnData::IncomingPkt>* socket,
                              PeerConnData::IncomingPkt&& packet) override;

  // This side's handshake and login for torrent, from what the torrent's
  // login source gives for the peer's version.
  bool Login(TorrentFile* torrent);
  // This side's handshake and login, to the socket's immediate send path:
  // the version 1 handshake to peers at kLoginV2Version or below (false,
  // and the connection ends, when the info hash is not 20 bytes long), else
  // the version 2 login dictionary. Peers above kNoPeerKeysVersion get no
  // "p" or "s".
  bool SendLogin(const LoginContent& content);
  // An error login ({"error": name}), only to peers that read one.
  void SendLoginError(SYNC_ERROR code);
  // The peer's handshake and login arrived (socket state 2).
  void OnLoginReceived();
  // The accepting side's steps: find the torrent of the login and hand the
  // connection to it. False when the connection was refused.
  bool LoadTorrentFromLogin();
  // The network policy keeps the file from this peer: it is this agent's
  // own and not on the priority peers.
  bool DenyUploadByPolicy(const SyncFilesController& controller, const std::string& path);
  void AddToTorrent(TorrentFile* torrent, SYNC_ERROR code);
  // Ends the connection: logs why, gives back every request, leaves the
  // torrent and the peer and releases the socket (which closes it). Runs
  // once; later calls do nothing.
  void Disconnect(const std::string& reason, SYNC_ERROR code);

  // ==== TorrentPeer ========================================================
  bool IsEstablished() const override;
  bool IsAlive() const override;
  bool IsAttached() const override { return torrent_ != nullptr; }
  bool IsOutgoing() const override { return !incoming_; }
  std::shared_ptr<SyncPeer> GetSyncPeer() const override { return peer_; }
  bool IsUnchoked() const override;
  uint32_t GetPeerVersion() const override;
  const ByteVector& GetPeerId() const override { return peerIdBytes_; }
  std::string GetPeerText() const override { return name_; }
  int64_t GetLastSendTime() const override { return lastSendTime_; }
  bool HasAllPieces() const override {
    return remoteBitCount_ != 0 && remoteHaveCount_ == remoteBitCount_;
  }
  void OnTick() override;
  void CheckDone() override { CheckDoneResult(); }
  void Disconnect(const std::string& reason) override { Disconnect(reason, SE_NO_ERROR); }
  void OnTorrentLoaded(TorrentFile* torrent, int64_t code) override;
  void SetNoRequests() override { noDownload_ = true; }
  void UpdateInterest() override;
  void AnnounceHave(uint64_t piece) override;
  void ForgetChunk(const ChunkID::Key& key) override;
  void OnDiskRoom() override { RequestChunks(); }
  void SendBadPiece(uint64_t piece) override;
  bool PeerHasMetadata() const override { return (flags_ & kPeerHasMeta) != 0; }
  uint8_t GetMetadataSelection() const override {
    return flags_ & (kMetadataSource | kMetadataSourceChosen);
  }
  void SetMetadataSelection(uint8_t bits) override {
    flags_ = static_cast<uint8_t>((flags_ & ~(kMetadataSource | kMetadataSourceChosen)) |
                                  (bits & (kMetadataSource | kMetadataSourceChosen)));
  }
  void OnMetadataLoaded() override { OnPieceCountChanged(); }

  // ==== Dispatch and piece state (PeerConnectionDispatch.cpp) =============
  // The one dispatcher of received messages while bound to a torrent.
  void HandleMessage(PeerConnData::IncomingPkt&& packet);
  // A frame of id with payload, through the socket's send path.
  void SendMessage(uint8_t id, const uint8_t* payload, size_t length);
  // The piece-state message after the handshake.
  void SendBitfield();
  void SendReject(uint64_t piece, uint64_t offset, uint64_t length) override;
  void SetRemoteHaveCount(uint64_t count, bool addAvailability, bool check);
  // The torrent's piece count changed (its metadata loaded); returns whether
  // the connection closed.
  bool OnPieceCountChanged();
  void SetInterested(bool value);
  // Closes the connection when there is nothing left to exchange ("Is
  // seed", "Synced"); true when it did.
  bool CheckDoneResult();
  bool OnHave(uint64_t piece);
  bool OnBitfield(const uint8_t* payload, size_t length);
  void OnHaveAll();
  void OnHaveNone();
  // The peer's report that a piece this connection sent it was bad; a piece
  // it was not sent here is ignored.
  void OnBadPieceMessage(uint64_t piece);
  // Sends the batched VR_HAVE messages.
  void FlushHaveBatch();

  // ==== Request pipeline (PeerConnectionRequests.cpp) ======================
  // A request written and not yet answered, or answered and not yet
  // forgotten by the torrent; ordered by (piece, offset, length).
  struct PendingRequest {
    ChunkID::Key key;
    uint64_t requestTime = 0;  // monotonic microseconds
    uint64_t receivedSnapshot = 0;
    bool operator<(const PendingRequest& other) const {
      if (key.piece != other.key.piece) return key.piece < other.key.piece;
      if (key.offset != other.key.offset) return key.offset < other.key.offset;
      return key.length < other.key.length;
    }
  };
  void RequestChunks();
  uint8_t* AddPendingRequest(uint8_t* at, uint8_t* end, const ChunkID::Key& key);
  // Writes one VR_REQUEST into [at, end) and returns where it stopped.
  virtual uint8_t* WriteRequest(const ChunkID::Key& key, uint8_t* at, uint8_t* end);
  bool OnPiece(PeerConnData::IncomingPkt&& packet);
  bool OnReject(uint64_t piece, uint64_t offset, uint64_t length);
  void CancelPendingRequests();
  void UpdateSpeed(const PendingRequest& request);
  uint64_t MinQueueBytes() const;

  // ==== Serving requests (PeerConnectionServing.cpp) =======================
  bool DoRequestCmd(uint64_t piece, uint64_t offset, uint64_t length);
  bool DoCancelCmd(uint64_t piece, uint64_t offset, uint64_t length);
  // The registry asks for reads.
  IssueResult IssueRequests() override;
  uint64_t IssueRequest(uint64_t piece, uint64_t offset, const PeerRequest::Value& value) override;
  uint64_t IssueRequests(std::vector<PeerRequest>&& batch, uint64_t total) override;
  // One request's read ended: issued is what the registry counts for it,
  // data the request's bytes (null on failure).
  void OnPieceRead(uint64_t piece, uint64_t offset, uint64_t issued, const ErrorInfo& error,
                   const std::shared_ptr<DiskBuffer>& data);
  void SendPiece(uint64_t piece, uint64_t offset, uint64_t length,
                 const std::shared_ptr<DiskBuffer>& data, bool fromDisk);
  const IncomingRequestQueue& GetIncomingRequests() const { return incoming_requests_; }
  uint64_t GetBytesUploaded() const { return bytesUploaded_; }
  uint64_t GetRequestsServed() const { return requestsServed_; }

  // ==== Extension handshake, metadata, file entries, errors ================
  // (PeerConnectionExtensions.cpp) Receivers answer false for a message
  // that ends the connection.
  bool OnExtension(const uint8_t* payload, size_t length);
  bool OnFileEntry(const uint8_t* payload, size_t length);
  bool OnError(const uint8_t* payload, size_t length);
  void SendExtensionHandshake();
  void SendFileEntry() override;
  // Only to peers that read it (above kErrorMessageVersion).
  void SendError(SYNC_ERROR code);
  // Asks the peer for the metadata pieces the torrent picks, at most
  // kMaxMetadataRequests outstanding.
  void RequestMetadata() override;
  // Every outstanding metadata piece goes back to the torrent.
  void CancelMetadataRequests() override;
  // From the periodic step: the oldest metadata request unanswered for
  // longer than the peer data time-out goes back to the torrent; a source
  // left with none gives up its role.
  void ExpireMetadataRequest();
  // The peer has metadata the torrent wants, and the torrent asks it of this
  // connection (its chosen source, or any while none is chosen).
  bool ShouldRequestMetadata() const;
  // msgType 0 request, 1 data (data and length), 2 reject.
  void SendMetadataMessage(uint8_t msgType, uint32_t piece, const uint8_t* data, size_t length);
  void OnMetadataMessage(const BencEntity& dict, const uint8_t* data, size_t length);
  static constexpr size_t kMaxMetadataRequests = 2;
  // Our extended id of metadata messages.
  static constexpr uint8_t kMetadataExtensionId = 2;
  static constexpr uint32_t kErrorMessageVersion = 0x020B0005;
  // Peers above this get the binary VR_FILE_ENTRY, and send it.
  static constexpr uint32_t kBinaryFileEntryVersion = 0x02FFFFFF;

  // ==== Peer exchange (PeerConnectionPex.cpp) ==============================
  // Once, at the end of the start-up: the peer ids of the torrent's other
  // connections, at most kMaxPexPeers, to peers above kPexVersion.
  void SendPeersList();
  bool OnPeersList(const uint8_t* payload, size_t length);
  static constexpr size_t kMaxPexPeers = 10;
  static constexpr uint32_t kPexVersion = 0x0201FFFF;

  // ==== Read access ========================================================
  bool IsIncoming() const { return incoming_; }
  bool HasSocket() const { return socket_ != nullptr; }
  Socket* GetSocket() const { return socket_.get(); }
  TorrentFile* GetTorrent() const { return torrent_; }
  const std::shared_ptr<SyncPeer>& GetPeer() const { return peer_; }
  const PeerID& GetPeerID() const { return peerId_; }
  const std::string& GetName() const { return name_; }
  // The reason Disconnect ran with; empty while connected.
  const std::string& GetDisconnectReason() const { return disconnectReason_; }
  const std::vector<uint8_t>& GetRemoteBits() const { return remoteBits_; }
  uint64_t GetRemoteHaveCount() const { return remoteHaveCount_; }
  uint8_t GetFlags() const { return flags_; }
  const std::deque<uint64_t>& GetRecentHaves() const { return recentHaves_; }
  uint64_t GetByteLimit() const { return byteLimit_; }
  void SetByteLimit(uint64_t limit) { byteLimit_ = limit; }
  int32_t GetRequestLimit() const { return requestLimit_; }
  void SetRequestLimit(int32_t limit) { requestLimit_ = limit; }
  uint64_t GetPendingBytes() const { return pendingBytes_; }
  const std::set<PendingRequest>& GetPendingRequests() const { return pending_; }
  const std::set<PendingRequest>& GetReceivedRequests() const { return received_; }
  uint64_t GetMaxSpeed() const { return maxSpeed_; }
  uint64_t GetMinRtt() const { return minRtt_; }
  uint8_t GetPeerMetadataId() const { return peerMetadataId_; }
  uint64_t GetPeerMaxRequest() const { return peerMaxRequest_; }
  const std::vector<uint64_t>& GetMetadataRequests() const { return metadataRequests_; }

  // Peers above this packed version get no "p" and "s" in the login.
  static constexpr uint32_t kNoPeerKeysVersion = 0x0208FFFF;

  // The monotonic clocks the connection reads (microseconds for requests
  // and their speed, nanoseconds for the VR_HAVE batch); tests set their
  // own, null gives the system's back.
  using MicrosClock = uint64_t (*)();
  using NanosClock = int64_t (*)();
  static void SetClocks(MicrosClock micros, NanosClock nanos);
  static uint64_t NowMicros();
  static int64_t NowNanos();

 protected:
  // Settings of the transfer, else the agent's.
  const TransferSettings& Settings() const;
  // Tells the peer's owner on the core thread that this connection ended
  // (stopped) or changed its interest.
  void PostConnectionReport(bool stopped, SYNC_ERROR code, const std::string& reason,
                            bool lostRequests);

  // The outgoing VR_HAVE batch.
  struct HaveBatch {
    PacketSpan span;
    size_t written = 0;
    uint32_t count = 0;
    int64_t deadline = 0;  // monotonic nanoseconds
  };

  // Bencodes login behind a version 2 prefix and sends it at once.
  void SendLoginV2(const BencEntity& login);
  void AttachSocket(SocketPtr socket);
  // The socket's delivered pipe state; -1 without a socket.
  int32_t PipeState() const;
  // Hands a framed message to the socket and stamps the last-send time.
  void SendFrame(PacketSpan&& frame);
  // Frees the remote bitfield's contribution and the bitfield.
  void DropRemoteBits();
  // The connection's prefix and the line; the format is checked against the
  // arguments (CheckedFormat).
  template <typename... Args>
  void LogDebugLine(FormatFor<Args...> format, Args... args) const {
    LogDebugLineFormatted(format.text(), args...);
  }
  void LogDebugLineFormatted(const char* format, ...) const;

  std::shared_ptr<TransferSettings> settings_;
  SocketPtr socket_;
  TorrentFile* torrent_ = nullptr;
  std::shared_ptr<SyncPeer> peer_;
  PeerID peerId_;
  ByteVector peerIdBytes_;
  std::string name_;
  std::shared_ptr<RequestIssuer> registry_;
  TorrentFinder finder_;
  int64_t lastSendTime_ = 0;
  std::string disconnectReason_;
  bool incoming_ = false;
  bool disconnected_ = false;
  bool torrentLoaded_ = false;
  bool noDownload_ = false;
  // The peer's login record says it lacks the file entry's hash.
  bool fileEntryWanted_ = false;
  uint8_t flags_ = 0;

  // Piece state of the peer, lowest bit first, in whole 32-bit words.
  std::vector<uint8_t> remoteBits_;
  uint64_t remoteBitCount_ = 0;
  uint64_t remoteHaveCount_ = 0;
  std::vector<uint8_t> announced_;
  std::deque<uint64_t> recentHaves_;
  HaveBatch haveBatch_;

  // Request pipeline.
  std::set<PendingRequest> pending_;
  std::set<PendingRequest> received_;
  uint64_t pendingBytes_ = 0;
  uint64_t byteLimit_ = 0;
  int32_t requestLimit_ = static_cast<int32_t>(kMaxPeerRequests);
  uint64_t totalReceived_ = 0;
  uint64_t minRtt_ = 0;
  uint64_t maxSpeed_ = 0;
  uint64_t largestChunk_ = kRequestBlockSize;
  std::vector<ChunkID::Key> requestBatch_;
  uint64_t lastRequestedPiece_ = UINT64_MAX;

  // Serving.
  void Activate();
  IncomingRequestQueue incoming_requests_{*this};
  uint64_t requestsServed_ = 0;
  uint64_t bytesUploaded_ = 0;
  // Pieces sent to the peer on this connection since its last bad-piece
  // report of them, lowest bit first, grown as pieces are sent.
  std::vector<uint8_t> servedPieces_;
  bool activationPending_ = false;
  // The blocks served last on this connection (kRecentServed at most, each
  // for kRecentServedMicros): a request for one again is dropped, as is one
  // already queued, so that a peer repeating a request reads nothing anew.
  struct ServedBlock {
    uint64_t piece;
    uint64_t offset;
    uint64_t length;
    uint64_t at;
    bool operator<(const ServedBlock& other) const {
      return piece != other.piece     ? piece < other.piece
             : offset != other.offset ? offset < other.offset
                                      : length < other.length;
    }
  };
  static constexpr size_t kRecentServed = 256;
  static constexpr uint64_t kRecentServedMicros = 1000000;
  bool IsRepeatedRequest(uint64_t piece, uint64_t offset, uint64_t length);
  void NoteServed(uint64_t piece, uint64_t offset, uint64_t length);
  std::deque<ServedBlock> recentServed_;
  std::set<ServedBlock> recentServedSet_;

  // The lines the peer's messages can repeat at will, each at most once a
  // second with the count since the last.
  LogThrottle unheldRequestLog_;
  LogThrottle tooManyRequestsLog_;
  LogThrottle repeatedRequestLog_;
  LogThrottle rejectLog_;
  LogThrottle cancelledLog_;
  LogThrottle unrequestedCancelLog_;
  LogThrottle badHaveLog_;
  LogThrottle sentBadPieceLog_;
  LogThrottle unsentBadPieceLog_;
  LogThrottle badPieceLog_;
  LogThrottle unrequestedPieceLog_;

  // Extension handshake and metadata.
  uint8_t peerMetadataId_ = 0;
  uint64_t peerMaxRequest_ = 0;
  int64_t metadataRequestTime_ = 0;
  std::vector<uint64_t> metadataRequests_;
};
