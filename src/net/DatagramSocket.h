#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "net/UdpSocket.h"

// A LAN discovery socket on port 3838: it shares the port with the agent's
// other LAN sockets (SO_REUSEADDR and SO_REUSEPORT: on Linux every socket of
// the port must set both), sends to its target (a multicast group) or to the
// broadcast address, joins groups and names its outgoing interface. The V4
// and V6 kinds hold the family's options.
//
// Threads: made on the service thread and used only there.
class DatagramSocket : public UdpSocket {
 public:
  // Datagrams longer than this arrive cut to it.
  static constexpr size_t kMaxDatagram = 1452;
  // source, destination (port 0), bytes, length.
  using Receiver = std::function<void(const SockAddr&, const SockAddr&, const uint8_t*, size_t)>;

  ~DatagramSocket() override = default;

  bool SetupOptions() override;
  // One datagram to the target; false, logged, when not all of it went.
  virtual bool Send(const uint8_t* bytes, size_t length);
  // To the broadcast address (IPv4 only; true without sending otherwise).
  virtual bool SendBroadcast(const uint8_t* bytes, size_t length) = 0;
  // Joins the target group on the interface that carries address.
  virtual bool AddMulticastMembership(const SockAddr& address, bool loop) = 0;
  // A sender: no receive buffer to speak of, multicast out of address's
  // interface with 3 hops, unicast with 255.
  virtual bool SetOutgoingMulticastInterface(const SockAddr& address) = 0;
  virtual bool EnableBroadcast() = 0;
  // Reads every waiting datagram into one buffer of kMaxDatagram bytes and
  // hands each of positive length to receiver.
  void ReceiveAll(const Receiver& receiver);

  const SockAddr& Target() const { return target_; }

 protected:
  explicit DatagramSocket(const SockAddr& target) : target_(target) {}
  // The descriptor and the bind; false when either failed.
  bool Open(const SockAddr& bind);
  // The demangled name of this object's class, for the log lines.
  std::string ClassName() const;
  // Logs "<class>::<step> failed to set <option>..." with errno; false.
  using OptionFailure = CheckedFormat<const char*, const char*, const SockAddr*, int>;
  bool OptionFailed(const char* step, OptionFailure format);

 private:
  SockAddr target_;
};

class DatagramSocketV4 final : public DatagramSocket {
 public:
  // Null when the socket cannot be made or bound ("bind failed").
  static std::unique_ptr<DatagramSocketV4> Make(const SockAddr& bind, const SockAddr& target,
                                                const SockAddr& broadcastTarget);

  bool SendBroadcast(const uint8_t* bytes, size_t length) override;
  bool AddMulticastMembership(const SockAddr& address, bool loop) override;
  bool SetOutgoingMulticastInterface(const SockAddr& address) override;
  bool EnableBroadcast() override;

 private:
  DatagramSocketV4(const SockAddr& target, const SockAddr& broadcastTarget)
      : DatagramSocket(target), broadcastTarget_(broadcastTarget) {}

  SockAddr broadcastTarget_;
};

class DatagramSocketV6 final : public DatagramSocket {
 public:
  static std::unique_ptr<DatagramSocketV6> Make(const SockAddr& bind, const SockAddr& target);

  bool SendBroadcast(const uint8_t*, size_t) override { return true; }
  bool AddMulticastMembership(const SockAddr& address, bool loop) override;
  bool SetOutgoingMulticastInterface(const SockAddr& address) override;
  bool EnableBroadcast() override { return true; }

 private:
  explicit DatagramSocketV6(const SockAddr& target) : DatagramSocket(target) {}
};
