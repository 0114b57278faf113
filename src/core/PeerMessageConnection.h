#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/PeerID.h"
#include "core/PeerMessageConnectionCallback.h"
#include "net/PipeConnection.h"
#include "net/PktReadWithBE32Len.h"
#include "net/util/SockAddr.h"

class BencodedDict;
class SyncPeer;

// One message channel to one peer for one purpose (a merge, an availability
// request, a state notification), over a virtual socket of the tunnel to the
// peer opened with command 8. Every message is a bencoded dictionary framed
// by its 4-byte big-endian length; to peers above 1.3.0 it is sent as a zlib
// stream, and what arrives is inflated when it begins 78 9C, whatever was
// sent. The connection never looks at "m".
//
// Made by std::make_shared and held by its users (the peer's list, the
// merge, a resolver); it takes itself off its owner's list when it closes,
// and a closed connection is never reopened.
//
// Threads: core thread only; the socket's bytes are the network thread's,
// reached through SendMT, the reader's queue and the socket's deleter.
class PeerMessageConnection : public std::enable_shared_from_this<PeerMessageConnection>,
                              public PipeConnection<ByteVectorArenaAdapter>::ConnectionListener {
 public:
  // Bodies above these bounds are invalid messages: a longer frame closes
  // the connection as soon as its header arrives, a body that would inflate
  // past the second bound stops inflating. Send never frames a body above
  // the first. Tests lower them.
  struct BodyLimits {
    uint32_t wire = 64u << 20;
    size_t inflated = size_t{256} << 20;
  };
  static BodyLimits GetBodyLimits();
  static void SetBodyLimits(const BodyLimits& limits);

  // The byte pipe: a reader of length-framed packets whose listener is the
  // connection.
  class Socket : public PipeConnection<ByteVectorArenaAdapter>, public PktReadWithBE32Len<Socket> {
   public:
    Socket(ConnectionPool* pool, DataPipeMessageThreadConfig& config);
    void DataPipeOnDataStart(DataPipe* lower, std::span<uint8_t>* received,
                             SocketPipe::WriteContinue* next) override;
    // A frame above the wire bound breaks the stream (SE_NET_STREAM_ERROR).
    bool AcceptFrameLength(uint32_t length);
    // Network thread: counts the frame as undelivered before it is queued.
    void ProcessIncomingData(ByteVectorArenaAdapter&& packet);
    // Core thread: while the owner holds it, nothing more is read.
    void HoldReadingMT(bool hold);

    // Frames queued for the core thread and not yet taken, and their bytes,
    // above which nothing more is read (inside a tunnel: for any of its
    // sockets). A compressed frame may parse to far more than its bytes.
    static constexpr uint64_t kMaxUndeliveredBytes = uint64_t{1} << 20;
    static constexpr uint32_t kMaxUndeliveredFrames = 4;

   protected:
    bool OnPacketMT(ByteVectorArenaAdapter& packet) override;

   private:
    // Network thread: holds or lets go of the tunnel's reading as the
    // owner's hold and the undelivered frames say.
    void UpdateHold();
    bool TooMuchUndelivered() const;

    std::atomic<uint64_t> undelivered_{0};
    std::atomic<uint32_t> undeliveredFrames_{0};
    // Set by the network thread while the undelivered frames hold reading:
    // the core thread then posts a look once it has taken enough.
    std::atomic<bool> heldForBytes_{false};
    // Network thread.
    bool ownerHolds_ = false;
    bool holding_ = false;
  };
  using SocketPtr = std::shared_ptr<Socket>;
  // A socket held the way a connection holds it (released through
  // DataPipe::Delete).
  static SocketPtr WrapSocket(Socket* socket);

  PeerMessageConnection(std::shared_ptr<SyncPeer> owner, PeerMessageConnectionCallback* callback,
                        std::string label);
  virtual ~PeerMessageConnection();
  PeerMessageConnection(const PeerMessageConnection&) = delete;
  PeerMessageConnection& operator=(const PeerMessageConnection&) = delete;

  // Opens the outgoing channel through the owner's tunnel. True when the
  // owner's tunnel took the request and a socket was made; the connection
  // is up only when the socket reports connected, which calls onConnected
  // when given, else the callback's OnPeerMessageConnected.
  bool Connect(std::function<void(PeerMessageConnection*)> onConnected = {});
  // Adopts a socket the peer opened; the peer speaks first.
  void AttachIncoming(SocketPtr socket);
  // Frames and queues one message. Without a socket (or before it runs) the
  // message is dropped with a non-fatal assertion; a body above the wire
  // bound closes the connection with notification.
  void Send(const BencodedDict& message);
  // Core thread: while held, the socket reads nothing more of the peer
  // (a tunnel's socket: nothing more of its tunnel), so that a peer that
  // sends faster than its messages are served waits instead of queueing.
  void HoldReading(bool hold);
  // Closes without telling the callback. Safe to repeat.
  void Close();
  // Tells the callback (an empty dictionary), then closes. Safe to repeat.
  void CloseAndNotify();

  // The merge allow-list: once set, a connection whose peer is not in it is
  // closed when it reports connected; an empty list admits no peer.
  // Core thread: installs ids.
  static void SetAllowedMergePeers(std::vector<PeerID>&& ids);
  // Any thread: the text of a JSON array of ids (hexadecimal or Base32).
  // 3, with nothing changed, when the text is no array or an element reads
  // as no id; else 0, the new list installed by a post to coreThread.
  static int SetAllowedMergePeers(const std::string& jsonArrayText,
                                  DataPipeMessageThreadConfig& coreThread);
  // Core thread: whether a connection to id passes the allow-list.
  static bool IsMergeAllowed(const PeerID& id);
  // Core thread: no list, as at start.
  static void ResetAllowedMergePeersForTests();

  const std::shared_ptr<SyncPeer>& GetOwner() const { return owner_; }
  // Clears callback and owner: a later close reports to neither.
  void Disown();
  PeerMessageConnectionCallback* GetCallback() const { return callback_; }
  const std::string& GetLabel() const { return label_; }
  uint32_t GetReceivedCount() const { return received_; }
  // A number no other connection of the process had: what a connection
  // proved is kept under it, never under an address that may be reused.
  uint64_t GetSerial() const { return serial_; }
  // The address the connection's tunnel reaches the peer at, without the
  // port (IPv4 in its own form): where the bytes come from, whatever the
  // peer announced. Empty without a tunnel.
  SockAddr GetTunnelAddress() const;
  bool IsConnected() const { return connected_.load(); }
  bool IsIncoming() const { return incoming_; }

  void PipeConnectionOnState(PipeConnection<ByteVectorArenaAdapter>* connection,
                             DataPipe::State state, const DataPipeError& error) override;
  void PipeConnectionOnPacket(PipeConnection<ByteVectorArenaAdapter>* connection,
                              ByteVectorArenaAdapter&& packet) override;

 private:
  DataPipe* MakeSocket(ConnectionPool* pool, DataPipeMessageThreadConfig& config);
  void ReleaseSocket();

  std::shared_ptr<SyncPeer> owner_;
  PeerMessageConnectionCallback* callback_;
  std::function<void(PeerMessageConnection*)> onConnected_;
  SocketPtr socket_;
  bool incoming_ = false;
  std::string label_;
  const uint64_t serial_;
  uint32_t received_ = 0;
  std::atomic<bool> connected_{false};
};
