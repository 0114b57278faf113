/*
 * Drives the gateway's port mapping as a countdown that Refresh steps. MapPort only records the
 * wish and sets the countdown to -1; the next step deletes, the one after sends the mapping
 * requests, and later steps wait, judge the outcome and close the socket until the renewal.
 * Answers take a separate path: the pipe calls ReadReplies, which passes each datagram to
 * HandleReply, and that stores the mapped ports Refresh looks at later. Countdown, ports and
 * gateway address have no lock and rely on the service thread.
 */
#include "net/mapping/NatPmp.h"

#include <sys/socket.h>

#include <cerrno>

#include "logging/Log.h"
#include "net/DatagramSocketPipe.h"
#include "net/ServiceConnectionManager.h"
#include "net/UdpSocket.h"
#include "net/mapping/ReusePortUdpSocket.h"
#include "net/util/LocalAddresses.h"
#include "util/BigEndian.h"

namespace {

constexpr uint8_t kNatPmpOpUdp = 1;
constexpr uint8_t kNatPmpOpTcp = 2;
constexpr size_t kNatPmpReadSize = 2047;

}  // namespace

NatPmp& NatPmp::Instance() {
  static auto* natPmp = new NatPmp();
  return *natPmp;
}

NatPmp::~NatPmp() = default;

const char* NatPmp::ResultText(uint16_t code) {
  switch (code) {
    case 0:
      return "Success";
    case 1:
      return "Unsupported Version";
    case 2:
      return "Not Authorized/Refused (e.g. box supports mapping, but user has turned feature off)";
    case 3:
      return "Network Failure (e.g. NAT box itself has not obtained a DHCP lease)";
    case 4:
      return "Out of resources (NAT box cannot create any more mappings at this time)";
    case 5:
      return "Unsupported opcode";
    default:
      return "Unknown result code (NAT-PMP protocol violation?)";
  }
}

// The address is read before posting, as the task may run when the caller's reference is gone.
// IsActive turns true only once the task has run.
void NatPmp::MapPort(const SockAddr& local, uint16_t port) {
  ServiceConnectionManager* service = Net::GetServiceConnectionManager();
  if (service == nullptr) return;
  const uint32_t address = local.GetFamily() == SockAddr::kFamilyIPv4 ? local.GetIPv4() : 0;
  service->RunInNetworkThread([this, address, port] {
    active_.store(true);
    countdown_ = -1;
    local_ = address;
    port_ = port;
  });
}

void NatPmp::Stop() {
  if (ServiceConnectionManager* service = Net::GetServiceConnectionManager()) {
    service->RunInNetworkThread([this] { DropSocket(); });
  }
}

uint32_t NatPmp::LocalIPv4() const {
  return local_ != 0 ? local_ : GetLocalIPv4();
}

void NatPmp::Refresh() {
  const uint32_t local = LocalIPv4();
  if (countdown_ == -1) {
    gateway_ = GuessGateway(local);
    // The local address may have changed, and OpenSocket keeps a socket that is already open, so
    // the old one has to go first.
    DropSocket();
    if (OpenSocket() && gateway_ != local) {
      // Only what this agent mapped goes: internal port 0 would delete
      // every mapping of the host, other programs' too.
      const uint16_t deleted = port_ != 0 ? port_ : mappedInternalPort_;
      if (deleted != 0 && SendMapRequest(kNatPmpOpTcp, deleted, 0)) {
        SendMapRequest(kNatPmpOpUdp, deleted, 0);
      }
      if (port_ == 0) mappedInternalPort_ = 0;
      mappedTcpPort.store(0);
      mappedUdpPort.store(0);
    }
    // Zero makes the next step send the requests or, with port 0, end the activity.
    countdown_ = 0;
    return;
  }
  if (port_ == 0) {
    active_.store(false);
    return;
  }
  // The requests set 2520; ten steps (2519 to 2510) only wait, the eleventh reaches 2509 and
  // judges, and the 2521st falls to -1 and renews.
  if (--countdown_ < 0) {
    gateway_ = GuessGateway(local);
    countdown_ = kRenewTicks;
    if (!OpenSocket() || gateway_ == local) return;
    if (SendMapRequest(kNatPmpOpTcp, port_, kLifetimeSeconds)) {
      SendMapRequest(kNatPmpOpUdp, port_, kLifetimeSeconds);
    }
    // Version 0 and opcode 0 ask for the external address; the answer comes back with opcode 128.
    const uint8_t externalRequest[2] = {0, 0};
    SendToGateway(externalRequest, sizeof(externalRequest));
    mappedInternalPort_ = port_;
    return;
  }
  if (countdown_ > kRenewTicks - kReplyTicks) return;
  // Later steps pass here too until the renewal; the cleared flag keeps the message to one for
  // each MapPort.
  if (mappedTcpPort.load() == 0 && active_.load()) {
    LogMessage(LogCategory::kPortMapping, "NAT-PMP: Unable to map port with NAT-PMP.");
  }
  active_.store(false);
  DropSocket();
}

bool NatPmp::OpenSocket() {
  if (pipe_ != nullptr) return true;
  ServiceConnectionManager* service = Net::GetServiceConnectionManager();
  if (service == nullptr || !service->IsRunning()) return false;
  // The gateway's port is shared with any other client that asks.
  auto socket = std::make_unique<ReusePortUdpSocket>("NAT-PMP");
  const SockAddr bind(LocalIPv4(), kGatewayPort);
  if (!socket->Create(bind) || socket->Bind(bind) != 0) return false;
  auto* pipe = new DatagramSocketPipe(service, std::move(socket),
                                      [this](UdpSocket& readable) { ReadReplies(readable); });
  pipe_ = PipePtr(pipe, [](DatagramSocketPipe* released) { DataPipe::Delete(released); });
  pipe->StartNT();
  return true;
}

void NatPmp::DropSocket() {
  pipe_.reset();
}

// True means only that the datagram was sent; whether the gateway granted anything shows in
// HandleReply.
bool NatPmp::SendToGateway(const uint8_t* bytes, size_t length) {
  if (pipe_ == nullptr) return false;
  const SockAddr gateway(gateway_, kGatewayPort);
  return pipe_->GetSocket().SendTo(gateway, bytes, static_cast<uint32_t>(length), MSG_NOSIGNAL) > 0;
}

// Both port fields carry the same number, so the gateway is asked for an external port equal to
// the internal one. Port 6881 over TCP for 3600 seconds gives the bytes 00 02 00 00 1A E1 1A E1 00
// 00 0E 10; a lifetime of 0 asks for deletion.
bool NatPmp::SendMapRequest(uint8_t opcode, uint16_t port, uint32_t lifetime) {
  uint8_t request[12] = {0, opcode, 0, 0};
  StoreBigEndian16(request + 4, port);
  StoreBigEndian16(request + 6, port);
  StoreBigEndian32(request + 8, lifetime);
  return SendToGateway(request, sizeof(request));
}

void NatPmp::ReadReplies(UdpSocket& socket) {
  uint8_t buffer[kNatPmpReadSize];
  for (;;) {
    SockAddr source;
    SockAddr destination;
    const ssize_t received = socket.RecvFromAddr(source, destination, buffer, sizeof(buffer));
    // An oversized datagram, or a refusal reported for an earlier send, does not end the reading;
    // a drained socket or another error does.
    if (received < 0 && (errno == EMSGSIZE || errno == ECONNRESET)) continue;
    if (received <= 0) return;
    HandleReply(source, buffer, static_cast<size_t>(received));
  }
}

void NatPmp::HandleReply(const SockAddr& source, const uint8_t* bytes, size_t length) {
  // Any host of the LAN could send; only the gateway is believed.
  if (source != SockAddr(gateway_, kGatewayPort)) return;
  if (length <= 8) return;
  const uint16_t code = LoadBigEndian16(bytes + 2);
  if (code != 0) {
    LogMessage(LogCategory::kPortMapping, "NAT-PMP: error: %S", ResultText(code));
    return;
  }
  const uint8_t opcode = bytes[1];
  if ((opcode & 0x80) == 0) {
    LogMessage(LogCategory::kPortMapping, "NAT-PMP: error: Invalid response op");
    LogMessage(LogCategory::kPortMapping, "NAT-PMP: error: Unknown response op");
    return;
  }
  // Answers carry the request's opcode plus 128: 128 for the external address, 129 for UDP and 130
  // for TCP.
  if (opcode == 128) {
    if (length != 12 && length != 16) return;
    externalAddress_ = LoadBigEndian32(bytes + 8);
    LogDebug(LogCategory::kPortMapping, "NAT-PMP: Got external IP: %I", externalAddress_);
    if (AddressReport report = addressReport_.load(); report != nullptr) {
      report(SockAddr(externalAddress_, 0), true);
    }
    return;
  }
  if (opcode == 129 || opcode == 130) {
    if (length != 16) return;
    const uint16_t internal = LoadBigEndian16(bytes + 8);
    const uint16_t external = LoadBigEndian16(bytes + 10);
    const uint32_t lifetime = LoadBigEndian32(bytes + 12);
    (opcode == 130 ? mappedTcpPort : mappedUdpPort).store(external);
    // A lifetime of 0 answers a deletion, so there is no mapping to log.
    if (lifetime != 0) {
      LogDebug(LogCategory::kPortMapping, "NAT-PMP: %S %S port %d -> %I:%d", "Mapped",
               opcode == 130 ? "TCP" : "UDP", static_cast<int>(external), LocalIPv4(),
               static_cast<int>(internal));
    }
    return;
  }
  LogMessage(LogCategory::kPortMapping, "NAT-PMP: error: Unknown response op");
}
