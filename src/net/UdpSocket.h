#pragma once

#include <cstdint>

#include "net/Socket.h"

// A datagram socket of the UDP managers, in the family of the address it is
// made for. Before it binds it takes its family's options: IPv4 reports each
// datagram's local address (IP_PKTINFO, which also lets a send choose its
// source), IPv6 is IPv6-only and reports the same (IPV6_RECVPKTINFO). Same
// threads as Socket.
class UdpSocket : public Socket {
 public:
  // A socket of the address's family; on failure it holds none and keeps
  // the error.
  explicit UdpSocket(const SockAddr& address);

  const char* TypeName() const override { return "udp"; }
  // Keeps the address, sets the options (a failure gives -1), binds; the
  // kept port becomes the one the kernel chose when it was 0.
  int32_t Bind(const SockAddr& address) override;
  // Family-specific options set before binding.
  virtual bool SetupOptions();

  // The address last bound (or being bound).
  const SockAddr& GetBoundAddress() const { return address_; }

 private:
  SockAddr address_;
};

// A UDP manager's socket, which shares its port with the manager's other
// sockets when asked to (SO_REUSEADDR and SO_REUSEPORT, before the UDP
// options; a failure to share fails the bind).
class WrappedUdpSocket final : public UdpSocket {
 public:
  WrappedUdpSocket(const SockAddr& address, bool sharePort)
      : UdpSocket(address), sharePort_(sharePort) {}

  bool SetupOptions() override;

 private:
  const bool sharePort_;
};
