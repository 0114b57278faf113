#include "net/UtpContext.h"

#include <algorithm>
#include <cstring>

#include "net/UtpSocket.h"
#include "util/BigEndian.h"
#include "util/Random.h"
#include "util/TimeBase.h"

namespace {

// The default clock: the monotonic clock, never going backwards, shared by
// every context of the process.
std::atomic<uint64_t> gUtpLastMicroseconds{0};
std::atomic<uint64_t> gUtpMicrosecondsOffset{0};

uint64_t UtpDefaultMicroseconds() {
  uint64_t now = GetMonotonicMicroseconds() + gUtpMicrosecondsOffset.load();
  uint64_t last = gUtpLastMicroseconds.load();
  while (now < last) {
    gUtpMicrosecondsOffset.fetch_add(last - now);
    now = last;
  }
  gUtpLastMicroseconds.store(now);
  return now;
}

bool UtpArgsPeerIsV6(const utp_callback_arguments& args) {
  return args.address != nullptr && args.address->sa_family == AF_INET6;
}

}  // namespace

int UtpContext::SizeClass(size_t length) {
  if (length <= 23) return 0;
  if (length <= 373) return 1;
  if (length <= 723) return 2;
  if (length <= 1400) return 3;
  return 4;
}

uint64_t UtpContext::Call(int slot, utp_callback_arguments& args) {
  args.context = this;
  args.callback_type = slot;
  if (callbacks[slot] != nullptr) return callbacks[slot](&args);
  switch (slot) {
    case UTP_GET_UDP_MTU:
      return UtpArgsPeerIsV6(args) ? 1232 : 1402;
    case UTP_GET_UDP_OVERHEAD:
      return UtpArgsPeerIsV6(args) ? 76 : 28;
    case UTP_GET_MILLISECONDS:
      return UtpDefaultMicroseconds() / 1000;
    case UTP_GET_MICROSECONDS:
      return UtpDefaultMicroseconds();
    case UTP_GET_RANDOM: {
      uint32_t value;
      RandomBytes(&value, sizeof(value));
      return value;
    }
    default:
      return 0;
  }
}

uint64_t UtpContext::GetMilliseconds() {
  utp_callback_arguments args{};
  return Call(UTP_GET_MILLISECONDS, args);
}

uint64_t UtpContext::GetMicroseconds() {
  utp_callback_arguments args{};
  return Call(UTP_GET_MICROSECONDS, args);
}

uint32_t UtpContext::GetRandom() {
  utp_callback_arguments args{};
  return static_cast<uint32_t>(Call(UTP_GET_RANDOM, args));
}

void UtpContext::SendTo(UtpSocket* socket, const uint8_t* data, size_t length, const UtpAddress& to,
                        uint32_t flags) {
  sockaddr_storage address;
  utp_callback_arguments args{};
  args.socket = socket;
  args.buf = data;
  args.len = length;
  args.flags = flags;
  args.address = reinterpret_cast<const sockaddr*>(&address);
  args.address_len = to.ToSockaddr(&address);
  ++sent[SizeClass(length)];
  Call(UTP_SENDTO, args);
}

void UtpContext::SendReset(const UtpAddress& to, uint32_t connid, uint16_t seq) {
  uint8_t packet[UtpSocket::kHeaderSize] = {};
  packet[0] = ST_RESET << 4 | 2;
  StoreBigEndian16(packet + 2, static_cast<uint16_t>(connid));
  StoreBigEndian16(packet + 4, static_cast<uint16_t>(GetRandom()));
  StoreBigEndian16(packet + 6, seq);
  SendTo(nullptr, packet, sizeof(packet), to, 0);
}

void UtpContext::ScheduleAck(UtpSocket* socket) {
  if (socket->ida != -1) return;
  if (ack_sockets.size() == ack_sockets.capacity())
    ack_sockets.reserve(std::max<size_t>(16, ack_sockets.size() * 2));
  socket->ida = static_cast<int>(ack_sockets.size());
  ack_sockets.push_back(socket);
}

void UtpContext::RemoveAck(UtpSocket* socket) {
  if (socket->ida == -1) return;
  UtpSocket* last = ack_sockets.back();
  ack_sockets[socket->ida] = last;
  last->ida = socket->ida;
  ack_sockets.pop_back();
  socket->ida = -1;
}
