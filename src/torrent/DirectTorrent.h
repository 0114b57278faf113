#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/PeerID.h"
#include "core/SyncError.h"
#include "net/DataPipe.h"
#include "net/PipeConnection.h"
#include "net/PktReadWithBE32Len.h"
#include "torrent/BaseTorrentFile.h"
#include "torrent/BaseTorrentFileSocket.h"
#include "torrent/TorrentLoginRequisites.h"
#include "util/BencEntity.h"
#include "util/ByteVector.h"
#include "util/PacketBuffer.h"

class DataPipeMessageThread;
class DirectSendBudget;
class FolderKey;
class OtimeReservation;
class TransferSettings;
class RunContext;
class SyncPeer;
class WorkerPool;

// The direct torrents: one whole file, as one message, from the one peer
// that has it (the seeding side) to the agent that lacks it (the
// downloading side), in the three versions of the exchange. The downloading
// side logs in, takes the one message, checks it piece by piece against the
// file's metadata on a worker and hands the content to its owner's
// post-download work; the seeding side reads the file, builds the message
// once and sends it on every connection.
//
// Every frame length a peer announces is checked before anything is
// allocated for it (DirectFrameLimits): longer frames close the connection
// with SE_NET_STREAM_ERROR.
//
// Threads: core thread, but the verification and the message build, which
// run on the worker pool while the torrent holds an I/O reference and touch
// only the torrent's own message fields.
class DirectTorrent : public BaseTorrentFile,
                      public PipeConnection<ByteVectorArenaAdapter>::ConnectionListener {
 public:
  // The handshake in front of every login: its length byte and text.
  static constexpr uint8_t kLoginMarker = 19;
  static constexpr char kLoginText[] = "Varomilent proto v3";
  static constexpr size_t kLoginHeaderSize = 24;
  // A login is a file's path and a few identifiers: more is refused.
  static constexpr uint32_t kMaxLoginLength = 64 * 1024;
  // A version 3 frame whose length begins with the login marker would be
  // read as a login: a seeding side never writes one.
  static constexpr uint64_t kFirstMisreadLength = 0x13000000;

  // What a peer may announce before the connection is closed unread.
  struct FrameLimits {
    // The file's size (version 1 data) and its piece count (version 1
    // metadata: 36 bytes a piece and 64 KiB).
    uint64_t file_size = 0;
    uint64_t piece_count = 0;
    // Versions 2 and 3: the largest direct file, its metadata (36 bytes per
    // KiB) and 1 MiB.
    uint64_t max_file_size = 0;
    uint64_t MaxMetadataLength() const { return piece_count * 36 + 64 * 1024; }
    uint64_t MaxMessageLength() const { return MaxMessageLengthFor(max_file_size); }
  };
  // The longest message a file of fileSize bytes gives: the file, its
  // metadata (36 bytes per KiB) and 1 MiB for the entry and the keys.
  static constexpr uint64_t MaxMessageLengthFor(uint64_t fileSize) {
    return fileSize + fileSize / 1024 * 36 + 1024 * 1024;
  }
  // A file whose message can never be misread as a login: the only ones
  // the download gate sends by direct torrent.
  static constexpr bool FitsOneFrame(uint64_t fileSize) {
    return MaxMessageLengthFor(fileSize) < kFirstMisreadLength;
  }

  // What a torrent takes of its file entry, its folder and the agent,
  // besides what Init binds. Values left empty keep Init's (a torrent made
  // without an entry, as tests make them, takes them from here).
  struct Args {
    ByteVector log_tag;
    std::string full_path;
    // The file's path in the folder, components joined by "/".
    std::string relative_path;
    uint64_t file_size = 0;
    uint64_t piece_size = 0;
    // The entry's content hash; empty when the entry has none yet.
    ByteVector entry_hash;
    // The file exists on disk: this side serves it.
    std::optional<bool> is_seed_side;
    std::optional<bool> hash_required;
    // This agent's id for the folder and the folder's share id ("p", "s").
    PeerID own_peer_id;
    ByteVector share_id;
    // What the login says of the file's version to a peer of packed
    // version (the files controller builds it from the entry).
    std::function<TorrentLoginRequisites(uint32_t peerVersion)> requisites;
    // Hashing: the folder's key and the settings of the piece size.
    std::shared_ptr<RunContext> run_context;
    std::shared_ptr<FolderKey> folder_key;
    WorkerPool* workers = nullptr;
    int64_t peer_data_timeout = 300;
    uint64_t max_file_size = 10485760;
    // The verified download: the owner's post-download work takes it.
    std::function<void(DirectTorrent& torrent)> on_finished;
    // The entry may not be downloaded directly any more.
    std::function<void()> bar_direct;
    // The verified download's metadata, for the folder's database under the
    // entry's content hash.
    std::function<void(const ByteVector& hash, ByteVector&& metadata)> store_metadata;
    // The folder's storage writes unbuffered (4,096-byte aligned buffers),
    // or its bridge asks for 8-byte aligned ones.
    bool unbuffered_storage = false;
    bool aligned_buffers = false;
    // What the seeding side's read and message count against: the agent's
    // budget unless told.
    std::shared_ptr<DirectSendBudget> send_budget;
  };

  // The version 1 connection: an 8-byte header (metadata length M, data
  // length D, big-endian), the metadata as one packet, the data as another.
  class Socket : public BaseTorrentFile::Socket {
   public:
    Socket(ConnectionPool* pool, bool incoming, DataPipeMessageThreadConfig& config,
           ByteVector loginBytes, FrameLimits limits);
    void DataPipeOnDataStart(DataPipe* lower, std::span<uint8_t>* received,
                             SocketPipe::WriteContinue* next) override;

   private:
    FrameLimits limits_;
    uint8_t header_[8] = {};
    size_t header_fill_ = 0;
    // 0 the header, 1 the metadata, 2 the data, 3 done (all else dropped).
    int stage_ = 0;
    ByteVector packet_;
    size_t packet_fill_ = 0;
    uint64_t data_length_ = 0;
  };

  explicit DirectTorrent(std::shared_ptr<const TransferSettings> settings);
  ~DirectTorrent() override;

  // Once, after Init (when there is an entry) and before Start.
  void Configure(Args args);
  const Args& GetArgs() const { return args_; }

  // ---- The torrent's face
  int32_t GetType() const override { return type_; }
  bool IsActive() const override;
  void Start() override;
  void OnMetadataLoaded() override {}
  void Remove(const std::string& reason) override;
  void OnTick() override;
  void LogStatus() override;
  bool CanUnload() const override { return connections_.empty() && GetIoRefs() == 0; }
  bool NeedsPeers() const override { return false; }
  bool ConnectPeer(const std::shared_ptr<SyncPeer>& peer) override;
  std::vector<std::shared_ptr<SyncPeer>> GetPeers() const override;
  uint64_t GetBytesLeft() const override;
  const std::string& GetRelativePath() const { return args_.relative_path; }
  // The bytes received, verified or not.
  std::span<const uint8_t> GetReceivedData() const override { return file_view_; }
  SYNC_ERROR GetPeerError() const { return peer_error_; }
  bool HasVerificationFailed() const { return verification_failed_; }
  const std::shared_ptr<SyncPeer>& GetSourcePeer() const { return source_peer_; }
  size_t CountConnections() const { return connections_.size(); }
  uint64_t GetCountedMemory() const { return counted_memory_; }
  // A seeding side still reading its file, with no error to answer: a
  // connection it takes now is served once the read ends.
  bool IsReadingToSeed() const {
    return IsSeedSide() && GetState() == LOAD && error_to_send_ == SE_NO_ERROR && !IsDeleted();
  }
  // The reason the torrent stopped with its peers, first one kept.
  const std::string& GetStopReason() const { return stop_reason_; }

  // Bytes of received messages held by every direct torrent: the torrent
  // controller's figure, which the download gate reads.
  static uint64_t DirectTorrentMemoryInUse();

  // ---- Connections
  // The transfer accepted a peer's login for this file: serve it (error:
  // what to answer instead of the file, 0 for none).
  virtual void OnIncomingConnection(const std::shared_ptr<SyncPeer>& peer,
                                    std::shared_ptr<DataPipeMessageThread> socket, SYNC_ERROR error,
                                    bool wantsEntry);
  // Drops every connection with reason.
  void DisconnectPeers(const std::string& reason) override;
  // A connection's state or packet, whatever its socket type.
  void OnConnectionState(const void* socket, DataPipe::State state, const DataPipeError& error);
  void PipeConnectionOnState(PipeConnection<ByteVectorArenaAdapter>* connection,
                             DataPipe::State state, const DataPipeError& error) override;
  void PipeConnectionOnPacket(PipeConnection<ByteVectorArenaAdapter>* connection,
                              ByteVectorArenaAdapter&& packet) override;

  // ---- Wire
  // The login for this file to a peer of packed version, framed.
  PacketSpan BuildLogin(uint32_t peerVersion) const;
  // {"error": <SE_* name>, "f": path} framed by its length.
  static PacketSpan BuildErrorMessage(SYNC_ERROR error, const std::string& path);
  static void SendErrorMessage(DataPipeMessageThread& socket, SYNC_ERROR error,
                               const std::string& path);
  // A framed message of the given dictionary; empty when too long to send.
  static PacketSpan FrameMessage(const BencEntity& dict);
  // The same in areas of allocate, starting with capacity bytes of room.
  static PacketSpan FrameMessageIn(const BencEntity& dict, size_t capacity,
                                   PacketBuffer::AllocateFunction allocate);

 protected:
  DirectTorrent(int32_t type, std::shared_ptr<const TransferSettings> settings);

  struct Connection {
    std::shared_ptr<SyncPeer> peer;
    std::shared_ptr<DataPipeMessageThread> socket;
    // A socket of its own (versions 1 and 2), whose listener the torrent is.
    BaseTorrentFile::Socket* own = nullptr;
    bool served = false;
    bool wants_entry = false;
  };

  // The torrent's owners share it; a core-thread step holds it this way.
  std::shared_ptr<DirectTorrent> Self() {
    return std::static_pointer_cast<DirectTorrent>(shared_from_this());
  }
  Connection* FindConnection(const void* socket);
  // A packet of the source's connection on the downloading side: version
  // 1's metadata, then its data; version 2's message.
  virtual void OnPacket(ByteVector&& packet);
  void AddConnection(Connection connection);
  void SendLogin(Connection& connection);
  // The message for the connections, built once; false while there is none.
  virtual bool PrepareOutgoingData();
  // True when the message went out on some connection.
  virtual bool SendToPeers(bool failing);
  // The received message arrived whole: verify it on a worker.
  void StartVerification();
  virtual void VerifyOnWorker();
  void OnDataVerified();
  // The pieces against the metadata of the content hash expected; without
  // a hash, true only when none is required.
  bool VerifyPieces(const uint8_t* metadata, size_t metadataLength, const ByteVector& expected);
  // The seeding side's read of its file: an errno (ESTALE: not the entry's
  // file any more), the content and its metadata.
  struct FileRead {
    int error = 0;
    ByteVector content;
    ByteVector metadata;
    // The content hash the metadata gives.
    ByteVector hash;
  };
  void OnFileRead(FileRead&& read);
  virtual void OnDoneReadingFromFile();
  // The received content as the storage writes it: taken as it is when
  // its address suits, else copied to the first address that does.
  void AlignForStorage(ByteVector&& data);
  void AlignForStorage(const uint8_t* data, size_t length);
  void StopWith(SYNC_ERROR peerError, const std::string& reason);
  void BarDirect();
  void AddCountedMemory(uint64_t bytes);
  bool ReleaseSeedTorrent();
  // A connection of its own to peer (command 10), with the socket of the
  // message version the peer's version gives.
  bool OpenConnection(const std::shared_ptr<SyncPeer>& peer);
  bool IsOwnSocket(const void* socket) const;

  Args args_;
  const int32_t type_;
  int64_t last_activity_ = 0;
  // The received content, placed by AlignForStorage: the view lies in the
  // storage.
  ByteVector file_data_;
  std::span<const uint8_t> file_view_;
  std::shared_ptr<SyncPeer> source_peer_;
  std::map<const void*, Connection> connections_;
  // Version 1: the received metadata; both sides: the file's metadata.
  ByteVector metadata_;
  bool metadata_set_ = false;
  // The seeding side's read file, and its size, which the counts of what
  // was sent keep once a message that holds the content replaced it.
  ByteVector content_;
  uint64_t content_size_ = 0;
  // One piece of the message as it is sent to every connection: a piece in
  // a shared buffer is shared by a slice of it, any other copied into one.
  struct OutgoingSpan {
    uint8_t* data = nullptr;
    size_t length = 0;
    Memory::ArenaSpan owner;
  };
  // Room in front of a piece copied for one socket, for the headers the
  // layers below write there.
  static constexpr size_t kOwnPieceHeadroom = 40;
  // The piece for one socket, holding hold until the network lets go of it.
  // A piece shared with other sockets offers no room in front.
  static PacketSpan ShareOutgoing(const OutgoingSpan& piece,
                                  const std::shared_ptr<const void>& hold);
  // A shared buffer of capacity bytes behind headroom bytes, owned by a
  // slice of it; a heap area when the pool has none.
  static PacketArea OutgoingArea(size_t headroom, size_t capacity);
  static PacketBuffer::AllocateFunction OutgoingAreas(size_t headroom);
  // Seeding side: the read of the file, asked of the send budget for the
  // peer of its first connection, and made once the budget has room.
  DirectSendBudget& Budget() const;
  void RequestRead();
  void ReadToSeed();
  // The message as sent, piece by piece, to every connection.
  std::vector<OutgoingSpan> outgoing_;
  // The file's bytes on the send budget, from the read until the message
  // went to the connections it was read for (each sent piece holds it on).
  std::shared_ptr<const void> send_hold_;
  // Version 2 and 3 received "data" of another length than the file's.
  bool wrong_size_ = false;
  // Written by the verification on its worker only (with the file data and
  // the parsed message), read by its completion.
  struct WorkerFindings {
    bool failed = false;
    bool wrong_size = false;
    // The pieces were checked (or need not be); false while the content
    // hash comes with the message's entry, which the core thread reads.
    bool verified = true;
    SYNC_ERROR peer_error = SE_NO_ERROR;
    // The message's entry: "e2" (network form) or "entry" (its bencoded
    // bytes, apart from the message they lie in).
    ByteVector entry_net;
    ByteVector entry_dict;
  } worker_;
  // The entry the message carried, built on the core thread: false when
  // it failed its checks (the entry copy is then reset).
  bool TakePeerEntry();
  // The seeding side's read of an entry without a content hash gave one:
  // this agent's entry copy with it, inserted into the tree once sent.
  void TakeReadHash();
  // The seeding side's read content hash.
  ByteVector read_hash_;
  bool entry_changed_ = false;
  std::unique_ptr<OtimeReservation> entry_reservation_;
  bool verification_failed_ = false;
  bool peers_notified_ = false;
  bool payload_sent_ = false;
  SYNC_ERROR peer_error_ = SE_NO_ERROR;
  SYNC_ERROR error_to_send_ = SE_NO_ERROR;
  uint64_t counted_memory_ = 0;
  std::string stop_reason_;

 private:
  // The base's socket kind carries no direct transfer here.
  void PipeConnectionOnState(PipeConnection<Memory::ArenaSpan>*, DataPipe::State,
                             const DataPipeError&) override {}
  void PipeConnectionOnPacket(PipeConnection<Memory::ArenaSpan>*, Memory::ArenaSpan&&) override {}
};

// Version 2: the message is one bencoded dictionary behind a 4-byte length,
// and may carry an error instead of the file.
class DirectTorrent_v2 : public DirectTorrent {
 public:
  // The version 2 connection: frames of a 4-byte big-endian length.
  class Socket : public BaseTorrentFile::Socket, public PktReadWithBE32Len<Socket> {
   public:
    Socket(ConnectionPool* pool, bool incoming, DataPipeMessageThreadConfig& config,
           ByteVector loginBytes, uint64_t maxFrame);
    void DataPipeOnDataStart(DataPipe* lower, std::span<uint8_t>* received,
                             SocketPipe::WriteContinue* next) override;
    bool AcceptFrameLength(uint32_t length);

   private:
    uint64_t max_frame_;
  };

  explicit DirectTorrent_v2(std::shared_ptr<const TransferSettings> settings);

  void DisconnectPeers(const std::string& reason) override;
  // A message parsed by the caller (the sync peer of a version 3 socket).
  void OnParsedMessage(BencEntity&& dict, ByteVector&& packet);
  // The message's keys for this torrent.
  virtual void BuildMessage(BencEntity& dict) const;

 protected:
  DirectTorrent_v2(int32_t type, std::shared_ptr<const TransferSettings> settings);
  void OnData(ByteVector&& packet);
  void OnPacket(ByteVector&& packet) override;
  bool PrepareOutgoingData() override;
  void VerifyOnWorker() override;
  void OnDoneReadingFromFile() override;

  // "e2" (and "entry" for a peer up to 0x02FFFFFF) when a connection
  // wants the entry or the read changed its hash.
  void AddEntry(BencodedDict& message) const;

  ByteVector message_;
  BencEntity parsed_;
  bool parsed_set_ = false;
  // The received message was taken apart; a later round only verifies.
  bool message_taken_ = false;
};

class DirectTorrent_v3Socket;

// Version 3: one socket per peer for every file, held by the sync peer,
// which routes each answer by its "f"; a seeding side stops once it served.
class DirectTorrent_v3 : public DirectTorrent_v2 {
 public:
  explicit DirectTorrent_v3(std::shared_ptr<const TransferSettings> settings);
  // No sync peer keeps a waiter that is gone.
  ~DirectTorrent_v3() override;

  bool ConnectPeer(const std::shared_ptr<SyncPeer>& peer) override;
  void OnIncomingConnection(const std::shared_ptr<SyncPeer>& peer,
                            std::shared_ptr<DataPipeMessageThread> socket, SYNC_ERROR error,
                            bool wantsEntry) override;
  void DisconnectPeers(const std::string& reason) override;
  void BuildMessage(BencEntity& dict) const override;

 protected:
  bool SendToPeers(bool failing) override;
};
