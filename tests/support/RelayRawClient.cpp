/*
 * A blocking TCP client that sends raw bytes or packets and collects what comes back in buffer_.
 * Receive is the one place that reads the socket; the reading methods call it in a loop and take
 * packets or bytes off the front of the buffer, so what one leaves there the next one gets. Its
 * short timeout is what lets those loops look at their deadlines.
 */
#include "support/RelayRawClient.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>

#include "net/RelayPacketHeader.h"
#include "support/RelayTestPacket.h"

RelayRawClient::RelayRawClient(const SockAddr& relay, const SockAddr& source, int receiveBuffer) {
  const bool ipv6 = relay.GetFamily() == SockAddr::kFamilyIPv6;
  descriptor_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set before connect, because TCP settles its window scaling during the handshake.
  if (receiveBuffer != 0) {
    setsockopt(descriptor_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
  }
  if (source.IsSet()) {
    // A source of a prefix routed to loopback need not be an address of it.
    const int on = 1;
    setsockopt(descriptor_, IPPROTO_IP, IP_FREEBIND, &on, sizeof(on));
    sockaddr_storage from{};
    const socklen_t length = source.ToSockaddr(&from);
    // A failed bind returns before connect is tried.
    if (bind(descriptor_, reinterpret_cast<const sockaddr*>(&from), length) != 0) return;
  }
  sockaddr_storage address{};
  socklen_t length = 0;
  if (ipv6) {
    length = relay.ToSockaddr(&address);
  } else {
    // For IPv4 just the port of relay is used; the connection goes to 127.0.0.1.
    length = SockAddr(INADDR_LOOPBACK, relay.GetPort()).ToSockaddr(&address);
  }
  connected_ = connect(descriptor_, reinterpret_cast<const sockaddr*>(&address), length) == 0;
  // 50 ms for one recv, so a caller's wait can run over by about that much.
  timeval wait{0, 50000};
  setsockopt(descriptor_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  // A relay that stops reading a sender must not hang a test for ever.
  timeval sendWait{30, 0};
  setsockopt(descriptor_, SOL_SOCKET, SO_SNDTIMEO, &sendWait, sizeof(sendWait));
}

void RelayRawClient::Disconnect() {
  if (descriptor_ >= 0) close(descriptor_);
  descriptor_ = -1;
}

void RelayRawClient::ShutDown() {
  // Ends the connection in both directions but keeps the descriptor, so a thread blocked in recv
  // or send on it wakes up, and Disconnect still has to close it.
  if (descriptor_ >= 0) shutdown(descriptor_, SHUT_RDWR);
}

SockAddr RelayRawClient::LocalAddress() const {
  sockaddr_storage own{};
  socklen_t length = sizeof(own);
  if (getsockname(descriptor_, reinterpret_cast<sockaddr*>(&own), &length) != 0) return SockAddr();
  return SockAddr::FromSockaddr(own);
}

bool RelayRawClient::SendBytes(const std::vector<uint8_t>& bytes, std::atomic<uint64_t>* counter,
                               const std::atomic<bool>* waitUntil) {
  size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t sent = send(descriptor_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    // EAGAIN on this blocking socket means that the 30 s send timeout passed. With waitUntil the
    // send is tried again until the flag is true; without it the timeout is a failure.
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitUntil != nullptr &&
        !waitUntil->load())
      continue;
    if (sent <= 0) {
      sendError_ = sent < 0 ? errno : 0;
      return false;
    }
    at += static_cast<size_t>(sent);
    // Counts after each partial send, so another thread can follow the progress and the count
    // holds even if a later send fails.
    if (counter != nullptr) counter->fetch_add(static_cast<uint64_t>(sent));
  }
  return true;
}

ssize_t RelayRawClient::SendNow(const uint8_t* bytes, size_t size) {
  const ssize_t sent = send(descriptor_, bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent >= 0) return sent;
  // A full send buffer is reported as 0 bytes taken, apart from the -1 of a real error.
  if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
  sendError_ = errno;
  return -1;
}

std::vector<uint8_t> RelayRawClient::Packet(uint8_t type, uint32_t id, const PeerID& peer,
                                            size_t payload, uint8_t fill) {
  return RelayTestPacket(type, id, peer, std::vector<uint8_t>(payload, fill));
}

void RelayRawClient::Send(uint8_t type, uint32_t id, const PeerID& peer, size_t payload,
                          uint8_t fill) {
  SendBytes(Packet(type, id, peer, payload, fill));
}

void RelayRawClient::Register(const PeerID& self) {
  // The peer field carries the sender's own ID here.
  Send(Relay::kRegister, 0xFFFFFFFF, self);
}

// True means that the peer has not closed, not that bytes came: a timeout returns true with the
// buffer unchanged.
bool RelayRawClient::Receive() {
  uint8_t chunk[65536];
  const ssize_t got = recv(descriptor_, chunk, sizeof(chunk), 0);
  if (got == 0 || (got < 0 && errno == ECONNRESET)) {
    closedByPeer_ = true;
    return false;
  }
  if (got > 0) buffer_.insert(buffer_.end(), chunk, chunk + got);
  return true;
}

bool RelayRawClient::Read(RelayRawPacket* packet, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    // The buffer is looked at before the deadline, so a packet already there is returned even with
    // a wait of 0. A partial one stays until more bytes arrive.
    if (buffer_.size() >= Relay::PacketHeader::kSize) {
      const Relay::PacketHeader header = Relay::PacketHeader::Read(buffer_.data());
      if (buffer_.size() >= header.length) {
        packet->length = header.length;
        packet->id = header.id;
        packet->type = header.type;
        packet->peer = header.peer;
        // The length counts the header too, so the payload is length - kSize bytes, and none when
        // the two are equal.
        packet->payload.assign(buffer_.begin() + Relay::PacketHeader::kSize,
                               buffer_.begin() + header.length);
        buffer_.erase(buffer_.begin(), buffer_.begin() + header.length);
        return true;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!Receive()) return false;
  }
}

bool RelayRawClient::Quiet(std::chrono::milliseconds wait) {
  RelayRawPacket packet;
  // A packet that does arrive is taken off the buffer and lost to later reads. A connection closed
  // without a whole packet counts as quiet.
  return !Read(&packet, wait);
}

bool RelayRawClient::ReadType(uint8_t type, RelayRawPacket* packet) {
  // Each Read has its own wait, so packets of other types extend the total time. They are kept in
  // skipped, in order of arrival.
  while (Read(packet)) {
    if (packet->type == type) return true;
    skipped.push_back(*packet);
  }
  return false;
}

bool RelayRawClient::ReadRaw(size_t count, std::vector<uint8_t>* bytes,
                             std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (buffer_.size() < count) {
    // On failure the bytes received so far stay in the buffer for the next read.
    if (std::chrono::steady_clock::now() >= deadline || !Receive()) return false;
  }
  bytes->assign(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(count));
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(count));
  return true;
}

uint64_t RelayRawClient::Discard(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  uint64_t dropped = 0;
  // Receives at least once, even with a wait of 0.
  do {
    dropped += buffer_.size();
    buffer_.clear();
    if (!Receive()) break;
  } while (std::chrono::steady_clock::now() < deadline);
  // Needed for the bytes of the last Receive, which the loop ended without counting.
  dropped += buffer_.size();
  buffer_.clear();
  return dropped;
}

bool RelayRawClient::WaitClosed(std::chrono::milliseconds wait, std::vector<uint8_t>* before) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!closedByPeer_ && std::chrono::steady_clock::now() < deadline) Receive();
  // Includes bytes left over from earlier reads, not just those that came during this wait.
  if (before != nullptr) *before = buffer_;
  buffer_.clear();
  return closedByPeer_;
}
