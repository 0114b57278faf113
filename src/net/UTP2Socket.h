#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "net/BaseCongestion.h"
#include "net/Utp2Engine.h"
#include "net/Utp2OutgoingPacket.h"
#include "net/UtpAddress.h"

enum Utp2SocketState : int {
  U2_NEW = 0,
  U2_SYN_SENT = 2,
  U2_SYN_RECV = 3,
  U2_CONNECTED = 4,
  U2_CONNECTED_FULL = 5,
  U2_GOT_FIN = 6,
  U2_FIN_SENT = 7,
  U2_RESET = 8,
  U2_DESTROY = 9,
};

enum Utp2PacketType : int {
  U2_ST_DATA = 0,
  U2_ST_FIN = 1,
  U2_ST_STATE = 2,
  U2_ST_RESET = 3,
  U2_ST_SYN = 4
};

// 32-bit sequence numbers in wrap-around order.
struct Utp2SeqLess {
  bool operator()(uint32_t a, uint32_t b) const { return static_cast<int32_t>(a - b) < 0; }
};

struct Utp2SocketStats {
  uint64_t bytes_received = 0;
  uint64_t bytes_sent = 0;
  uint32_t packets_sent = 0;
  uint32_t packets_received = 0;
  uint32_t retransmissions = 0;
  uint32_t duplicates = 0;
  uint32_t lost = 0;
  uint32_t acked = 0;
  uint32_t send_failed = 0;
  uint32_t flushes = 0;
  uint32_t flush_gaps = 0;
  uint32_t beyond_window = 0;
};

// One UTP2 connection; the owner's network thread only. Freed by the
// context's periodic pass once in U2_DESTROY.
struct UTP2Socket {
  static constexpr int kHeaderSize = 12;
  static constexpr uint32_t kReceiveSpan = 128000;
  static constexpr uint32_t kMaxHoles = 500;

  UtpAddress peer;
  struct_utp2_context* context = nullptr;
  void* owner = nullptr;
  uint32_t conn_id_recv = 0;
  uint32_t conn_id_send = 0;
  int state = U2_NEW;
  uint32_t seq_nr = 1;
  uint32_t ack_nr = 0;
  uint32_t unordered_seq_nr = 0;
  bool fin_received = false;
  uint32_t fin_seq_nr = 0;
  // Which sequence numbers of the receive span are held in store; empty
  // until the first is held, so that a socket still in U2_SYN_RECV (any
  // address can make thousands) costs a few hundred bytes.
  std::vector<uint64_t> bitmap;
  std::unordered_map<uint32_t, std::vector<uint8_t>> store;
  size_t stored_bytes = 0;
  uint32_t unacked = 0;
  uint64_t last_ack_us = 0;
  uint32_t last_selective_ack_nr = 0;
  bool overflow = false;
  uint32_t opt_rcvbuf = 0;
  uint32_t opt_sndbuf = 0;
  std::unique_ptr<BaseCongestion> congestion;
  Utp2SocketStats stats;
  Utp2SocketStats logged;

  std::deque<std::unique_ptr<Utp2OutgoingPacket>> queue;
  std::map<uint32_t, std::unique_ptr<Utp2OutgoingPacket>, Utp2SeqLess> inflight;
  uint64_t burst_start = 0;
  uint32_t burst_size = 0;
  uint32_t burst_sent = 0;
  uint64_t last_flush = 0;
  uint32_t rto = 3000;
  uint32_t retransmit_timeout = 0;
  uint64_t deadline = 0;
  uint32_t retransmit_count = 0;
  uint64_t min_rtt = UINT64_MAX;
  uint64_t srtt = 0;
  uint32_t last_first_sent = 0;
  uint16_t mtu_fallback = 0;
  uint16_t mtu_ceiling = 0;
  uint16_t mtu_floor = 0;
  uint16_t mtu_current = 0;
  uint64_t connect_start_us = 0;

  // Accepted, and nothing received since the SYN.
  bool IsHalfOpen() const { return state == U2_SYN_RECV; }

  // Callbacks to the owner (not silenced by Close: the owner clears its
  // pointer first).
  uint64_t Notify(int slot, utp_callback_arguments& args);
  void OnState(int newState);
  void OnError(int code);
  size_t OnRead(const uint8_t* data, size_t length);
  void Log(bool enabled, const char* format, ...) __attribute__((format(printf, 3, 4)));

  // Receiving and acknowledging.
  void ProcessIncoming(const uint8_t* data, size_t length);
  void ReceivePayload(int type, uint32_t nr, const uint8_t* payload, size_t length);
  void DeliverStored();
  bool IsHeld(uint32_t seq) const;
  void SetHeld(uint32_t seq, bool held);
  void SendPlainAck();
  void SendHoleList();
  bool HoleListDue(uint64_t nowUs) const;
  void RefuseClosed(uint32_t nr);

  // Sending.
  size_t PacketSize() const;
  size_t WriteVector(const utp_iovec* vector, size_t count);
  void WritePacket(size_t payload, int type, utp_iovec* vector, size_t count);
  uint32_t Flush();
  int SendOne(Utp2OutgoingPacket* packet);
  void Requeue(std::unique_ptr<Utp2OutgoingPacket> packet);
  int64_t AckStep(uint32_t bound, const std::unordered_set<uint32_t>& missing);
  void HoleListStep(uint32_t ackNr, uint32_t upperBound, const uint8_t* entries, uint32_t count);
  void TimeoutStep();
  void MtuReset();
};
