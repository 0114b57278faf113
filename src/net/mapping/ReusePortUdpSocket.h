#pragma once

#include "net/UdpSocket.h"

// A datagram socket of the port-mapping clients that shares its fixed port
// with any other socket that asks (another NAT-PMP or SSDP client of the
// host); bound to any port, it shares none.
class ReusePortUdpSocket final : public UdpSocket {
 public:
  explicit ReusePortUdpSocket(const char* typeName) : typeName_(typeName) {}
  const char* TypeName() const override { return typeName_; }
  bool SetupOptions() override;

 private:
  const char* typeName_;
};
