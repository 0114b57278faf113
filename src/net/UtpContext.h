#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "net/UtpEngine.h"
#include "net/UtpResetRecord.h"
#include "net/UtpSocketTable.h"

// One generation-1 engine context per owner; the owner's network thread only.
struct UtpContext {
  void* owner = nullptr;
  utp_callback_t callbacks[UTP_ARRAY_SIZE] = {};
  // The owner's packet-size limit, read afresh at every use; may be null.
  std::atomic<uint32_t>* packetSize = nullptr;
  uint64_t current_ms = 0;
  uint64_t last_check = 0;
  // Datagrams by size class: up to 23 bytes, 24-373, 374-723, 724-1400, more.
  uint32_t received[5] = {};
  uint32_t sent[5] = {};
  UtpSocket* last_socket = nullptr;
  std::vector<UtpSocket*> ack_sockets;
  std::vector<UtpResetRecord> resets;
  UtpSocketTable<UtpSocket> table{"uTP"};
  // Copied into each new socket.
  uint32_t sendBuffer = 1048576;
  uint32_t receiveBuffer = 1048576;
  uint32_t targetDelayUs = 100000;
  bool logNormal = false;
  bool logMtu = false;
  bool logDebug = false;

  static int SizeClass(size_t length);
  // The callback of slot with the record filled in as far as the caller did;
  // the defaults of the clock, MTU, overhead and random slots when empty.
  uint64_t Call(int slot, utp_callback_arguments& args);
  uint64_t GetMilliseconds();
  uint64_t GetMicroseconds();
  uint32_t GetRandom();
  void Refresh() { current_ms = GetMilliseconds(); }
  // A bare reset refusing seq for connection id, sent without a socket.
  void SendReset(const UtpAddress& to, uint32_t connid, uint16_t seq);
  void SendTo(UtpSocket* socket, const uint8_t* data, size_t length, const UtpAddress& to,
              uint32_t flags);
  void ScheduleAck(UtpSocket* socket);
  void RemoveAck(UtpSocket* socket);
};
