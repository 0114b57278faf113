#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "net/util/NetworkInterfaces.h"
#include "net/util/SockAddr.h"
#include "util/ByteVector.h"

class ConnectionPool;
class DatagramSocket;
class DatagramSocketPipe;
class SyncPacket;

// LAN discovery: the UDP sockets on port 3838 through which the folders'
// discoveries send their LAN pings, by IPv4 and IPv6 multicast (mode bit 1)
// or IPv4 broadcast (bit 2), and receive those of other agents, which go to
// the receiver the core manager installs. One listener per family on the
// any-address and one sender per usable interface address; the socket set
// follows the interfaces of the last network start or mode change.
//
// Threads: Get, Destroy and the public calls on the core thread; the public
// calls only post to the service thread, which owns the sockets and every
// member but the mode (atomic) and the test record (under its mutex). An
// instance made while no service pool exists sends nothing.
class LANDiscovery {
 public:
  static constexpr uint32_t kModeMulticast = 1;
  static constexpr uint32_t kModeBroadcast = 2;
  static constexpr uint16_t kPort = 3838;
  // Longer packets are reported and still sent; receivers cut them here.
  static constexpr size_t kMaxPacket = 1452;

  // Hands a received datagram on (source, destination with port 0, bytes);
  // false when it was dropped. Any network thread.
  using Receiver = bool (*)(const SockAddr& source, const SockAddr& destination,
                            const uint8_t* bytes, size_t length);

  // A packet handed to SendMulticast or SendBroadcast, kept while recording.
  struct SentPacket {
    bool multicast = false;
    ByteVector bytes;
  };

  // The addresses an interface gives senders: its first local IPv4 address
  // that is not link-local (public ones never), its first IPv6 address that
  // is neither link-local nor in 2001::/32.
  struct SenderAddresses {
    std::optional<SockAddr> ipv4;
    std::optional<SockAddr> ipv6;
  };

  // The process's instance, made on first use on the service pool of the
  // moment; an instance made while there was none is replaced (its mode
  // kept) once there is one.
  static LANDiscovery& Get();
  // Frees and deletes the instance; the next Get makes a fresh one.
  static void Destroy();
  // Set by the core manager before the network starts.
  static void SetReceiver(Receiver receiver);

  // Posts the send: the bit joins the mode (building the sockets when that
  // changed it or none were built), then every sender sends the packet.
  void SendMulticast(SyncPacket&& packet);
  void SendBroadcast(SyncPacket&& packet);
  // Posts a mode change (Set ORs the mask in, Unset clears it): an
  // initialised instance whose mode changed rebuilds its sockets, one not
  // initialised builds them once the mode has a bit, whatever rebuild says
  // (a mode stored without sockets would leave the LAN silent until the
  // next network start).
  void SetMode(uint32_t mask, bool rebuild);
  void UnsetMode(uint32_t mask, bool rebuild);
  uint32_t GetMode() const { return mode_.load(); }
  // Mode 0 and every socket dropped; waits for the service thread, so never
  // on it.
  void Free();

  // Keeps the packets handed to the sends (tests).
  void SetRecording(bool recording);
  std::vector<SentPacket> TakeSent();

  // What exists now, read on the service thread (tests and the console's
  // report): the listeners and the senders' bound addresses.
  struct SocketSet {
    bool ipv4Listener = false;
    bool ipv6Listener = false;
    std::vector<SockAddr> senders;
  };
  SocketSet GetSockets();

  static SenderAddresses ChooseSenderAddresses(const NetworkInterfaces::AddressSet& addresses);
  // The address a received packet arrived on is one of the two groups, or
  // the broadcast address (compared on the 16 address bytes).
  static bool IsMulticastGroup(const SockAddr& address);
  static bool IsBroadcastAddress(const SockAddr& address);
  // A ping that arrived on destination is for a folder of this mode: a
  // group needs bit 1, the broadcast address bit 2, any other address none.
  static bool AcceptsDestination(uint32_t folderMode, const SockAddr& destination);

 private:
  using PipePtr = std::shared_ptr<DatagramSocketPipe>;

  explicit LANDiscovery(ConnectionPool* pool);
  ~LANDiscovery();

  void Post(std::function<void()> work);
  void Send(SyncPacket&& packet, bool multicast);
  void SendNT(const ByteVector& bytes, bool multicast);
  void ChangeModeNT(uint32_t mode, bool changed);
  void InitNT();
  void DropSocketsNT();
  void AddInterfaceNT(const NetworkInterfaces::AddressSet& addresses);
  PipePtr CreateV4Socket(const SockAddr& bind);
  PipePtr CreateV6Socket(const SockAddr& bind);
  PipePtr MakePipe(std::unique_ptr<DatagramSocket> socket);
  void AddSender(PipePtr pipe);

  ConnectionPool* const pool_;
  // Service thread.
  bool initialised_ = false;
  std::atomic<uint32_t> mode_{0};
  std::vector<PipePtr> senders_;
  PipePtr ipv4Listener_;
  PipePtr ipv6Listener_;
  SockAddr ipv4Group_ = SockAddr::Any(false);
  SockAddr ipv6Group_ = SockAddr::Any(true);
  SockAddr broadcast_ = SockAddr::Any(false);

  std::mutex sentMutex_;
  bool recording_ = false;
  std::vector<SentPacket> sent_;
};
