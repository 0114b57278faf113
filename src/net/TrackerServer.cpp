/*
 * Keeps the connections to one tracker in numbered slots, one per transport and address family, a
 * lower number being better. StartConnecting opens them through EnsureSlot, and the sockets report
 * back through the OnSocket methods, which look up the slot, update its status and tell the
 * listener. bestSlot_ marks the best connected slot and answeringSlot_ the one in use since it
 * answered; its first reply closes the worse slots. KeepAliveTick watches these two, and
 * UpgradeTick retries better slots. Comparisons with both markers rely on kNoSlot being larger
 * than any slot number.
 */
#include "net/TrackerServer.h"

#include <algorithm>
#include <sstream>
#include <utility>

#include "core/CoreClock.h"
#include "core/RunContext.h"
#include "core/SettingsRecords.h"
#include "core/TransferSettings.h"
#include "logging/DebugOptions.h"
#include "logging/Log.h"
#include "net/ConnectionFactory.h"
#include "net/ServiceConnectionManager.h"
#include "util/BencEntity.h"
#include "util/Bencoding.h"
#include "util/ParseBounds.h"
#include "util/PeerBytesDump.h"
#include "util/TimeBase.h"

namespace Tracker {

namespace {

// Room kept in front of a serialised request for the frame's length.
constexpr size_t kTrackerFrameRoom = 16;

// The shares of the requests a connection still awaits an answer to, kept
// to route a reply cut before its "share" key; the oldest go beyond this.
constexpr size_t kTrackerAskedKept = 64;

// A reply cut at the frame's bound: the dictionary of its whole entries and,
// of a list cut inside, the list of its whole elements. False when it does
// not start as a dictionary.
bool TrackerParseCutReply(const ByteVector& message, BencEntity& out) {
  const char* at = reinterpret_cast<const char*>(message.data());
  const char* end = at + message.size();
  if (at == end || *at != 'd') return false;
  ++at;
  out = BencEntity(BENC_DICT);
  // Example: d1:ai7e5:peersl2:xx2:y, cut inside its list, gives a = 7 and peers = [xx]. The 7
  // parses whole and moves the position on; the list does not, so it is read element by element up
  // to the torn 2:y.
  while (at < end && *at != 'e') {
    BencEntity key;
    const char* next = Bencoding::Parse(at, key, end, ParseBounds::kPeerPacket.treeBytes);
    if (next == nullptr || !key.IsString()) break;
    const std::string name = key.GetString();
    at = next;
    BencEntity value;
    next = Bencoding::Parse(at, value, end, ParseBounds::kPeerPacket.treeBytes);
    if (next != nullptr && value.GetKind() != BENC_NONE) {
      out.AsDict().Insert(name, std::move(value));
      at = next;
      continue;
    }
    // The position still marks the start of the value that failed, as it moves on success alone. A
    // torn value that is not a list is dropped with its key, and since nothing behind it can be
    // located, the loop ends.
    if (at < end && *at == 'l') {
      BencEntity list(BENC_LIST);
      for (++at; at < end;) {
        BencEntity element;
        next = Bencoding::Parse(at, element, end, ParseBounds::kPeerPacket.treeBytes);
        if (next == nullptr || element.GetKind() == BENC_NONE) break;
        list.AsList().Append(std::move(element));
        at = next;
      }
      out.AsDict().Insert(name, std::move(list));
    }
    break;
  }
  // True even without a whole entry: the dictionary is then empty, and OnSocketMessage does not
  // mark the slot as having replied.
  return true;
}

// The slot order: 0 is uTP over IPv4, 1 uTP over IPv6, 2 TCP over IPv6 and 3 TCP over IPv4. This
// function and the next give the numbers their meaning, and GetStatus has to agree with them.
bool TrackerSlotIsUtp(int slot) {
  return slot == 0 || slot == 1;
}

bool TrackerSlotIsIPv4(int slot) {
  return slot == 0 || slot == 3;
}

}  // namespace

// ---- Slot status

void Server::SlotStatus::SetConnecting() {
  state = kConnecting;
  awaiting = 0;
}

void Server::SlotStatus::SetFailed() {
  state = kFailed;
  // For a slot that could not be tried at all: its state is failed, but without an error code
  // CollectErrors leaves it out.
  error = SE_NO_ERROR;
  since = CachedWallClockSeconds();
  awaiting = 0;
}

void Server::SlotStatus::SetNotResponding() {
  state = kFailed;
  error = SE_TRACKER_NOT_RESPONDING;
  errorText = "Tracker not responding";
  since = CachedWallClockSeconds();
  awaiting = 0;
}

void Server::SlotStatus::SetClosed(SYNC_ERROR code, const std::string& text) {
  state = kFailed;
  // A close without an error is still a failure for a tracker connection, so it gets a code and a
  // text of its own.
  if (code == SE_NO_ERROR) {
    error = SE_TRACKER_CONNECTION_CLOSED;
    errorText = "Tracker connection is closed by server";
  } else {
    error = code;
    errorText = text;
  }
  since = CachedWallClockSeconds();
  awaiting = 0;
}

void Server::SlotStatus::SetReplied() {
  // Setting awaiting to 0 stops the deadline that CheckSlot measures; the next message sent starts
  // it again. The connection state is left alone.
  error = SE_NO_ERROR;
  errorText.clear();
  since = CachedWallClockSeconds();
  awaiting = 0;
}

void Server::SlotStatus::Reset() {
  state = kInitial;
  error = SE_NO_ERROR;
  errorText.clear();
  since = CachedWallClockSeconds();
  awaiting = 0;
}

// ---- The server

Server::Server(std::shared_ptr<RunContext> runContext, IListener* listener, int64_t period,
               const SockAddr& ipv4, const SockAddr& ipv6)
    : runContext_(std::move(runContext)), ipv4_(ipv4), ipv6_(ipv6), listener_(listener) {
  // The task holds no reference: it dies with the server.
  upgradeTask_ = std::make_shared<RepeatedTask<void()>>([this] { UpgradeTick(); }, period);
}

Server::~Server() {
  LogDebug(LogCategory::kNetwork, "TRACKER[%A, %A] releasing", &ipv4_, &ipv6_);
  for (int slot = 0; slot < kSlotCount; ++slot) ReleaseSocket(slot);
}

const SockAddr& Server::AddressOfSlot(int slot) const {
  return TrackerSlotIsIPv4(slot) ? ipv4_ : ipv6_;
}

const char* Server::TransportNameOfSlot(int slot) {
  return TrackerSlotIsUtp(slot) ? "uTP" : "TCP";
}

Server::SocketPtr Server::Hold(SyncMessageSocket* socket) {
  return SocketPtr(socket, [](SyncMessageSocket* pipe) { DataPipe::Delete(pipe); });
}

bool Server::IsSlotEnabled(int slot) const {
  const bool ipv4 = TrackerSlotIsIPv4(slot);
  if (!ipv4 && CoreSettings().net_disable_ipv6.load()) return false;
  if (ipv4 && CoreSettings().net_disable_ipv4.load()) return false;
  const std::string wanted = TrackerSlotIsUtp(slot) ? "utp" : "tcp";
  // The setting is split at semicolons and compared exactly: "utp;tcp" enables both, while "utp;
  // tcp" leaves TCP off because of the space.
  std::istringstream protocols(
      runContext_->settings->GetString(TransferSettings::kTrackerProtocols));
  std::string protocol;
  while (std::getline(protocols, protocol, ';')) {
    if (protocol == wanted) return true;
  }
  return false;
}

bool Server::CanAttempt(const SockAddr& address, int slot) const {
  return !address.IsAnyAddress() && address.GetFamily() != SockAddr::kFamilyNone &&
         IsSlotEnabled(slot);
}

// Three results: the default one when the slot cannot work, which EnsureSlot marks as failed;
// attempted without a socket when the pool is not running yet; and attempted with a socket.
Server::Attempt Server::Connect(const SockAddr& address, int slot) {
  if (!CanAttempt(address, slot)) return {};
  const TRANSPORT transport = TrackerSlotIsUtp(slot) ? TRANSPORT::uTP : TRANSPORT::TCP;
  ConnectionPool* pool = transport == TRANSPORT::TCP
                             ? static_cast<ConnectionPool*>(Net::GetServiceConnectionManager())
                             : ConnectionFactory::GetPool(address, transport);
  // A family without a pool at all (no UDP manager) is a slot that cannot
  // work: failed, so that a tracker whose other slots fail is judged failed
  // rather than connecting for ever. A pool not yet running is tried again.
  if (pool == nullptr) return {};
  if (!pool->IsRunning()) return {SocketPtr(), true};
  const int64_t timeout = runContext_->settings->GetInt(TransferSettings::kNetDefaultTimeout);
  SocketPtr socket = Hold(new SyncMessageSocket(pool, this, timeout));
  ConnectionFactory::Request request(runContext_, nullptr, nullptr);
  request.SetTarget(ConfigAddress(address), transport, nullptr);
  request.pool = pool;
  // Trackers are reached whatever the bind interface says.
  request.local = true;
  DataPipe* chain = ConnectionFactory::Open(request);
  socket->BindWithNext(chain);
  LogDebug(LogCategory::kNetwork, "TRACKER[%A, %A] opening connection to %A/%s[%p]", &ipv4_, &ipv6_,
           &address, TransportToString(transport), socket.get());
  return {std::move(socket), true};
}

void Server::EnsureSlot(int slot) {
  if (sockets_[slot] != nullptr) return;
  Attempt attempt = Connect(AddressOfSlot(slot), slot);
  if (!attempt.attempted) {
    slots_[slot].SetFailed();
    return;
  }
  // The status stays as it was, so a later pass tries the slot again.
  if (attempt.socket == nullptr) return;
  sockets_[slot] = std::move(attempt.socket);
  // A reply of a few thousand peers takes a few hundred KB: a longer one is
  // read whole as it comes and kept as a sample within the tracker's own
  // bound, far below what other message sockets take, rather than refused.
  const int64_t replyLimit = runContext_->settings->GetInt(TransferSettings::kTrackerMaxReplySize);
  sockets_[slot]->SetFrameCut(replyLimit > 0 ? static_cast<uint64_t>(replyLimit) : 0);
  // Socket and status have to be in place before the stack is started: OnSocketConnected finds the
  // slot by its socket and ignores one that is not kConnecting.
  slots_[slot].SetConnecting();
  sockets_[slot]->StackInitialized();
}

void Server::StartConnecting() {
  if (answeringSlot_ != kNoSlot) return;
  // Armed anew on each pass, so attempts repeat after kRetrySeconds until a connection resets the
  // timer; the assignment drops the timer of the pass before.
  retryTimer_ = std::make_shared<Timer<void()>>([this] { StartConnecting(); });
  retryTimer_->Arm(CachedMonotonicSeconds() + kRetrySeconds);
  const int* preferred = listener_->GetPreferredSlot();
  const int slot = preferred != nullptr ? *preferred : kNoSlot;
  if (slot != kNoSlot && slots_[slot].CanConnect()) {
    const bool first = retryPreferredFirst_;
    // The flag gives the preferred slot one pass to itself: if that yields a socket, the others
    // wait for the next retry, which finds the flag cleared and goes through them. If it yields
    // none, this pass goes on to them at once.
    retryPreferredFirst_ = false;
    if (first) {
      EnsureSlot(slot);
      if (sockets_[slot] != nullptr) {
        SetState(kConnecting, slot);
        return;
      }
    }
  }
  if (bestSlot_ == kNoSlot) SetState(kConnecting, kNoSlot);
  for (int each = 0; each < kSlotCount; ++each) {
    if (slots_[each].CanConnect()) EnsureSlot(each);
  }
}

void Server::SendToSlot(int slot, const BencEntity& dictionary) {
  const SocketPtr& socket = sockets_[slot];
  if (socket == nullptr) {
    ASSERT_FAILED();
    return;
  }
  PacketSpan bytes = Bencoding::SerializeReserved(dictionary, 256, kTrackerFrameRoom);
  const SockAddr& remote = AddressOfSlot(slot);
  LogDebug(LogCategory::kNetwork, "TRACKER[%A, %A] sending to %A/%s[%p]: %s", &ipv4_, &ipv6_,
           &remote, TransportNameOfSlot(slot), socket.get(), dictionary.ToSanitizedJson().c_str());
  socket->Send(std::move(bytes));
  const BencEntity* share = dictionary.AsDict().Find("share");
  if (share != nullptr && share->IsString() && dictionary.AsDict().GetString("m") == "get_peers") {
    std::deque<std::string>& asked = asked_[slot];
    // The queue keeps the order of sending, which MatchAnswer relies on. With 64 shares waiting,
    // one more pushes out the oldest.
    asked.push_back(share->GetString());
    if (asked.size() > kTrackerAskedKept) asked.pop_front();
  }
  // Holds the time of the first message still unanswered: later ones do not move the deadline, or
  // steady requests would hide a silent tracker.
  if (slots_[slot].awaiting == 0) slots_[slot].awaiting = GetMonotonicSeconds();
}

TRANSPORT Server::GetTransport() const {
  if (state_ != kConnected) return TRANSPORT::UNKNOWN;
  const int slot = answeringSlot_ != kNoSlot ? answeringSlot_ : bestSlot_;
  if (slot == kNoSlot) return TRANSPORT::UNKNOWN;
  return TrackerSlotIsUtp(slot) ? TRANSPORT::uTP : TRANSPORT::TCP;
}

uint8_t Server::GetAddressFamily() const {
  const int slot = answeringSlot_ != kNoSlot ? answeringSlot_ : bestSlot_;
  if (slot == kNoSlot) return 0;
  return TrackerSlotIsIPv4(slot) ? SockAddr::kFamilyIPv4 : SockAddr::kFamilyIPv6;
}

void Server::GetStatus(BencodedDict& status) const {
  const auto add = [this, &status](const SockAddr& address, int tcpSlot, int utpSlot) {
    if (address.IsAnyAddress() || address.GetFamily() == SockAddr::kFamilyNone) return;
    BencEntity* entry = status.InsertDict(address.ToString());
    for (const auto& [name, slot] : {std::pair{"TCP", tcpSlot}, std::pair{"uTP", utpSlot}}) {
      const SlotStatus& each = slots_[slot];
      BencEntity* protocol = entry->AsDict().InsertDict(name);
      // The whole second: 32 bits would wrap in 2038.
      protocol->AsDict().InsertInt64("t", each.since);
      const char* errorName = SyncErrorToName(each.error);
      protocol->AsDict().InsertString("error", errorName != nullptr ? errorName : "");
      if (!each.errorText.empty()) {
        protocol->AsDict().InsertString("msg", "error: " + each.errorText);
      }
    }
  };
  add(ipv4_, 3, 0);
  add(ipv6_, 2, 1);
}

std::map<int32_t, ErrorInfo> Server::CollectErrors() const {
  std::map<int32_t, ErrorInfo> errors;
  for (int slot = 0; slot < kSlotCount; ++slot) {
    if (slots_[slot].error == SE_NO_ERROR) continue;
    ErrorInfo info(slots_[slot].error, slots_[slot].errorText);
    info.system_error = 0;
    info.http_code = 200;
    errors.emplace(slot, std::move(info));
  }
  return errors;
}

int Server::SlotOf(const SyncMessageSocket* socket) const {
  for (int slot = 0; slot < kSlotCount; ++slot) {
    // The argument must not be null, since it would match an empty slot. A socket already released
    // matches none, so its late callbacks cannot touch a slot.
    if (sockets_[slot].get() == socket) return slot;
  }
  return kNoSlot;
}

int Server::NextConnectedAfter(int slot) const {
  for (int next = slot + 1; next < kSlotCount; ++next) {
    if (slots_[next].state == kConnected) return next;
  }
  return kNoSlot;
}

void Server::AdvanceMarkersPast(int slot) {
  // Each marker moves to the next worse connected slot. With 0 lost and 3 connected, bestSlot_
  // becomes 3; with none left, kNoSlot.
  if (slot == bestSlot_) bestSlot_ = NextConnectedAfter(slot);
  if (slot == answeringSlot_) answeringSlot_ = NextConnectedAfter(slot);
}

void Server::ReleaseSocket(int slot) {
  // Its close runs on the network thread; the listener is cleared first.
  sockets_[slot].reset();
  // The waiting shares belong to the closed connection: a new one would not answer them, and
  // MatchAnswer would credit its replies to the wrong share.
  asked_[slot].clear();
}

void Server::MatchAnswer(int slot, BencEntity& reply, bool cut) {
  std::deque<std::string>& asked = asked_[slot];
  const BencEntity* share = reply.AsDict().Find("share");
  if (share != nullptr && share->IsString()) {
    // Requests asked before the one answered went unanswered.
    const std::string_view answered = share->GetStringView();
    const auto match = std::find(asked.begin(), asked.end(), answered);
    // With A, B and C waiting, a reply for B removes A and B and leaves C. A share that is not
    // waiting leaves the queue as it is.
    if (match != asked.end()) asked.erase(asked.begin(), match + 1);
    return;
  }
  if (asked.empty()) return;
  // A connection's answers come in the order of its requests: a reply that
  // lost its share to the cut answers the oldest one waiting.
  if (cut) reply.AsDict().InsertString("share", asked.front());
  asked.pop_front();
}

void Server::SetState(int state, int slot) {
  if (state == state_) {
    // A further connection leaves the state as it is but is still reported, so that the controller
    // sends its requests on the new slot as well.
    if (state == kConnected) listener_->OnServerStateChanged(shared_from_this(), state, slot);
    return;
  }
  LogDebug(LogCategory::kNetwork, "TRACKER[%A, %A] switching state from %d to %d", &ipv4_, &ipv6_,
           state_, state);
  state_ = state;
  listener_->OnServerStateChanged(shared_from_this(), state, slot);
}

void Server::OnSocketConnected(SyncMessageSocket* socket) {
  socket->ClearTimeoutMT();
  const int slot = SlotOf(socket);
  const SockAddr& remote = slot != kNoSlot ? AddressOfSlot(slot) : ipv4_;
  LogDebug(LogCategory::kNetwork, "TRACKER[%A, %A] connected to %A/%s[%p]", &ipv4_, &ipv6_, &remote,
           slot != kNoSlot ? TransportNameOfSlot(slot) : "", socket);
  if (slot == kNoSlot) return;
  const int* preferred = listener_->GetPreferredSlot();
  if (preferred != nullptr && *preferred == slot) retryPreferredFirst_ = true;
  if (slots_[slot].state != kConnecting) return;
  slots_[slot].SetConnected();
  retryTimer_.reset();
  // A slot worse than the answering one is not reported. While none has answered, each newly
  // connected slot is: if 3 comes up and then 0, bestSlot_ goes from 3 to 0 and the listener hears
  // of both.
  if (slot >= answeringSlot_) return;
  bestSlot_ = std::min(bestSlot_, slot);
  SetState(kConnected, slot);
  // Started at the first connection and kept afterwards; KeepAliveTick does nothing while the
  // state is not kConnected.
  if (keepAliveTask_ == nullptr) {
    keepAliveTask_ = std::make_shared<RepeatedTask<void()>>([this] { KeepAliveTick(); }, 1);
  }
}

void Server::OnSocketMessage(SyncMessageSocket* socket, ByteVectorArenaAdapter&& message) {
  const int slot = SlotOf(socket);
  const SockAddr& remote = slot != kNoSlot ? AddressOfSlot(slot) : ipv4_;
  const char* transport = slot != kNoSlot ? TransportNameOfSlot(slot) : "";
  // An empty frame is the tracker's doing, not a fault of ours: it is
  // logged as a corrupted packet, since a tracker could send any number.
  BencEntity dictionary;
  const char* end = reinterpret_cast<const char*>(message.data()) + message.size();
  const bool parsed =
      message.cut ? TrackerParseCutReply(message, dictionary)
                  : !message.empty() &&
                        Bencoding::Parse(reinterpret_cast<const char*>(message.data()), dictionary,
                                         end, ParseBounds::kPeerPacket.treeBytes) != nullptr;
  // The wait for an answer is not ended on this path, so a tracker sending nothing but unreadable
  // frames still runs into the deadline of CheckSlot.
  if (!parsed || !dictionary.IsDict()) {
    const uint64_t count = corruptLine_.Count(static_cast<uint64_t>(GetMonotonicSeconds()) * 1000);
    if (count == 0) return;
    const PeerBytesDump dump(message.data(), message.size());
    LogDebug(
        LogCategory::kNetwork,
        "TRACKER[%A, %A] got corrupted packet from %A/%s[%p]: %O (%t since the last such line)",
        &ipv4_, &ipv6_, &remote, transport, socket, Obj(dump), count);
    return;
  }
  if (message.cut) {
    LogDebug(LogCategory::kNetwork,
             "TRACKER[%A, %A] reply from %A/%s[%p] over the bound: reading a sample of its "
             "peers in %d bytes",
             &ipv4_, &ipv6_, &remote, transport, socket, static_cast<int>(message.size()));
  }
  // Done before the listener is called: a share added here is what lets the controller route a cut
  // reply.
  if (slot != kNoSlot) MatchAnswer(slot, dictionary, message.cut);
  // A reply may be large: its line shows its start and its length.
  const PeerBytesDump shown(message.data(), message.size(), PeerBytesDump::Form::kText);
  LogDebug(LogCategory::kNetwork, "TRACKER[%A, %A] got message from %A/%s[%p]: %O", &ipv4_, &ipv6_,
           &remote, transport, socket, Obj(shown));
  // The listener may release this server: the rest runs on a live one.
  const std::shared_ptr<Server> self = shared_from_this();
  if (slot != kNoSlot && !dictionary.GetMapUnchecked().empty()) {
    slots_[slot].SetReplied();
  }
  listener_->OnServerMessage(self, dictionary);
  if (slot == kNoSlot || slot >= answeringSlot_) return;
  answeringSlot_ = slot;
  for (int worse = slot + 1; worse < kSlotCount; ++worse) {
    if (sockets_[worse] == nullptr) continue;
    const SockAddr& dropped = AddressOfSlot(worse);
    LogDebug(LogCategory::kNetwork,
             "TRACKER[%A, %A] shutting down unused connection to %A/%s[%p] - known functional "
             "connection: [%p]",
             &ipv4_, &ipv6_, &dropped, TransportNameOfSlot(worse), sockets_[worse].get(), socket);
    // The socket is passed on before ReleaseSocket lets go of it, and Reset then marks the slot as
    // unused, not as failed.
    OnConnectionDropped(sockets_[worse].get());
    ReleaseSocket(worse);
    slots_[worse].Reset();
  }
}

void Server::OnSocketClosed(SyncMessageSocket* socket, const DataPipeError& error) {
  const int slot = SlotOf(socket);
  if (slot == kNoSlot) return;
  // Kept because AdvanceMarkersPast may change it, and it bounds the slots judged below.
  const int bestOnEntry = bestSlot_;
  AdvanceMarkersPast(slot);
  const SockAddr& remote = AddressOfSlot(slot);
  LogDebug(LogCategory::kNetwork,
           "TRACKER[%A, %A] closing connection to %A/%s[%p] - reason: EOF, error: %Lu (%s)", &ipv4_,
           &ipv6_, &remote, TransportNameOfSlot(slot), socket, static_cast<uint64_t>(error.code),
           error.message.c_str());
  slots_[slot].SetClosed(error.code, error.message);
  ReleaseSocket(slot);
  if (bestSlot_ != kNoSlot) return;
  // Slots worse than the lost best one are not judged; with no best one before, the whole range
  // is. If 2 was best and closes while 1 is still connecting, the state becomes kConnecting and
  // not kFailed.
  const int last = bestOnEntry == kNoSlot ? kSlotCount - 1 : bestOnEntry;
  bool allFailed = true;
  for (int each = 0; each <= last; ++each) allFailed = allFailed && slots_[each].HasFailed();
  SetState(allFailed ? kFailed : kConnecting, kNoSlot);
}

bool Server::CheckSlot(int slot) {
  SlotStatus& status = slots_[slot];
  const SocketPtr& socket = sockets_[slot];
  if (status.awaiting != 0 && GetMonotonicSeconds() - status.awaiting > kAnswerSeconds) {
    const SockAddr& remote = AddressOfSlot(slot);
    LogDebug(LogCategory::kNetwork,
             "TRACKER[%A, %A] tracker %A/%s didn't responded in %d seconds. shutdown connection "
             "%p",
             &ipv4_, &ipv6_, &remote, TransportNameOfSlot(slot), static_cast<int>(kAnswerSeconds),
             socket.get());
    status.SetNotResponding();
    ReleaseSocket(slot);
    return false;
  }
  if (CachedMonotonicSeconds() - socket->LastSendTime() > kKeepAliveSeconds) {
    socket->Send(socket->AllocSendSpan(0, 4));
  }
  return true;
}

void Server::KeepAliveTick() {
  if (state_ != kConnected) return;
  // The best slot's connection first; an answering slot that is the best
  // one is examined once.
  int examined[2] = {kNoSlot, kNoSlot};
  int count = 0;
  // The slots are noted before the checks, because AdvanceMarkersPast can change both markers
  // during the loop. CheckSlot uses the socket without a test of its own, so an empty slot must
  // not get into the list.
  if (bestSlot_ != kNoSlot && sockets_[bestSlot_] != nullptr) examined[count++] = bestSlot_;
  if (answeringSlot_ != kNoSlot && answeringSlot_ != bestSlot_ &&
      sockets_[answeringSlot_] != nullptr) {
    examined[count++] = answeringSlot_;
  }
  int failed = 0;
  for (int i = 0; i < count; ++i) {
    if (CheckSlot(examined[i])) continue;
    ++failed;
    AdvanceMarkersPast(examined[i]);
  }
  // With best slot 0 and answering slot 3, one silent connection does not fail the server: both
  // have to miss their deadline in the same pass.
  if (count != 0 && failed == count) SetState(kFailed, kNoSlot);
}

void Server::UpgradeTick() {
  // Covers the slots up to the best one, which EnsureSlot skips while it has its socket. With slot
  // 3 as the best, 0, 1 and 2 are tried again if empty; with no best slot the bound lets the whole
  // range through, so a server that lost its connections starts over here.
  for (int slot = 0; slot < kSlotCount && slot <= bestSlot_; ++slot) EnsureSlot(slot);
}

}  // namespace Tracker
