#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/PeerID.h"
#include "core/SyncError.h"
#include "net/PipeConnection.h"
#include "torrent/PeerConnData.h"
#include "torrent/TorrentLoginRequisites.h"
#include "util/ByteVector.h"

class BencEntity;
class RequestIssuer;
class SyncPeer;
class TransferSettings;

// One peer wire connection between the torrent of one file and one remote
// agent. Its data pipe, the top of the connection's chain, is
// PeerConnection::Socket (PeerConnectionSocket.h). Both ends run this class:
// the side that opened the connection (outgoing) and the side that accepted
// it (incoming), which learns from the peer's login which file it is about.
//
// Always made by std::make_shared; handlers that may drop the last outside
// reference hold a strong one for the length of the call. Disconnect is the
// one way a connection ends and runs once: afterwards it has no socket, so
// no socket callback reaches it again. Core thread only.
class PeerConnection : public std::enable_shared_from_this<PeerConnection>,
                       public PipeConnection<PeerConnData::IncomingPkt>::ConnectionListener {
 public:
  class Socket;
  // A socket held the way a connection holds it: releasing the last
  // reference deletes the pipe chain, which closes it.
  using SocketPtr = std::shared_ptr<Socket>;
  static SocketPtr WrapSocket(Socket* socket);

  // What this side's login names of the torrent's file: the path in the
  // folder ('/'-joined), this agent's PeerID for the folder, the folder's
  // share id, and the login record built from the entry for the peer's
  // version. infoHash is the entry's info hash, which version 1 carries.
  struct LoginContent {
    std::string path;
    PeerID ownPeerId;
    ByteVector shareId;
    TorrentLoginRequisites requisites;
    ByteVector infoHash;
  };

  // The connection does not attach the peer (SetPeer does); it only takes
  // the peer's request issuer. Either argument may be null.
  PeerConnection(std::shared_ptr<TransferSettings> settings, std::shared_ptr<SyncPeer> peer);
  virtual ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // Binds the connection to the remote agent: its PeerID, its name in log
  // lines ("[0x%04X] \"%s\"") and its list of torrent connections.
  void SetPeer(std::shared_ptr<SyncPeer> peer);
  // An outgoing connection's socket, made by the connection itself.
  void AttachOutgoingSocket(SocketPtr socket);
  // An accepted socket: the peer keeps the connection alive among its
  // pending connections until the login is handled or the connection ends.
  // A socket without a listener gets this connection, which then hears the
  // state the socket reached before it was attached.
  void AttachIncomingSocket(std::shared_ptr<SyncPeer> peer, SocketPtr socket);

  void PipeConnectionOnState(PipeConnection<PeerConnData::IncomingPkt>* socket,
                             DataPipe::State state, const DataPipeError& error) override;
  void PipeConnectionOnPacket(PipeConnection<PeerConnData::IncomingPkt>* socket,
                              PeerConnData::IncomingPkt&& packet) override;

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
  // Ends the connection: logs why, leaves the peer and releases the socket
  // (which closes it). Runs once; later calls do nothing.
  void Disconnect(const std::string& reason, SYNC_ERROR code = SE_NO_ERROR);

  bool IsIncoming() const { return incoming_; }
  bool HasSocket() const { return socket_ != nullptr; }
  Socket* GetSocket() const { return socket_.get(); }
  const std::shared_ptr<SyncPeer>& GetPeer() const { return peer_; }
  const PeerID& GetPeerId() const { return peerId_; }
  const std::string& GetName() const { return name_; }
  uint32_t GetPeerVersion() const;
  int64_t GetLastSendTime() const { return lastSendTime_; }
  // The reason Disconnect ran with; empty while connected.
  const std::string& GetDisconnectReason() const { return disconnectReason_; }

  // Peers above this packed version get no "p" and "s" in the login.
  static constexpr uint32_t kNoPeerKeysVersion = 0x0208FFFF;

 private:
  // Bencodes login behind a version 2 prefix and sends it at once.
  void SendLoginV2(const BencEntity& login);
  void AttachSocket(SocketPtr socket);

  std::shared_ptr<TransferSettings> settings_;
  SocketPtr socket_;
  std::shared_ptr<SyncPeer> peer_;
  PeerID peerId_;
  std::string name_;
  std::shared_ptr<RequestIssuer> registry_;
  int64_t lastSendTime_ = 0;
  std::string disconnectReason_;
  bool incoming_ = false;
  bool disconnected_ = false;
};
