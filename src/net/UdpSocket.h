#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "net/Socket.h"

class TransferSettings;

// A datagram socket: made for an address family, its kernel buffers sized
// from the settings, bound with the options that make every received
// datagram carry its destination address (IPv4: IP_PKTINFO, which also lets a
// send choose its source; IPv6: IPv6-only and IPV6_RECVPKTINFO), then used to
// send to and receive from any address. The UDP managers' sockets and the LAN
// discovery sockets derive from it and add their options in SetupOptions.
//
// Threads: made, sized and bound on one thread before it is shared; after
// that it keeps no state that sends and receives change, so one thread may
// receive while another sends.
class UdpSocket : public Socket {
 public:
  // The control data room of a receive.
  static constexpr size_t kControlSize = 65536;

  // What ApplyBufferSettings asks of the kernel.
  struct BufferSizes {
    int32_t send;
    int32_t receive;
    bool overrideLimit;
    bool operator==(const BufferSizes& other) const = default;
  };

  UdpSocket() = default;

  const char* TypeName() const override { return "udp"; }

  // A non-blocking datagram socket of the address's family; false, logged,
  // when the system refuses one.
  bool Create(const SockAddr& address);
  // The sizes from the agent's settings node: each buffer's own UDP setting
  // when a level above the defaults holds it, else the agent-wide cap when one
  // does, else the UDP setting's default.
  static BufferSizes BufferSettings(const TransferSettings& settings);
  void ApplyBufferSettings(const TransferSettings& settings);
  // Keeps the address, sets the options (a failure gives -1), binds (-1 on
  // failure, logged); the kept port becomes the one the kernel chose when it
  // was 0. 0 once bound.
  int32_t Bind(const SockAddr& address) override;
  // The family's options, set before binding; false, logged, when one could
  // not be set.
  virtual bool SetupOptions();

  // One datagram to destination; what sendto answers (-1 with errno).
  ssize_t SendTo(const SockAddr& destination, const void* data, uint32_t length, int flags);
  ssize_t SendToRaw(const void* data, size_t length, int flags, const sockaddr* address,
                    socklen_t addressLength);
  // One datagram into data; what recvmsg answers. On a positive length the
  // source is written to source and the destination, with port, to
  // destination (left as it was when the datagram says none). messageFlags,
  // when given, gets the message's flags (MSG_TRUNC: the datagram was longer
  // than size and came cut).
  ssize_t RecvFrom(sockaddr_storage& source, sockaddr_storage& destination, uint16_t port,
                   void* data, size_t size, int* messageFlags = nullptr);
  // The same with SockAddr values; the destination has port 0, and is the
  // bound address when the datagram says none.
  ssize_t RecvFromAddr(SockAddr& source, SockAddr& destination, void* data, size_t size);
  // The destination address of a received datagram from its control data,
  // with port; false, out unchanged, when the control data holds none.
  static bool GetDestinationAddress(const msghdr& message, uint16_t port, sockaddr_storage& out);
  static bool GetDestinationAddress(const msghdr& message, SockAddr& out);

  // The address bound (or being bound); :: until Bind.
  const SockAddr& LocalAddress() const { return localAddress_; }

 private:
  SockAddr localAddress_ = SockAddr::Any(true);
};

// A UDP manager's socket, which shares its port with the manager's other
// sockets when asked to (SO_REUSEADDR and SO_REUSEPORT, before the UDP
// options; a failure to share fails the bind).
class WrappedUdpSocket final : public UdpSocket {
 public:
  explicit WrappedUdpSocket(bool sharePort) : sharePort_(sharePort) {}

  bool SetupOptions() override;

 private:
  const bool sharePort_;
};
