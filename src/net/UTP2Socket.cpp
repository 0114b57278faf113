/*
 * Carries the receiving half of a UTP2 connection, with its owner callbacks, throttled log lines
 * and acknowledgements. ProcessIncoming checks a packet against the connection state, passes its
 * acknowledgement to the sending half and gives data and FIN to ReceivePayload. That hands
 * in-order bytes up through OnRead and parks the others in store, which DeliverStored drains once
 * a gap closes. ack_nr is the last number taken in order and unordered_seq_nr the highest seen;
 * bitmap has to agree with the keys of store.
 */
#include "net/UTP2Socket.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "net/Utp2Context.h"
#include "net/UtpCommon.h"
#include "util/BigEndian.h"

namespace {

// a is after b in 32-bit sequence space.
bool Utp2After(uint32_t a, uint32_t b) {
  // Unsigned differences wrap, so 1 is after 0xFFFFFFFF: a - b is 2 and b - a is 0xFFFFFFFE. Equal
  // numbers give false.
  return b - a > a - b;
}

}  // namespace

uint64_t UTP2Socket::Notify(int slot, utp_callback_arguments& args) {
  if (context->callbacks[slot] == nullptr) return 0;
  args.socket2 = this;
  return context->Call(slot, args);
}

void UTP2Socket::OnState(int newState) {
  utp_callback_arguments args{};
  args.state = newState;
  Notify(UTP2_ON_STATE_CHANGE, args);
}

void UTP2Socket::OnError(int code) {
  utp_callback_arguments args{};
  args.error_code = code;
  Notify(UTP2_ON_ERROR, args);
}

size_t UTP2Socket::OnRead(const uint8_t* data, size_t length) {
  // With no read callback nothing counts as taken, so the bytes stay in store instead of being
  // lost.
  if (context->callbacks[UTP2_ON_READ] == nullptr) return 0;
  utp_callback_arguments args{};
  args.buf = data;
  args.len = length;
  Notify(UTP2_ON_READ, args);
  // The callback lowers args.len to the bytes it took; left alone, it means all of them. The cap
  // keeps stored_bytes from wrapping below zero in DeliverStored.
  return std::min(args.len, length);
}

void UTP2Socket::Log(bool enabled, const char* format, ...) {
  if (!enabled || context->callbacks[UTP2_LOG] == nullptr) return;
  // A SYN from any address makes a socket that writes lines of its own: each
  // kind of line, told by its format, is written at most once an interval
  // with the count of those since.
  const uint64_t count =
      context->lineThrottles.try_emplace(format).first->second.Count(context->GetMilliseconds());
  if (count == 0) return;
  char line[4096 + 128];
  va_list list;
  va_start(list, format);
  UtpFormatLogLine(line, sizeof(line), this, peer, conn_id_recv, format, list);
  va_end(list);
  if (count > 1) {
    const size_t used = strlen(line);
    // Only the room left in line is offered, so a long line loses this suffix rather than
    // overrunning the buffer.
    snprintf(line + used, sizeof(line) - used, " (%llu since the last such line)",
             static_cast<unsigned long long>(count));
  }
  utp_callback_arguments args{};
  args.buf = reinterpret_cast<const uint8_t*>(line);
  args.len = strlen(line);
  Notify(UTP2_LOG, args);
}

// Numbers 128000 apart share a bit (5 and 128005 both use bit 5 of word 0), so callers ask only
// about numbers less than a span past ack_nr.
bool UTP2Socket::IsHeld(uint32_t seq) const {
  if (bitmap.empty()) return false;
  const uint32_t bit = seq % kReceiveSpan;
  return ((bitmap[bit / 64] >> (bit % 64)) & 1) != 0;
}

void UTP2Socket::SetHeld(uint32_t seq, bool held) {
  if (bitmap.empty()) {
    // Clearing needs no storage. ReceivePayload clears a bit for each in-order packet, and a
    // connection without gaps thus never allocates the 2000 words.
    if (!held) return;
    bitmap.resize((kReceiveSpan + 63) / 64);
  }
  const uint32_t bit = seq % kReceiveSpan;
  if (held) {
    bitmap[bit / 64] |= uint64_t{1} << (bit % 64);
  } else {
    bitmap[bit / 64] &= ~(uint64_t{1} << (bit % 64));
  }
}

// Acknowledges ack_nr alone. seq_nr is sent but not advanced, since an ack uses up no number;
// unacked and last_ack_us stay as they are, unlike in SendHoleList.
void UTP2Socket::SendPlainAck() {
  uint8_t packet[kHeaderSize] = {};
  packet[0] = U2_ST_STATE << 4 | 3;
  StoreBigEndian16(packet + 2, static_cast<uint16_t>(conn_id_send));
  StoreBigEndian32(packet + 4, seq_nr);
  StoreBigEndian32(packet + 8, ack_nr);
  Log(context->logDebug, "%s: ack: %u seq: %u", "send_ack", ack_nr, seq_nr);
  ++stats.packets_sent;
  stats.bytes_sent += sizeof(packet);
  context->SendTo(this, packet, sizeof(packet), peer);
}

// Lists the numbers missing after ack_nr as 16-bit offsets. With ack_nr 100, unordered_seq_nr 105
// and 102, 103 and 105 held, it sends upper 105, count 2 and offsets 1 and 4, 22 bytes in all.
void UTP2Socket::SendHoleList() {
  // The cap keeps each offset within its two bytes.
  const uint32_t window = std::min<uint32_t>(unordered_seq_nr - ack_nr, 65534);
  std::vector<uint8_t> packet(kHeaderSize + 6);
  packet.reserve(kHeaderSize + 6 + 2 * kMaxHoles);
  uint32_t upper = ack_nr;
  uint16_t count = 0;
  for (uint32_t offset = 1; offset <= window && count < kMaxHoles; ++offset) {
    const uint32_t s = ack_nr + offset;
    // upper follows the scan, so when kMaxHoles ends it early the list claims nothing about the
    // numbers beyond.
    upper = s;
    if (IsHeld(s)) continue;
    packet.push_back(static_cast<uint8_t>(offset >> 8));
    packet.push_back(static_cast<uint8_t>(offset));
    ++count;
  }
  packet[0] = U2_ST_STATE << 4 | 3;
  packet[1] = 4;
  StoreBigEndian16(packet.data() + 2, static_cast<uint16_t>(conn_id_send));
  StoreBigEndian32(packet.data() + 4, seq_nr);
  StoreBigEndian32(packet.data() + 8, ack_nr);
  StoreBigEndian32(packet.data() + 12, upper);
  StoreBigEndian16(packet.data() + 16, count);
  Log(context->logDebug,
      "%s(): unordered_seq_nr %u, ack_nr %u, ack window %u, offset_len %u, inbuf %u", "send_ack2",
      unordered_seq_nr, ack_nr, window, count, static_cast<unsigned>(store.size()));
  ++stats.packets_sent;
  stats.bytes_sent += packet.size();
  context->SendTo(this, packet.data(), packet.size(), peer);
  // Restarts both measures that HoleListDue goes by.
  last_ack_us = context->GetMicroseconds();
  unacked = 0;
}

bool UTP2Socket::HoleListDue(uint64_t nowUs) const {
  if (unacked == 0) return false;
  const uint64_t interval = std::clamp<uint64_t>(srtt, 10, 1000000);
  // With 255 or fewer packets in store, one unacknowledged packet is enough. The interval (srtt
  // held between 10 microseconds and a second) and the count of 256 decide only above that.
  return nowUs - last_ack_us >= interval || unacked >= 256 || store.size() <= 255;
}

void UTP2Socket::RefuseClosed(uint32_t nr) {
  context->SendReset(peer, static_cast<uint16_t>(conn_id_recv), nr);
  // Only marks the socket; it is freed later, so callers may still return through its methods.
  state = U2_DESTROY;
}

// The caller must supply at least the 12 header bytes: they are read at once, and the payload
// length is length - 12.
void UTP2Socket::ProcessIncoming(const uint8_t* data, size_t length) {
  ++stats.packets_received;
  stats.bytes_received += length;
  const uint64_t nowUs = context->GetMicroseconds();
  context->Refresh();
  const int type = data[0] >> 4;
  if (state == U2_RESET || state == U2_DESTROY || state == U2_GOT_FIN) {
    Log(context->logDebug, "Got incoming packet after socket was closed: pk_type=%d, socket=%d",
        type, state);
    return;
  }
  const uint8_t flags = data[1];
  const uint32_t nr = LoadBigEndian32(data + 4);
  const uint32_t pkAck = LoadBigEndian32(data + 8);
  // seq_nr is the next number to use, so with seq_nr 10 an ack of 10 or more names something never
  // sent. A repeated SYN is exempt so that it can reach the old-number branch below and be
  // acknowledged again.
  if (!(type == U2_ST_SYN && state == U2_SYN_RECV) && Utp2After(pkAck, seq_nr - 1)) {
    Log(context->logDebug, "got packet with invalid ack_nr=%u, last seq_nr=%u", pkAck, seq_nr - 1);
    return;
  }
  uint32_t holes = 0;
  if ((flags & 4) != 0) {
    if (length < 18) {
      Log(context->logDebug, "invalid size (%u) of selective ack (%u) (less than header)",
          static_cast<unsigned>(length), 0u);
      return;
    }
    holes = LoadBigEndian16(data + 16);
    // Two bytes per hole after the 18 fixed ones: 3 holes need 24 bytes. This is checked before
    // HoleListStep walks the entries.
    if (length < 18 + 2 * holes) {
      Log(context->logDebug, "invalid size (%u) of selective ack (%u) (%u < %u)",
          static_cast<unsigned>(length), holes, static_cast<unsigned>(length), 18 + 2 * holes);
      return;
    }
  }

  if (state == U2_SYN_SENT) {
    if (type != U2_ST_STATE) return;
    if (seq_nr != pkAck + 1) {
      Log(context->logDebug, "got invalid SYN-ACK seq_nr=%u", nr);
      return;
    }
    // The reply carries the peer's next unused number: for nr 50, ack_nr becomes 49 and the first
    // data packet, 50, is in order.
    ack_nr = unordered_seq_nr = nr - 1;
    unacked = 0;
    state = U2_CONNECTED;
    min_rtt = srtt = nowUs - connect_start_us;
    Log(context->logNormal, "outgoing handshake completed, initial rtt = %llu, nr=%u",
        static_cast<unsigned long long>(srtt), nr);
    if (context->callbacks[UTP2_ON_CONNECT] != nullptr) {
      utp_callback_arguments args{};
      Notify(UTP2_ON_CONNECT, args);
    } else {
      OnState(UTP2_STATE_CONNECT);
    }
    AckStep(pkAck, {});
    return;
  }

  if (!Utp2After(nr, ack_nr)) {
    ++stats.duplicates;
    Log(context->logDebug, "Got old Packet/Ack %u/%u", nr, ack_nr);
    if (state == U2_CONNECTED || state == U2_CONNECTED_FULL) {
      // The peer may have missed an ack; counting the packet makes a hole list due. Before the
      // connection stands, or after the FIN is sent, a plain ack goes out at once.
      ++unacked;
    } else {
      SendPlainAck();
    }
    return;
  }

  if (state == U2_SYN_RECV) {
    switch (type) {
      case U2_ST_SYN:
        Log(context->logDebug, "got SYN with different nr=%u while in SYN_RECV state", nr);
        return;
      case U2_ST_FIN:
        if (nr == ack_nr + 1) {
          ack_nr = nr;
          SendPlainAck();
          state = U2_GOT_FIN;
          OnState(UTP2_STATE_EOF);
          Log(context->logNormal, "got FIN nr=%u while in SYN_RECV state", nr);
        } else {
          Log(context->logNormal, "got unordered FIN nr=%u while in SYN_RECV state", nr);
        }
        return;
      case U2_ST_STATE:
        Log(context->logDebug, "got unexpected ST_STATE while in SYN_RECV state");
        return;
      default: {
        state = U2_CONNECTED;
        // The time since the SYN includes any wait before the peer first sent data, so it is
        // capped: 2 seconds counts as 150 ms.
        const uint64_t initial = std::min<uint64_t>(nowUs - connect_start_us, 150000);
        min_rtt = srtt = initial;
        Log(context->logNormal, "incoming handshake completed, initial rtt = %llu, nr=%u",
            static_cast<unsigned long long>(initial), nr);
        AckStep(pkAck, {});
        break;
      }
    }
  } else if (type == U2_ST_STATE && (flags & 1) != 0) {
    uint8_t pong[kHeaderSize] = {};
    pong[0] = U2_ST_STATE << 4 | 3;
    pong[1] = 2;
    StoreBigEndian16(pong + 2, static_cast<uint16_t>(conn_id_send));
    StoreBigEndian32(pong + 4, seq_nr);
    // Echoes the number of the packet being answered, not ack_nr.
    StoreBigEndian32(pong + 8, nr);
    context->SendTo(this, pong, sizeof(pong), peer);
    return;
  } else if (type == U2_ST_STATE && (flags & 4) != 0) {
    HoleListStep(pkAck, LoadBigEndian32(data + 12), data + 18, holes);
  } else {
    AckStep(pkAck, {});
  }

  // Everything written, the FIN included, has been acknowledged.
  if (state == U2_FIN_SENT && inflight.empty() && queue.empty()) {
    state = U2_DESTROY;
    return;
  }
  if (queue.size() == 1 && queue.front()->transmissions == 0 &&
      SendOne(queue.front().get()) == UTP2_SEND_OK) {
    // Moved only after a successful send; otherwise the packet keeps its place in the queue.
    std::unique_ptr<Utp2OutgoingPacket> packet = std::move(queue.front());
    queue.pop_front();
    const uint32_t seq = packet->Seq();
    inflight.emplace(seq, std::move(packet));
  }
  // An ack carries a number it does not use up. Taken as payload, it would advance ack_nr and the
  // real packet of that number would be dropped as old.
  if (type == U2_ST_STATE) return;
  if (type == U2_ST_DATA || type == U2_ST_FIN)
    ReceivePayload(type, nr, data + kHeaderSize, length - kHeaderSize);
}

void UTP2Socket::ReceivePayload(int type, uint32_t nr, const uint8_t* payload, size_t length) {
  if (type == U2_ST_FIN && !fin_received) {
    // The first FIN fixes where the stream ends; packets numbered past it are dropped.
    fin_received = true;
    fin_seq_nr = nr;
    Log(context->logNormal, "got FIN nr=%u", nr);
  }
  if (fin_received && Utp2After(nr, fin_seq_nr)) return;
  ++unacked;
  if (state == U2_FIN_SENT) {
    // The owner has closed: payload can reach nobody now, so the peer is
    // reset rather than told it arrived.
    if (length != 0) {
      RefuseClosed(nr);
    } else if (nr == ack_nr + 1) {
      ack_nr = nr;
      if (Utp2After(nr, unordered_seq_nr)) unordered_seq_nr = nr;
    }
    return;
  }
  if (nr - ack_nr >= kReceiveSpan) {
    ++stats.beyond_window;
    return;
  }
  if (IsHeld(nr)) {
    ++stats.duplicates;
    Log(context->logDebug, "Got dup packet/ack %u/%u", nr, ack_nr);
    return;
  }
  // Raised before the buffer check, so a packet refused for lack of room still shows up as a hole.
  if (Utp2After(nr, unordered_seq_nr)) unordered_seq_nr = nr;
  if (nr != ack_nr + 1) {
    // Held bytes are bounded by the receive buffer; a packet beyond it
    // stays a hole for the sender to resend later.
    if (stored_bytes + length > opt_rcvbuf) return;
    store[nr].assign(payload, payload + length);
    stored_bytes += length;
    SetHeld(nr, true);
    return;
  }
  if (length != 0) {
    const size_t taken = OnRead(payload, length);
    if (taken < length) {
      // If 600 of 1000 bytes are taken, 400 wait under the same number. ack_nr stays put, while
      // the held bit keeps the number off the hole list and makes a resend a duplicate.
      store[nr].assign(payload + taken, payload + length);
      stored_bytes += length - taken;
      SetHeld(nr, true);
      return;
    }
  }
  ++ack_nr;
  SetHeld(ack_nr, false);
  DeliverStored();
}

// Runs after ack_nr moves. With ack_nr 101 and 102, 103 and 105 in store, it delivers two packets
// and stops at 103. The end of the stream is tested on each round, so it is reported only after
// the bytes before it.
void UTP2Socket::DeliverStored() {
  size_t delivered = 0;
  for (;;) {
    if (fin_received && fin_seq_nr == ack_nr && state != U2_GOT_FIN) {
      if (!queue.empty() || !inflight.empty()) {
        // The peer closed without taking what this side still sends, and
        // resets it on arrival: a refusal, not a clean end of the stream.
        state = U2_RESET;
        OnError(UTP2_ECONNRESET);
        return;
      }
      state = U2_GOT_FIN;
      OnState(UTP2_STATE_EOF);
    }
    auto entry = store.find(ack_nr + 1);
    if (entry == store.end()) break;
    std::vector<uint8_t>& bytes = entry->second;
    if (!bytes.empty()) {
      const size_t taken = OnRead(bytes.data(), bytes.size());
      stored_bytes -= taken;
      if (taken < bytes.size()) {
        // The owner is full: the untaken rest stays first in line for the next call.
        bytes.erase(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(taken));
        break;
      }
    }
    store.erase(entry);
    ++ack_nr;
    // The number 128000 further on uses this bit and would otherwise pass for a duplicate.
    SetHeld(ack_nr, false);
    ++delivered;
  }
  Log(context->logDebug, "%s() count=%lu, seq_nr=%u", "process_unordered_packets",
      static_cast<unsigned long>(delivered), ack_nr);
}
