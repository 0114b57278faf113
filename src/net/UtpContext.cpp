/*
 * Joins the engine to its owner's callbacks and keeps the list of sockets that owe an
 * acknowledgement. Time, random numbers and outgoing datagrams go through Call, which uses the
 * owner's function or else a default answer. ScheduleAck and RemoveAck keep each listed socket's
 * ida equal to its index in ack_sockets, with -1 for a socket not listed.
 */
#include "net/UtpContext.h"

#include <algorithm>
#include <cstring>

#include "net/UtpCommon.h"
#include "net/UtpSocket.h"
#include "util/BigEndian.h"

namespace {

// One clock for every context that has no time callback of its own.
UtpDefaultClock gUtpClock;

UtpDefaultKind UtpDefaultOf(int slot) {
  switch (slot) {
    case UTP_GET_UDP_MTU:
      return UtpDefaultKind::kUdpMtu;
    case UTP_GET_UDP_OVERHEAD:
      return UtpDefaultKind::kUdpOverhead;
    case UTP_GET_MILLISECONDS:
      return UtpDefaultKind::kMilliseconds;
    case UTP_GET_MICROSECONDS:
      return UtpDefaultKind::kMicroseconds;
    case UTP_GET_RANDOM:
      return UtpDefaultKind::kRandom;
    default:
      return UtpDefaultKind::kNone;
  }
}

}  // namespace

int UtpContext::SizeClass(size_t length) {
  // The bounds are inclusive: 23 bytes count in class 0, 24 in class 1, 1400 in class 3 and 1401
  // in class 4.
  if (length <= 23) return 0;
  if (length <= 373) return 1;
  if (length <= 723) return 2;
  if (length <= 1400) return 3;
  return 4;
}

uint64_t UtpContext::Call(int slot, utp_callback_arguments& args) {
  args.context = this;
  args.callback_type = slot;
  // slot is not checked here, so it must be a valid index below UTP_ARRAY_SIZE.
  if (callbacks[slot] != nullptr) return callbacks[slot](&args);
  return UtpDefaultAnswer(UtpDefaultOf(slot), args, gUtpClock);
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
  // The address lives on this stack frame, so the callback must copy it if it needs it after
  // returning.
  args.address = reinterpret_cast<const sockaddr*>(&address);
  args.address_len = to.ToSockaddr(&address);
  // Counted before the callback runs, whatever becomes of the datagram.
  ++sent[SizeClass(length)];
  Call(UTP_SENDTO, args);
}

void UtpContext::SendReset(const UtpAddress& to, uint32_t connid, uint16_t seq) {
  uint8_t packet[UtpSocket::kHeaderSize] = {};
  packet[0] = ST_RESET << 4 | 2;
  StoreBigEndian16(packet + 2, static_cast<uint16_t>(connid));
  StoreBigEndian16(packet + 4, static_cast<uint16_t>(GetRandom()));
  StoreBigEndian16(packet + 6, seq);
  // There is no socket behind this packet, so the UTP_SENDTO callback must cope with a null one.
  SendTo(nullptr, packet, sizeof(packet), to, 0);
}

void UtpContext::ScheduleAck(UtpSocket* socket) {
  // A socket is listed at most once, however many packets it has to acknowledge.
  if (socket->ida != -1) return;
  if (ack_sockets.size() == ack_sockets.capacity())
    ack_sockets.reserve(std::max<size_t>(16, ack_sockets.size() * 2));
  socket->ida = static_cast<int>(ack_sockets.size());
  ack_sockets.push_back(socket);
}

void UtpContext::RemoveAck(UtpSocket* socket) {
  if (socket->ida == -1) return;
  UtpSocket* last = ack_sockets.back();
  // The last entry fills the gap, so removal needs no search but does not keep the order: removing
  // index 0 of three moves index 2 to 0.
  ack_sockets[socket->ida] = last;
  last->ida = socket->ida;
  ack_sockets.pop_back();
  // Must come last: when the socket is itself the last entry, the line that updates last->ida has
  // just written its old index back.
  socket->ida = -1;
}
