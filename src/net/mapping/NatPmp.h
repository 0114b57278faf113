#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "net/util/SockAddr.h"

class DatagramSocketPipe;
class UdpSocket;

// NAT-PMP port mapping of the peer port on the gateway (the first host of the
// local network): deletions, then TCP and UDP mappings of one hour renewed
// every 2,521 seconds, and the external address. Replies count only when they
// come from the gateway's port 5351. The torrent session maps and removes
// the port, reads the mapped ports and runs Refresh once a second.
//
// Threads: MapPort and Stop on the core thread post to the service thread,
// where Refresh runs and all state lives; the active flag and the mapped
// ports are atomics any thread reads.
class NatPmp {
 public:
  static constexpr uint16_t kGatewayPort = 5351;
  // A renewal is due this many ticks after the requests.
  static constexpr int32_t kRenewTicks = 2520;
  // The replies are awaited this many ticks.
  static constexpr int32_t kReplyTicks = 11;
  static constexpr uint32_t kLifetimeSeconds = 3600;

  // The process's mapper, made on first use.
  static NatPmp& Instance();

  NatPmp() = default;
  virtual ~NatPmp();
  NatPmp(const NatPmp&) = delete;
  NatPmp& operator=(const NatPmp&) = delete;

  // Maps port for local (its IPv4 address; unset: the local address), or
  // with port 0 removes the mapping this agent made.
  virtual void MapPort(const SockAddr& local, uint16_t port);
  // From MapPort until the result has been judged.
  virtual bool IsActive() const { return active_.load(); }
  // The once-a-second step; service thread.
  virtual void Refresh();
  // Closes the socket.
  virtual void Stop();

  // The text of a result code.
  static const char* ResultText(uint16_t code);
  // Service thread: the last external address the gateway gave (host order).
  uint32_t ExternalAddress() const { return externalAddress_; }

  // Where each external address the gateway gives goes, as an authoritative
  // report (the torrent session's); null: nowhere. Any thread sets it; the
  // service thread calls it.
  using AddressReport = void (*)(const SockAddr& address, bool authoritative);
  void SetAddressReport(AddressReport report) { addressReport_.store(report); }

  // External ports mapped, 0 when none.
  std::atomic<uint16_t> mappedTcpPort{0};
  std::atomic<uint16_t> mappedUdpPort{0};

 private:
  using PipePtr = std::shared_ptr<DatagramSocketPipe>;

  uint32_t LocalIPv4() const;
  bool OpenSocket();
  void DropSocket();
  // opcode 1 UDP, 2 TCP.
  bool SendMapRequest(uint8_t opcode, uint16_t port, uint32_t lifetime);
  bool SendToGateway(const uint8_t* bytes, size_t length);
  void ReadReplies(UdpSocket& socket);
  void HandleReply(const SockAddr& source, const uint8_t* bytes, size_t length);

  std::atomic<bool> active_{false};
  std::atomic<AddressReport> addressReport_{nullptr};
  // Service thread. -1: a new MapPort; 0: the requests are due; above: the
  // ticks left before the renewal.
  int32_t countdown_ = 0;
  uint32_t local_ = 0;
  uint16_t port_ = 0;
  // The internal port of the mappings last asked for; 0 when none.
  uint16_t mappedInternalPort_ = 0;
  uint32_t gateway_ = 0;
  uint32_t externalAddress_ = 0;
  PipePtr pipe_;
};
