/*
 * Datagram socket calls on top of Socket: buffer sizing, address-family options, bind, send and
 * receive. Bind stores the address first, because the virtual SetupOptions reads the family from
 * it, and the options have to be set before the system bind. The packet-info option switched on
 * there is what makes the kernel attach a destination address to each datagram; RecvFrom gathers
 * that control data and GetDestinationAddress digs the address out. RecvFromAddr wraps the same
 * path and falls back to the bound address when no such data came.
 */
#include "net/UdpSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "core/TransferSettings.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "net/SocketBufferStatus.h"
#include "net/util/SocketOptions.h"

namespace {

// Picks by where a value was set, not by its size. With own left at its default and cap overridden
// to 65536, the answer is 65536; once own is overridden too, own wins even if it is the larger.
// With neither overridden, the default of own is used and the default of cap is never looked at.
int32_t UdpBufferSetting(const TransferSettings& settings, uint64_t own, uint64_t cap) {
  if (settings.HasOverride(own)) return settings.GetInt(own);
  if (settings.HasOverride(cap)) return settings.GetInt(cap);
  return settings.GetInt(own);
}

// The data of a control message of that level and type that holds size
// bytes; null for any other.
const unsigned char* UdpPacketInfo(const cmsghdr& entry, int level, int type, size_t size) {
  // The length test comes before any read of the payload: an entry of the right type but shorter
  // than the expected struct is skipped, so callers may copy size bytes from the result.
  if (entry.cmsg_level != level || entry.cmsg_type != type || entry.cmsg_len < CMSG_LEN(size)) {
    return nullptr;
  }
  return CMSG_DATA(&entry);
}

}  // namespace

bool UdpSocket::Create(const SockAddr& address) {
  // Any family other than IPv4 gets an IPv6 socket here; an unknown one is turned down later, by
  // SetupOptions during Bind.
  const int family = address.GetFamily() == SockAddr::kFamilyIPv4 ? AF_INET : AF_INET6;
  if (Socket::Create(family, SOCK_DGRAM, 0)) return true;
  LogMessage(LogCategory::kNetwork, "UDP: UDP make_socket failed %A: %d", &address, GetLastError());
  return false;
}

UdpSocket::BufferSizes UdpSocket::BufferSettings(const TransferSettings& settings) {
  return BufferSizes{
      UdpBufferSetting(settings, TransferSettings::kNetUdpSoSndbuf,
                       TransferSettings::kNetMaxSoSndbuf),
      UdpBufferSetting(settings, TransferSettings::kNetUdpSoRcvbuf,
                       TransferSettings::kNetMaxSoRcvbuf),
      settings.GetBool(TransferSettings::kNetOverrideOsSockbufLimit),
  };
}

void UdpSocket::ApplyBufferSettings(const TransferSettings& settings) {
  const BufferSizes sizes = BufferSettings(settings);
  SetBufferSizes(sizes.send, sizes.receive, SocketBufferStatus::kUdp, sizes.overrideLimit);
}

int32_t UdpSocket::Bind(const SockAddr& address) {
  // Has to precede SetupOptions, which switches on this address's family. The address stays stored
  // even when a later step fails, so LocalAddress alone does not prove that the socket is bound.
  localAddress_ = address;
  if (!SetupOptions()) return -1;
  if (Socket::Bind(address) != 0) {
    LogMessage(LogCategory::kNetwork, "UDP: UDP port bind failed %A: %d", &address, GetLastError());
    return -1;
  }
  // Port 0 lets the kernel choose, and the choice can be read back only after a successful bind.
  // Without this step LocalAddress would keep reporting 0.
  if (localAddress_.GetPort() == 0) {
    localAddress_.SetPort(static_cast<uint16_t>(GetLocalPort()));
  }
  LogMessage(LogCategory::kNetwork, "UDP: UDP: bound listening socket %d to IP %A", GetDescriptor(),
             &localAddress_);
  return 0;
}

bool UdpSocket::SetupOptions() {
  SocketCalls& calls = GetSocketCalls();
  const int descriptor = GetDescriptor();
  switch (localAddress_.GetFamily()) {
    case SockAddr::kFamilyIPv4:
      // Linux's form of the destination-address option.
      if (calls.SetIntOption(descriptor, IPPROTO_IP, IP_PKTINFO, 1) == 0) return true;
      LogMessage(LogCategory::kNetwork,
                 "UDP: UDP setsockopt(IPPROTO_IP, IP_SENDSRCADDR) failed: %d", NoteError());
      return false;
    case SockAddr::kFamilyIPv6:
      // Without this option an IPv6 socket bound to :: would take IPv4 traffic as well on Linux,
      // and would collide with an IPv4 socket on the same port. It can only be changed before the
      // bind.
      if (calls.SetIntOption(descriptor, IPPROTO_IPV6, IPV6_V6ONLY, 1) != 0) {
        LogMessage(LogCategory::kNetwork,
                   "UDP: UDP setsockopt(IPPROTO_IPV6, IPV6_V6ONLY) failed: %d", NoteError());
        return false;
      }
      // Asks for the IPV6_PKTINFO entry that GetDestinationAddress searches for; without it no
      // IPv6 datagram would tell its destination.
      if (calls.SetIntOption(descriptor, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1) != 0) {
        LogMessage(LogCategory::kNetwork,
                   "UDP: UDP setsockopt(IPPROTO_IPV6, IPV6_RECVPKTINFO) failed: %d", NoteError());
        return false;
      }
      return true;
    default:
      LogMessage(LogCategory::kNetwork, "UDP: Udp socket setup is failed: unknown address family");
      return false;
  }
}

ssize_t UdpSocket::SendTo(const SockAddr& destination, const void* data, uint32_t length,
                          int flags) {
  sockaddr_storage system;
  const socklen_t systemLength = destination.ToSockaddr(&system);
  return SendToRaw(data, length, flags, reinterpret_cast<const sockaddr*>(&system), systemLength);
}

ssize_t UdpSocket::SendToRaw(const void* data, size_t length, int flags, const sockaddr* address,
                             socklen_t addressLength) {
  return GetSocketCalls().SendTo(GetDescriptor(), data, length, flags, address, addressLength);
}

ssize_t UdpSocket::RecvFrom(sockaddr_storage& source, sockaddr_storage& destination, uint16_t port,
                            void* data, size_t size, int* messageFlags) {
  // Aligned for cmsghdr because the CMSG macros read headers in place. The buffer takes 64 KB of
  // stack on each call, which matters on threads with small stacks.
  alignas(cmsghdr) char control[kControlSize];
  iovec vector{data, size};
  msghdr message{};
  message.msg_name = &source;
  message.msg_namelen = sizeof(source);
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  const ssize_t received = GetSocketCalls().ReceiveMessage(GetDescriptor(), &message, 0);
  // An empty datagram (0) and a failure (-1) both leave destination untouched, so a caller that
  // wants to tell "none" apart must preset it, as RecvFromAddr does.
  if (received > 0) GetDestinationAddress(message, port, destination);
  // The kernel fills msg_flags only when the call succeeds; after a failure the caller gets 0.
  if (messageFlags != nullptr) *messageFlags = received >= 0 ? message.msg_flags : 0;
  return received;
}

ssize_t UdpSocket::RecvFromAddr(SockAddr& source, SockAddr& destination, void* data, size_t size) {
  sockaddr_storage systemSource{};
  sockaddr_storage systemDestination{};
  // Serves as the marker for "no destination found": RecvFrom overwrites the family only when the
  // control data held an address.
  systemDestination.ss_family = AF_UNSPEC;
  const ssize_t received = RecvFrom(systemSource, systemDestination, 0, data, size);
  // An empty datagram also returns here, with source and destination unchanged.
  if (received <= 0) return received;
  source = SockAddr::FromSockaddr(systemSource);
  if (systemDestination.ss_family != AF_UNSPEC) {
    destination = SockAddr::FromSockaddr(systemDestination);
  } else {
    destination = localAddress_;
    // RecvFrom was given port 0 as well, so the destination has port 0 whichever way it was found.
    destination.SetPort(0);
  }
  return received;
}

bool UdpSocket::GetDestinationAddress(const msghdr& message, uint16_t port, sockaddr_storage& out) {
  if (message.msg_control == nullptr) return false;
  // CMSG_NXTHDR takes a non-const header; it only reads it.
  auto* header = const_cast<msghdr*>(&message);
  for (cmsghdr* entry = CMSG_FIRSTHDR(header); entry != nullptr;
       entry = CMSG_NXTHDR(header, entry)) {
    // The first packet-info entry of either family decides, and the walk ends there.
    if (const unsigned char* data =
            UdpPacketInfo(*entry, IPPROTO_IPV6, IPV6_PKTINFO, sizeof(in6_pktinfo))) {
      in6_pktinfo info;
      // Copied out rather than read through a cast pointer, since control data need not be aligned
      // for the struct.
      std::memcpy(&info, data, sizeof(info));
      uint8_t address[SockAddr::kAddressSize];
      std::memcpy(address, &info.ipi6_addr, sizeof(address));
      SockAddr(address, port).ToSockaddr(&out);
      return true;
    }
    if (const unsigned char* data =
            UdpPacketInfo(*entry, IPPROTO_IP, IP_PKTINFO, sizeof(in_pktinfo))) {
      in_pktinfo info;
      std::memcpy(&info, data, sizeof(info));
      // The header's destination, not the local address a reply would use.
      SockAddr(ntohl(info.ipi_addr.s_addr), port).ToSockaddr(&out);
      return true;
    }
  }
  return false;
}

bool UdpSocket::GetDestinationAddress(const msghdr& message, SockAddr& out) {
  sockaddr_storage system;
  // system is filled only when the call answers true, so it must not be read before this test.
  if (!GetDestinationAddress(message, 0, system)) return false;
  out = SockAddr::FromSockaddr(system);
  return true;
}

bool WrappedUdpSocket::SetupOptions() {
  int32_t error = 0;
  // Runs before the base options and, through the virtual call in Bind, before the bind itself:
  // Linux lets sockets share a port only if each one set SO_REUSEPORT before binding.
  if (sharePort_ && !SetReuseAddr(GetDescriptor(), &error, true, true)) {
    LogMessage(LogCategory::kNetwork,
               "UDP: UDP setsockopt(SO_REUSEPORT/SO_REUSEADDR) failed: opt=%d err=%d", SO_REUSEPORT,
               NoteError());
    return false;
  }
  return UdpSocket::SetupOptions();
}
