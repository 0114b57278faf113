#include "net/RelayServerSocksConnection.h"

#include <cstring>

#include "core/SyncError.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "net/NetworkTables.h"
#include "net/RelayServer.h"
#include "net/RelayServerSocksConnections.h"

namespace RelayServer {

// ---- SocksListenConnection

SocksListenConnection::SocksListenConnection(ConnectionPool* pool, const SockAddr& address,
                                             Server* server)
    : TcpListenSocketPipe(pool, address, true, true), server_(server) {
  AdmitThrough(&IncomingAdmission::ForSocks());
}

void SocksListenConnection::OnAcceptedPipe(TcpSocketPipe* pipe) {
  server_->OnSocksConnectionAccepted(pipe);
}

// ---- SocksConnection

SocksConnection::SocksConnection(ConnectionPool* pool, Server* server, bool onLocalNetwork)
    : DataPipe(pool, true), server_(server), onLocalNetwork_(onLocalNetwork) {
  MutableError().component = "RelayServer::SocksConnection";
}

SockAddr SocksConnection::RemoteAddress() const {
  return GetInfo() != nullptr ? DataPipeInfo::AddressOrEmpty(GetInfo()->GetRemoteAddress())
                              : SockAddr();
}

SockAddr SocksConnection::LocalAddress() const {
  return GetInfo() != nullptr ? DataPipeInfo::AddressOrEmpty(GetInfo()->GetLocalAddress())
                              : SockAddr();
}

void SocksConnection::DataPipeOnDataStart(DataPipe* lower, std::span<uint8_t>* received,
                                          SocketPipe::WriteContinue* next) {
  if (GetState() > kReady) {
    *received = std::span<uint8_t>();
    return;
  }
  if (handshakeDone_) {
    if (GetUpper() != nullptr) {
      DataPipe::DataPipeOnDataStart(lower, received, next);
      return;
    }
    // The console speaks only after the second reply, when a user sits
    // above: these bytes have nobody to go to, and dropping them would
    // leave a gap in whatever stream comes later.
    *received = std::span<uint8_t>();
    DataPipeRaiseError(DataPipeError::WithText(SE_NET_STREAM_ERROR, "RelayServer::SocksConnection",
                                               "data before the tunnel has a user"));
    return;
  }
  if (!handshake_.empty()) return;
  handshake_.assign(Socks5::Greeting().size(), 0);
  *next = SocketPipe::WriteContinue::Calling<SocksConnection, &SocksConnection::OnGreeting>(
      std::span<uint8_t>(handshake_), this);
}

void SocksConnection::Refuse() {
  DataPipeOnState(nullptr, kError,
                  DataPipeError::WithText(SE_NET_STREAM_ERROR, "RelayServer::SocksConnection",
                                          "unexpected SOCKS message"));
}

bool SocksConnection::Holds(const ByteVector& expected) const {
  return handshake_.size() == expected.size() &&
         std::memcmp(handshake_.data(), expected.data(), expected.size()) == 0;
}

void SocksConnection::WriteBytes(const ByteVector& bytes) {
  Write(std::span<const uint8_t>(bytes.data(), bytes.size()));
}

void SocksConnection::OnGreeting(SocketPipe::WriteContinue* next) {
  *next = SocketPipe::WriteContinue();
  if (!Holds(Socks5::Greeting())) {
    Refuse();
    return;
  }
  WriteBytes(Socks5::MethodReply());
  handshake_.assign(Socks5::BindRequest().size(), 0);
  *next = SocketPipe::WriteContinue::Calling<SocksConnection, &SocksConnection::OnRequest>(
      std::span<uint8_t>(handshake_), this);
}

void SocksConnection::OnRequest(SocketPipe::WriteContinue* next) {
  *next = SocketPipe::WriteContinue();
  if (!Holds(Socks5::BindRequest())) {
    Refuse();
    return;
  }
  handshakeDone_ = true;
  // A ready tunnel waits for a user as long as its connection lives.
  ResetTimeoutNT();
  WriteBytes(Socks5::SuccessReply());
  server_->OnSocksConnectionReady(this);
}

void SocksConnection::SendBindReply(const SockAddr& address) {
  uint8_t reply[22] = {0x05, 0x00, 0x00};
  size_t length = 0;
  const uint16_t port = address.GetPort();
  if (address.GetFamily() == SockAddr::kFamilyIPv4 || address.IsV4Mapped()) {
    const uint32_t ipv4 = address.GetIPv4();
    reply[3] = 0x01;
    for (int i = 0; i < 4; ++i) reply[4 + i] = static_cast<uint8_t>(ipv4 >> (24 - 8 * i));
    length = 10;
  } else if (address.GetFamily() == SockAddr::kFamilyIPv6) {
    reply[3] = 0x04;
    std::memcpy(reply + 4, address.GetAddress(), SockAddr::kAddressSize);
    length = 22;
  } else {
    ASSERT_FATAL();
  }
  reply[length - 2] = static_cast<uint8_t>(port >> 8);
  reply[length - 1] = static_cast<uint8_t>(port);
  if (GetState() <= kReady) Write(std::span<const uint8_t>(reply, length));
}

void SocksConnection::OnDisconnected() {
  if (disconnected_) return;
  disconnected_ = true;
  server_->OnSocksConnectionEnded(this);
}

void SocksConnection::SetState(DataPipe* caller, State state, const DataPipeError& error) {
  const bool rising = GetState() <= kReady && state > kReady;
  DataPipe::SetState(caller, state, error);
  if (rising) OnDisconnected();
}

DataPipe::State SocksConnection::DataPipeOnState(DataPipe* reporter, State state,
                                                 const DataPipeError& error) {
  Server* server = server_;
  if (state == kClosed) {
    // The base deletes this pipe on closed.
    const State old = DataPipe::DataPipeOnState(reporter, state, error);
    server->Socks().outstanding.fetch_sub(1);
    return old;
  }
  const State old = DataPipe::DataPipeOnState(reporter, state, error);
  if (old <= kReady && state > kReady) OnDisconnected();
  return old;
}

}  // namespace RelayServer
