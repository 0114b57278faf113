/*
 * Opens bound UDP sockets for IPv4 and IPv6, sets their reuse, multicast and broadcast options,
 * and moves datagrams in and out. Make constructs the object and then runs Open on it, so a caller
 * gets either a bound socket or null. The base does the sending to the target, the draining and
 * the shared logging, while the two final classes differ in their family's option names and
 * address forms. Failed sends and joins are recorded with NoteError, logged under the object's
 * runtime class name and returned as false.
 */
#include "net/DatagramSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <typeinfo>

#include "logging/Log.h"
#include "net/util/SocketOptions.h"
#include "net/util/NetworkInterfaces.h"
#include "util/TypeName.h"

namespace {

in_addr DatagramIPv4(const SockAddr& address) {
  in_addr out{};
  out.s_addr = htonl(address.GetIPv4());
  return out;
}

}  // namespace

// ---- DatagramSocket

bool DatagramSocket::Open(const SockAddr& bind) {
  return Create(bind) && Bind(bind) == 0;
}

// The class is polymorphic, so typeid yields the most derived type, and base code logs a V4 socket
// as V4. Called from the base constructor it would still yield the base.
std::string DatagramSocket::ClassName() const {
  return DemangledTypeName(typeid(*this));
}

bool DatagramSocket::OptionFailed(const char* step, OptionFailure format) {
  // The error is taken before the class name is built, because that allocates and may overwrite
  // errno.
  const int error = NoteError();
  const std::string name = ClassName();
  log_call::Message(LogCategory::kNetwork, format.text(), name.c_str(), step, &target_, error);
  return false;
}

bool DatagramSocket::SetupOptions() {
  int32_t error = 0;
  // Address reuse has to be set before the bind to have any effect on it. The error arrives
  // through the out parameter, so it is stored by hand instead of through NoteError.
  if (!SetReuseAddr(GetDescriptor(), &error, true, true)) {
    SetLastError(error);
    const std::string name = ClassName();
    LogMessage(LogCategory::kNetwork, "%S::%S SetReuseAddr() failed for %A: %d", name.c_str(),
               "Setup", &LocalAddress(), error);
    return false;
  }
  return UdpSocket::SetupOptions();
}

bool DatagramSocket::Send(const uint8_t* bytes, size_t length) {
  const ssize_t sent = SendTo(target_, bytes, static_cast<uint32_t>(length), MSG_NOSIGNAL);
  // The sign is tested before the cast, since -1 as size_t would be a huge length. A count below
  // length is a failure too.
  if (sent >= 0 && static_cast<size_t>(sent) == length) return true;
  const int error = NoteError();
  const std::string name = ClassName();
  LogMessage(LogCategory::kNetwork, "%S::%S failed to send packet to %A: %d", name.c_str(), "Send",
             &target_, error);
  return false;
}

void DatagramSocket::ReceiveAll(const Receiver& receiver) {
  // One stack buffer serves every round, so the receiver must copy what it wants to keep: the next
  // datagram overwrites the bytes.
  uint8_t buffer[kMaxDatagram];
  for (;;) {
    SockAddr source;
    SockAddr destination;
    const ssize_t received = RecvFromAddr(source, destination, buffer, sizeof(buffer));
    if (received <= 0) break;
    receiver(source, destination, buffer, static_cast<size_t>(received));
  }
  SetLastError(errno);
}

// ---- DatagramSocketV4

std::unique_ptr<DatagramSocketV4> DatagramSocketV4::Make(const SockAddr& bind,
                                                         const SockAddr& target,
                                                         const SockAddr& broadcastTarget) {
  // The constructor is private, which rules out make_unique. When Open fails, the unique_ptr
  // destroys the half-made socket.
  std::unique_ptr<DatagramSocketV4> socket(new DatagramSocketV4(target, broadcastTarget));
  if (!socket->Open(bind)) return nullptr;
  return socket;
}

bool DatagramSocketV4::SendBroadcast(const uint8_t* bytes, size_t length) {
  // A loopback sender would only talk to this host.
  if (LocalAddress().IsLoopback()) return true;
  const ssize_t sent = SendTo(broadcastTarget_, bytes, static_cast<uint32_t>(length), MSG_NOSIGNAL);
  if (sent >= 0 && static_cast<size_t>(sent) == length) return true;
  const int error = NoteError();
  const std::string name = ClassName();
  LogMessage(LogCategory::kNetwork, "%S::%S failed to send packet to %A: %d", name.c_str(), "Send",
             &broadcastTarget_, error);
  return false;
}

bool DatagramSocketV4::AddMulticastMembership(const SockAddr& address, bool loop) {
  LogDebug(LogCategory::kNetwork, "Joining to the multicast group %A on interface %a", &Target(),
           &address);
  SocketCalls& calls = GetSocketCalls();
  ip_mreq request{};
  request.imr_multiaddr = DatagramIPv4(Target());
  request.imr_interface = DatagramIPv4(address);
  // Linux refuses a second join of the same group on the same interface with EADDRINUSE, so a
  // repeated call returns false.
  if (calls.SetOption(GetDescriptor(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof(request)) !=
      0) {
    return OptionFailed("AddMulticastMembership",
                        "%S::%S failed to set IP_ADD_MEMBERSHIP for %A: %d");
  }
  // This runs after the join, so a false from here leaves the membership in force until the socket
  // closes.
  if (calls.SetIntOption(GetDescriptor(), IPPROTO_IP, IP_MULTICAST_LOOP, loop ? 1 : 0) != 0) {
    return OptionFailed("AddMulticastMembership",
                        "%S::%S failed to set IP_MULTICAST_LOOP for %A: %d");
  }
  return true;
}

bool DatagramSocketV4::SetOutgoingMulticastInterface(const SockAddr& address) {
  SocketCalls& calls = GetSocketCalls();
  const int descriptor = GetDescriptor();
  // For sockets that only send: Linux raises the 1 to its own minimum, leaving room for very
  // little incoming data. A failure is reported, but the setup goes on.
  if (calls.SetIntOption(descriptor, SOL_SOCKET, SO_RCVBUF, 1) != 0) ASSERT_FAILED();
  // Built before the options are set, so that nothing allocates between a failing call and the
  // NoteError in the lambda.
  const std::string name = ClassName();
  const in_addr interface = DatagramIPv4(address);
  const auto failed = [this, &name](CheckedFormat<const char*, const char*, int> format) {
    const int error = NoteError();
    log_call::Message(LogCategory::kNetwork, format.text(), name.c_str(),
                      "SetOutgoingMulticastInterface", error);
    return false;
  };
  if (calls.SetOption(descriptor, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof(interface)) !=
      0) {
    return failed("%S::%S failed to set IP_MULTICAST_IF: %d");
  }
  // IP_TTL covers unicast only; multicast has its own option below, with a default of 1 that would
  // keep packets on the local network.
  if (calls.SetIntOption(descriptor, IPPROTO_IP, IP_TTL, 255) != 0) {
    return failed("%S::%S failed to set IP_TTL: %d");
  }
  // Each router takes one off, so a packet sent with 3 can cross two routers and is dropped by the
  // third.
  if (calls.SetIntOption(descriptor, IPPROTO_IP, IP_MULTICAST_TTL, 3) != 0) {
    return failed("%S::%S failed to set IP_MULTICAST_TTL: %d");
  }
  return true;
}

// Linux refuses sends to a broadcast address with EACCES until this option is set, so it has to
// precede SendBroadcast.
bool DatagramSocketV4::EnableBroadcast() {
  return GetSocketCalls().SetIntOption(GetDescriptor(), SOL_SOCKET, SO_BROADCAST, 1) == 0;
}

// ---- DatagramSocketV6

std::unique_ptr<DatagramSocketV6> DatagramSocketV6::Make(const SockAddr& bind,
                                                         const SockAddr& target) {
  std::unique_ptr<DatagramSocketV6> socket(new DatagramSocketV6(target));
  if (!socket->Open(bind)) return nullptr;
  return socket;
}

bool DatagramSocketV6::AddMulticastMembership(const SockAddr& address, bool loop) {
  LogDebug(LogCategory::kNetwork, "Joining to the multicast group %A on interface %a", &Target(),
           &address);
  SocketCalls& calls = GetSocketCalls();
  ipv6_mreq request{};
  // The target must be an IPv6 address: 16 bytes are copied as they stand, with no byte swap as in
  // the IPv4 join.
  std::memcpy(&request.ipv6mr_multiaddr, Target().GetAddress(), sizeof(request.ipv6mr_multiaddr));
  // IPv6 names the interface by index where IPv4 uses its address; index 0 would let the kernel
  // choose.
  request.ipv6mr_interface = NetworkInterfaces::InterfaceIndexOf(address);
  if (calls.SetOption(GetDescriptor(), IPPROTO_IPV6, IPV6_JOIN_GROUP, &request, sizeof(request)) !=
      0) {
    return OptionFailed("AddMulticastMembership",
                        "%S::%S failed to set IPV6_JOIN_GROUP for %A: %d");
  }
  if (calls.SetIntOption(GetDescriptor(), IPPROTO_IPV6, IPV6_MULTICAST_LOOP, loop ? 1 : 0) != 0) {
    return OptionFailed("AddMulticastMembership",
                        "%S::%S failed to set IPV6_MULTICAST_LOOP for %A: %d");
  }
  return true;
}

bool DatagramSocketV6::SetOutgoingMulticastInterface(const SockAddr& address) {
  SocketCalls& calls = GetSocketCalls();
  const int descriptor = GetDescriptor();
  if (calls.SetIntOption(descriptor, SOL_SOCKET, SO_RCVBUF, 1) != 0) ASSERT_FAILED();
  const std::string name = ClassName();
  const auto failed = [this, &name](CheckedFormat<const char*, const char*, int> format) {
    const int error = NoteError();
    log_call::Message(LogCategory::kNetwork, format.text(), name.c_str(),
                      "SetOutgoingMulticastInterface", error);
    return false;
  };
  const int index = static_cast<int>(NetworkInterfaces::InterfaceIndexOf(address));
  if (calls.SetIntOption(descriptor, IPPROTO_IPV6, IPV6_MULTICAST_IF, index) != 0) {
    return failed("%S::%S failed to set IPV6_MULTICAST_IF: %d");
  }
  // As with IPv4, the unicast and multicast limits are separate options, so both are set.
  if (calls.SetIntOption(descriptor, IPPROTO_IPV6, IPV6_UNICAST_HOPS, 255) != 0) {
    return failed("%S::%S failed to set IPV6_UNICAST_HOPS: %d");
  }
  if (calls.SetIntOption(descriptor, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, 3) != 0) {
    return failed("%S::%S failed to set IPV6_MULTICAST_HOPS: %d");
  }
  return true;
}
