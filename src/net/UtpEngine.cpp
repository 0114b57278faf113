/*
 * Runs the life of uTP connections: opening, accepting, routing datagrams to sockets, timing out
 * and closing. An incoming datagram is checked for its form, then handled as a reset, a connection
 * request or a packet for a socket found by peer and receive id; a packet matching no socket is
 * answered with a reset. Closing or failing mostly just changes a socket's state, and the periodic
 * CheckTimeouts frees those in CS_DESTROY. The owner must therefore keep calling CheckTimeouts,
 * and must not use a socket after Close.
 */
#include "net/UtpEngine.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "net/UtpContext.h"
#include "net/UtpSocket.h"
#include "util/BigEndian.h"

namespace {

constexpr size_t kUtpMaxAcceptedEntries = 3000;
constexpr size_t kUtpMaxResetRecords = 1000;
constexpr uint64_t kUtpResetLifetime = 10000;

bool UtpIsPacket(const uint8_t* data, size_t length) {
  // The length test comes first, since the header bytes are read after it. The high half of the
  // first byte is the packet type, at most 4, and the low half must be 2: 0x42 passes, 0x52 and
  // 0x41 do not.
  return data != nullptr && length >= UtpSocket::kHeaderSize && data[0] < 0x50 &&
         (data[0] & 0x0F) == 2 && data[1] <= 2;
}

uint32_t UtpNextId(uint32_t id) {
  // Connection ids are 16 bits wide on the wire, so 65535 is followed by 0, and 0 is preceded by
  // 65535.
  return (id + 1) & 0xFFFF;
}
uint32_t UtpPreviousId(uint32_t id) {
  return (id - 1) & 0xFFFF;
}

// The socket a reset (or a quoted packet) of connection id id is for: its
// receive id, or either neighbour whose send id is id.
UtpSocket* UtpFindByAnyId(UtpContext* context, const UtpAddress& peer, uint32_t id) {
  // A request with id 100 makes the accepting side receive on 101 and send with 100, while the
  // connector receives on 100 and sends with 101. A reset echoes the id of the refused packet, so
  // the connector may see 101: the lookups of 101 and 102 fail, and 100 matches through its send
  // id.
  if (UtpSocket* socket = context->table.Find(peer, id)) return socket;
  UtpSocket* socket = context->table.Find(peer, UtpNextId(id));
  if (socket != nullptr && socket->conn_id_send == id) return socket;
  socket = context->table.Find(peer, UtpPreviousId(id));
  if (socket != nullptr && socket->conn_id_send == id) return socket;
  return nullptr;
}

void UtpSetLocal(UtpSocket* socket, const sockaddr* to, socklen_t toLength) {
  if (to == nullptr) return;
  // Clamped so that an overlong address cannot run past the socket's storage.
  const socklen_t length = std::min<socklen_t>(toLength, sizeof(socket->local));
  std::memcpy(&socket->local, to, length);
  socket->local_length = length;
}

void UtpDestroySocket(UtpSocket* socket) {
  UtpContext* context = socket->context;
  // The owner hears of the end while the socket is still whole; after Close it hears nothing.
  if (socket->callbacks_enabled) socket->OnState(UTP_STATE_DESTROYING);
  // The context's cached pointer and its acknowledgement list would otherwise keep pointing at
  // freed memory.
  if (context->last_socket == socket) context->last_socket = nullptr;
  context->table.Erase(socket->peer, socket->conn_id_recv);
  context->RemoveAck(socket);
  delete socket;
}

// Ends a half-open socket as its handshake's time-out does. The pipe that
// holds it lets go at the error, and then it goes at once, its place free.
void UtpGiveWay(UtpSocket* socket) {
  socket->state = CS_DESTROY;
  socket->OnError(UTP_ETIMEDOUT);
  // If the owner still holds the socket after the error, it stays in CS_DESTROY until
  // CheckTimeouts frees it.
  if (socket->owner == nullptr) UtpDestroySocket(socket);
}

int UtpCopyAddress(const sockaddr_storage& from, socklen_t fromLength, sockaddr* address,
                   socklen_t* length) {
  // Copies no more than the caller's buffer holds but reports the full size, so a caller can tell
  // from a larger *length that the address was cut.
  std::memcpy(address, &from, std::min(*length, fromLength));
  *length = fromLength;
  return 0;
}

void UtpAccept(UtpContext* context, const uint8_t* data, size_t length, const UtpAddress& peer,
               const sockaddr* from, socklen_t fromLength, const sockaddr* to, socklen_t toLength) {
  // The request carries the id the connector receives on. This side sends with that id and
  // receives on the next one, which is why the table is searched for id + 1.
  const uint32_t id = LoadBigEndian16(data + 2);
  // A repeated request of a handshake not yet complete means our answer was
  // lost: answer it again. Ignored, the connector could never complete, since
  // the accepted socket sends nothing else until it has data from it.
  if (UtpSocket* existing = context->table.Find(peer, UtpNextId(id)); existing != nullptr) {
    if (existing->state == CS_SYN_RECV && existing->ack_nr == LoadBigEndian16(data + 4)) {
      existing->SendAck();
      existing->OnOverhead(true, UtpSocket::kHeaderSize, 3);
    }
    return;
  }
  // The test is strict, so a request arriving at exactly 3000 entries is still taken. Beyond that
  // it is dropped without an answer.
  if (context->table.Count() > kUtpMaxAcceptedEntries) return;
  if (context->callbacks[UTP_ON_FIREWALL] != nullptr) {
    utp_callback_arguments args{};
    args.address = from;
    args.address_len = fromLength;
    // A nonzero answer refuses the peer silently, before any socket exists for it.
    if (context->Call(UTP_ON_FIREWALL, args) != 0) return;
  }
  // May end another half-open socket through UtpGiveWay, so it runs only once the request has
  // passed the other checks.
  if (!context->table.MakeRoomForHalfOpen(peer, UtpGiveWay)) return;
  UtpSocket* socket = UtpEngine::CreateSocket(context);
  socket->Initialize(from, fromLength, false, id, UtpNextId(id), id);
  context->table.NoteHalfOpen(socket->peer, socket->conn_id_recv);
  UtpSetLocal(socket, to, toLength);
  // The request's sequence number is the first one received. It has to be in place before
  // ProcessIncoming handles the packet, and a repeated request is recognised by it above.
  socket->ack_nr = LoadBigEndian16(data + 4);
  socket->seq_nr = static_cast<uint16_t>(context->GetRandom());
  socket->fast_resend_nr = socket->seq_nr;
  socket->state = CS_SYN_RECV;
  socket->ProcessIncoming(data, length, true);
  // The acknowledgement completes the answer to the connector before the owner learns of the
  // socket in UTP_ON_ACCEPT.
  socket->SendAck();
  utp_callback_arguments args{};
  args.address = from;
  args.address_len = fromLength;
  socket->Notify(UTP_ON_ACCEPT, args);
  socket->OnOverhead(false, length, 4);
  socket->OnOverhead(true, UtpSocket::kHeaderSize, 3);
}

void UtpAnswerUnknown(UtpContext* context, const UtpAddress& peer, uint32_t id, uint16_t seq) {
  context->Refresh();
  for (UtpResetRecord& record : context->resets) {
    if (record.connid == id && record.ack_nr == seq && record.address == peer) {
      // A repeat of a packet already refused gets no second reset, only a fresh timestamp. Refused
      // at 0 ms and seen again at 6000 ms, it is remembered until at least 16000 ms.
      record.timestamp = context->current_ms;
      return;
    }
  }
  // With the list over its limit no reset is sent either, since repeats could not be recognised.
  if (context->resets.size() > kUtpMaxResetRecords) return;
  context->resets.push_back(UtpResetRecord{peer, id, seq, context->current_ms});
  context->SendReset(peer, id, seq);
}

void UtpExpireResets(UtpContext* context) {
  std::vector<UtpResetRecord>& resets = context->resets;
  for (size_t i = 0; i < resets.size();) {
    if (context->current_ms - resets[i].timestamp >= kUtpResetLifetime) {
      // The last record takes the expired one's place, so i stays put and that record is examined
      // next.
      resets[i] = resets.back();
      resets.pop_back();
    } else {
      ++i;
    }
  }
  resets.shrink_to_fit();
}

}  // namespace

namespace UtpEngine {

UtpContext* CreateContext(std::atomic<uint32_t>* packetSize) {
  auto* context = new UtpContext;
  // The pointer is kept, not the value, so the owner's limit has to outlive the context.
  context->packetSize = packetSize;
  return context;
}

void DestroyContext(UtpContext* context) {
  if (context == nullptr) return;
  // Covers the sockets in the table. One that never connected is not there and is freed by Close.
  for (UtpSocket* socket : context->table.Sockets()) UtpDestroySocket(socket);
  delete context;
}

void SetCallback(UtpContext* context, int slot, utp_callback_t function) {
  if (context != nullptr && slot >= 0 && slot < UTP_ARRAY_SIZE) context->callbacks[slot] = function;
}

void SetContextOwner(UtpContext* context, void* owner) {
  if (context != nullptr) context->owner = owner;
}

void* GetContextOwner(UtpContext* context) {
  return context != nullptr ? context->owner : nullptr;
}

// The buffer sizes and target delay are copied by CreateSocket, so a change here reaches only
// sockets created later; SetSocketOption changes an existing one.
int SetContextOption(UtpContext* context, int option, int value) {
  if (context == nullptr) return -1;
  switch (option) {
    case UTP_LOG_NORMAL:
      context->logNormal = value != 0;
      return 0;
    case UTP_LOG_MTU:
      context->logMtu = value != 0;
      return 0;
    case UTP_LOG_DEBUG:
      context->logDebug = value != 0;
      return 0;
    case UTP_SNDBUF:
      context->sendBuffer = static_cast<uint32_t>(value);
      return 0;
    case UTP_RCVBUF:
      context->receiveBuffer = static_cast<uint32_t>(value);
      return 0;
    case UTP_TARGET_DELAY:
      context->targetDelayUs = static_cast<uint32_t>(value);
      return 0;
    default:
      return -1;
  }
}

int GetContextOption(UtpContext* context, int option) {
  if (context == nullptr) return -1;
  switch (option) {
    case UTP_LOG_NORMAL:
      return context->logNormal ? 1 : 0;
    case UTP_LOG_MTU:
      return context->logMtu ? 1 : 0;
    case UTP_LOG_DEBUG:
      return context->logDebug ? 1 : 0;
    case UTP_SNDBUF:
      return static_cast<int>(context->sendBuffer);
    case UTP_RCVBUF:
      return static_cast<int>(context->receiveBuffer);
    case UTP_TARGET_DELAY:
      return static_cast<int>(context->targetDelayUs);
    default:
      return -1;
  }
}

UtpSocket* CreateSocket(UtpContext* context) {
  if (context == nullptr) return nullptr;
  auto* socket = new UtpSocket;
  socket->context = context;
  socket->opt_sndbuf = context->sendBuffer;
  socket->opt_rcvbuf = context->receiveBuffer;
  socket->target_delay = context->targetDelayUs;
  return socket;
}

int SetSocketOption(UtpSocket* socket, int option, int value) {
  if (socket == nullptr) return -1;
  switch (option) {
    case UTP_SNDBUF:
      socket->opt_sndbuf = static_cast<uint32_t>(value);
      return 0;
    case UTP_RCVBUF:
      socket->opt_rcvbuf = static_cast<uint32_t>(value);
      return 0;
    case UTP_TARGET_DELAY:
      socket->target_delay = static_cast<uint32_t>(value);
      return 0;
    default:
      return -1;
  }
}

int GetSocketOption(UtpSocket* socket, int option) {
  if (socket == nullptr) return -1;
  switch (option) {
    case UTP_SNDBUF:
      return static_cast<int>(socket->opt_sndbuf);
    case UTP_RCVBUF:
      return static_cast<int>(socket->opt_rcvbuf);
    case UTP_TARGET_DELAY:
      return static_cast<int>(socket->target_delay);
    default:
      return -1;
  }
}

void SetSocketOwner(UtpSocket* socket, void* owner) {
  if (socket != nullptr) socket->owner = owner;
}

void* GetSocketOwner(UtpSocket* socket) {
  return socket != nullptr ? socket->owner : nullptr;
}

UtpContext* GetSocketContext(UtpSocket* socket) {
  return socket != nullptr ? socket->context : nullptr;
}

size_t GetPendingCount(UtpSocket* socket) {
  return socket != nullptr ? socket->cur_window_packets : 0;
}

int OpenConnection(UtpSocket* socket, const sockaddr* address, socklen_t length) {
  if (socket == nullptr || address == nullptr) return -1;
  if (socket->state != CS_UNINITIALIZED) {
    // A socket can be opened once. A second attempt also gives up the connection it already had,
    // which CheckTimeouts then frees.
    socket->state = CS_DESTROY;
    return -1;
  }
  socket->Initialize(address, length, true, 0, 0, 0);
  socket->state = CS_SYN_SENT;
  UtpContext* context = socket->context;
  // The deadline below is reckoned from current_ms, which is only as recent as the last refresh.
  context->Refresh();
  socket->Log(context->logNormal,
              "UTP_Connect conn_seed:%u packet_size:%u (B) target_delay:%u (ms) delay_history:%u "
              "delay_base_history:%u (minutes)",
              socket->conn_seed, 1435u, socket->target_delay / 1000, 3u, 13u);
  // The first retransmission timeout is 3000 ms, and the deadline is set to match.
  socket->retransmit_timeout = 3000;
  socket->timeout_deadline = context->current_ms + 3000;
  socket->last_advertised_window = socket->GetRcvWindow();
  socket->seq_nr = static_cast<uint16_t>(context->GetRandom());
  auto syn = std::make_unique<UtpOutgoingPacket>();
  syn->data.assign(UtpSocket::kHeaderSize, 0);
  syn->data[0] = ST_SYN << 4 | 2;
  // The request carries this side's receive id, unlike later packets, which carry the send id; the
  // acceptor derives both of its ids from it.
  StoreBigEndian16(syn->data.data() + 2, static_cast<uint16_t>(socket->conn_id_recv));
  StoreBigEndian16(syn->data.data() + 4, socket->seq_nr);
  StoreBigEndian32(syn->data.data() + 16, socket->last_advertised_window);
  // Taken before the move: the outgoing buffer owns the packet from the next line on, stored under
  // its sequence number so that it can be found again.
  UtpOutgoingPacket* packet = syn.get();
  socket->outbuf.Slot(socket->seq_nr) = std::move(syn);
  // The request uses up one sequence number and counts as one packet in flight, so GetPendingCount
  // gives 1 at this point.
  ++socket->seq_nr;
  ++socket->cur_window_packets;
  socket->SendPacket(packet);
  return 0;
}

int GetPeerAddress(UtpSocket* socket, sockaddr* address, socklen_t* length) {
  if (socket == nullptr || address == nullptr || length == nullptr ||
      socket->state == CS_UNINITIALIZED)
    return -1;
  sockaddr_storage peer;
  const socklen_t size = socket->peer.ToSockaddr(&peer);
  return UtpCopyAddress(peer, size, address, length);
}

int GetLocalAddress(UtpSocket* socket, sockaddr* address, socklen_t* length) {
  if (socket == nullptr || address == nullptr || length == nullptr ||
      socket->state == CS_UNINITIALIZED)
    return -1;
  return UtpCopyAddress(socket->local, socket->local_length, address, length);
}

ssize_t Write(UtpSocket* socket, const void* data, size_t length) {
  // A null pointer is accepted with a length of zero only.
  if (data == nullptr && length != 0) return -1;
  const utp_iovec element{data, length};
  return WriteVector(socket, &element, 1);
}

ssize_t WriteVector(UtpSocket* socket, const utp_iovec* vector, size_t count) {
  if (socket == nullptr || vector == nullptr || count == 0) return -1;
  return static_cast<ssize_t>(socket->WriteVector(vector, count));
}

void ReadDrained(UtpSocket* socket) {
  if (socket == nullptr || socket->state == CS_UNINITIALIZED) return;
  const uint32_t window = socket->GetRcvWindow();
  // Nothing needs telling unless the window has grown past what the peer last heard.
  if (window <= socket->last_advertised_window) return;
  if (socket->last_advertised_window == 0) {
    // A peer told of a zero window has stopped sending, so no incoming data would prompt an
    // acknowledgement; the news has to go at once. In other cases it can wait.
    socket->SendAck();
  } else {
    socket->context->Refresh();
    socket->ScheduleAck();
  }
}

void Close(UtpSocket* socket) {
  if (socket == nullptr) return;
  if (socket->state == CS_UNINITIALIZED) {
    // Never connected, so not in the table: nothing else will free it.
    delete socket;
    return;
  }
  UtpContext* context = socket->context;
  context->Refresh();
  switch (socket->state) {
    case CS_CONNECTED:
    case CS_CONNECTED_FULL:
      // What was written, and the FIN behind it, still go out and are
      // retransmitted until acknowledged, reset or given up.
      socket->state = CS_FIN_SENT;
      socket->WriteOutgoingPacket(0, ST_FIN, nullptr, 0);
      break;
    case CS_SYN_SENT:
      // Waits twice the rto but at most 60 ms: an rto of 20 gives 40 ms, one of 3000 gives 60 ms.
      socket->timeout_deadline = context->current_ms + std::min<uint32_t>(socket->rto * 2, 60);
      socket->state = CS_DESTROY_DELAY;
      break;
    case CS_GOT_FIN:
      socket->state = CS_DESTROY_DELAY;
      break;
    default:
      // Covers a connection accepted but not yet complete, as well as sockets already ending. The
      // next timeout pass frees them.
      socket->state = CS_DESTROY;
      break;
  }
  // From here the socket belongs to the engine alone. The cleared owner also lets UtpGiveWay free
  // it at once.
  socket->callbacks_enabled = false;
  socket->owner = nullptr;
}

int ProcessDatagram(UtpContext* context, const uint8_t* data, size_t length, const sockaddr* from,
                    socklen_t fromLength, const sockaddr* to, socklen_t toLength) {
  if (context == nullptr || from == nullptr || !UtpIsPacket(data, length)) return 0;
  const UtpAddress peer = UtpAddress::FromSockaddr(from, fromLength);
  const int type = data[0] >> 4;
  const uint32_t id = LoadBigEndian16(data + 2);
  if (type == ST_RESET) {
    UtpSocket* socket = UtpFindByAnyId(context, peer, id);
    // A reset for an unknown connection is dropped rather than answered, so two sides cannot keep
    // sending resets to each other.
    if (socket == nullptr) return 1;
    const int state = socket->state;
    // A socket that was already ending goes straight to CS_DESTROY. Any other becomes CS_RESET,
    // which leaves the owner to close it.
    socket->state = state == CS_DESTROY_DELAY || state == CS_FIN_SENT || state == CS_DESTROY
                        ? CS_DESTROY
                        : CS_RESET;
    socket->OnOverhead(false, length, 2);
    socket->OnError(UTP_ECONNRESET);
    return 1;
  }
  if (type == ST_SYN) {
    // Without an accept callback the request is swallowed without a reply, yet still reported as
    // taken.
    if (context->callbacks[UTP_ON_ACCEPT] != nullptr)
      UtpAccept(context, data, length, peer, from, fromLength, to, toLength);
    return 1;
  }
  UtpSocket* socket = context->last_socket;
  // Datagrams often come in runs for one connection, so the last socket is tried before the table.
  // The peer is compared too, because ids are unique only per peer.
  if (socket == nullptr || socket->conn_id_recv != id || !(socket->peer == peer)) {
    socket = context->table.Find(peer, id);
    if (socket != nullptr) context->last_socket = socket;
  }
  if (socket == nullptr) {
    UtpAnswerUnknown(context, peer, id, LoadBigEndian16(data + 4));
    return 1;
  }
  // Refreshed with every packet, so GetLocalAddress gives the address the latest one arrived at.
  UtpSetLocal(socket, to, toLength);
  socket->ProcessIncoming(data, length, false);
  socket->OnOverhead(false, UtpSocket::kHeaderSize, 4);
  return 1;
}

int CheckTimeouts(UtpContext* context, int* count) {
  if (context == nullptr) return 0;
  context->Refresh();
  // Callers may come more often than needed: the timers run at most once every 500 ms, and calls
  // in between only return the total.
  if (context->current_ms - context->last_check > 499) {
    context->last_check = context->current_ms;
    UtpExpireResets(context);
    uint32_t sent = 0;
    for (UtpSocket* socket : context->table.Sockets()) {
      // The growth of nxmit across the call is what this socket sent, read before the socket may
      // be freed below.
      const uint32_t before = socket->stats.nxmit;
      socket->CheckTimeouts();
      sent += socket->stats.nxmit - before;
      if (socket->state == CS_DESTROY) UtpDestroySocket(socket);
    }
    // Receives the packets sent by this pass. It is left untouched when no pass was due, so the
    // caller should set it beforehand.
    if (count != nullptr) *count = static_cast<int>(sent);
  }
  return static_cast<int>(context->table.Count() + context->resets.size());
}

int ProcessIcmpFragmentation(UtpContext* context, const uint8_t* data, size_t length,
                             const sockaddr* to, socklen_t toLength, uint16_t nextHopMtu) {
  if (context == nullptr || to == nullptr || !UtpIsPacket(data, length)) return 0;
  // The report quotes a packet this side sent, so its id is normally the send id and the
  // neighbouring receive ids have to be tried.
  UtpSocket* socket =
      UtpFindByAnyId(context, UtpAddress::FromSockaddr(to, toLength), LoadBigEndian16(data + 2));
  if (socket == nullptr) return 0;
  context->Refresh();
  socket->MtuFragmentationReport(nextHopMtu);
  return 1;
}

int GetStats(UtpSocket* socket, UtpSocketStats* stats) {
  if (socket == nullptr || stats == nullptr) return -1;
  // Until the search has a result, mtu_last is 0 and the ceiling is reported instead.
  socket->stats.mtu_guess = socket->mtu_last != 0 ? socket->mtu_last : socket->mtu_ceiling;
  *stats = socket->stats;
  return 0;
}

int GetDelays(UtpSocket* socket, UtpDelays* delays) {
  if (socket == nullptr || delays == nullptr || socket->state == CS_UNINITIALIZED) return -1;
  // The age is measured against current_ms, so without the refresh it would come out too small.
  socket->context->Refresh();
  delays->ours_us = socket->our_hist.GetValue();
  delays->theirs_us = socket->their_hist.GetValue();
  delays->age_ms = static_cast<uint32_t>(socket->context->current_ms - socket->last_measured_delay);
  return 0;
}

int GetContextStats(UtpContext* context, UtpContextStats* stats) {
  if (context == nullptr || stats == nullptr) return -1;
  std::copy(std::begin(context->received), std::end(context->received), stats->received);
  std::copy(std::begin(context->sent), std::end(context->sent), stats->sent);
  return 0;
}

void IssueDeferredAcks(UtpContext* context, int* count) {
  if (context == nullptr) return;
  if (count != nullptr) *count = static_cast<int>(context->ack_sockets.size());
  // Works on a copy, so sockets may leave or join ack_sockets while SendAck runs without upsetting
  // the loop.
  const std::vector<UtpSocket*> due = context->ack_sockets;
  for (UtpSocket* socket : due) socket->SendAck();
}

}  // namespace UtpEngine
