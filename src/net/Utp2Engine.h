#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "net/UtpEngine.h"

// The second-generation reliable-UDP engine: 32-bit sequence numbers,
// hole-list acknowledgements and a paced sender under a rate-based congestion
// controller. Like generation 1 it has no thread, socket or clock of its own;
// every call and callback runs on the owner's network thread, without locks.
// Unlike generation 1, Close does not silence a socket's callbacks: the owner
// clears the socket's owner pointer before it closes it, and its callbacks
// accept a socket without owner.

enum Utp2CallbackSlot : int {
  UTP2_ON_FIREWALL = 0,
  UTP2_ON_ACCEPT = 1,
  UTP2_ON_CONNECT = 2,
  UTP2_ON_ERROR = 3,
  UTP2_ON_READ = 4,
  UTP2_ON_OVERHEAD_STATISTICS = 5,
  UTP2_ON_STATE_CHANGE = 6,
  UTP2_GET_READ_BUFFER_SIZE = 7,
  UTP2_GET_UDP_MTU = 8,
  UTP2_GET_UDP_OVERHEAD = 9,
  UTP2_GET_MILLISECONDS = 10,
  UTP2_GET_MICROSECONDS = 11,
  UTP2_GET_RANDOM = 12,
  UTP2_LOG = 13,
  UTP2_SENDTO = 14,
  UTP2_GET_UDP_MTU_CEILING = 15,
  UTP2_ARRAY_SIZE = 16,
};

enum Utp2StateCode : int {
  UTP2_STATE_CONNECT = 1,
  UTP2_STATE_WRITABLE = 2,
  UTP2_STATE_EOF = 3,
  UTP2_STATE_DESTROYING = 4,
  // Everything sent has been acknowledged.
  UTP2_STATE_ALL_ACKED = 5,
};

enum Utp2ErrorCode : int {
  UTP2_ECONNREFUSED = 1,
  UTP2_ECONNRESET = 2,
  UTP2_ETIMEDOUT = 3,
  // The send callback refused the connection request.
  UTP2_ESENDFAILED = 4,
};

// UTP2_SENDTO's answers in utp_callback_arguments::result (0 when sent);
// its return value is not read.
enum Utp2SendResult : int {
  UTP2_SEND_OK = 0,
  UTP2_SEND_AGAIN = 1,
  UTP2_SEND_FAILED = 2,
};

enum Utp2Option : int {
  UTP2_LOG_NORMAL = 16,
  UTP2_LOG_MTU = 17,
  UTP2_LOG_DEBUG = 18,
  UTP2_SNDBUF = 19,
  UTP2_RCVBUF = 20,
  UTP2_MAX_RATE = 21,
  UTP2_INITIAL_RATE = 22,
  UTP2_RTT_CORRECTION = 23,
  UTP2_MIN_RATE = 24,
  UTP2_MAX_LOSS = 25,
  UTP2_LOG_EXTRA = 26,
  UTP2_CONGESTION = 27,
  UTP2_LOW_START_SEQ = 28,
  // Socket options, read only.
  UTP2_QUEUED_PACKETS = 29,
  UTP2_INFLIGHT_PACKETS = 30,
  UTP2_UNORDERED_PACKETS = 31,
  UTP2_RATE = 32,
  UTP2_LOSS_PERCENT = 33,
  UTP2_SRTT = 34,
  // Context option, read only: the sockets in the table.
  UTP2_SOCKET_COUNT = 35,
};

namespace Utp2Engine {

// packetSize: the owner's packet-size limit, read afresh at every use; may be
// null. The engine never writes it.
struct_utp2_context* CreateContext(std::atomic<uint32_t>* packetSize);
void DestroyContext(struct_utp2_context* context);
// A null function clears the slot; without UTP2_ON_ACCEPT a connection
// request is answered with a reset.
void SetCallback(struct_utp2_context* context, int slot, utp_callback_t function);
void SetContextOwner(struct_utp2_context* context, void* owner);
void* GetContextOwner(struct_utp2_context* context);
// 0, or -1 for a null context or an unknown option. Options 19 to 25, 27 and
// 28 apply to sockets created afterwards.
int SetContextOption(struct_utp2_context* context, int option, int value);
int GetContextOption(struct_utp2_context* context, int option);

// A new socket with its congestion controller; null for a null context.
UTP2Socket* CreateSocket(struct_utp2_context* context);
int SetSocketOption(UTP2Socket* socket, int option, int value);
int GetSocketOption(UTP2Socket* socket, int option);
void SetSocketOwner(UTP2Socket* socket, void* owner);
void* GetSocketOwner(UTP2Socket* socket);

// 0 when the connection request went out or was queued; -1 for a null or
// used socket or when the send callback refused the request.
int OpenConnection(UTP2Socket* socket, const sockaddr* address, socklen_t length);
// As UtpEngine::GetPeerAddress.
int GetPeerAddress(UTP2Socket* socket, sockaddr* address, socklen_t* length);
// Packets queued plus packets sent and not yet acknowledged; 0 for null.
size_t GetPendingCount(UTP2Socket* socket);

// Bytes taken into the send queue; 0 while it is full or the socket is not
// connected; -1 for missing arguments.
ssize_t Write(UTP2Socket* socket, const void* data, size_t length);
ssize_t WriteVector(UTP2Socket* socket, const utp_iovec* vector, size_t count);
void Close(UTP2Socket* socket);

// 1 when the datagram is a UTP2 packet (taken), 0 when not.
int ProcessDatagram(struct_utp2_context* context, const uint8_t* data, size_t length,
                    const sockaddr* from, socklen_t fromLength);
// The timers, pacing and acknowledgements of every socket; non-zero when it
// had work (also stored in *count when given).
int CheckTimeouts(struct_utp2_context* context, int* count = nullptr);

}  // namespace Utp2Engine
