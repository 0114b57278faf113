/*
 * The entry points of the UTP2 stack: they create contexts and sockets, open and close
 * connections, sort incoming datagrams to sockets and drive timers and output. A context's table
 * finds a socket by peer address and receiving id; OpenConnection and Utp2Accept enter sockets
 * there, and Utp2Destroy takes them out. Close frees a socket at once only if it never connected;
 * otherwise it sends a FIN or marks the socket U2_DESTROY, and a later CheckTimeouts frees the
 * marked ones. The owner must therefore keep calling CheckTimeouts, which also flushes queued
 * packets.
 */
#include "net/Utp2Engine.h"

#include <algorithm>
#include <cstring>

#include "net/ConstCongestion.h"
#include "net/CubicCongestion.h"
#include "net/UTP2Socket.h"
#include "net/Utp2Context.h"
#include "util/BigEndian.h"

namespace {

constexpr size_t kUtp2MaxAcceptedEntries = 3000;
// 1000 below 2^32, so a connection that starts here passes the 32-bit wrap of its sequence numbers
// after 1000 steps.
constexpr uint32_t kUtp2LowStartSeq = 4294966296u;

// Connection ids are 16 bits wide on the wire, so 65535 is followed by 0.
uint32_t Utp2NextId(uint32_t id) {
  return (id + 1) & 0xFFFF;
}

// A reset may name either id of a connection, while the table knows only the receiving one. For id
// 7 it tries receiving id 7, then 8 (an accepted socket sends with one less than it receives),
// then 6 (a connecting socket sends with one more). The neighbours count only if their sending id
// really is 7, as they may belong to other connections of the same peer.
UTP2Socket* Utp2FindByAnyId(struct_utp2_context* context, const UtpAddress& peer, uint32_t id) {
  if (UTP2Socket* socket = context->table.Find(peer, id)) return socket;
  UTP2Socket* socket = context->table.Find(peer, Utp2NextId(id));
  if (socket != nullptr && socket->conn_id_send == id) return socket;
  socket = context->table.Find(peer, (id - 1) & 0xFFFF);
  if (socket != nullptr && socket->conn_id_send == id) return socket;
  return nullptr;
}

uint32_t Utp2FirstSeq(struct_utp2_context* context) {
  return context->lowStartSeq ? kUtp2LowStartSeq : context->GetRandom();
}

void Utp2Destroy(UTP2Socket* socket) {
  struct_utp2_context* context = socket->context;
  socket->Log(context->logNormal, "~UTP2Socket sent:%u/%llu recv:%u/%llu lost:%u",
              socket->stats.packets_sent, static_cast<unsigned long long>(socket->stats.bytes_sent),
              socket->stats.packets_received,
              static_cast<unsigned long long>(socket->stats.bytes_received), socket->stats.lost);
  // Told while the socket is still whole and in the table, so the callback can use it one last
  // time.
  socket->OnState(UTP2_STATE_DESTROYING);
  // ProcessDatagram reads this cached pointer before it searches the table; left in place, it
  // would point at freed memory.
  if (context->last_socket == socket) context->last_socket = nullptr;
  if (!context->table.Erase(socket->peer, socket->conn_id_recv)) {
    socket->Log(context->logDebug, "missed socket in hash table");
  }
  delete socket;
}

// Ends a half-open socket as its handshake's time-out does. The pipe that
// holds it closes it at the error, and then it goes at once, its place free.
void Utp2GiveWay(UTP2Socket* socket) {
  // Set before the error is raised, so that a Close from inside the callback takes the U2_DESTROY
  // branch and sends no FIN. If the owner does not close, the socket stays in the table.
  socket->state = U2_RESET;
  socket->OnError(UTP2_ETIMEDOUT);
  if (socket->state == U2_DESTROY) Utp2Destroy(socket);
}

// Reports bytes plus the UDP overhead for the peer's address, which takes a query of its own
// first. Without a statistics callback neither call is made.
void Utp2Overhead(UTP2Socket* socket, bool sent, size_t bytes, int overheadClass) {
  struct_utp2_context* context = socket->context;
  if (context->callbacks[UTP2_ON_OVERHEAD_STATISTICS] == nullptr) return;
  sockaddr_storage address;
  utp_callback_arguments query{};
  query.socket2 = socket;
  query.address = reinterpret_cast<const sockaddr*>(&address);
  query.address_len = socket->peer.ToSockaddr(&address);
  utp_callback_arguments args{};
  args.send = sent ? 1 : 0;
  args.len = bytes + context->Call(UTP2_GET_UDP_OVERHEAD, query);
  args.type = overheadClass;
  socket->Notify(UTP2_ON_OVERHEAD_STATISTICS, args);
}

// Answers a SYN that matches no socket. The refusals differ: with no accept callback the peer gets
// a reset, while a full table, the firewall's non-zero answer or a lack of half-open room drops
// the SYN silently. All of these come before CreateSocket, so a refused SYN leaves no socket
// behind.
void Utp2Accept(struct_utp2_context* context, const uint8_t* data, size_t length,
                const UtpAddress& peer, const sockaddr* from, socklen_t fromLength) {
  const uint32_t id = LoadBigEndian16(data + 2);
  const uint32_t nr = LoadBigEndian32(data + 4);
  if (context->callbacks[UTP2_ON_ACCEPT] == nullptr) {
    context->SendReset(peer, static_cast<uint16_t>(id), nr);
    return;
  }
  if (context->table.Count() > kUtp2MaxAcceptedEntries) return;
  if (context->callbacks[UTP2_ON_FIREWALL] != nullptr) {
    utp_callback_arguments args{};
    args.address = from;
    args.address_len = fromLength;
    if (context->Call(UTP2_ON_FIREWALL, args) != 0) return;
  }
  if (!context->table.MakeRoomForHalfOpen(peer, Utp2GiveWay)) return;
  UTP2Socket* socket = Utp2Engine::CreateSocket(context);
  ++socket->stats.packets_received;
  socket->stats.bytes_received += length;
  context->Refresh();
  socket->peer = peer;
  // The ids mirror the peer's: a SYN with id 500 makes this side send with 500 and receive on 501,
  // just as OpenConnection at the other end receives on 500 and sends with 501.
  socket->conn_id_send = id;
  socket->conn_id_recv = Utp2NextId(id);
  context->table.Insert(peer, socket->conn_id_recv, socket);
  context->table.NoteHalfOpen(peer, socket->conn_id_recv);
  socket->seq_nr = Utp2FirstSeq(context);
  socket->MtuReset();
  // Must leave U2_NEW before the accept callback runs: GetPeerAddress answers -1 for a new socket,
  // and Close would delete it at once although it is in the table.
  socket->state = U2_SYN_RECV;
  // The SYN uses up one sequence number, so the acknowledgement sent below already covers it.
  socket->ack_nr = socket->unordered_seq_nr = nr;
  socket->Log(context->logNormal, "got SYN, completing handshake nr=%u", nr);
  socket->connect_start_us = context->GetMicroseconds();
  socket->SendPlainAck();
  utp_callback_arguments args{};
  args.address = from;
  args.address_len = fromLength;
  socket->Notify(UTP2_ON_ACCEPT, args);
  // The socket still exists even if the accept callback closed it, because Close only marks a
  // half-open socket.
  Utp2Overhead(socket, false, length, 4);
  Utp2Overhead(socket, true, UTP2Socket::kHeaderSize, 3);
}

}  // namespace

namespace Utp2Engine {

struct_utp2_context* CreateContext(std::atomic<uint32_t>* packetSize) {
  auto* context = new struct_utp2_context;
  context->packetSize = packetSize;
  return context;
}

// Reaches only sockets in the table. One that never connected is not there and has to be freed by
// its own Close. The sockets go before the context, since destroying them uses its table,
// callbacks and log switches.
void DestroyContext(struct_utp2_context* context) {
  if (context == nullptr) return;
  for (UTP2Socket* socket : context->table.Sockets()) Utp2Destroy(socket);
  delete context;
}

// A slot out of range is ignored without a sign to the caller. A null function empties the slot,
// which brings back the default where Call has one.
void SetCallback(struct_utp2_context* context, int slot, utp_callback_t function) {
  if (context != nullptr && slot >= 0 && slot < UTP2_ARRAY_SIZE)
    context->callbacks[slot] = function;
}

void SetContextOwner(struct_utp2_context* context, void* owner) {
  if (context != nullptr) context->owner = owner;
}

void* GetContextOwner(struct_utp2_context* context) {
  return context != nullptr ? context->owner : nullptr;
}

// Values are stored without a range check, and a negative number becomes a large unsigned one: -1
// turns into 4294967295. CreateSocket hands buffer sizes, rates and the congestion choice to each
// new socket, so set them before creating the sockets they are meant for.
int SetContextOption(struct_utp2_context* context, int option, int value) {
  if (context == nullptr) return -1;
  const auto number = static_cast<uint32_t>(value);
  switch (option) {
    case UTP2_LOG_NORMAL:
      context->logNormal = value != 0;
      return 0;
    case UTP2_LOG_MTU:
      context->logMtu = value != 0;
      return 0;
    case UTP2_LOG_DEBUG:
      context->logDebug = value != 0;
      return 0;
    case UTP2_SNDBUF:
      context->sendBuffer = number;
      return 0;
    case UTP2_RCVBUF:
      context->receiveBuffer = number;
      return 0;
    case UTP2_MAX_RATE:
      context->maxRate = number;
      return 0;
    case UTP2_INITIAL_RATE:
      context->initialRate = number;
      return 0;
    case UTP2_RTT_CORRECTION:
      context->rttCorrectionUs = number;
      return 0;
    case UTP2_MIN_RATE:
      context->minRate = number;
      return 0;
    case UTP2_MAX_LOSS:
      context->maxLossPerMille = number;
      return 0;
    case UTP2_LOG_EXTRA:
      context->logExtra = value != 0;
      return 0;
    case UTP2_CONGESTION:
      context->congestion = value;
      return 0;
    case UTP2_LOW_START_SEQ:
      context->lowStartSeq = value != 0;
      return 0;
    default:
      return -1;
  }
}

// Reads back only some of the options SetContextOption takes, plus the socket count. For the
// others the answer is -1, the same as for a null context.
int GetContextOption(struct_utp2_context* context, int option) {
  if (context == nullptr) return -1;
  switch (option) {
    case UTP2_LOG_NORMAL:
      return context->logNormal ? 1 : 0;
    case UTP2_LOG_MTU:
      return context->logMtu ? 1 : 0;
    case UTP2_LOG_DEBUG:
      return context->logDebug ? 1 : 0;
    case UTP2_SNDBUF:
      return static_cast<int>(context->sendBuffer);
    case UTP2_RCVBUF:
      return static_cast<int>(context->receiveBuffer);
    case UTP2_SOCKET_COUNT:
      return static_cast<int>(context->table.Count());
    default:
      return -1;
  }
}

// The new socket is in no table yet. The caller must connect it, accept on it or Close it, or
// nothing will free it.
UTP2Socket* CreateSocket(struct_utp2_context* context) {
  if (context == nullptr) return nullptr;
  auto* socket = new UTP2Socket;
  socket->context = context;
  socket->opt_sndbuf = context->sendBuffer;
  socket->opt_rcvbuf = context->receiveBuffer;
  if (context->congestion == 1) {
    socket->congestion = std::make_unique<ConstCongestion>();
  } else {
    // 2 and 3 ask for it; any other value gets it too rather than no
    // controller at all.
    socket->congestion =
        std::make_unique<CubicCongestion>([context] { return context->GetMicroseconds(); });
  }
  // The limits come from the context at this moment; a later SetContextOption does not pass
  // through here again, though UTP2_MAX_RATE can still be set on the socket itself.
  BaseCongestion* congestion = socket->congestion.get();
  congestion->SetMaxRate(context->maxRate);
  congestion->SetInitialRate(context->initialRate);
  congestion->SetRttCorrection(context->rttCorrectionUs);
  congestion->SetMinRate(context->minRate);
  congestion->SetMaxLoss(context->maxLossPerMille);
  return socket;
}

int SetSocketOption(UTP2Socket* socket, int option, int value) {
  if (socket == nullptr) return -1;
  switch (option) {
    case UTP2_SNDBUF:
      socket->opt_sndbuf = static_cast<uint32_t>(value);
      return 0;
    case UTP2_RCVBUF:
      socket->opt_rcvbuf = static_cast<uint32_t>(value);
      return 0;
    case UTP2_MAX_RATE:
      socket->congestion->SetMaxRate(static_cast<uint32_t>(value));
      return 0;
    default:
      return -1;
  }
}

int GetSocketOption(UTP2Socket* socket, int option) {
  if (socket == nullptr) return -1;
  switch (option) {
    case UTP2_SNDBUF:
      return static_cast<int>(socket->opt_sndbuf);
    case UTP2_RCVBUF:
      return static_cast<int>(socket->opt_rcvbuf);
    case UTP2_QUEUED_PACKETS:
      return static_cast<int>(socket->queue.size());
    case UTP2_INFLIGHT_PACKETS:
      return static_cast<int>(socket->inflight.size());
    case UTP2_UNORDERED_PACKETS:
      return static_cast<int>(socket->store.size());
    case UTP2_RATE:
      return static_cast<int>(socket->congestion->GetRate());
    case UTP2_LOSS_PERCENT:
      // The 100ull widens the product to 64 bits, so a large loss count cannot overflow. The
      // result is rounded down: 5 lost of 200 sent is 2. With nothing sent yet it is 0 instead of
      // a division by zero.
      return socket->stats.packets_sent != 0
                 ? static_cast<int>(socket->stats.lost * 100ull / socket->stats.packets_sent)
                 : 0;
    case UTP2_SRTT:
      return static_cast<int>(socket->srtt);
    default:
      return -1;
  }
}

void SetSocketOwner(UTP2Socket* socket, void* owner) {
  if (socket != nullptr) socket->owner = owner;
}

void* GetSocketOwner(UTP2Socket* socket) {
  return socket != nullptr ? socket->owner : nullptr;
}

int OpenConnection(UTP2Socket* socket, const sockaddr* address, socklen_t length) {
  if (socket == nullptr || address == nullptr) return -1;
  // A socket can be opened once. A second call puts it in U2_RESET whatever it was doing, and
  // raises no error callback.
  if (socket->state != U2_NEW) {
    socket->state = U2_RESET;
    return -1;
  }
  struct_utp2_context* context = socket->context;
  socket->peer = UtpAddress::FromSockaddr(address, length);
  uint32_t seed;
  // Draws again while this peer already has a socket under the id, since a second entry with the
  // same key could not be told apart. Other peers may use the same id.
  do {
    seed = context->GetRandom() & 0xFFFF;
  } while (context->table.Find(socket->peer, seed) != nullptr);
  socket->conn_id_recv = seed;
  socket->conn_id_send = Utp2NextId(seed);
  context->table.Insert(socket->peer, seed, socket);
  context->Refresh();
  socket->seq_nr = Utp2FirstSeq(context);
  socket->MtuReset();
  socket->Log(context->logNormal, "connecting");
  auto syn = std::make_unique<Utp2OutgoingPacket>();
  syn->data.assign(UTP2Socket::kHeaderSize, 0);
  syn->data[0] = U2_ST_SYN << 4 | 3;
  // The SYN carries the receiving id, from which the accepting side derives both of its own.
  StoreBigEndian16(syn->data.data() + 2, static_cast<uint16_t>(socket->conn_id_recv));
  StoreBigEndian32(syn->data.data() + 4, socket->seq_nr);
  // The SYN takes a sequence number itself, so the first packet after it uses the next one.
  ++socket->seq_nr;
  socket->state = U2_SYN_SENT;
  socket->retransmit_timeout = 3000;
  // In milliseconds, counted from the Refresh above; with a stale current_ms the first time-out
  // would come too early.
  socket->deadline = context->current_ms + 3000;
  socket->connect_start_us = context->GetMicroseconds();
  const int result = socket->SendOne(syn.get());
  if (result == UTP2_SEND_OK) {
    const uint32_t seq = syn->Seq();
    socket->inflight.emplace(seq, std::move(syn));
    return 0;
  }
  // A busy output is no failure: the SYN waits in the queue and the caller sees 0, as if it had
  // been sent.
  if (result == UTP2_SEND_AGAIN) {
    socket->queue.push_back(std::move(syn));
    return 0;
  }
  socket->Log(context->logNormal, "SYN failed %d", result);
  // The owner hears of the failure through the error callback before this call returns -1, so it
  // may already have closed the socket by then. The table entry stays until CheckTimeouts finds
  // the socket marked.
  socket->state = U2_RESET;
  socket->OnError(UTP2_ESENDFAILED);
  return -1;
}

int GetPeerAddress(UTP2Socket* socket, sockaddr* address, socklen_t* length) {
  if (socket == nullptr || address == nullptr || length == nullptr || socket->state == U2_NEW)
    return -1;
  sockaddr_storage peer;
  const socklen_t size = socket->peer.ToSockaddr(&peer);
  // Copies no more than the caller has room for, but then reports the full size, as getpeername
  // does. With room for 16 bytes and a 28-byte IPv6 address, 16 are copied and length becomes 28,
  // which shows the caller that the address was cut.
  std::memcpy(address, &peer, std::min(*length, size));
  *length = size;
  return 0;
}

// Adds what waits to be sent to what was sent and is still held in flight. OpenConnection puts the
// SYN in one of the two, so a connecting socket already counts 1.
size_t GetPendingCount(UTP2Socket* socket) {
  return socket != nullptr ? socket->queue.size() + socket->inflight.size() : 0;
}

ssize_t Write(UTP2Socket* socket, const void* data, size_t length) {
  // A null pointer is accepted with length 0 only.
  if (data == nullptr && length != 0) return -1;
  const utp_iovec element{data, length};
  return WriteVector(socket, &element, 1);
}

ssize_t WriteVector(UTP2Socket* socket, const utp_iovec* vector, size_t count) {
  if (socket == nullptr || vector == nullptr || count == 0) return -1;
  return static_cast<ssize_t>(socket->WriteVector(vector, count));
}

void Close(UTP2Socket* socket) {
  if (socket == nullptr) return;
  if (socket->state == U2_NEW) {
    // Never connected, so not in the table: nothing else will free it.
    delete socket;
    return;
  }
  struct_utp2_context* context = socket->context;
  context->Refresh();
  socket->Log(context->logNormal, "closing");
  // Only an established connection says goodbye with a FIN. Every other state, a second Close
  // after the FIN included, goes straight to U2_DESTROY.
  if (socket->state == U2_CONNECTED || socket->state == U2_CONNECTED_FULL) {
    // ack_nr stays where delivery got to: what the owner never received is
    // not acknowledged, and arrives from now on to a reset.
    for (const auto& entry : socket->store) socket->SetHeld(entry.first, false);
    socket->store.clear();
    socket->stored_bytes = 0;
    socket->state = U2_FIN_SENT;
    socket->WritePacket(0, U2_ST_FIN, nullptr, 0);
    socket->Log(context->logNormal, "sent FIN");
  } else {
    // Marked, not deleted: Close may be running inside a callback of this very socket, whose
    // caller still uses it afterwards.
    socket->state = U2_DESTROY;
  }
}

// Answers 0 for a datagram that is not of this protocol, so the caller can offer it elsewhere, and
// 1 for one dealt with here, even if it was dropped. The first byte must hold a type from 0 to 4
// and a low half of 3: 0x43 passes, 0x53 and 0x41 do not. Length is tested before that byte is
// read.
int ProcessDatagram(struct_utp2_context* context, const uint8_t* data, size_t length,
                    const sockaddr* from, socklen_t fromLength) {
  if (context == nullptr || data == nullptr || from == nullptr ||
      length < UTP2Socket::kHeaderSize || data[0] >= 0x50 || (data[0] & 0x0F) != 3) {
    return 0;
  }
  const UtpAddress peer = UtpAddress::FromSockaddr(from, fromLength);
  const int type = data[0] >> 4;
  const uint32_t id = LoadBigEndian16(data + 2);
  if (type == U2_ST_RESET) {
    UTP2Socket* socket = Utp2FindByAnyId(context, peer, id);
    // A repeated reset is swallowed here, so the owner gets the error once.
    if (socket == nullptr || socket->state == U2_DESTROY || socket->state == U2_RESET) return 1;
    // This side has already closed, so the reset simply ends the wait, with no error raised.
    if (socket->state == U2_FIN_SENT) {
      socket->state = U2_DESTROY;
      return 1;
    }
    socket->state = U2_RESET;
    socket->Log(context->logNormal, "got RESET nr=%u", LoadBigEndian32(data + 4));
    Utp2Overhead(socket, false, length, 2);
    socket->OnError(UTP2_ECONNRESET);
    return 1;
  }
  if (type == U2_ST_SYN) {
    // A repeated SYN finds the socket its first copy made, under id + 1, and goes to it; otherwise
    // each copy would open another connection.
    if (UTP2Socket* socket = context->table.Find(peer, Utp2NextId(id))) {
      socket->ProcessIncoming(data, length);
    } else {
      Utp2Accept(context, data, length, peer, from, fromLength);
    }
    return 1;
  }
  // Packets tend to come in runs for one connection, so the last match is tried before the table.
  // Id and peer must both agree, because different peers can use the same id.
  UTP2Socket* socket = context->last_socket;
  if (socket == nullptr || socket->conn_id_recv != id || !(socket->peer == peer)) {
    socket = context->table.Find(peer, id);
    if (socket != nullptr) context->last_socket = socket;
  }
  if (socket == nullptr) {
    // Tells a peer that still sends to a connection unknown here to stop, naming the sequence
    // number refused.
    context->SendReset(peer, static_cast<uint16_t>(id), LoadBigEndian32(data + 4));
    return 1;
  }
  socket->ProcessIncoming(data, length);
  Utp2Overhead(socket, false, UTP2Socket::kHeaderSize, 4);
  return 1;
}

// Meant to be called often: time-outs and freeing run only when more than 100 ms have passed since
// the last time, while output is flushed on every call. Returns the number of sockets in the
// table; count, if given, receives the total that Flush reported.
int CheckTimeouts(struct_utp2_context* context, int* count) {
  if (context == nullptr) return 0;
  context->Refresh();
  if (context->current_ms - context->last_check > 100) {
    context->last_check = context->current_ms;
    for (UTP2Socket* socket : context->table.Sockets()) socket->TimeoutStep();
    // A second pass, so a socket marked U2_DESTROY during the time-out steps, by itself or by an
    // owner's callback, is freed in the same round, after all steps are done.
    for (UTP2Socket* socket : context->table.Sockets()) {
      if (socket->state == U2_DESTROY) Utp2Destroy(socket);
    }
  }
  uint32_t sent = 0;
  for (UTP2Socket* socket : context->table.Sockets()) {
    const uint64_t now = context->GetMicroseconds();
    if (socket->HoleListDue(now)) socket->SendHoleList();
    const size_t payload = socket->PacketSize() - UTP2Socket::kHeaderSize;
    // A full socket becomes writable again only once its queue, counted as full packets, falls
    // below 70 % of the send buffer. With a buffer of 10485760 and a payload of 1400 bytes that
    // means 5242 packets or fewer.
    if (socket->state == U2_CONNECTED_FULL &&
        socket->queue.size() * payload < 0.7 * socket->opt_sndbuf) {
      socket->state = U2_CONNECTED;
      socket->OnState(UTP2_STATE_WRITABLE);
    }
    // Comes after the writable notice, so data the owner writes in that callback can leave in the
    // same call.
    sent += socket->Flush();
  }
  if (count != nullptr) *count = static_cast<int>(sent);
  return static_cast<int>(context->table.Count());
}

}  // namespace Utp2Engine
