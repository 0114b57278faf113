#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "net/DelayHistory.h"
#include "net/UtpAddress.h"
#include "net/UtpEngine.h"
#include "net/UtpOutgoingPacket.h"

// A circular array of owned entries indexed by 16-bit sequence number modulo
// its power-of-two size; growing re-places the live range at the new size.
// It has no slots until the first is asked for, so that an accepted socket
// that never gets data (any address can make thousands) costs none.
template <class T>
class UtpSequenceBuffer {
 public:
  static constexpr size_t kFirstSize = 16;
  std::unique_ptr<T>& Slot(uint16_t seq) {
    if (slots_.empty()) slots_.resize(kFirstSize);
    return slots_[seq & (slots_.size() - 1)];
  }
  T* Get(uint16_t seq) { return slots_.empty() ? nullptr : Slot(seq).get(); }
  // The entry of seq when it lies in the live range from start, else null:
  // a slot past the range holds the entry of a number Size() before it.
  T* GetFrom(uint16_t start, uint16_t seq) {
    return static_cast<uint16_t>(seq - start) < slots_.size() ? Slot(seq).get() : nullptr;
  }
  // 0 until the first slot is asked for.
  size_t Size() const { return slots_.size(); }
  // Room for needed slots from start, whose live range is [start, start + Size()).
  void Ensure(uint16_t start, size_t needed) {
    if (slots_.empty()) slots_.resize(kFirstSize);
    if (needed <= slots_.size()) return;
    size_t size = slots_.size();
    while (size < needed) size *= 2;
    std::vector<std::unique_ptr<T>> grown(size);
    for (size_t i = 0; i < slots_.size(); ++i) {
      const auto seq = static_cast<uint16_t>(start + i);
      grown[seq & (size - 1)] = std::move(slots_[seq & (slots_.size() - 1)]);
    }
    slots_.swap(grown);
  }

 private:
  std::vector<std::unique_ptr<T>> slots_;
};

enum UtpSocketState : int {
  CS_UNINITIALIZED = 0,
  CS_IDLE = 1,
  CS_SYN_SENT = 2,
  CS_SYN_RECV = 3,
  CS_CONNECTED = 4,
  CS_CONNECTED_FULL = 5,
  CS_GOT_FIN = 6,
  CS_DESTROY_DELAY = 7,
  CS_FIN_SENT = 8,
  CS_RESET = 9,
  CS_DESTROY = 10,
};

enum UtpPacketType : int { ST_DATA = 0, ST_FIN = 1, ST_STATE = 2, ST_RESET = 3, ST_SYN = 4 };

// One generation-1 connection; the owner's network thread only. Created by
// the owner (CreateSocket) or by an accepted connection request, freed by the
// context's time-out pass once in CS_DESTROY.
struct UtpSocket {
  static constexpr int kHeaderSize = 20;

  UtpAddress peer;
  sockaddr_storage local{};
  socklen_t local_length = 0;
  UtpContext* context = nullptr;
  int ida = -1;
  uint16_t conn_seed = 0;
  uint32_t conn_id_recv = 0;
  uint32_t conn_id_send = 0;
  int state = CS_UNINITIALIZED;
  bool callbacks_enabled = true;
  uint16_t seq_nr = 1;
  uint16_t ack_nr = 0;
  uint16_t fin_seq_nr = 0;
  bool fin_received = false;
  uint16_t cur_window_packets = 0;
  size_t cur_window = 0;
  size_t max_window = 0;
  size_t wnduser = 365925;
  size_t ssthresh = 0;
  bool slow_start = true;
  uint16_t buffered_count = 0;
  uint8_t dup_acks = 0;
  uint16_t fast_resend_nr = 1;
  uint16_t timeout_nr = 0;
  bool fast_timeout_mode = false;
  uint32_t reply_delay = 0;
  // The microsecond clock read for the packet being processed.
  uint64_t current_us = 0;
  uint64_t last_got_packet = 0;
  uint64_t last_sent_packet = 0;
  uint64_t last_measured_delay = 0;
  uint64_t last_maxed_out_window = 0;
  uint64_t last_rwin_decay = 0;
  uint64_t timeout_deadline = 0;
  uint64_t zerowindow_time = 0;
  uint32_t rtt = 0;
  uint32_t rtt_var = 800;
  uint32_t rto = 3000;
  // When a packet was last sent again: packets sent before it that are
  // acknowledged after it waited behind the hole it filled, so their send
  // times give no round-trip sample.
  uint64_t last_resend_us = 0;
  uint32_t retransmit_timeout = 0;
  uint32_t retransmit_count = 0;
  DelayHistory our_hist;
  DelayHistory their_hist;
  DelayHistory rtt_hist;
  int32_t average_delay = 0;
  int64_t current_delay_sum = 0;
  int32_t current_delay_samples = 0;
  uint32_t average_delay_base = 0;
  uint64_t average_sample_time = 0;
  int32_t clock_drift = 0;
  int32_t clock_drift_raw = 0;
  uint32_t mtu_floor = 0;
  uint32_t mtu_ceiling = 0;
  uint32_t mtu_last = 0;
  uint16_t mtu_probe_seq = 0;
  uint32_t mtu_probe_size = 0;
  uint64_t mtu_discover_time = 0;
  uint32_t last_advertised_window = 0;
  uint32_t opt_sndbuf = 0;
  uint32_t opt_rcvbuf = 0;
  uint32_t target_delay = 0;
  UtpSequenceBuffer<UtpOutgoingPacket> outbuf;
  UtpSequenceBuffer<std::vector<uint8_t>> inbuf;
  uint8_t extensions[8] = {};
  void* owner = nullptr;
  UtpSocketStats stats;

  // Data path.
  void Initialize(const sockaddr* address, socklen_t length, bool drawSeed, uint32_t connSeed,
                  uint32_t connIdRecv, uint32_t connIdSend);
  size_t GetPacketSize() const;
  uint32_t GetRcvWindow();
  bool IsFullWindow(int64_t bytes);
  size_t WriteVector(const utp_iovec* vector, size_t count);
  void WriteOutgoingPacket(size_t payload, int type, utp_iovec* vector, size_t count);
  bool FlushPackets();
  void SendPacket(UtpOutgoingPacket* packet);
  void SendData(uint8_t* data, size_t length, int overheadClass, uint32_t flags);
  void SendAck(bool keepAlive = false);
  void ScheduleAck();
  void ProcessIncoming(const uint8_t* data, size_t length, bool handshake);
  void DeliverBuffered();
  bool StoreReceived(uint16_t seq, uint16_t distance, const uint8_t* data, size_t length);
  // The received packet seq held for the owner; null when not held. The held
  // range starts at ack_nr + 1.
  std::vector<uint8_t>* Held(uint16_t seq) {
    return inbuf.GetFrom(static_cast<uint16_t>(ack_nr + 1), seq);
  }
  // Resets the peer and gives the connection up: the answer of a closed
  // socket to arriving payload.
  void RefuseClosed(uint16_t seq);

  // Control.
  int AckPacket(uint16_t seq);
  size_t SelectiveAckBytes(uint16_t base, const uint8_t* mask, uint8_t length, uint64_t& minRtt);
  void SelectiveAck(uint16_t base, const uint8_t* mask, uint8_t length);
  void MeasureDelay(const uint8_t* header, size_t ackedBytes, uint64_t minRtt);
  void ApplyCongestion(size_t ackedBytes, uint32_t actualDelay, uint64_t minRtt);
  void DecayWindow();
  void CheckTimeouts();
  void HandleRetransmitTimeout();
  void MtuReset();
  void MtuSearchUpdate();
  // throughFirst: the probe's own sending (the one with do-not-fragment)
  // arrived; a probe that had to be resent did not pass at its size.
  void MtuProbeAcked(bool throughFirst);
  void MtuFragmentationReport(uint16_t nextHopMtu);

  // Accepted, and nothing received since the SYN.
  bool IsHalfOpen() const { return state == CS_SYN_RECV; }

  // Callbacks to the owner (none once closed, but UTP_SENDTO).
  uint64_t Notify(int slot, utp_callback_arguments& args);
  void OnState(int newState);
  void OnError(int code);
  void OnOverhead(bool sent, size_t bytes, int overheadClass);
  // Bytes UTP_ON_READ took.
  size_t OnRead(const uint8_t* data, size_t length);
  void Log(bool enabled, const char* format, ...) __attribute__((format(printf, 3, 4)));
};
