#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <vector>

#include "core/PeerID.h"
#include "core/SyncError.h"
#include "net/DataPipePktReader.h"
#include "net/PktReadWithBE32Len.h"
#include "net/Transport.h"
#include "net/util/SockAddr.h"

class BencodedDict;
class BencEntity;
class EncryptHandlerPipe;
class FolderKey;
class RunContext;
class TunnelCheckConnection;

// Who hears what a tunnel check learns: the discovery peer that opened or
// adopted it, or the folder discovery that an incoming check found. Each
// check detaches its callback before it calls it, so one attachment hears
// at most one of OnTunnelCheckReply and OnTunnelCheckError. Core thread.
class TunnelCheckConnectionCallback {
 public:
  virtual ~TunnelCheckConnectionCallback() = default;
  // Bytes arrived behind the handshake of an adopted incoming check: the
  // remote has started its tunnel, which should now be built on the check.
  virtual void OnTunnelCheckData(TunnelCheckConnection* check) = 0;
  // The handshake dictionary arrived, or the check ended without an error
  // code (then reply is an empty dictionary).
  virtual void OnTunnelCheckReply(TunnelCheckConnection* check, const BencodedDict& reply) = 0;
  // An outgoing check's transport and encryption are up: time to send the
  // handshake.
  virtual void OnTunnelCheckConnected(TunnelCheckConnection* check) = 0;
  // The check ended with an error code.
  virtual void OnTunnelCheckError(TunnelCheckConnection* check, const DataPipeError& error) = 0;
};

// The short-lived top pipe on which two agents exchange the tunnel handshake
// (one length-framed bencoded dictionary each way, at most kMaxHandshakeSize
// bytes) before a tunnel takes over its transport and encryption pipes. An
// outgoing check is opened by Connect and owned by its caller; an incoming
// one is made by ProcessIncoming for every accepted pipe and held in the
// registry (PendingTunnelChecks) until a discovery peer takes it or it ends.
// Bytes that arrive behind the handshake are kept and handed to the tunnel
// first (HandOverExtraData).
//
// Threads: construction, Connect, the core part of ProcessIncoming, Send,
// SendError, CloseWithError, the callback operations, the registry and every
// callback on the core thread; StartNT, receiving, Accept and
// HandOverExtraData on the network thread of the check's pool. The extra
// data is the network thread's alone.
class alignas(64) TunnelCheckConnection : public DataPipePktReader<ByteVectorArenaAdapter>,
                                          public PktReadWithBE32Len<TunnelCheckConnection> {
 public:
  static constexpr uint32_t kMaxHandshakeSize = 10240;

  // Hands an accepted pipe to a test instead of a check (empty: checks again).
  using IncomingHandler = std::function<void(std::shared_ptr<RunContext> runContext, DataPipe* pipe,
                                             bool direct, const PeerID& listener)>;
  // How an incoming check finds the discovery of its share: the callback of
  // the discovery registered under shareId (with expectedLocal set, only the
  // one whose own id that is; the first match wins), its own PeerID written
  // to ownPeer; null when none. The folder discovery installs it. Core thread.
  using DiscoveryFinder = std::function<TunnelCheckConnectionCallback*(
      const ByteVector& shareId, const PeerID& expectedLocal, PeerID* ownPeer)>;
  using Registry = std::set<std::shared_ptr<TunnelCheckConnection>>;

  // callback and remotePeer are an outgoing check's (the peer called); an
  // incoming one has neither yet and takes the expected local PeerID (all
  // zero: any discovery). timeout is net_default_timeout, in seconds.
  TunnelCheckConnection(ConnectionPool* pool, DataPipeMessageThreadConfig& config,
                        TunnelCheckConnectionCallback* callback, const PeerID& remotePeer,
                        const PeerID& expectedLocal, int64_t timeout);
  ~TunnelCheckConnection() override;

  // ---- Opening (core thread unless said).
  // An outgoing check, already started, to address (at port, unless that is
  // 0 as discovery passes it) over transport, encrypted by the handler
  // EncryptHandler::Create makes for localKey's share and remotePeer (a LAN
  // address only while lan_encrypt_data is on); null when no transport could
  // be opened or its pool is paused.
  static std::shared_ptr<TunnelCheckConnection> Connect(
      const SockAddr& address, TRANSPORT transport, uint16_t port,
      TunnelCheckConnectionCallback* callback, const std::shared_ptr<FolderKey>& localKey,
      const PeerID& remotePeer, const std::shared_ptr<RunContext>& runContext);
  // Takes ownership of pipe, an accepted, unstarted socket end. From any
  // thread; direct means the caller is the core thread and the check is made
  // at once (the in-process pool), else the work is posted there. listener is
  // the expected local PeerID (all zero for network listeners).
  static void ProcessIncoming(std::shared_ptr<RunContext> runContext, DataPipe* pipe, bool direct,
                              const PeerID& listener);
  // Any thread; a call already under way finishes with the handler it took.
  static void SetIncomingHandlerForTests(IncomingHandler handler);
  // The thread config of the checks that Connect and ProcessIncoming make,
  // where ProcessIncoming posts its work; null restores the core thread's.
  static void SetConfigForTests(DataPipeMessageThreadConfig* config);
  static void SetDiscoveryFinder(DiscoveryFinder finder);

  // ---- The registry of incoming checks (core thread only).
  static const Registry& PendingTunnelChecks();
  static void Register(std::shared_ptr<TunnelCheckConnection> check);
  // The registry's reference, removed from it; empty when check is not there.
  static std::shared_ptr<TunnelCheckConnection> TakeFromRegistry(TunnelCheckConnection* check);
  // Removes and releases the registry's reference, which closes the check
  // unless someone else holds it.
  static void DropFromRegistry(TunnelCheckConnection* check);
  // Releases every registered check (shutdown, network reload).
  static void CloseAll();

  // ---- The handshake (core thread).
  // Frames and queues one dictionary.
  void Send(const BencEntity& dictionary);
  // Sends the error dictionary of error.
  void SendError(const DataPipeError& error);
  // Ends the check with error: an incoming check first sends the error
  // dictionary; the registry's reference is dropped.
  void CloseWithError(const DataPipeError& error);
  // A received error dictionary as an error of the component "SyncDiscovery".
  static DataPipeError ErrorFromDict(const BencodedDict& dictionary);
  static SYNC_ERROR ErrorFromWireCode(int64_t code);
  static int64_t WireCodeFromError(SYNC_ERROR code);

  // ---- The callback (core thread).
  // Replaces the callback only while one is attached.
  void SetCallback(TunnelCheckConnectionCallback* callback);
  // The attached callback, detached; null when none.
  TunnelCheckConnectionCallback* TakeCallback();
  bool HasCallback() const;
  // A discovery peer adopts an incoming check: it becomes the attached
  // callback, and value and address are kept for its OnTunnelCheckData.
  void AttachToPeer(TunnelCheckConnectionCallback* peer, uint32_t value, const SockAddr& address);

  // ---- Hand-over (network thread): the kept bytes, in arrival order, go up
  // to upper (the pipe that replaced the check above its chain) as if the
  // chain had just received them; nothing once the check failed or closes,
  // or without upper (the tunnel failed at once). The check's time-out ends.
  void HandOverExtraData(DataPipe* upper);

  // ---- What the handshake settled (core thread, after the reply).
  uint16_t GetPn() const { return pn_; }
  uint16_t GetNegotiatedSc() const { return sc_; }
  uint16_t GetPc() const { return pc_; }
  uint32_t GetPeerValue() const { return peerValue_; }
  const SockAddr& GetRemoteAddress() const { return remoteAddress_; }
  const PeerID& GetRemotePeer() const { return remotePeer_; }
  const PeerID& GetExpectedLocalPeer() const { return expectedLocal_; }
  bool IsAdopted() const { return adopted_; }
  // Opened by Connect (not accepted).
  bool IsOutgoing() const { return outgoing_; }
  // The chain's encryption pipe (null until an incoming check is accepted):
  // the handshake may switch it to bypass.
  EncryptHandlerPipe* GetEncryptionPipe() const { return encryption_; }
  // Network thread: the blocks kept behind the handshake.
  size_t ExtraDataBlocks() const { return extraData_.size(); }

  // ---- The pipe (network thread unless said).
  void StartNT() override;
  // Nothing is ever stacked above a check.
  bool Write(PacketSpan&& span) override;
  bool Write(std::span<const uint8_t> bytes) override;
  void DataPipeOnDataStart(DataPipe* lower, std::span<uint8_t>* received,
                           SocketPipe::WriteContinue* next) override;
  // Core thread: the callback is detached first.
  void CloseMT(DataPipe* upper) override;
  // The framing's bound; a larger handshake is delivered empty, as invalid.
  bool AcceptFrameLength(uint32_t length);
  // The framing's delivery of the one handshake frame.
  void ProcessIncomingData(ByteVectorArenaAdapter&& packet);

 protected:
  bool OnPacketMT(ByteVectorArenaAdapter& packet) override;
  void OnStateMT(State state, const DataPipeError& error) override;

 private:
  // The short id of the log lines: the remote peer id's last two bytes.
  unsigned ShortId() const;
  // An incoming check without a callback looks up its discovery by the
  // chain's share id; one without a share id is dropped.
  void FindDiscovery(const BencodedDict& dictionary);
  void Accept(DataPipe* pipe, std::shared_ptr<RunContext> runContext);
  void NoteExtraDataMT();
  static void MakeIncoming(std::shared_ptr<RunContext> runContext, DataPipe* pipe,
                           const PeerID& listener);

  TunnelCheckConnectionCallback* callback_;
  bool callbackAttached_;
  PeerID remotePeer_;
  uint32_t peerValue_ = 0;
  SockAddr remoteAddress_;
  uint16_t pn_ = 0;
  uint16_t sc_ = 1;
  uint16_t pc_ = 1;
  bool adopted_ = false;
  bool outgoing_;
  bool handshakeReceived_ = false;
  bool handshakeRefused_ = false;
  bool discoverySearched_ = false;
  std::vector<std::vector<uint8_t>> extraData_;
  int64_t timeout_;
  PeerID expectedLocal_;
  EncryptHandlerPipe* encryption_ = nullptr;
};
