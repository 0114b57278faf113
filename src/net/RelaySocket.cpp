/*
 * Carries one virtual connection's bytes between its chain and the shared link, metering both
 * directions by quota. Output goes straight out while nothing is queued, and otherwise waits in
 * the write queue, which a delayed function or the pool's flush pass drains. Input goes up
 * directly while nothing is buffered, and otherwise waits in incoming_ until DeliverBuffered
 * passes it on. Both paths keep byte order by the same rule: once something waits, newer bytes go
 * behind it. StartNT must run before held input can move.
 */
#include "net/RelaySocket.h"

#include <algorithm>
#include <utility>

#include "net/RelayConnection.h"

namespace Relay {

namespace {

Quota::TransportKind RelaySocketQuotaKind(TRANSPORT transport) {
  return transport == TRANSPORT::PROXY_UTP3 ? Quota::TransportKind::kProxyOverUtp3
                                            : Quota::TransportKind::kProxy;
}

}  // namespace

Socket::Socket(ConnectionPool* pool, TRANSPORT transport, const SockAddr& relay,
               const ConnectionID& key, const Quota::Links& links, bool incoming)
    : VirtualSocketDataPipe(pool, relay, transport, incoming),
      QuotedConnection<Socket>(links, SocketPipeConnectionClass(relay, false),
                               RelaySocketQuotaKind(transport), false, false),
      key_(key),
      inputHeld_(incoming),
      incoming_("RelaySocket/incoming", nullptr, kReceiveBlocks, kReceiveBlockSize) {
  StartActivityClock();
}

Socket::~Socket() {
  // The delayed function captures this and the pool's sets hold plain pointers, so all three must
  // forget the socket before its memory goes.
  GetPool()->DropDelayedFunction(this);
  GetPool()->StreamPipes().erase(this);
  GetPool()->SecondListeners().erase(this);
}

void Socket::AttachToLink(DataPipe* link, const ConnectionID& key) {
  // Replaced before linking, so headers written through this link carry the key the link chose.
  key_ = key;
  LinkToMultiplexor(link);
}

void Socket::StartNT() {
  SetStarted();
  if (HasOwnActivityRecord()) SetActivityTime(PoolSecond());
  std::shared_ptr<Connection> link = link_.lock();
  // The weak link is locked once and kept for the whole start, so it cannot vanish between the
  // check and ConnectVirtualSocket.
  if (link == nullptr) {
    DataPipeRaiseError(DataPipeError(SE_NET_PROTOCOL_DISABLED));
    return;
  }
  if (IsOutgoing()) link->ConnectVirtualSocket(key_.peer, this);
  // Must come before DeliverBuffered, which returns at once while input is held.
  inputHeld_ = false;
  if (quota_.HasEntry(Quota::Direction::kUpload) && quota_.HasEntry(Quota::Direction::kDownload)) {
    GetPool()->StreamPipes().insert(this);
  }
  GetPool()->SecondListeners().insert(this);
  // What came before the start goes up now; without a download entry the
  // socket is in no flush set that would deliver it later.
  DeliverBuffered();
}

// Returns how much the quota let go, not how much reached the link. Given 5000 bytes and a quota
// of 2000, it returns 2000 and the caller queues 3000. If the link is missing or drops out midway,
// the 2000 are still charged and reported, so callers do not queue bytes that have nowhere to go.
size_t Socket::SendDirect(const uint8_t* data, size_t length) {
  length = static_cast<size_t>(std::min<uint64_t>(length, quota_.Available(Quota::Direction::kUpload)));
  if (length == 0) return 0;
  if (DataPipe* link = GetLower(); link != nullptr) {
    size_t at = 0;
    while (at < length) {
      const size_t chunk = std::min<size_t>(length - at, PacketHeader::kMaxDataPayload);
      PacketHeader header;
      // The length field covers the header as well as the payload.
      header.length = static_cast<uint32_t>(chunk + PacketHeader::kSize);
      header.id = key_.id;
      header.type = kData;
      header.peer = key_.peer;
      uint8_t bytes[PacketHeader::kSize];
      header.Write(bytes);
      link->Write(std::span<const uint8_t>(bytes, sizeof(bytes)));
      // The header's write may have failed the link, which detaches us.
      if (GetLower() == nullptr) break;
      link->Write(std::span<const uint8_t>(data + at, chunk));
      at += chunk;
    }
  }
  quota_.Consume(Quota::Direction::kUpload, length);
  return length;
}

bool Socket::Write(PacketSpan&& span) {
  PacketSpan taken = std::move(span);
  // With older bytes waiting, sending directly would overtake them, so the direct path is open
  // only while dataQueued_ is false. A true result means that everything went out in this call.
  if (!dataQueued_) {
    const size_t sent = SendDirect(taken.data, taken.length);
    wroteSinceTick_ = true;
    if (sent >= taken.length) return true;
    taken.data += sent;
    taken.length -= sent;
  }
  queuedBytes_ += taken.length;
  writeQueue_.Commit();
  writeQueue_.Push(std::move(taken));
  dataQueued_ = true;
  RegisterPendingWriteDataFlush();
  return false;
}

bool Socket::Write(std::span<const uint8_t> bytes) {
  if (!dataQueued_) {
    const size_t sent = SendDirect(bytes.data(), bytes.size());
    wroteSinceTick_ = true;
    if (sent >= bytes.size()) return true;
    bytes = bytes.subspan(sent);
  }
  queuedBytes_ += bytes.size();
  if (!writeQueue_.Append(bytes.data(), bytes.size())) {
    // Raised only below kError, so a write during the teardown of a failed socket does not raise a
    // second error.
    if (GetState() < kError) {
      DataPipeRaiseError(DataPipeError::WithText(SE_NOT_ENOUGH_MEMORY, "Out of memory", ""));
    }
    return false;
  }
  dataQueued_ = true;
  RegisterPendingWriteDataFlush();
  return false;
}

void Socket::RegisterPendingWriteDataFlush() {
  if (flushRegistered_) return;
  flushRegistered_ = true;
  // The flag is cleared when the slot runs: a socket outside the pool's
  // flush set would otherwise never send what it queues afterwards.
  GetPool()->SetDelayedFunction(this, [this] {
    // Cleared before the attempt: if it were still set, registering again on the next line would
    // do nothing and the rest of the queue would lose its retry.
    flushRegistered_ = false;
    if (!WritePendingData()) RegisterPendingWriteDataFlush();
  });
}

bool Socket::WritePendingData() {
  if (!dataQueued_) return true;
  queuedBytes_ = 0;
  while (PacketSpan* entry = writeQueue_.Front()) {
    const size_t length = entry->length;
    const size_t sent = SendDirect(entry->data, length);
    wroteSinceTick_ = true;
    // A partly sent entry stays at the front with its remainder: of 1000 bytes with 400 allowed,
    // 600 stay. dataQueued_ then stays true, so later writes keep queueing behind them.
    writeQueue_.Consume(sent);
    if (sent < length) return false;
  }
  dataQueued_ = false;
  return true;
}

bool Socket::Flush() {
  if (!WritePendingData()) return false;
  DataPipe* link = GetLower();
  DataPipe* bottom = link != nullptr ? link->GetBottomPipe() : nullptr;
  // Bytes handed to the link may still wait further down, so the bottom pipe is asked too. Without
  // a link there is nothing left to wait for.
  return bottom == nullptr || !bottom->HasPendingWrites();
}

uint64_t Socket::DownloadBudget() const {
  return quota_.Available(Quota::Direction::kDownload);
}

// Serves the upper pipe in two ways: it fills the read target the pipe has set, or, with no
// target, hands over the span and counts how far the pipe shortened it. NextWrite is fetched anew
// each round because a continuation or the upper pipe may set another target.
size_t Socket::PassUp(std::span<uint8_t> bytes) {
  size_t taken = 0;
  while (!bytes.empty()) {
    SocketPipe::WriteContinue& target = NextWrite();
    if (!target.destination.empty()) {
      const size_t count = std::min(target.destination.size(), bytes.size());
      std::copy_n(bytes.data(), count, target.destination.data());
      target.Advance(count);
      bytes = bytes.subspan(count);
      taken += count;
      if (target.destination.empty() && target.HasContinuation()) target.Call();
      continue;
    }
    DataPipe* upper = GetUpper();
    if (upper == nullptr) return taken;
    const size_t before = bytes.size();
    upper->DataPipeOnDataStart(this, &bytes, &NextWrite());
    taken += before - bytes.size();
    // Taking nothing is no reason to stop if a new target was set, since the next round copies
    // into it. With neither, the loop would spin forever.
    if (bytes.size() == before && NextWrite().destination.empty()) return taken;
  }
  return taken;
}

void Socket::Buffer(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  if (!incoming_.Append(bytes.data(), bytes.size()) && GetState() < kError) {
    // A gap in the stream would corrupt whatever runs above.
    DataPipeRaiseError(DataPipeError::WithText(SE_NOT_ENOUGH_MEMORY, "Out of memory", ""));
  }
}

void Socket::DataPipeOnDataStart(DataPipe*, std::span<uint8_t>* received,
                                 SocketPipe::WriteContinue*) {
  readSinceTick_ = true;
  std::span<uint8_t> bytes = *received;
  *received = std::span<uint8_t>();
  // Say 1000 bytes arrive with a budget of 600 and the upper pipe takes 500: 500 are charged to
  // the quota and the other 500 are buffered. Those are charged only when DeliverBuffered passes
  // them up.
  if (incoming_.IsEmpty() && !inputHeld_) {
    const size_t budget = static_cast<size_t>(std::min<uint64_t>(bytes.size(), DownloadBudget()));
    const size_t taken = PassUp(bytes.first(budget));
    quota_.Consume(Quota::Direction::kDownload, taken);
    bytes = bytes.subspan(taken);
  }
  Buffer(bytes);
}

void Socket::DeliverBuffered() {
  if (inputHeld_) return;
  uint64_t budget = DownloadBudget();
  while (budget > 0) {
    PacketSpan* entry = incoming_.Front();
    if (entry == nullptr) return;
    const size_t count = static_cast<size_t>(std::min<uint64_t>(entry->length, budget));
    const size_t taken = PassUp(std::span<uint8_t>(entry->data, count));
    readSinceTick_ = true;
    quota_.Consume(Quota::Direction::kDownload, taken);
    budget -= taken;
    incoming_.Consume(taken);
    // The upper pipe is full for now; the untaken bytes stay at the front for the next pass.
    if (taken < count) return;
  }
}

void Socket::FlushPendingWriteData() {
  WritePendingData();
  DeliverBuffered();
}

void Socket::SetState(DataPipe* caller, State state, const DataPipeError& error) {
  // Tested before the base class changes the state, so the sets are left on the first move to
  // closing.
  if (state == kClosing && GetState() < kClosing) {
    GetPool()->StreamPipes().erase(this);
    GetPool()->SecondListeners().erase(this);
  }
  VirtualSocketDataPipe::SetState(caller, state, error);
}

void Socket::OnSecondTick(int64_t now) {
  if (GetInfo() != nullptr && quota_.HasEntry(Quota::Direction::kUpload) &&
      quota_.HasEntry(Quota::Direction::kDownload)) {
    GetInfo()->UpdateRates(quota_.Total(Quota::Direction::kDownload),
                           quota_.Total(Quota::Direction::kUpload), 1);
  }
  writeQueue_.GetArena().ReleaseUnusedGradually();
  // Activity needs traffic both ways. The flags outlast a tick, so a write in one second and a
  // read three seconds later still count together, while one direction alone never refreshes the
  // time.
  if (wroteSinceTick_ && readSinceTick_) {
    wroteSinceTick_ = false;
    readSinceTick_ = false;
    if (HasOwnActivityRecord()) SetActivityTime(now);
  }
}

}  // namespace Relay
