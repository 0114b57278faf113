#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

// The generation-1 reliable-UDP engine: one ordered byte stream per
// connection over datagrams the owner sends and receives for it. It has no
// thread, socket or clock of its own: the owner (the UDP socket manager and
// the uTP socket wrappers) calls every operation, and is called back through
// the context's callback slots, on its one network thread; nothing here
// locks.

struct UtpContext;
struct UtpSocket;
struct struct_utp2_context;
struct UTP2Socket;

// The record every callback of both engines receives. `context`/`socket` are
// set by the generation-1 engine, `context2`/`socket2` by UTP2.
struct utp_callback_arguments {
  union {
    UtpContext* context;
    struct_utp2_context* context2;
  };
  union {
    UtpSocket* socket;
    UTP2Socket* socket2;
  };
  // UTP_ON_READ: in the bytes offered, out the bytes the owner took.
  size_t len = 0;
  // UTP_SENDTO: 2 asks for do-not-fragment.
  uint32_t flags = 0;
  int callback_type = 0;
  const uint8_t* buf = nullptr;
  // By callback: the peer address, the sent flag, the delay sample in ms,
  // the error code or the new state.
  union {
    const sockaddr* address;
    int send;
    int sample_ms;
    int error_code;
    int state;
  };
  // The address length, or the overhead class.
  union {
    socklen_t address_len;
    int type;
  };
  // UTP2_SENDTO's answer: 0 sent, 1 try again later, 2 failed.
  int result = 0;
};

using utp_callback_t = uint64_t (*)(utp_callback_arguments* args);

enum UtpCallbackSlot : int {
  UTP_ON_FIREWALL = 0,
  UTP_ON_ACCEPT = 1,
  UTP_ON_CONNECT = 2,
  UTP_ON_ERROR = 3,
  UTP_ON_READ = 4,
  UTP_ON_OVERHEAD_STATISTICS = 5,
  UTP_ON_STATE_CHANGE = 6,
  UTP_GET_READ_BUFFER_SIZE = 7,
  UTP_ON_DELAY_SAMPLE = 8,
  UTP_GET_UDP_MTU = 9,
  UTP_GET_UDP_OVERHEAD = 10,
  UTP_GET_MILLISECONDS = 11,
  UTP_GET_MICROSECONDS = 12,
  UTP_GET_RANDOM = 13,
  UTP_LOG = 14,
  UTP_SENDTO = 15,
  UTP_ARRAY_SIZE = 22,
};

enum UtpStateCode : int {
  UTP_STATE_CONNECT = 1,
  UTP_STATE_WRITABLE = 2,
  UTP_STATE_EOF = 3,
  UTP_STATE_DESTROYING = 4,
};

enum UtpErrorCode : int {
  UTP_ECONNREFUSED = 1,
  UTP_ECONNRESET = 2,
  UTP_ETIMEDOUT = 3,
};

enum UtpOption : int {
  UTP_LOG_NORMAL = 16,
  UTP_LOG_MTU = 17,
  UTP_LOG_DEBUG = 18,
  UTP_SNDBUF = 19,
  UTP_RCVBUF = 20,
  UTP_TARGET_DELAY = 21,
};

// One element of WriteVector.
struct utp_iovec {
  const void* iov_base;
  size_t iov_len;
};

// A socket's counters (GetStats).
struct UtpSocketStats {
  uint64_t nbytes_recv = 0;
  uint64_t nbytes_xmit = 0;
  uint32_t rexmit = 0;
  uint32_t fastrexmit = 0;
  uint32_t nxmit = 0;
  uint32_t nrecv = 0;
  uint32_t nduprecv = 0;
  // The path MTU the socket's search has settled on so far.
  uint32_t mtu_guess = 0;
};

// A socket's delay measurements (GetDelays): the least of the current
// samples of each direction above its base, in microseconds, and how long ago
// the last packet was measured.
struct UtpDelays {
  // How long this side's packets take to the peer, as the peer reports it.
  uint32_t ours_us = 0;
  // How long the peer's packets take to this side.
  uint32_t theirs_us = 0;
  // Before the first measurement, about 0x90000000.
  uint32_t age_ms = 0;
};

// A context's datagram counts by size class (GetContextStats): up to 23
// bytes, 24-373, 374-723, 724-1400, more than 1400.
struct UtpContextStats {
  uint32_t received[5] = {};
  uint32_t sent[5] = {};
};

namespace UtpEngine {

// packetSize: the owner's packet-size limit, read afresh at every use; may be
// null. The engine never writes it.
UtpContext* CreateContext(std::atomic<uint32_t>* packetSize);
void DestroyContext(UtpContext* context);
// A null function clears the slot; clearing UTP_ON_ACCEPT stops accepting.
void SetCallback(UtpContext* context, int slot, utp_callback_t function);
void SetContextOwner(UtpContext* context, void* owner);
void* GetContextOwner(UtpContext* context);
// 0, or -1 for a null context or an unknown option.
int SetContextOption(UtpContext* context, int option, int value);
int GetContextOption(UtpContext* context, int option);

// A socket of the context, not yet connected; null for a null context.
UtpSocket* CreateSocket(UtpContext* context);
int SetSocketOption(UtpSocket* socket, int option, int value);
int GetSocketOption(UtpSocket* socket, int option);
void SetSocketOwner(UtpSocket* socket, void* owner);
void* GetSocketOwner(UtpSocket* socket);
UtpContext* GetSocketContext(UtpSocket* socket);
// Packets written and not yet acknowledged; 0 for null.
size_t GetPendingCount(UtpSocket* socket);

// 0 when the connection attempt started; -1 (and the socket is given up) when
// the socket was already used.
int OpenConnection(UtpSocket* socket, const sockaddr* address, socklen_t length);
// 0, copying at most *length bytes of the address and setting *length to the
// address size; -1 for null arguments or a socket never connected.
int GetPeerAddress(UtpSocket* socket, sockaddr* address, socklen_t* length);
int GetLocalAddress(UtpSocket* socket, sockaddr* address, socklen_t* length);

// Bytes taken (0 while not connected or the window is full: the socket then
// reports UTP_STATE_WRITABLE later); -1 for missing arguments.
ssize_t Write(UtpSocket* socket, const void* data, size_t length);
ssize_t WriteVector(UtpSocket* socket, const utp_iovec* vector, size_t count);
// The owner has room again for delivered data.
void ReadDrained(UtpSocket* socket);
// Ends the owner's use of the socket: what was written still goes out, but no
// callback but UTP_SENDTO reaches the owner for it afterwards.
void Close(UtpSocket* socket);

// 1 when the datagram is a packet of this engine (taken), 0 when not.
int ProcessDatagram(UtpContext* context, const uint8_t* data, size_t length, const sockaddr* from,
                    socklen_t fromLength, const sockaddr* to, socklen_t toLength);
// The timers of every socket; the number of sockets plus reset records held
// (also stored in *count when given).
int CheckTimeouts(UtpContext* context, int* count = nullptr);
// An ICMP "fragmentation needed" report quoting a datagram sent to `to`: 1
// when it matched a socket, whose MTU search then takes nextHopMtu.
int ProcessIcmpFragmentation(UtpContext* context, const uint8_t* data, size_t length,
                             const sockaddr* to, socklen_t toLength, uint16_t nextHopMtu);
// 0, copying the socket's counters; -1 for null arguments.
int GetStats(UtpSocket* socket, UtpSocketStats* stats);
// 0, filling delays at the context's current time; -1 for null arguments or
// a socket never connected.
int GetDelays(UtpSocket* socket, UtpDelays* delays);
// 0, copying the context's datagram counts; -1 for null arguments.
int GetContextStats(UtpContext* context, UtpContextStats* stats);
// Sends the acknowledgements that became due since the last call; *count
// receives their number when given.
void IssueDeferredAcks(UtpContext* context, int* count = nullptr);

}  // namespace UtpEngine
