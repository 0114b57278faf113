// The control half of a generation-1 socket: delay measurement, the window
// controller, round-trip estimate, loss handling, time-outs and MTU search.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "net/UtpContext.h"
#include "net/UtpSocket.h"
#include "util/BigEndian.h"

namespace {

// In microseconds, so 100 ms; used when target_delay is zero or negative as a signed number.
constexpr uint32_t kUtpDefaultTargetDelay = 100000;
constexpr double kUtpMaxCwndIncreasePerRtt = 3000;
constexpr size_t kUtpMinWindow = 10;
constexpr uint32_t kUtpMinRto = 1000;
constexpr uint32_t kUtpMaxTimeouts = 4;
// In milliseconds: half an hour between MTU searches.
constexpr uint64_t kUtpMtuSearchInterval = 1800000;

// Signed distance from a to b, going the shorter way round 2^32.
int32_t UtpWrappingDistance(uint32_t a, uint32_t b) {
  // Across the wrap, from 0xFFFFFFFF to 1 is 2, and the other way is -2.
  return static_cast<int32_t>(b - a);
}

// Compares through a signed 32-bit difference, so the answer holds while the two times are less
// than 2^31 ms apart. A deadline equal to now has passed.
bool UtpDeadlinePassed(uint64_t now, uint64_t deadline) {
  return static_cast<int32_t>(static_cast<uint32_t>(now - deadline)) >= 0;
}

// Bit 10 is bit 2 of byte 1. A negative index reads as clear, which lets SelectiveAck start one
// packet before the mask.
bool UtpBitSet(const uint8_t* mask, int i) {
  return i >= 0 && ((mask[i >> 3] >> (i & 7)) & 1) != 0;
}

}  // namespace

// Releases an acknowledged packet and restarts the time-out. Returns 0 when freed, 1 when the slot
// was already empty and 2 when the packet was never sent; ProcessIncoming stops its pass on 2.
int UtpSocket::AckPacket(uint16_t seq) {
  std::unique_ptr<UtpOutgoingPacket>& slot = outbuf.Slot(seq);
  if (slot == nullptr) return 1;
  if (slot->transmissions == 0) return 2;
  std::unique_ptr<UtpOutgoingPacket> packet = std::move(slot);
  // For a packet sent more than once it is unknown which sending was acknowledged, so it gives no
  // round-trip sample.
  if (packet->transmissions == 1 && packet->time_sent >= last_resend_us) {
    const auto ertt = static_cast<uint32_t>((current_us - packet->time_sent) / 1000);
    if (rtt == 0) {
      rtt = ertt;
      rtt_var = ertt / 2;
    } else {
      // Smooths in milliseconds. With rtt 100, rtt_var 20 and a sample of 180, delta is 80,
      // rtt_var becomes 35 and rtt 100 - 12 + 22 = 110; rto would be 250 and is raised to 1000.
      const int delta = std::abs(static_cast<int>(rtt) - static_cast<int>(ertt));
      rtt_var = static_cast<uint32_t>(static_cast<int>(rtt_var) +
                                      (delta - static_cast<int>(rtt_var)) / 4);
      rtt = rtt - rtt / 8 + ertt / 8;
    }
    rtt_hist.AddSample(ertt, context->current_ms);
    rto = std::max(rtt + 4 * rtt_var, kUtpMinRto);
  }
  retransmit_timeout = rto;
  timeout_deadline = context->current_ms + rto;
  // A packet marked for resending was already taken out of cur_window at the time-out; subtracting
  // it again would wrap the unsigned count.
  if (packet->need_resend == 0) cur_window -= packet->payload;
  retransmit_count = 0;
  return 0;
}

// Measures what the mask acknowledges and frees nothing, so it must run before SelectiveAck, which
// releases the same packets.
size_t UtpSocket::SelectiveAckBytes(uint16_t base, const uint8_t* mask, uint8_t length,
                                    uint64_t& minRtt) {
  if (cur_window_packets == 0) return 0;
  size_t acked = 0;
  for (int i = length * 8 - 1; i >= 0; --i) {
    const auto v = static_cast<uint16_t>(base + i);
    // Admits just the packets after the oldest: with seq_nr 100 and 5 outstanding, 96 to 99 pass,
    // while 95 and numbers outside the window are skipped.
    if (static_cast<uint16_t>(seq_nr - v - 1) >= cur_window_packets - 1) continue;
    UtpOutgoingPacket* pkt = outbuf.Get(v);
    if (pkt == nullptr || pkt->transmissions == 0 || !UtpBitSet(mask, i)) continue;
    acked += pkt->payload;
    minRtt = std::min<uint64_t>(minRtt,
                                pkt->time_sent < current_us ? current_us - pkt->time_sent : 50000);
  }
  return acked;
}

// Walks the mask from the highest number down, so count holds how many later packets arrived when
// a hole is met; three or more make the hole a loss. With 95 to 99 outstanding and 97 to 99
// acknowledged, 95 and 96 are resent and fast_resend_nr becomes 97.
void UtpSocket::SelectiveAck(uint16_t base, const uint8_t* mask, uint8_t length) {
  int count = 0;
  std::vector<uint16_t> resends;
  resends.reserve(128);
  for (int i = length * 8 - 1; i >= -1; --i) {
    const auto v = static_cast<uint16_t>(base + i);
    if (static_cast<uint16_t>(seq_nr - v - 1) >= cur_window_packets - 1) continue;
    const bool bit = UtpBitSet(mask, i);
    if (bit) ++count;
    UtpOutgoingPacket* pkt = outbuf.Get(v);
    if (pkt == nullptr || pkt->transmissions == 0) continue;
    if (bit) {
      AckPacket(v);
      continue;
    }
    // A number before fast_resend_nr wraps to a large distance and is left out, which keeps the
    // next acknowledgement from resending it again.
    if (static_cast<uint16_t>(v - fast_resend_nr) <= 1024 && count >= 3) {
      // Discards the highest numbers, which were queued first; the lowest are the ones resent
      // first.
      if (resends.size() >= 126) resends.erase(resends.begin(), resends.begin() + 64);
      resends.push_back(v);
    }
  }
  // The loop's range check leaves out the oldest outstanding packet, so the one just before the
  // mask is handled here. Being pushed last, it is popped first.
  const auto oldest = static_cast<uint16_t>(base - 1);
  if (static_cast<uint16_t>(oldest - fast_resend_nr) <= 1024 && count >= 3)
    resends.push_back(oldest);
  int resent = 0;
  // At most four resends for one acknowledgement, so a long row of holes does not cause a burst.
  while (!resends.empty() && resent < 4) {
    const uint16_t v = resends.back();
    resends.pop_back();
    UtpOutgoingPacket* pkt = outbuf.Get(v);
    if (pkt == nullptr) continue;
    Log(context->logNormal, "Packet %u lost. Resending", v);
    ++stats.rexmit;
    SendPacket(pkt);
    fast_resend_nr = static_cast<uint16_t>(v + 1);
    ++resent;
  }
  // One decay however many packets were resent.
  if (resent > 0) DecayWindow();
  dup_acks = static_cast<uint8_t>(std::min(count, 255));
}

// Halves the window on loss and ends slow start, at most once in 100 ms, so losses from one
// congestion event count once: 20000 becomes 10000, and ssthresh with it.
void UtpSocket::DecayWindow() {
  if (context->current_ms - last_rwin_decay < 100) return;
  max_window = std::max<size_t>(static_cast<size_t>(max_window * 0.5), kUtpMinWindow);
  ssthresh = max_window;
  slow_start = false;
  last_rwin_decay = context->current_ms;
}

// Takes the two delay fields of the header: the peer's send time gives reply_delay, which SendData
// returns to it, and the other is the peer's measurement of our packets. Both contain the unknown
// offset between the two clocks, so they mean something only relative to a base.
void UtpSocket::MeasureDelay(const uint8_t* header, size_t ackedBytes, uint64_t minRtt) {
  const uint64_t now = context->current_ms;
  last_measured_delay = now;
  const uint32_t timestamp = LoadBigEndian32(header + 8);
  if (timestamp != 0) {
    reply_delay = static_cast<uint32_t>(current_us) - timestamp;
    if (reply_delay != 0) {
      const uint32_t previousBase = their_hist.delay_base;
      their_hist.AddSample(reply_delay, now);
      // A falling base on the peer's side suggests the clocks drift apart, so our base is shifted
      // by the same amount. Drops over 10000 microseconds are not taken as drift.
      const uint32_t drop = previousBase - their_hist.delay_base;
      if (previousBase != 0 && DelayHistory::WrappingLess(their_hist.delay_base, previousBase) &&
          drop <= 10000) {
        our_hist.Shift(drop);
      }
    }
  } else {
    reply_delay = 0;
  }
  uint32_t actualDelay = LoadBigEndian32(header + 12);
  if (actualDelay == 0x7FFFFFFF) actualDelay = 0;
  if (actualDelay != 0) {
    our_hist.AddSample(actualDelay, now);
    if (average_delay_base == 0) average_delay_base = actualDelay;
    current_delay_sum += UtpWrappingDistance(average_delay_base, actualDelay);
    ++current_delay_samples;
    // Every five seconds the samples are averaged and compared with the previous average to
    // estimate the clock drift.
    if (now > average_sample_time) {
      const int32_t previous = average_delay;
      auto fresh = static_cast<int32_t>(current_delay_sum / current_delay_samples);
      average_sample_time += 5000;
      current_delay_sum = 0;
      current_delay_samples = 0;
      int32_t prev = previous;
      const int32_t low = std::min(prev, fresh);
      const int32_t high = std::max(prev, fresh);
      // Moves the base by what both averages have in common, keeping them small without changing
      // their difference. Averages of 300 and 500 become 0 and 200 and the base rises by 300; a
      // clock_drift of 0 then becomes 200 / 8 = 25.
      if (low > 0) {
        prev -= low;
        fresh -= low;
        average_delay_base += static_cast<uint32_t>(low);
      } else if (high < 0) {
        prev -= high;
        fresh -= high;
        average_delay_base += static_cast<uint32_t>(high);
      }
      average_delay = fresh;
      // The peer's delays straddle zero here and may lie 2^32 apart: the
      // difference is held to 32 bits rather than overflow.
      clock_drift_raw = static_cast<int32_t>(
          std::clamp<int64_t>(static_cast<int64_t>(fresh) - prev, INT32_MIN, INT32_MAX));
      clock_drift =
          static_cast<int32_t>((7 * static_cast<int64_t>(clock_drift) + clock_drift_raw) / 8);
    }
  }
  // Queueing delay in one direction cannot exceed the whole round trip, so the excess is moved
  // into the base. With nothing acknowledged minRtt is at its maximum and no shift happens.
  if (our_hist.GetValue() > minRtt)
    our_hist.Shift(static_cast<uint32_t>(our_hist.GetValue() - minRtt));
  if (actualDelay != 0 && ackedBytes >= 1) ApplyCongestion(ackedBytes, actualDelay, minRtt);
}

// Steers the window toward a target queueing delay: it grows while the delay is below the target
// and shrinks above it.
void UtpSocket::ApplyCongestion(size_t ackedBytes, uint32_t actualDelay, uint64_t minRtt) {
  auto ourDelay = static_cast<uint32_t>(std::min<uint64_t>(our_hist.GetValue(), minRtt));
  utp_callback_arguments sample{};
  sample.sample_ms = static_cast<int>(ourDelay / 1000);
  Notify(UTP_ON_DELAY_SAMPLE, sample);
  const uint32_t target =
      static_cast<int32_t>(target_delay) <= 0 ? kUtpDefaultTargetDelay : target_delay;
  int32_t penalty = 0;
  // A strongly negative drift counts as extra delay: at -270000 the penalty is 70000 / 7 = 10000
  // microseconds.
  if (clock_drift < -200000) {
    penalty = static_cast<int32_t>((-static_cast<int64_t>(clock_drift) - 200000) / 7);
    ourDelay += static_cast<uint32_t>(penalty);
  }
  const double offTarget = static_cast<double>(target) - static_cast<double>(ourDelay);
  // Share of the window just acknowledged, at most 1. 1380 of 13800 bytes gives 0.1; at half the
  // target delay the gain is 3000 * 0.1 * 0.5 = 150 bytes.
  const double windowFactor = static_cast<double>(std::min(ackedBytes, max_window)) /
                              static_cast<double>(std::max(max_window, ackedBytes));
  const double delayFactor = offTarget / target;
  double scaledGain = kUtpMaxCwndIncreasePerRtt * windowFactor * delayFactor;
  // A window that was not filled in the last second has not been tested, so it may shrink but not
  // grow.
  if (scaledGain > 0 && context->current_ms - last_maxed_out_window > 1000) scaledGain = 0;
  const double ledbat = static_cast<double>(max_window) + scaledGain;
  const size_t ledbatWindow = ledbat < kUtpMinWindow ? kUtpMinWindow : static_cast<size_t>(ledbat);
  // Slow start adds up to one packet per call and ends on passing ssthresh, or when the delay
  // exceeds 90% of the target, which then becomes the new ssthresh at the current window.
  if (slow_start) {
    const auto ssWindow = static_cast<size_t>(static_cast<double>(max_window) +
                                              windowFactor * static_cast<double>(GetPacketSize()));
    if (ssWindow > ssthresh) {
      slow_start = false;
    } else if (ourDelay > target * 0.9) {
      slow_start = false;
      ssthresh = max_window;
    } else {
      max_window = std::max(ssWindow, ledbatWindow);
    }
  } else {
    max_window = ledbatWindow;
  }
  // The lower bound is applied last and so wins over a smaller opt_sndbuf.
  max_window = std::max<size_t>(std::min<size_t>(max_window, opt_sndbuf), kUtpMinWindow);
  Log(context->logNormal,
      "actual_delay:%u our_delay:%d their_delay:%u off_target:%d max_window:%u delay_base:%u "
      "target_delay:%d "
      "acked_bytes:%u cur_window:%u scaled_gain:%f rtt:%u wnduser:%u rto:%u clock_drift:%d "
      "delay_penalty:%d",
      actualDelay / 1000, static_cast<int>(ourDelay / 1000), their_hist.GetValue() / 1000,
      static_cast<int>(offTarget / 1000), static_cast<unsigned>(max_window), our_hist.delay_base,
      static_cast<int>(target / 1000), static_cast<unsigned>(ackedBytes),
      static_cast<unsigned>(cur_window), scaledGain, rtt, static_cast<unsigned>(wnduser), rto,
      clock_drift, penalty);
}

// The periodic pass: flushes, delivers held data, then checks the time-outs. The callbacks run
// here can change the state, so it is read again after them.
void UtpSocket::CheckTimeouts() {
  if (state == CS_DESTROY) return;
  FlushPackets();
  const uint64_t now = context->current_ms;
  switch (state) {
    case CS_GOT_FIN:
    case CS_DESTROY_DELAY:
      if (UtpDeadlinePassed(now, timeout_deadline)) {
        state = state == CS_GOT_FIN ? CS_RESET : CS_DESTROY;
        if (cur_window_packets > 0) OnError(UTP_ECONNRESET);
      }
      return;
    case CS_SYN_SENT:
    case CS_SYN_RECV:
    case CS_CONNECTED:
    case CS_CONNECTED_FULL:
    case CS_FIN_SENT:
      break;
    default:
      return;
  }
  // Offers again what the owner did not take earlier; without new packets from the peer nothing
  // else would.
  DeliverBuffered();
  if (state == CS_DESTROY) return;
  // Assumes some room after the wait so that sending can resume; the next packet's header replaces
  // the guess.
  if (wnduser == 0 && UtpDeadlinePassed(now, zerowindow_time)) wnduser = 1435;
  if (timeout_deadline != 0 && UtpDeadlinePassed(now, timeout_deadline)) {
    HandleRetransmitTimeout();
    if (state == CS_RESET || state == CS_DESTROY) return;
  }
  if (state == CS_CONNECTED_FULL && !IsFullWindow(-1)) {
    state = CS_CONNECTED;
    OnState(UTP_STATE_WRITABLE);
  }
  // Sends a keep-alive after 29 seconds without sending anything.
  if ((state == CS_CONNECTED || state == CS_CONNECTED_FULL) && now - last_sent_packet > 28999)
    SendAck(true);
}

void UtpSocket::HandleRetransmitTimeout() {
  bool ignoreLoss = false;
  // If the size probe is the sole packet outstanding, its size is blamed and not congestion: the
  // time-out is not doubled and the window is not cut.
  if (cur_window_packets == 1 && mtu_probe_seq != 0 &&
      static_cast<uint16_t>(seq_nr - 1) == mtu_probe_seq) {
    mtu_ceiling = mtu_probe_size - 1;
    MtuSearchUpdate();
    Log(context->logMtu, "MTU [PROBE-TIMEOUT] floor:%d ceiling:%d current:%d", mtu_floor,
        mtu_ceiling, mtu_last);
    ignoreLoss = true;
  }
  mtu_probe_seq = 0;
  mtu_probe_size = 0;
  Log(context->logMtu, "MTU [TIMEOUT]");
  const uint32_t newTimeout =
      ignoreLoss || state == CS_SYN_SENT ? retransmit_timeout : retransmit_timeout * 2;
  // An accepted socket gives up at its first time-out, others at the fifth in a row. From 1000 ms,
  // doubling each time, these fall at 1000, 3000, 7000, 15000 and 31000 ms.
  if (state == CS_SYN_RECV || retransmit_count >= kUtpMaxTimeouts) {
    state = state == CS_SYN_RECV || state == CS_FIN_SENT ? CS_DESTROY : CS_RESET;
    OnError(UTP_ETIMEDOUT);
    return;
  }
  retransmit_timeout = newTimeout;
  timeout_deadline = context->current_ms + newTimeout;
  const size_t packet = GetPacketSize();
  if (!ignoreLoss) {
    dup_acks = 0;
    // With nothing outstanding the window merely shrinks by a third, 9000 to 6000, but not below
    // one packet. Otherwise it restarts from one packet in slow start.
    if (cur_window_packets == 0 && max_window > packet) {
      max_window = std::max(max_window * 2 / 3, packet);
    } else {
      max_window = packet;
      slow_start = true;
    }
  }
  // Everything in flight is presumed lost and leaves cur_window; SendPacket adds each packet back
  // when it goes out again. Packets already marked are skipped, as their bytes are out.
  for (uint16_t i = 0; i < cur_window_packets; ++i) {
    UtpOutgoingPacket* pkt = outbuf.Get(static_cast<uint16_t>(seq_nr - cur_window_packets + i));
    if (pkt == nullptr || pkt->transmissions == 0 || pkt->need_resend != 0) continue;
    pkt->need_resend = 1;
    cur_window -= pkt->payload;
  }
  if (cur_window_packets > 0) {
    ++retransmit_count;
    const auto oldest = static_cast<uint16_t>(seq_nr - cur_window_packets);
    Log(context->logNormal,
        "Packet timeout. Resend. seq_nr:%u. timeout:%u max_window:%u cur_window_packets:%d", oldest,
        newTimeout, static_cast<unsigned>(max_window), cur_window_packets);
    fast_timeout_mode = true;
    // Marks the end of what was outstanding. Only the oldest is resent now; the rest follow as
    // acknowledgements arrive and the window allows.
    timeout_nr = seq_nr;
    if (UtpOutgoingPacket* pkt = outbuf.Get(oldest)) SendPacket(pkt);
  }
}

// Starts a new search with the ceiling supplied by the callback. mtu_last is left alone, so
// packets keep their size until a probe gives a result.
void UtpSocket::MtuReset() {
  sockaddr_storage address;
  utp_callback_arguments args{};
  args.socket = this;
  args.address = reinterpret_cast<const sockaddr*>(&address);
  args.address_len = peer.ToSockaddr(&address);
  mtu_ceiling = static_cast<uint32_t>(context->Call(UTP_GET_UDP_MTU, args));
  mtu_floor = 576;
  Log(context->logMtu, "MTU [RESET] floor:%d ceiling:%d current:%d", mtu_floor, mtu_ceiling,
      mtu_last);
  mtu_discover_time = context->current_ms + kUtpMtuSearchInterval;
}

// Binary search: 576 and 1402 give 989; if a probe of that size passes, 989 and 1402 give 1195.
// Packets filled to mtu_last exceed the floor, so the next full one can be the next probe.
void UtpSocket::MtuSearchUpdate() {
  mtu_probe_seq = 0;
  mtu_probe_size = 0;
  mtu_last = (mtu_floor + mtu_ceiling) / 2;
  if (mtu_ceiling <= mtu_floor + 16) {
    mtu_last = mtu_floor;
    Log(context->logMtu, "MTU [DONE] floor:%d ceiling:%d current:%d", mtu_floor, mtu_ceiling,
        mtu_last);
    // With ceiling equal to floor, SendPacket starts no more probes until MtuReset opens the range
    // again.
    mtu_ceiling = mtu_floor;
    mtu_discover_time = context->current_ms + kUtpMtuSearchInterval;
  }
}

void UtpSocket::MtuProbeAcked(bool throughFirst) {
  if (!throughFirst) {
    // Resends go without do-not-fragment, so their arrival says nothing of
    // the path: taken as proof, a probe that was lost for its size would set
    // the floor above the path's MTU.
    mtu_ceiling = mtu_probe_size - 1;
    MtuSearchUpdate();
    Log(context->logMtu, "MTU [RESENT] floor:%d ceiling:%d current:%d", mtu_floor, mtu_ceiling,
        mtu_last);
    return;
  }
  mtu_floor = mtu_probe_size;
  MtuSearchUpdate();
  Log(context->logMtu, "MTU [ACK] floor:%d ceiling:%d current:%d", mtu_floor, mtu_ceiling,
      mtu_last);
}

// Handles a report that a datagram was too large. A plausible hop size lowers the ceiling and is
// used at once in place of the midpoint. Otherwise the range is halved: 576 and 1402 give a
// ceiling of 989 and a next size of 782.
void UtpSocket::MtuFragmentationReport(uint16_t nextHopMtu) {
  mtu_probe_seq = 0;
  mtu_probe_size = 0;
  if (nextHopMtu >= 576 && nextHopMtu <= 8191) {
    mtu_ceiling = std::min<uint32_t>(nextHopMtu, mtu_ceiling);
    MtuSearchUpdate();
    mtu_last = mtu_ceiling;
  } else {
    mtu_ceiling = (mtu_floor + mtu_ceiling) / 2;
    MtuSearchUpdate();
  }
  Log(context->logMtu, "MTU [ICMP] floor:%d ceiling:%d current:%d", mtu_floor, mtu_ceiling,
      mtu_last);
}
