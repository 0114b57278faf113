#pragma once

#include <cstdint>
#include <vector>

#include "net/DataPipe.h"
#include "net/TcpListenSocketPipe.h"
#include "net/util/SockAddr.h"
#include "util/ByteVector.h"

namespace RelayServer {

class Server;

// Accepted connections on the SOCKS port are the console's tunnels.
class SocksListenConnection final : public TcpListenSocketPipe {
 public:
  SocksListenConnection(ConnectionPool* pool, const SockAddr& address, Server* server);
  ~SocksListenConnection() override = default;
  void OnAcceptedPipe(TcpSocketPipe* pipe) override;

 private:
  Server* server_;
};

// One connection of the console to the SOCKS port: the server side of a
// SOCKS5 BIND without authentication, then a tunnel that carries raw bytes
// for the one user the server places above it. The relay opens nothing: the
// second BIND reply only tells the console who now speaks through it.
//
// Threads: the network thread of the server's pool. Owned by its chain.
class SocksConnection final : public DataPipe {
 public:
  SocksConnection(ConnectionPool* pool, Server* server, bool onLocalNetwork);
  ~SocksConnection() override = default;

  void DataPipeOnDataStart(DataPipe* lower, std::span<uint8_t>* received,
                           SocketPipe::WriteContinue* next) override;
  void SetState(DataPipe* caller, State state, const DataPipeError& error) override;
  State DataPipeOnState(DataPipe* reporter, State state, const DataPipeError& error) override;

  // The second BIND reply: whoever now speaks through the tunnel. IPv4
  // (also a mapped one) or IPv6 only.
  void SendBindReply(const SockAddr& address);
  bool IsOnLocalNetwork() const { return onLocalNetwork_; }
  SockAddr RemoteAddress() const;
  SockAddr LocalAddress() const;

 private:
  void OnGreeting(SocketPipe::WriteContinue* next);
  void OnRequest(SocketPipe::WriteContinue* next);
  void Refuse();
  // True when the handshake buffer holds expected.
  bool Holds(const ByteVector& expected) const;
  void WriteBytes(const ByteVector& bytes);
  // Once, at the first rise above ready.
  void OnDisconnected();

  Server* server_;
  const bool onLocalNetwork_;
  // Empty until the first read; its 10 request bytes once the handshake's
  // reads are over.
  std::vector<uint8_t> handshake_;
  bool handshakeDone_ = false;
  bool disconnected_ = false;
};

}  // namespace RelayServer
