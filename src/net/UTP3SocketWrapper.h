#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "net/SocketDataPipeBase.h"
#include "net/UDPSocketManager.h"
#include "net/utp3/Socket.h"

// The socket end of a connection over uTP3: it owns one Utp3::Socket, made
// and connected through the manager when an outgoing chain starts (named
// "O" and a process-wide count) or handed over accepted ("I" and a count),
// and answers the socket's events as its handler: data up the chain within
// the download allowance, connected and writable, end of stream and the
// engine's errors (SE_NET_UTP3_ERROR). The socket charges the upload
// allowance itself. Never in a poll set.
//
// Threads: the UDP manager's network thread, the socket's events included
// (they come from the manager's uTP3 service pass).
class UTP3SocketWrapper final : public SocketDataPipeBase<UTP3SocketWrapper>,
                                private Utp3::ISocketEventHandler {
 public:
  // socket: an accepted socket, or null for an outgoing connection.
  UTP3SocketWrapper(UDPSocketManager* manager, const SockAddr& remote, const Quota::Links& links,
                    bool serviceConnection, std::shared_ptr<Utp3::Socket> socket);
  ~UTP3SocketWrapper() override;

  void StartNT() override;
  void OnPollEvents() override { ASSERT_FATAL(); }
  void SetPollEntry(pollfd*) override {}
  void ClearPollEntry() override {}
  // Connected (only a higher state passes up), then the write-out.
  void OnWritable() override;
  bool HasPendingWrites() const override;
  void MarkTaken() override;

  // ---- The hooks of the base.
  bool HasSocket() const { return socket_ != nullptr; }
  size_t SocketWrite(const uint8_t* data, size_t length) { return socket_->Write(data, length); }
  // The socket reports to the engine's empty handler from now on; the
  // manager closes it and forgets it.
  void CloseSocket();

  const std::shared_ptr<Utp3::Socket>& GetSocket() const { return socket_; }
  // The socket as the engine reports to it (tests stand in for the engine).
  Utp3::ISocketEventHandler& Handler() { return *this; }

 private:
  size_t OnReceive(const uint8_t* data, size_t size) override;
  void OnError(int code, const std::string& message) override;
  void OnAccept(const Utp3::SockAddr&, std::shared_ptr<Utp3::Socket>) override {}
  void OnClosed() override;

  UDPSocketManager* const manager_;
  std::shared_ptr<Utp3::Socket> socket_;
};
