// The sending half of a UTP2 socket: the send queue, the paced flush, the
// acknowledgement and hole-list steps, time-outs and MTU values.
#include <algorithm>
#include <cstring>

#include "net/UTP2Socket.h"
#include "net/Utp2Context.h"
#include "net/UtpCommon.h"
#include "util/BigEndian.h"

namespace {

constexpr uint32_t kUtp2MaxBurst = 200;

bool Utp2SeqAfter(uint32_t a, uint32_t b) {
  return b - a > a - b;
}

}  // namespace

size_t UTP2Socket::PacketSize() const {
  if (context->packetSize != nullptr) return context->packetSize->load(std::memory_order_relaxed);
  if (mtu_current != 0) return mtu_current;
  return std::min(mtu_ceiling, mtu_fallback);
}

void UTP2Socket::MtuReset() {
  sockaddr_storage address;
  utp_callback_arguments args{};
  args.socket2 = this;
  args.address = reinterpret_cast<const sockaddr*>(&address);
  args.address_len = peer.ToSockaddr(&address);
  mtu_fallback = static_cast<uint16_t>(context->Call(UTP2_GET_UDP_MTU, args));
  mtu_ceiling = static_cast<uint16_t>(context->Call(UTP2_GET_UDP_MTU_CEILING, args));
  mtu_current = mtu_ceiling;
  mtu_floor = 576;
  Log(context->logMtu, "MTU [RESET] floor:%d ceiling:%d current:%d", mtu_floor, mtu_ceiling,
      mtu_current);
  congestion->SetPacketSize(static_cast<uint32_t>(PacketSize() - kHeaderSize));
}

size_t UTP2Socket::WriteVector(const utp_iovec* vector, size_t count) {
  utp_iovec copy[kUtpMaxVector];
  size_t total = UtpCopyVector(vector, count, copy, &count);
  if (state != U2_CONNECTED || total == 0) return 0;
  context->Refresh();
  const size_t payload = PacketSize() > kHeaderSize ? PacketSize() - kHeaderSize : 1;
  size_t chunk = std::min(total, payload);
  size_t sent = 0;
  while (queue.size() * payload <= opt_sndbuf) {
    WritePacket(chunk, U2_ST_DATA, copy, count);
    total -= chunk;
    sent += chunk;
    chunk = std::min(payload, total);
    if (chunk == 0) return sent;
  }
  state = U2_CONNECTED_FULL;
  return sent;
}

void UTP2Socket::WritePacket(size_t payload, int type, utp_iovec* vector, size_t count) {
  if (queue.empty() && inflight.empty()) {
    retransmit_timeout = rto;
    deadline = context->current_ms + rto;
  }
  const size_t packet = PacketSize() > kHeaderSize ? PacketSize() - kHeaderSize : 1;
  do {
    Utp2OutgoingPacket* newest = queue.empty() ? nullptr : queue.back().get();
    size_t added;
    if (payload > 0 && newest != nullptr && newest->transmissions == 0 &&
        (newest->data[0] >> 4) == U2_ST_DATA && newest->payload < packet) {
      added = std::min(payload, packet - newest->payload);
      const size_t at = newest->data.size();
      newest->data.resize(at + added);
      UtpTakeFromVector(vector, count, newest->data.data() + at, added);
      newest->payload += static_cast<uint32_t>(added);
    } else {
      added = payload;
      auto fresh = std::make_unique<Utp2OutgoingPacket>();
      fresh->data.resize(kHeaderSize + added);
      UtpTakeFromVector(vector, count, fresh->data.data() + kHeaderSize, added);
      fresh->payload = static_cast<uint32_t>(added);
      uint8_t* header = fresh->data.data();
      header[0] = static_cast<uint8_t>(type << 4 | 3);
      StoreBigEndian16(header + 2, static_cast<uint16_t>(conn_id_send));
      StoreBigEndian32(header + 4, seq_nr);
      StoreBigEndian32(header + 8, ack_nr);
      queue.push_back(std::move(fresh));
      ++seq_nr;
    }
    payload -= added;
  } while (payload > 0);
}

int UTP2Socket::SendOne(Utp2OutgoingPacket* packet) {
  StoreBigEndian32(packet->data.data() + 8, ack_nr);
  packet->time_sent = context->GetMicroseconds();
  const int result = context->SendTo(this, packet->data.data(), packet->data.size(), peer);
  if (result != UTP2_SEND_OK) {
    ++stats.send_failed;
    return result;
  }
  ++stats.packets_sent;
  stats.bytes_sent += packet->data.size();
  if (packet->transmissions > 0) ++stats.retransmissions;
  ++packet->transmissions;
  if (packet->transmissions == 1) {
    last_first_sent = packet->Seq();
    packet->has_snapshot = true;
    packet->snapshot_lost = stats.lost;
    packet->snapshot_acked = stats.acked;
    packet->snapshot_inflight = static_cast<uint32_t>(inflight.size());
  } else {
    packet->has_snapshot = false;
  }
  return UTP2_SEND_OK;
}

uint32_t UTP2Socket::Flush() {
  const uint64_t now = context->GetMicroseconds();
  if (now - last_flush > 10000) ++stats.flush_gaps;
  ++stats.flushes;
  last_flush = now;
  const size_t packet = PacketSize() > kHeaderSize ? PacketSize() - kHeaderSize : 1;
  uint32_t sent = 0;
  size_t index = 0;
  for (size_t walked = 0, length = queue.size(); walked < length && index < queue.size();
       ++walked) {
    Utp2OutgoingPacket* pkt = queue[index].get();
    if (overflow && pkt->transmissions == 0) {
      ++index;
      continue;
    }
    if (congestion->GetWindow() < inflight.size()) break;
    if (now - burst_start > 999) {
      const float interval = congestion->GetSendInterval();
      const double size =
          interval > 0 ? static_cast<double>(now - burst_start) / interval : kUtp2MaxBurst;
      burst_size = static_cast<uint32_t>(std::clamp<double>(size, 1, kUtp2MaxBurst));
      burst_sent = 0;
      burst_start = now;
    }
    if (burst_sent >= burst_size) break;
    ++burst_sent;
    if (pkt->Seq() == seq_nr - 1 && pkt->payload < packet && pkt->transmissions == 0 &&
        queue.size() <= 1 && !inflight.empty()) {
      break;
    }
    if (SendOne(pkt) != UTP2_SEND_OK) break;
    ++sent;
    std::unique_ptr<Utp2OutgoingPacket> owned = std::move(queue[index]);
    queue.erase(queue.begin() + static_cast<ptrdiff_t>(index));
    const uint32_t seq = owned->Seq();
    inflight.emplace(seq, std::move(owned));
  }
  return sent;
}

void UTP2Socket::Requeue(std::unique_ptr<Utp2OutgoingPacket> packet) {
  const uint32_t seq = packet->Seq();
  auto at = std::upper_bound(
      queue.begin(), queue.end(), seq,
      [](uint32_t value, const auto& queued) { return Utp2SeqLess()(value, queued->Seq()); });
  queue.insert(at, std::move(packet));
}

int64_t UTP2Socket::AckStep(uint32_t bound, const std::unordered_set<uint32_t>& missing) {
  const uint64_t now = context->GetMicroseconds();
  context->Refresh();
  int64_t age = -1;
  uint32_t sampleSeq = 0;
  const Utp2OutgoingPacket* sample = nullptr;
  Utp2OutgoingPacket sampleCopy;
  uint32_t acked = 0;
  for (auto it = inflight.begin(); it != inflight.end() && !Utp2SeqAfter(it->first, bound);) {
    if (missing.count(it->first) != 0) {
      ++it;
      continue;
    }
    Utp2OutgoingPacket* pkt = it->second.get();
    if (pkt->transmissions == 1 && static_cast<int64_t>(now - pkt->time_sent) > age) {
      age = static_cast<int64_t>(now - pkt->time_sent);
      sampleSeq = it->first;
      sampleCopy.has_snapshot = pkt->has_snapshot;
      sampleCopy.snapshot_acked = pkt->snapshot_acked;
      sampleCopy.snapshot_lost = pkt->snapshot_lost;
      sampleCopy.snapshot_inflight = pkt->snapshot_inflight;
      sample = &sampleCopy;
    }
    ++stats.acked;
    ++acked;
    it = inflight.erase(it);
  }
  for (size_t index = 0; index < queue.size() && !Utp2SeqAfter(queue[index]->Seq(), bound);) {
    if (missing.count(queue[index]->Seq()) != 0) {
      ++index;
      continue;
    }
    queue.erase(queue.begin() + static_cast<ptrdiff_t>(index));
    ++stats.acked;
    ++acked;
  }
  if (acked > 0 && queue.empty() && inflight.empty()) {
    deadline = 0;
    if (state != U2_FIN_SENT) OnState(UTP2_STATE_ALL_ACKED);
  }
  if (!queue.empty() || !inflight.empty()) {
    retransmit_timeout = rto;
    deadline = context->current_ms + rto;
    retransmit_count = 0;
  }
  if (sample != nullptr && age > 0) {
    congestion->OnAck(last_first_sent + 1 - sampleSeq, stats.acked - sample->snapshot_acked,
                      stats.lost - sample->snapshot_lost, static_cast<uint64_t>(age),
                      sample->snapshot_inflight);
    if (missing.empty()) Log(context->logDebug, "%s() pk_ack_nr=%u", "process_ack", bound);
  }
  return age > 0 ? age : -1;
}

void UTP2Socket::HoleListStep(uint32_t ackNr, uint32_t upperBound, const uint8_t* entries,
                              uint32_t count) {
  if (last_selective_ack_nr == 0) last_selective_ack_nr = ackNr;
  if (Utp2SeqAfter(last_selective_ack_nr, upperBound)) {
    Log(context->logDebug,
        "%s() out of order selective ack (%u) - acks_ceil: %u, window: %u, last_selective_ack_nr: "
        "%u",
        "process_selective_ack", ackNr, upperBound, upperBound - ackNr, last_selective_ack_nr);
    return;
  }
  congestion->SetTimedOut(false);
  last_selective_ack_nr = upperBound;
  overflow = count > 499 || upperBound - ackNr == 65534;
  congestion->SetOverflow(overflow);
  const uint64_t now = context->GetMicroseconds();
  std::unordered_set<uint32_t> missing;
  for (uint32_t i = count; i-- > 0;) {
    const uint32_t s = ackNr + LoadBigEndian16(entries + 2 * i);
    missing.insert(s);
    auto it = inflight.find(s);
    if (it == inflight.end()) continue;
    const Utp2OutgoingPacket* pkt = it->second.get();
    const uint64_t since = now - pkt->time_sent;
    const bool isLost = pkt->transmissions == 1 || (pkt->transmissions == 2 && since > 2 * srtt) ||
                        (pkt->transmissions >= 3 && since > srtt);
    if (!isLost) continue;
    Requeue(std::move(it->second));
    inflight.erase(it);
    ++stats.lost;
  }
  const uint32_t ackedBefore = stats.acked;
  const int64_t sample = AckStep(upperBound, missing);
  if (sample > 0 && !overflow) {
    srtt = (static_cast<uint64_t>(sample) + 7 * srtt) / 8;
    min_rtt = std::min(min_rtt, static_cast<uint64_t>(sample));
    rto = std::max<uint32_t>(static_cast<uint32_t>(srtt / 250), 1000);
  }
  Log(context->logDebug,
      "selack - ack=%u, acked=%u, upper_bound=%u, ack_window=%u, lost=%d, seq=%u, overflow=%d, "
      "rtt=%llu/%lluus, "
      "send_queue=%u, in_flight=%u, %s",
      ackNr, stats.acked - ackedBefore, upperBound, upperBound - ackNr, static_cast<int>(count),
      seq_nr, overflow ? 1 : 0, static_cast<unsigned long long>(min_rtt),
      static_cast<unsigned long long>(srtt), static_cast<unsigned>(queue.size()),
      static_cast<unsigned>(inflight.size()), congestion->Describe());
}

void UTP2Socket::TimeoutStep() {
  if (context->logNormal && (stats.packets_sent != logged.packets_sent ||
                             stats.packets_received != logged.packets_received)) {
    Log(true, "sent:%u recv:%u lost:%u dups:%u ludr:%u fl:%u/%u ibdr:%u sq:%u if:%u ib:%u of:%u %s",
        stats.packets_sent, stats.packets_received, stats.lost, stats.duplicates, stats.send_failed,
        stats.flushes, stats.flush_gaps, stats.beyond_window, static_cast<unsigned>(queue.size()),
        static_cast<unsigned>(inflight.size()), static_cast<unsigned>(store.size()),
        overflow ? 1u : 0u, congestion->Describe());
    logged = stats;
  }
  if (state == U2_CONNECTED || state == U2_CONNECTED_FULL) DeliverStored();
  switch (state) {
    case U2_SYN_SENT:
    case U2_SYN_RECV:
    case U2_CONNECTED:
    case U2_CONNECTED_FULL:
    case U2_FIN_SENT:
      break;
    default:
      return;
  }
  const uint64_t now = context->current_ms;
  if (deadline == 0 || deadline > now) return;
  const uint32_t newTimeout = state == U2_SYN_SENT ? retransmit_timeout : retransmit_timeout * 2;
  if (state == U2_SYN_RECV || retransmit_count > 2) {
    if (state == U2_FIN_SENT) {
      state = U2_DESTROY;
    } else {
      state = U2_RESET;
      OnError(UTP2_ETIMEDOUT);
    }
    return;
  }
  while (!inflight.empty()) {
    auto newest = std::prev(inflight.end());
    Requeue(std::move(newest->second));
    inflight.erase(newest);
    ++stats.lost;
  }
  ++retransmit_count;
  Log(context->logNormal, "timeout, resending %u/%u, seq=%u, len=%u", retransmit_count, newTimeout,
      queue.empty() ? 0 : queue.front()->Seq(), queue.empty() ? 0 : queue.front()->length());
  retransmit_timeout = newTimeout;
  deadline = now + newTimeout;
  congestion->SetTimedOut(true);
}
