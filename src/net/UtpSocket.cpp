/*
 * Carries a connection's bytes both ways: outgoing bytes become numbered packets held until
 * acknowledged, and arriving packets are put in order and handed to the owner. Writing queues
 * packets through WriteOutgoingPacket, and FlushPackets releases them through SendPacket and
 * SendData as the window allows. ProcessIncoming frees what the peer acknowledged, feeds the delay
 * and window control, then delivers or stores the payload. DeliverBuffered later hands on what had
 * to wait. Both directions lean on two ranges: unacknowledged packets run from seq_nr -
 * cur_window_packets to seq_nr - 1, and received ones are held from ack_nr + 1 on.
 */
#include "net/UtpSocket.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "net/UtpCommon.h"
#include "net/UtpContext.h"
#include "util/BigEndian.h"

namespace {

// Packets that may be outstanding before IsFullWindow reports a full window, whatever their size
// in bytes.
constexpr uint16_t kUtpOutstandingLimit = 1023;
// How far ahead of the next expected number a packet is still accepted, and how far behind it a
// repeat is still acknowledged again.
constexpr uint16_t kUtpReorderSpan = 1024;

// a is after b in 16-bit sequence space.
bool UtpSeqAfter(uint16_t a, uint16_t b) {
  // The shorter way round decides: for a = 2 and b = 65535 the distances are 3 and 65533, so 2 is
  // after 65535. Equal numbers, and numbers exactly 32768 apart, are not after each other in
  // either direction.
  return static_cast<uint16_t>(a - b) < static_cast<uint16_t>(b - a);
}

}  // namespace

// Yields 0 when callbacks are off or the slot is empty, so callers must be able to take 0 as an
// answer; GetRcvWindow, for one, then sees an empty read buffer.
uint64_t UtpSocket::Notify(int slot, utp_callback_arguments& args) {
  if (!callbacks_enabled || context->callbacks[slot] == nullptr) return 0;
  args.socket = this;
  return context->Call(slot, args);
}

void UtpSocket::OnState(int newState) {
  utp_callback_arguments args{};
  args.state = newState;
  Notify(UTP_ON_STATE_CHANGE, args);
}

void UtpSocket::OnError(int code) {
  utp_callback_arguments args{};
  args.error_code = code;
  Notify(UTP_ON_ERROR, args);
}

// Returns before the address conversion and the overhead query when nobody collects the
// statistics, since this runs for each datagram sent.
void UtpSocket::OnOverhead(bool sent, size_t bytes, int overheadClass) {
  if (!callbacks_enabled || context->callbacks[UTP_ON_OVERHEAD_STATISTICS] == nullptr) return;
  sockaddr_storage address;
  utp_callback_arguments query{};
  query.socket = this;
  query.address = reinterpret_cast<const sockaddr*>(&address);
  query.address_len = peer.ToSockaddr(&address);
  const uint64_t overhead = context->Call(UTP_GET_UDP_OVERHEAD, query);
  utp_callback_arguments args{};
  args.send = sent ? 1 : 0;
  args.len = bytes + overhead;
  args.type = overheadClass;
  Notify(UTP_ON_OVERHEAD_STATISTICS, args);
}

// The callback reports what it took through args.len. Without a reader nothing counts as taken, so
// the payload stays held and unacknowledged. The result never exceeds length, which lets callers
// subtract it from the size.
size_t UtpSocket::OnRead(const uint8_t* data, size_t length) {
  if (!callbacks_enabled || context->callbacks[UTP_ON_READ] == nullptr) return 0;
  utp_callback_arguments args{};
  args.buf = data;
  args.len = length;
  Notify(UTP_ON_READ, args);
  return std::min(args.len, length);
}

void UtpSocket::Log(bool enabled, const char* format, ...) {
  if (!enabled || !callbacks_enabled || context->callbacks[UTP_LOG] == nullptr) return;
  char line[4096 + 128];
  va_list list;
  va_start(list, format);
  UtpFormatLogLine(line, sizeof(line), this, peer, conn_id_recv, format, list);
  va_end(list);
  utp_callback_arguments args{};
  args.buf = reinterpret_cast<const uint8_t*>(line);
  args.len = strlen(line);
  Notify(UTP_LOG, args);
}

// Reads context and opt_sndbuf, so both must be set before the call. With drawSeed the three id
// arguments are ignored and drawn here.
void UtpSocket::Initialize(const sockaddr* address, socklen_t length, bool drawSeed,
                           uint32_t connSeed, uint32_t connIdRecv, uint32_t connIdSend) {
  peer = UtpAddress::FromSockaddr(address, length);
  if (drawSeed) {
    // Draws again while the table already has this peer with that id, because incoming packets of
    // two connections could not be told apart. The send id is one higher and wraps: 0xFFFF gives
    // 0.
    do {
      connSeed = context->GetRandom() & 0xFFFF;
    } while (context->table.Find(peer, connSeed) != nullptr);
    connIdRecv = connSeed;
    connIdSend = (connSeed + 1) & 0xFFFF;
  }
  state = CS_IDLE;
  conn_seed = static_cast<uint16_t>(connSeed);
  conn_id_recv = connIdRecv;
  conn_id_send = connIdSend;
  context->Refresh();
  const uint64_t now = context->current_ms;
  last_got_packet = last_sent_packet = now;
  last_measured_delay = now + 0x70000000;
  average_sample_time = now + 5000;
  // DecayWindow ignores losses within 100 ms of the last decay; starting 100 ms back lets the very
  // first loss count.
  last_rwin_decay = now - 100;
  our_hist.Clear(now);
  their_hist.Clear(now);
  rtt_hist.Clear(now);
  // Sets mtu_ceiling, from which mtu_last and then the one-packet starting window are derived, so
  // the order of these steps matters.
  MtuReset();
  mtu_last = mtu_ceiling;
  context->table.Insert(peer, conn_id_recv, this);
  max_window = GetPacketSize();
  ssthresh = opt_sndbuf;
}

// Payload bytes per packet: a limit of 1400 leaves 1380 after the header. A packetSize set in the
// context overrides the MTU search. The result is at least 1, so loops that cut data into packets
// make progress.
size_t UtpSocket::GetPacketSize() const {
  uint32_t limit = mtu_last != 0 ? mtu_last : mtu_ceiling;
  if (context->packetSize != nullptr) limit = context->packetSize->load(std::memory_order_relaxed);
  return limit > kHeaderSize ? limit - kHeaderSize : 1;
}

// Room left for the peer to fill: 1000 allowed with 300 held gives 700. A buffer at or over its
// limit gives 0 instead of wrapping to a huge window.
uint32_t UtpSocket::GetRcvWindow() {
  utp_callback_arguments args{};
  const uint64_t held = Notify(UTP_GET_READ_BUFFER_SIZE, args);
  return held < opt_rcvbuf ? static_cast<uint32_t>(opt_rcvbuf - held) : 0;
}

// Tells whether bytes more would overrun the window; a negative or oversized count stands for one
// full packet. With 2000 bytes in flight, a limit of 3000 and packets of 1380, 3380 exceeds it and
// the window is full.
bool UtpSocket::IsFullWindow(int64_t bytes) {
  const auto packet = static_cast<int64_t>(GetPacketSize());
  if (bytes < 0 || bytes > packet) bytes = packet;
  const size_t limit = std::min<size_t>({max_window, opt_sndbuf, wnduser});
  const bool full =
      cur_window_packets >= kUtpOutstandingLimit || cur_window + static_cast<size_t>(bytes) > limit;
  // A query with a side effect: ApplyCongestion lets the window grow only if it was found full
  // within the last second.
  if (full) last_maxed_out_window = context->current_ms;
  return full;
}

// Works on a copy of the vector because taking bytes consumes the entries. 3000 bytes with packets
// of 1380 go out as 1380, 1380 and 240 while the window lasts; the return value tells the owner
// how much was accepted.
size_t UtpSocket::WriteVector(const utp_iovec* vector, size_t count) {
  utp_iovec copy[kUtpMaxVector];
  size_t total = UtpCopyVector(vector, count, copy, &count);
  if (state != CS_CONNECTED || total == 0) return 0;
  context->Refresh();
  const size_t packet = GetPacketSize();
  size_t n = std::min(total, packet);
  size_t sent = 0;
  while (!IsFullWindow(static_cast<int64_t>(n))) {
    WriteOutgoingPacket(n, ST_DATA, copy, count);
    total -= n;
    sent += n;
    n = std::min(total, packet);
    if (n == 0) return sent;
  }
  // The full state is what later makes ProcessIncoming or CheckTimeouts announce that writing is
  // possible again, so it must be set when bytes are left over.
  if (cur_window_packets >= kUtpOutstandingLimit || IsFullWindow(-1)) state = CS_CONNECTED_FULL;
  return sent;
}

void UtpSocket::WriteOutgoingPacket(size_t payload, int type, utp_iovec* vector, size_t count) {
  // With nothing outstanding the old deadline may lie in the past; it is restarted so that the new
  // packet gets a whole time-out.
  if (cur_window_packets == 0) {
    retransmit_timeout = rto;
    timeout_deadline = context->current_ms + rto;
  }
  const size_t packet = GetPacketSize();
  do {
    UtpOutgoingPacket* newest =
        cur_window_packets > 0 ? outbuf.Get(static_cast<uint16_t>(seq_nr - 1)) : nullptr;
    // Tops up the newest data packet while it is unsent; a packet sent once must keep its content,
    // as the peer may already have it. With 1380 per packet, a newest packet of 240 and 1380 new
    // bytes, 1140 are appended and 240 open a new packet.
    const bool append = payload > 0 && newest != nullptr && newest->transmissions == 0 &&
                        (newest->data[0] >> 4) == ST_DATA && newest->payload < packet;
    UtpOutgoingPacket* target = newest;
    size_t added;
    if (append) {
      added = std::min(payload, packet - newest->payload);
      const size_t at = newest->data.size();
      newest->data.resize(at + added);
      UtpTakeFromVector(vector, count, newest->data.data() + at, added);
      newest->payload += static_cast<uint32_t>(added);
    } else {
      added = payload;
      auto fresh = std::make_unique<UtpOutgoingPacket>();
      fresh->data.resize(kHeaderSize + added);
      UtpTakeFromVector(vector, count, fresh->data.data() + kHeaderSize, added);
      fresh->payload = static_cast<uint32_t>(added);
      // The number is written once, when the packet is made; SendPacket reads it back from here.
      StoreBigEndian16(fresh->data.data() + 4, seq_nr);
      target = fresh.get();
      // Growth must come before the slot is taken: otherwise the new packet could land on the slot
      // of one still unacknowledged.
      outbuf.Ensure(static_cast<uint16_t>(seq_nr - cur_window_packets), cur_window_packets + 1u);
      outbuf.Slot(seq_nr) = std::move(fresh);
      // Both counters move together, which keeps seq_nr - cur_window_packets pointing at the
      // oldest packet.
      ++seq_nr;
      ++cur_window_packets;
    }
    uint8_t* header = target->data.data();
    header[0] = static_cast<uint8_t>(type << 4 | 2);
    header[1] = 0;
    StoreBigEndian16(header + 2, static_cast<uint16_t>(conn_id_send));
    StoreBigEndian16(header + 6, ack_nr);
    last_advertised_window = GetRcvWindow();
    StoreBigEndian32(header + 16, last_advertised_window);
    payload -= added;
  } while (payload > 0);
  FlushPackets();
}

// Sends packets never sent or marked for resending, oldest first, and passes over empty slots and
// packets in flight. Returns true when the window stopped it.
bool UtpSocket::FlushPackets() {
  const size_t packet = GetPacketSize();
  for (uint16_t i = static_cast<uint16_t>(seq_nr - cur_window_packets); i != seq_nr; ++i) {
    UtpOutgoingPacket* pkt = outbuf.Get(i);
    if (pkt == nullptr || (pkt->transmissions > 0 && pkt->need_resend == 0)) continue;
    if (IsFullWindow(-1)) return true;
    const bool newest = i == static_cast<uint16_t>(seq_nr - 1);
    // A short last packet waits while others are outstanding, so that later writes can fill it.
    // ProcessIncoming sends it once it is the only one left.
    if (newest && cur_window_packets > 1 && pkt->payload < packet) continue;
    SendPacket(pkt);
  }
  return false;
}

void UtpSocket::SendPacket(UtpOutgoingPacket* packet) {
  // Counted as in flight on the first sending, or when a time-out had taken it out. A resend of a
  // packet still counted must not add its bytes twice.
  if (packet->transmissions == 0 || packet->need_resend != 0) cur_window += packet->payload;
  packet->need_resend = 0;
  // The packet may have waited since it was built, so it takes the newest acknowledgement along.
  StoreBigEndian16(packet->data.data() + 6, ack_nr);
  packet->time_sent = context->GetMicroseconds();
  if (packet->transmissions > 0) last_resend_us = packet->time_sent;
  if (context->current_ms >= mtu_discover_time) MtuReset();
  uint32_t flags = 0;
  const uint16_t seq = LoadBigEndian16(packet->data.data() + 4);
  // A first sending larger than the known-good floor doubles as a size probe, one at a time. With
  // floor 576 and ceiling 1402, a 1400-byte datagram qualifies and a 500-byte one does not.
  // mtu_probe_seq 0 means that no probe is out.
  if (mtu_floor < mtu_ceiling && packet->length() > mtu_floor && packet->length() <= mtu_ceiling &&
      mtu_probe_seq == 0 && seq_nr != 1 && packet->transmissions == 0) {
    mtu_probe_seq = seq;
    mtu_probe_size = packet->length();
    flags = 2;
    Log(context->logMtu, "MTU [PROBE] floor:%d ceiling:%d current:%d", mtu_floor, mtu_ceiling,
        mtu_last);
  }
  ++packet->transmissions;
  const int overheadClass = state == CS_SYN_SENT ? 1 : (packet->transmissions == 1 ? 0 : 5);
  SendData(packet->data.data(), packet->data.size(), overheadClass, flags);
}

void UtpSocket::SendData(uint8_t* data, size_t length, int overheadClass, uint32_t flags) {
  // Stamped at the last moment, so a resend carries its own sending time, and the peer gets our
  // latest measurement of its delay.
  StoreBigEndian32(data + 8, static_cast<uint32_t>(context->GetMicroseconds()));
  StoreBigEndian32(data + 12, reply_delay);
  last_sent_packet = context->current_ms;
  stats.nbytes_xmit += length;
  ++stats.nxmit;
  // For a first sending just the header counts as overhead; for other classes the whole datagram
  // does.
  if (overheadClass == 0) {
    OnOverhead(true, kHeaderSize, 4);
  } else {
    OnOverhead(true, length, overheadClass);
  }
  context->SendTo(this, data, length, peer, flags);
  // What was just sent carried an acknowledgement, so one still scheduled is dropped.
  context->RemoveAck(this);
}

// Sends seq_nr without advancing it, since an acknowledgement takes up no number of its own. A
// keep-alive repeats the number before the current one.
void UtpSocket::SendAck(bool keepAlive) {
  uint8_t packet[kHeaderSize + 6] = {};
  size_t length = kHeaderSize;
  packet[0] = ST_STATE << 4 | 2;
  StoreBigEndian16(packet + 2, static_cast<uint16_t>(conn_id_send));
  StoreBigEndian16(packet + 4, seq_nr);
  StoreBigEndian16(packet + 6, keepAlive ? static_cast<uint16_t>(ack_nr - 1) : ack_nr);
  last_advertised_window = GetRcvWindow();
  StoreBigEndian32(packet + 16, last_advertised_window);
  // Bit i of the mask stands for ack_nr + 2 + i, because ack_nr + 1 is the packet still missing.
  // With ack_nr 10 and packet 13 held, bit 1 of the first mask byte is set.
  if (buffered_count != 0 && state < CS_GOT_FIN) {
    packet[1] = 1;
    packet[kHeaderSize] = 0;
    packet[kHeaderSize + 1] = 4;
    // Only what is held is reported: a bit read past the held range would
    // report the entry it wraps onto, and the sender would free a packet
    // that never arrived and could never be sent again.
    for (size_t i = 0; i < 30; ++i) {
      if (Held(static_cast<uint16_t>(ack_nr + 2 + i)) != nullptr) {
        packet[kHeaderSize + 2 + i / 8] |= static_cast<uint8_t>(1u << (i % 8));
      }
    }
    length += 6;
  }
  SendData(packet, length, 3, 0);
}

void UtpSocket::ScheduleAck() {
  context->ScheduleAck(this);
}

// Keeps a packet until its turn; distance is its offset from ack_nr + 1, so with ack_nr 10 packet
// 13 has distance 2 and needs 3 slots. Returns false for a number after the FIN or one already
// held. Empty payload is stored too: the slot being filled marks the number as received.
bool UtpSocket::StoreReceived(uint16_t seq, uint16_t distance, const uint8_t* data, size_t length) {
  if (fin_received && UtpSeqAfter(seq, fin_seq_nr)) return false;
  inbuf.Ensure(static_cast<uint16_t>(ack_nr + 1), distance + 1u);
  // Taken after Ensure, because growing replaces the array this reference points into.
  std::unique_ptr<std::vector<uint8_t>>& slot = inbuf.Slot(seq);
  if (slot != nullptr) {
    ++stats.nduprecv;
    return false;
  }
  slot = std::make_unique<std::vector<uint8_t>>(data, data + length);
  ++buffered_count;
  return true;
}

void UtpSocket::RefuseClosed(uint16_t seq) {
  context->SendReset(peer, conn_id_recv, seq);
  state = CS_DESTROY;
}

// The caller must pass at least the 20 header bytes, as the fixed fields are read directly. With
// handshake set, processing ends once the header has been checked and the receive numbering and
// time are updated.
void UtpSocket::ProcessIncoming(const uint8_t* data, size_t length, bool handshake) {
  ++stats.nrecv;
  stats.nbytes_recv += length;
  ++context->received[UtpContext::SizeClass(length)];
  context->Refresh();
  const int type = data[0] >> 4;
  if (type >= 5) return;
  current_us = context->GetMicroseconds();
  const uint16_t pkSeq = LoadBigEndian16(data + 4);
  const uint16_t pkAck = LoadBigEndian16(data + 6);

  // Drops acknowledgements of packets not yet created or too far back. With seq_nr 100 and 5
  // outstanding, 91 to 99 pass. A repeated SYN is exempt.
  if (!(type == ST_SYN && state == CS_SYN_RECV)) {
    const auto last = static_cast<uint16_t>(seq_nr - 1);
    const uint32_t window = cur_window_packets + 3u > 0xFFFF ? 3 : cur_window_packets + 3u;
    if (UtpSeqAfter(pkAck, last) || UtpSeqAfter(static_cast<uint16_t>(last - window), pkAck))
      return;
  }

  const uint8_t* sack = nullptr;
  uint8_t sackLength = 0;
  size_t offset = kHeaderSize;
  // Walks the chain of extensions, each giving the next type, its length and its body; the length
  // is checked before each read. Unknown types are skipped.
  for (int extension = data[1]; extension != 0;) {
    if (offset + 2 > length) return;
    const int next = data[offset];
    const uint8_t extLength = data[offset + 1];
    offset += 2;
    if (offset + extLength > length) return;
    if (extension == 1) {
      sack = data + offset;
      sackLength = extLength;
    } else if (extension == 2) {
      if (extLength != 8) return;
      std::memcpy(extensions, data + offset, 8);
    }
    offset += extLength;
    extension = next;
  }
  const uint8_t* payload = data + offset;
  const size_t payloadLength = length - offset;

  // The peer's first answer sets the receive numbering, making that packet the next one expected.
  if (state == CS_SYN_SENT) ack_nr = static_cast<uint16_t>(pkSeq - 1);
  last_got_packet = context->current_ms;
  if (handshake) return;

  // Distance past the next expected number: with ack_nr 10, packet 11 gives 0, 13 gives 2 and the
  // repeat 10 gives 65535.
  const auto seqnr = static_cast<uint16_t>(pkSeq - ack_nr - 1);
  if (seqnr >= kUtpReorderSpan) {
    // An old packet is acknowledged again, as the peer may be repeating it because the earlier
    // acknowledgement was lost.
    if (seqnr >= 0x10000 - kUtpReorderSpan && type != ST_STATE) ScheduleAck();
    return;
  }

  // Number of packets newly covered: with seq_nr 100 and 5 outstanding, an acknowledgement of 96
  // gives 96 - 94 = 2. An older one wraps to a large value and counts as none.
  uint16_t acks = static_cast<uint16_t>(pkAck - (seq_nr - 1 - cur_window_packets));
  if (acks > cur_window_packets) acks = 0;

  if (cur_window_packets > 0) {
    if (pkAck == static_cast<uint16_t>(seq_nr - cur_window_packets - 1)) {
      ++dup_acks;
      // Three repeats with the probe as the oldest packet are read as the probe being too large,
      // which lowers the ceiling. If another packet is missing, the probe is abandoned without a
      // verdict.
      if (dup_acks == 3 && mtu_probe_seq != 0) {
        if (pkAck == static_cast<uint16_t>(mtu_probe_seq - 1)) {
          mtu_ceiling = mtu_probe_size - 1;
          MtuSearchUpdate();
          Log(context->logMtu, "MTU [DUPACK] floor:%d ceiling:%d current:%d", mtu_floor,
              mtu_ceiling, mtu_last);
        } else {
          mtu_probe_seq = 0;
          mtu_probe_size = 0;
        }
      }
    } else {
      dup_acks = 0;
    }
  }

  // A first pass that measures without freeing, since AckPacket below destroys the send times and
  // sizes. minRtt stays at its maximum if nothing was acknowledged.
  size_t ackedBytes = 0;
  uint64_t minRtt = UINT64_MAX;
  for (uint16_t i = 0; i < acks; ++i) {
    const auto seq = static_cast<uint16_t>(seq_nr - cur_window_packets + i);
    UtpOutgoingPacket* pkt = outbuf.Get(seq);
    if (pkt == nullptr || pkt->transmissions == 0) continue;
    ackedBytes += pkt->payload;
    if (mtu_probe_seq != 0 && seq == mtu_probe_seq) MtuProbeAcked(pkt->transmissions == 1);
    minRtt = std::min<uint64_t>(minRtt,
                                pkt->time_sent < current_us ? current_us - pkt->time_sent : 50000);
  }
  if (sack != nullptr && cur_window_packets > 0) {
    ackedBytes += SelectiveAckBytes(static_cast<uint16_t>(pkAck + 2), sack, sackLength, minRtt);
  }

  MeasureDelay(data, ackedBytes, minRtt);

  wnduser = LoadBigEndian32(data + 16);
  // CheckTimeouts reopens the window by itself after these 15 seconds, in case the peer's update
  // never arrives.
  if (wnduser == 0) zerowindow_time = context->current_ms + 15000;

  if (type == ST_STATE && state == CS_SYN_SENT) {
    state = CS_CONNECTED;
    if (callbacks_enabled && context->callbacks[UTP_ON_CONNECT] != nullptr) {
      utp_callback_arguments args{};
      Notify(UTP_ON_CONNECT, args);
    } else {
      OnState(UTP_STATE_CONNECT);
    }
  } else if (type == ST_DATA && state == CS_SYN_RECV) {
    state = CS_CONNECTED;
  } else if (state == CS_FIN_SENT && acks == cur_window_packets) {
    state = CS_DESTROY;
  }

  if (UtpSeqAfter(static_cast<uint16_t>(pkAck + 1), fast_resend_nr))
    fast_resend_nr = static_cast<uint16_t>(pkAck + 1);

  for (uint16_t i = 0; i < acks; ++i) {
    if (AckPacket(static_cast<uint16_t>(seq_nr - cur_window_packets)) == 2) break;
    --cur_window_packets;
  }
  // Passes over packets that selective acknowledgements freed earlier: if 96 and 97 are gone when
  // 95 is acknowledged, the oldest becomes 98.
  while (cur_window_packets > 0 &&
         outbuf.Get(static_cast<uint16_t>(seq_nr - cur_window_packets)) == nullptr) {
    --cur_window_packets;
  }
  if (cur_window_packets == 1) {
    UtpOutgoingPacket* only = outbuf.Get(static_cast<uint16_t>(seq_nr - 1));
    if (only != nullptr && only->transmissions == 0) SendPacket(only);
  }

  if (fast_timeout_mode) {
    // Only what was in flight at the time-out is sent again in order: past
    // it, every acknowledgement would resend a packet that arrived, and the
    // resend point would run ahead of the selective acknowledgements' holes.
    const auto oldest = static_cast<uint16_t>(seq_nr - cur_window_packets);
    if (oldest == fast_resend_nr && UtpSeqAfter(timeout_nr, oldest)) {
      UtpOutgoingPacket* pkt = outbuf.Get(fast_resend_nr);
      if (pkt != nullptr && pkt->transmissions > 0) {
        ++stats.fastrexmit;
        SendPacket(pkt);
      }
      // Moves on so that each acknowledgement resends one packet; a repeat that leaves the oldest
      // where it was no longer matches and ends the mode.
      ++fast_resend_nr;
    } else {
      fast_timeout_mode = false;
    }
  }

  if (sack != nullptr && cur_window_packets > 0)
    SelectiveAck(static_cast<uint16_t>(pkAck + 2), sack, sackLength);

  if (state == CS_CONNECTED_FULL && !IsFullWindow(-1)) {
    state = CS_CONNECTED;
    OnState(UTP_STATE_WRITABLE);
  }

  if (type == ST_STATE) return;

  if (state == CS_CONNECTED || state == CS_CONNECTED_FULL) {
    if (type == ST_FIN && !fin_received) {
      fin_received = true;
      fin_seq_nr = pkSeq;
    }
    if (seqnr != 0) {
      if (!StoreReceived(pkSeq, seqnr, payload, payloadLength)) return;
    } else if (payloadLength == 0) {
      ++ack_nr;
    } else if (Held(pkSeq) == nullptr) {
      if (buffered_count != 0) {
        if (!StoreReceived(pkSeq, 0, payload, payloadLength)) return;
      } else {
        const size_t taken = OnRead(payload, payloadLength);
        if (taken == payloadLength) {
          // Acknowledged only once the owner has taken all of it. If 600 of 1000 bytes were taken,
          // the other 400 are stored under the same number for DeliverBuffered.
          ++ack_nr;
        } else if (!StoreReceived(pkSeq, 0, payload + taken, payloadLength - taken)) {
          return;
        }
      }
    }
    ScheduleAck();
  } else if (state == CS_FIN_SENT) {
    // The owner has closed: payload that arrives now can reach nobody, so the
    // peer is told at once rather than have it acknowledged.
    if (payloadLength != 0) {
      RefuseClosed(pkSeq);
      return;
    }
    if (type == ST_FIN && !fin_received) {
      fin_received = true;
      fin_seq_nr = pkSeq;
    }
    if (seqnr != 0) {
      // Stored empty: after closing just the number matters, so that ack_nr can pass it when the
      // gap fills.
      if (!StoreReceived(pkSeq, seqnr, payload, 0)) return;
    } else {
      ++ack_nr;
    }
    ScheduleAck();
  }
}

// Hands held packets to the owner in order until a gap, a partial read or the FIN.
void UtpSocket::DeliverBuffered() {
  const uint16_t acked = ack_nr;
  for (;;) {
    if (fin_received && fin_seq_nr == ack_nr) {
      if (state != CS_FIN_SENT) {
        state = CS_GOT_FIN;
        // Measured in milliseconds: with rto at 1000 the smaller value is 60. CheckTimeouts moves
        // the socket on when it passes.
        timeout_deadline = context->current_ms + std::min<uint32_t>(3 * rto, 60);
        OnState(UTP_STATE_EOF);
      }
      SendAck();
      buffered_count = 0;
      return;
    }
    const auto next = static_cast<uint16_t>(ack_nr + 1);
    std::vector<uint8_t>* entry = buffered_count != 0 ? Held(next) : nullptr;
    // What the pass handed on is acknowledged at once: the sender has no
    // other way to learn of it until its next datagram, and times out first.
    if (entry == nullptr) {
      if (ack_nr != acked) ScheduleAck();
      return;
    }
    if (!entry->empty() && state != CS_FIN_SENT) {
      const size_t taken = OnRead(entry->data(), entry->size());
      if (taken < entry->size()) {
        // The rest stays at the front of the entry and ack_nr does not move, so the next pass
        // continues at the right byte.
        entry->erase(entry->begin(), entry->begin() + static_cast<ptrdiff_t>(taken));
        if (ack_nr != acked) ScheduleAck();
        return;
      }
    }
    ++ack_nr;
    // The slot must be emptied, as later numbers share it: with 16 slots, 11 and 27 use the same
    // one, and 27 would look like a duplicate.
    inbuf.Slot(next).reset();
    --buffered_count;
  }
}
