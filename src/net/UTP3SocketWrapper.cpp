#include "net/UTP3SocketWrapper.h"

#include <sys/socket.h>

#include <atomic>
#include <string>
#include <utility>

#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "logging/LogThrottle.h"
#include "net/DataPipeError.h"

namespace {

// Both managers' network threads number their sockets from these.
std::atomic<int32_t> gUtp3OutgoingNames{0};
std::atomic<int32_t> gUtp3IncomingNames{0};

// "I" or "O" and the count; appended, since GCC's optimiser warns (wrongly)
// about the overlap of a literal prepended to a number's text.
std::string Utp3SocketName(char kind, std::atomic<int32_t>& names) {
  std::string name(1, kind);
  name += std::to_string(names.fetch_add(1) + 1);
  return name;
}

const char* Utp3ErrorReason(int code) {
  switch (code) {
    case Utp3::kErrorTimeout:
      return "timeout";
    case Utp3::kErrorReset:
      return "connection reset by peer";
    case Utp3::kErrorContextRemoved:
      return "connection aborted";
    default:
      return nullptr;
  }
}

std::string AcceptedCountText(uint64_t count) {
  return " (" + std::to_string(count) + " accepted since the last such line)";
}

}  // namespace

UTP3SocketWrapper::UTP3SocketWrapper(UDPSocketManager* manager, const SockAddr& remote,
                                     const Quota::Links& links, bool serviceConnection,
                                     std::shared_ptr<Utp3::Socket> socket)
    : SocketDataPipeBase(manager, remote, TRANSPORT::uTP3, links, serviceConnection,
                         socket != nullptr, WriteRule::kStackFirst),
      manager_(manager),
      socket_(std::move(socket)) {}

UTP3SocketWrapper::~UTP3SocketWrapper() {
  CloseSocket();
}

void UTP3SocketWrapper::StartNT() {
  std::shared_ptr<Utp3::ISocketEventHandler> handler(static_cast<Utp3::ISocketEventHandler*>(this),
                                                     UDPSocketManager::NoDelete());
  const SockAddr remote = DataPipeInfo::AddressOrEmpty(
      GetInfo() != nullptr ? GetInfo()->GetRemoteAddress() : std::nullopt);
  if (socket_ != nullptr) {
    socket_->SetEventHandler(handler);
    socket_->SetName(Utp3SocketName('I', gUtp3IncomingNames));
  } else {
    socket_ = manager_->Utp3Connect(remote, handler);
    if (socket_ != nullptr) {
      socket_->SetName(Utp3SocketName('O', gUtp3OutgoingNames));
      sockaddr_storage system;
      const socklen_t length = remote.ToSockaddr(&system);
      Utp3::SockAddr peer;
      peer.Assign(reinterpret_cast<const sockaddr*>(&system), length);
      socket_->Connect(peer);
    } else {
      // No engine to connect through (the context is gone): the attempt
      // would otherwise wait for ever.
      DataPipeRaiseError(DataPipeError::WithText(SE_NET_UTP3_ERROR, "", "connection aborted"));
    }
  }
  if (socket_ != nullptr) {
    socket_->SetQuota(&MutableQuota(), &manager_->PacketSize());
    // Anyone can send SYNs by the thousand: accepted sockets share a line a
    // second.
    static LogThrottle acceptedLine;
    const uint64_t count = IsOutgoing() ? 1 : acceptedLine.Count();
    if (count != 0) {
      LogDebug(LogCategory::kNetwork, "UDP: UTP3 socket=%p %S connected to %A, pipe=%p%s",
               socket_.get(), socket_->Name().c_str(), &remote, this,
               IsOutgoing() ? "" : AcceptedCountText(count).c_str());
    }
  }
  StartSocketEnd(false);
}

void UTP3SocketWrapper::OnWritable() {
  DataPipeOnState(nullptr, kConnected, DataPipeError());
  WriteData();
}

bool UTP3SocketWrapper::HasPendingWrites() const {
  return SocketDataPipeBase::HasPendingWrites() ||
         (socket_ != nullptr && socket_->IsConnected() && socket_->HasUnsentData());
}

void UTP3SocketWrapper::MarkTaken() {
  if (socket_ != nullptr) socket_->MarkTaken();
}

void UTP3SocketWrapper::CloseSocket() {
  if (socket_ == nullptr) return;
  std::shared_ptr<Utp3::Socket> socket = std::move(socket_);
  socket_.reset();
  socket->SetEventHandler(nullptr);
  // The socket may outlive this pipe while it closes.
  socket->SetQuota(nullptr, &manager_->PacketSize());
  manager_->Utp3Close(socket);
}

size_t UTP3SocketWrapper::OnReceive(const uint8_t* data, size_t size) {
  if (IsStartPending()) return 0;
  return DeliverFromStack(std::span<uint8_t>(const_cast<uint8_t*>(data), size));
}

void UTP3SocketWrapper::OnError(int code, const std::string& message) {
  // An accepted socket's end is the outside party's doing (a SYN never
  // followed, a place given way): a line a second for all of them.
  static LogThrottle acceptedErrorLine;
  const uint64_t count = IsOutgoing() ? 1 : acceptedErrorLine.Count();
  if (count != 0) {
    LogDebug(LogCategory::kNetwork, "UDP: UTP3 socket=%p error=%S code=%d%s", socket_.get(),
             message.c_str(), code, IsOutgoing() ? "" : AcceptedCountText(count).c_str());
  }
  const char* reason = Utp3ErrorReason(code);
  if (reason == nullptr) {
    ASSERT_FAILED();
    reason = "";
  }
  // The reason goes in the message: the part of an error that climbs the
  // chain.
  DataPipeRaiseError(DataPipeError::WithText(SE_NET_UTP3_ERROR, "", reason));
}

void UTP3SocketWrapper::OnClosed() {
  LogDebug(LogCategory::kNetwork, "UDP: UTP3 socket=%p closed", socket_.get());
  // The peer ended the stream while bytes this side wrote still wait: it let
  // go without taking them, a reset and never a clean end of the stream.
  if (HasPendingWrites()) {
    DataPipeRaiseError(
        DataPipeError::WithText(SE_NET_UTP3_ERROR, "", Utp3ErrorReason(Utp3::kErrorReset)));
    return;
  }
  DataPipeRaiseError(DataPipeError(SE_CONNECTION_EOF));
}
