#pragma once

#include <sys/types.h>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/PeerID.h"
#include "net/util/SockAddr.h"

// One packet read back by a raw client.
struct RelayRawPacket {
  uint32_t length = 0;
  uint32_t id = 0;
  uint8_t type = 0;
  PeerID peer;
  std::vector<uint8_t> payload;
};

// A relay client, or the console at a SOCKS port, played with raw bytes over
// a blocking loopback socket; every read is bounded in time.
class RelayRawClient {
 public:
  // From source's address when it is set (another loopback address); with
  // receiveBuffer, the socket's receive buffer is that small, so that what
  // waits for a client that does not read waits at the relay.
  explicit RelayRawClient(const SockAddr& relay, const SockAddr& source = SockAddr(),
                          int receiveBuffer = 0);
  ~RelayRawClient() { Disconnect(); }
  RelayRawClient(const RelayRawClient&) = delete;
  RelayRawClient& operator=(const RelayRawClient&) = delete;

  bool Connected() const { return connected_; }
  void Disconnect();
  // Ends the connection both ways while the descriptor stays open: a send
  // blocked on another thread returns at once.
  void ShutDown();
  // The client's own address and port.
  SockAddr LocalAddress() const;
  // False when the relay took not all of it (closed, or 30 s without room;
  // with waitUntil, a wait without room goes on until it is set).
  bool SendBytes(const std::vector<uint8_t>& bytes, std::atomic<uint64_t>* counter = nullptr,
                 const std::atomic<bool>* waitUntil = nullptr);
  // What the socket takes of bytes now, without waiting: 0 when it has no
  // room, -1 when the connection failed.
  ssize_t SendNow(const uint8_t* bytes, size_t size);
  // errno of the last send that failed.
  int SendError() const { return sendError_; }
  static std::vector<uint8_t> Packet(uint8_t type, uint32_t id, const PeerID& peer,
                                     size_t payload = 0, uint8_t fill = 0);
  void Send(uint8_t type, uint32_t id, const PeerID& peer, size_t payload = 0, uint8_t fill = 0);
  void Register(const PeerID& self);

  // The next whole packet, or false when none came within wait.
  bool Read(RelayRawPacket* packet, std::chrono::milliseconds wait = std::chrono::seconds(10));
  // Nothing arrives within wait.
  bool Quiet(std::chrono::milliseconds wait = std::chrono::milliseconds(300));
  // Reads packets until one of type comes (others are kept in order).
  bool ReadType(uint8_t type, RelayRawPacket* packet);
  bool ClosedByPeer() const { return closedByPeer_; }

  // Exactly count bytes, without framing, or false when they did not come
  // within wait (what came stays buffered).
  bool ReadRaw(size_t count, std::vector<uint8_t>* bytes,
               std::chrono::milliseconds wait = std::chrono::seconds(10));
  // Drops what is buffered and what arrives within wait; the bytes dropped.
  uint64_t Discard(std::chrono::milliseconds wait);
  // The other side closed within wait; the bytes that came before it are
  // left in *before when given.
  bool WaitClosed(std::chrono::milliseconds wait = std::chrono::seconds(10),
                  std::vector<uint8_t>* before = nullptr);

  std::vector<RelayRawPacket> skipped;

 private:
  // One bounded receive into the buffer; false on the peer's close.
  bool Receive();

  int descriptor_ = -1;
  bool connected_ = false;
  bool closedByPeer_ = false;
  int sendError_ = 0;
  std::vector<uint8_t> buffer_;
};
