#include "net/Utp2Context.h"

#include "net/UTP2Socket.h"
#include "util/BigEndian.h"
#include "util/Random.h"
#include "util/TimeBase.h"

namespace {

// The default clock of this engine: the monotonic clock, never going
// backwards, shared by every UTP2 context of the process.
std::atomic<uint64_t> gUtp2LastMicroseconds{0};
std::atomic<uint64_t> gUtp2MicrosecondsOffset{0};

uint64_t Utp2DefaultMicroseconds() {
  uint64_t now = GetMonotonicMicroseconds() + gUtp2MicrosecondsOffset.load();
  const uint64_t last = gUtp2LastMicroseconds.load();
  if (now < last) {
    gUtp2MicrosecondsOffset.fetch_add(last - now);
    now = last;
  }
  gUtp2LastMicroseconds.store(now);
  return now;
}

bool Utp2PeerIsV6(const utp_callback_arguments& args) {
  return args.address != nullptr && args.address->sa_family == AF_INET6;
}

}  // namespace

uint64_t struct_utp2_context::Call(int slot, utp_callback_arguments& args) {
  args.context2 = this;
  args.callback_type = slot;
  if (callbacks[slot] != nullptr) return callbacks[slot](&args);
  switch (slot) {
    case UTP2_GET_UDP_MTU:
      return Utp2PeerIsV6(args) ? 1232 : 1402;
    case UTP2_GET_UDP_MTU_CEILING:
      return Utp2PeerIsV6(args) ? 1232 : 1472;
    case UTP2_GET_UDP_OVERHEAD:
      return Utp2PeerIsV6(args) ? 76 : 28;
    case UTP2_GET_MILLISECONDS:
      return Utp2DefaultMicroseconds() / 1000;
    case UTP2_GET_MICROSECONDS:
      return Utp2DefaultMicroseconds();
    case UTP2_GET_RANDOM: {
      uint32_t value;
      RandomBytes(&value, sizeof(value));
      return value;
    }
    default:
      return 0;
  }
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
  packet[0] = U2_ST_RESET << 4 | 3;
  StoreBigEndian16(packet + 2, connid);
  StoreBigEndian32(packet + 4, GetRandom());
  StoreBigEndian32(packet + 8, seq);
  SendTo(nullptr, packet, sizeof(packet), to);
}
