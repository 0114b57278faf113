/*
 * The calls a UTP2 context makes to its owner: clock, random numbers and packet output all leave
 * through Call, which runs the owner's callback for a slot or falls back to a shared default.
 * SendTo packs a datagram into callback arguments and reduces the outcome to three results.
 * SendReset builds a bare header for a peer that has no socket here and sends it the same way.
 */
#include "net/Utp2Context.h"

#include "net/UTP2Socket.h"
#include "net/UtpCommon.h"
#include "util/BigEndian.h"

namespace {

// Its own clock state, apart from generation 1's.
UtpDefaultClock gUtp2Clock;

UtpDefaultKind Utp2DefaultOf(int slot) {
  switch (slot) {
    case UTP2_GET_UDP_MTU:
      return UtpDefaultKind::kUdpMtu;
    case UTP2_GET_UDP_MTU_CEILING:
      return UtpDefaultKind::kUdpMtuCeiling;
    case UTP2_GET_UDP_OVERHEAD:
      return UtpDefaultKind::kUdpOverhead;
    case UTP2_GET_MILLISECONDS:
      return UtpDefaultKind::kMilliseconds;
    case UTP2_GET_MICROSECONDS:
      return UtpDefaultKind::kMicroseconds;
    case UTP2_GET_RANDOM:
      return UtpDefaultKind::kRandom;
    default:
      return UtpDefaultKind::kNone;
  }
}

}  // namespace

// The slot indexes the array unchecked, so it must lie below UTP2_ARRAY_SIZE. Context and slot are
// stamped into args here, which lets callers fill in only their own fields.
uint64_t struct_utp2_context::Call(int slot, utp_callback_arguments& args) {
  args.context2 = this;
  args.callback_type = slot;
  if (callbacks[slot] != nullptr) return callbacks[slot](&args);
  return UtpDefaultAnswer(Utp2DefaultOf(slot), args, gUtp2Clock);
}

uint64_t struct_utp2_context::GetMilliseconds() {
  utp_callback_arguments args{};
  return Call(UTP2_GET_MILLISECONDS, args);
}

uint64_t struct_utp2_context::GetMicroseconds() {
  utp_callback_arguments args{};
  return Call(UTP2_GET_MICROSECONDS, args);
}

uint32_t struct_utp2_context::GetRandom() {
  utp_callback_arguments args{};
  return static_cast<uint32_t>(Call(UTP2_GET_RANDOM, args));
}

// The outcome is read from args.result, not from the callback's return value, and anything but the
// two refusals counts as sent. The address lives on this stack frame, so the callback must not
// keep the pointer.
int struct_utp2_context::SendTo(UTP2Socket* socket, const uint8_t* data, size_t length,
                                const UtpAddress& to) {
  sockaddr_storage address;
  utp_callback_arguments args{};
  args.socket2 = socket;
  args.buf = data;
  args.len = length;
  args.address = reinterpret_cast<const sockaddr*>(&address);
  args.address_len = to.ToSockaddr(&address);
  Call(UTP2_SENDTO, args);
  return args.result == UTP2_SEND_AGAIN || args.result == UTP2_SEND_FAILED ? args.result
                                                                           : UTP2_SEND_OK;
}

void struct_utp2_context::SendReset(const UtpAddress& to, uint16_t connid, uint32_t seq) {
  uint8_t packet[UTP2Socket::kHeaderSize] = {};
  // Type in the high four bits, and in the low four the 3 that ProcessDatagram demands.
  packet[0] = U2_ST_RESET << 4 | 3;
  StoreBigEndian16(packet + 2, connid);
  StoreBigEndian32(packet + 4, GetRandom());
  StoreBigEndian32(packet + 8, seq);
  SendTo(nullptr, packet, sizeof(packet), to);
}
