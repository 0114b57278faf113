/*
 * Takes filled entries from the receive rings and routes each datagram by its header to a
 * connected socket, a listening socket or the handler. Run alternates between finding a batch,
 * processing it, moving finished runs on and giving the slots back by advancing the ring's read
 * index. Everything but the two counters belongs to the worker thread alone. Sockets are raw
 * pointers from the registered snapshot, so the lookup tables are rebuilt from it before a batch
 * is processed.
 */
#include "net/utp3/threads/RecvMsgsThread.h"

#include <algorithm>

#include "net/utp3/Context.h"
#include "net/utp3/PacketHeader.h"
#include "net/utp3/Socket.h"
#include "net/utp3/threads/RecvMsgsRingSet.h"

namespace Utp3 {

// Waits on the ring set's signal instead of its own, so Wake and RequestStop post to the same
// signal as the ring set.
RecvMsgsThread::RecvMsgsThread(SocketList* list, Clock clock, ICtxEventHandler* handler,
                               RecvMsgsRingSet& rings)
    : Thread(list, std::move(clock), handler, &rings.Signal()), rings_(rings) {}

RecvMsgsThread::~RecvMsgsThread() { cursor_.reset(); }

void RecvMsgsThread::RefreshSockets() {
  if (user_ == nullptr || user_->seen.load(std::memory_order_acquire) == list_->Version()) return;
  list_->RefreshNow(*user_);
  connected_.clear();
  listening_.clear();
  for (Socket* socket : user_->sockets)
    (socket->IsListening() ? listening_ : connected_).push_back(socket);
  // A socket that left the list must not be touched again, so its pending entry goes before Run
  // next walks pending_.
  std::erase_if(pending_, [this](Socket* socket) {
    return std::find(connected_.begin(), connected_.end(), socket) == connected_.end();
  });
  // FindConnected searches by halving, which works only while connected_ is ordered by connection
  // id.
  std::stable_sort(connected_.begin(), connected_.end(), [](const Socket* a, const Socket* b) {
    return a->ConnectionId() < b->ConnectionId();
  });
}

Socket* RecvMsgsThread::FindConnected(uint16_t connectionId, const SockAddr& sender) const {
  auto it = std::lower_bound(
      connected_.begin(), connected_.end(), connectionId,
      [](const Socket* socket, uint16_t id) { return socket->ConnectionId() < id; });
  // Several connections may share an id, so the whole run of equal ids is searched for the
  // matching peer.
  for (; it != connected_.end() && (*it)->ConnectionId() == connectionId; ++it)
    if ((*it)->Peer() == sender) return *it;
  return nullptr;
}

void RecvMsgsThread::HandStray(const uint8_t* data, size_t length, const SockAddr& sender) {
  if (listening_.empty()) return;
  // Only the first listening socket is offered strays; with none, the datagram is dropped.
  if (listening_.front()->OnStrayPacket(data, length, sender)) ownerWork_ = true;
}

void RecvMsgsThread::CloseCursor() {
  if (cursor_ == nullptr) return;
  cursor_->Close();
  if (cursor_->QueuedForService()) ownerWork_ = true;
  cursor_.reset();
}

void RecvMsgsThread::ProcessBatch(RecvMsgEntry* entries, size_t count, int64_t nowUs) {
  uint64_t utp3 = 0;
  uint64_t foreign = 0;
  for (size_t i = 0; i < count; ++i) {
    const RecvMsgEntry& entry = entries[i];
    const uint8_t* data = entry.data;
    const size_t length = entry.length;
    if (!IsUtp3Datagram(data, length)) {
      handler_->OnForeignPacket(reinterpret_cast<const sockaddr*>(entry.source),
                                reinterpret_cast<const sockaddr*>(entry.destination), data,
                                length);
      ++foreign;
      continue;
    }
    ++utp3;
    SockAddr sender;
    sender.Assign(reinterpret_cast<const sockaddr*>(entry.source), sizeof(SockAddr));
    // The id is stored low byte first: bytes 0x34 0x12 give 0x1234.
    const uint16_t id = static_cast<uint16_t>(data[2] | (data[3] << 8));
    // Neighbouring datagrams of one connection reuse the open delivery and skip the lookup. A
    // change of id or peer closes it before another opens, so at most one is open.
    if (cursor_ && cursor_->Target().ConnectionId() == id && cursor_->Target().Peer() == sender) {
      cursor_->OnPacket(data, length, sender);
      continue;
    }
    CloseCursor();
    if (Socket* socket = FindConnected(id, sender)) {
      cursor_ = std::make_unique<SocketDelivery>(*socket, nowUs);
      pending_.insert(socket);
      cursor_->OnPacket(data, length, sender);
      continue;
    }
    HandStray(data, length, sender);
  }
  utp3Count_.fetch_add(utp3, std::memory_order_relaxed);
  foreignCount_.fetch_add(foreign, std::memory_order_relaxed);
  if (foreign != 0) handler_->FlushForeignPackets();
  // No delivery outlives its batch, so RefreshSockets can change the socket tables without leaving
  // one open on a removed socket.
  CloseCursor();
}

// Searches round robin, beginning after the ring served last: with three rings and lastRing_ 1 the
// order is 2, 0, 1. A busy ring therefore can't starve the others.
bool RecvMsgsThread::FindBatch(size_t& ring, size_t& first, size_t& count) {
  const size_t rings = rings_.RingCount();
  for (size_t step = 1; step <= rings; ++step) {
    const size_t r = (lastRing_ + step) % rings;
    RecvMsgsEntries& entries = rings_.Ring(r);
    const uint64_t n = entries.entryCount.load(std::memory_order_acquire);
    if (n == 0) continue;
    const uint64_t read = entries.readIndex.load(std::memory_order_relaxed);
    const uint64_t write = entries.writeIndex.load(std::memory_order_acquire);
    if (read == write) continue;
    // A batch must be contiguous, so a wrapped run stops at the ring's end. With 8 entries, read 6
    // and write 2, it covers 6 and 7, and a later batch starts at 0.
    const uint64_t run = write > read ? write - read : n - read;
    ring = r;
    first = read;
    count = static_cast<size_t>(std::min<uint64_t>(run, rings_.Config().maxRecvmmsgPktsPerCall));
    for (size_t i = 0; i < count; ++i) {
      RecvMsgEntry& entry = entries.entries[first + i];
      const mmsghdr& header = entries.headers[first + i];
      entry.data = static_cast<uint8_t*>(header.msg_hdr.msg_iov[0].iov_base);
      entry.length = header.msg_len;
    }
    lastRing_ = r;
    return true;
  }
  return false;
}

void RecvMsgsThread::Run() {
  size_t ring = 0, first = 0, count = 0;
  bool have = rings_.RingCount() > 0 && FindBatch(ring, first, count);
  if (!have) BlockingWait();
  while (!StopRequested()) {
    RefreshSockets();
    if (have) ProcessBatch(&rings_.Ring(ring).entries[first], count, clock_());
    // Sockets that report themselves complete leave the set; the others stay and are tried again
    // on the next round.
    std::erase_if(pending_, [this](Socket* socket) {
      bool moved = false;
      const bool complete = socket->Receives().MoveReady(&moved);
      if (moved) ownerWork_ = true;
      return complete;
    });
    // The owner takes what arrived at its next pass: woken once for the
    // batch rather than finding it at its next interval.
    if (ownerWork_ && handler_ != nullptr) handler_->WakeOwner();
    ownerWork_ = false;
    if (have) {
      RecvMsgsEntries& entries = rings_.Ring(ring);
      const uint64_t n = entries.entryCount.load(std::memory_order_relaxed);
      // Published only after processing, because the entries point into the ring's buffers and the
      // slots may be refilled once the index moves. With 8 entries, first 6 and count 2, it wraps
      // to 0.
      entries.readIndex.store((first + count) % n, std::memory_order_release);
    }
    have = rings_.RingCount() > 0 && FindBatch(ring, first, count);
    if (have) continue;
    // Runs a socket could not move yet are retried within a millisecond.
    if (pending_.empty())
      BlockingWait();
    else
      TimedWaitUs(1000);
  }
  cursor_.reset();
}

}  // namespace Utp3
