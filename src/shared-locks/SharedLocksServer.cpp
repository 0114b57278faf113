/*
 * Answers the shared-lock requests of a folder's peers and keeps the tree of opens and locks
 * behind them. OnMessage queues a request on its connection's line, and RunTurn lets one
 * connection per party be served each turn through ServeNext and ProcessCommand; a long answer
 * stops after a slice and goes on in a later turn through paging_. The tree, the connections and
 * the parties change under mutex_, while host notifications gather in pending_ and run from
 * FlushNotifications once that lock is released. Handlers list unused nodes instead of removing
 * them in mid-walk, and RemoveNodes takes them out afterwards. Time-outs go from OnTick or a
 * command to a worker that reads the tree, then back to the core thread, which checks each find
 * again before ending it.
 */
#include "shared-locks/SharedLocksServer.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <set>

#include "core/CoreClock.h"
#include "core/HashProvider.h"
#include "core/PeerID.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "util/BencodedDict.h"
#include "util/BencodedList.h"
#include "util/SenderRights.h"

namespace {

// Write (2) or delete (4): an access with either bit can take the lock. Access 5, read and delete,
// gives 5 & 6 = 4 and counts; access 1 gives 0 and does not.
constexpr uint32_t kWriteAccess = 0x6;
// Read, write and delete: the only bits an access or share mask has.
constexpr int64_t kMaskBits = 0x7;
// How long ago a peer may say it opened a file: a century, far beyond any
// real open, keeps the open time's subtraction inside 64 bits.
constexpr int64_t kMaxTimeSinceOpen = int64_t{100} * 366 * 24 * 3600;

// Tested on the 64-bit number as sent, before it is cut to 32 bits: 0x100000007 is refused here,
// while the cast alone would turn it into a valid 7. Negative numbers fail too, by their high
// bits.
bool IsValidMask(int64_t mask) {
  return (mask & ~kMaskBits) == 0;
}

// A random non-zero token that stays positive as a signed integer: a peer
// that sees it change knows the server lost its lock state, also when the
// same agent made a new server.
uint64_t MakeStartupToken() {
  uint64_t token = 0;
  while (token == 0) {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&token), sizeof(token)) != 1) ASSERT_FATAL();
    // Cleared inside the loop, so that a draw of the top bit alone, which becomes 0 here, is drawn
    // again.
    token &= 0x7FFFFFFFFFFFFFFFull;
  }
  return token;
}

// A name a peer may give a path component: anything else could leave the
// folder or name no file.
bool IsValidName(std::string_view name) {
  // The set of refused characters is given with its length of 2, because a plain literal would end
  // at the NUL and let names with an embedded NUL through.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// The reason of a refusal at the bound of holder.
std::string HeldAsMuchAs(const char* holder) {
  return std::string(holder) +
         " holds as many opens, locks and user names, or as many of their bytes, as it may";
}

// What a kept user name holds, its share of the table included.
size_t UserNameCost(const std::string& sid, const std::string& name, const std::string& domain) {
  // ProcessUserNames adds this cost and DropReleasedUsers takes it back. Both must work it out
  // from the same three texts, or the owner's byte total drifts with each name that comes and
  // goes.
  constexpr size_t kEntryCost = sizeof(SLResolvedUser) + 128;
  return sid.size() + name.size() + domain.size() + kEntryCost;
}

// The views point into path, so it must outlive them and stay unchanged while they are in use.
std::vector<std::string_view> Views(const std::vector<std::string>& path) {
  return {path.begin(), path.end()};
}

// Whole seconds of a monotonic clock: good for differences between two readings on this agent, not
// as a time of day.
int64_t Now() {
  return CachedMonotonicSeconds();
}

// What a parsed request holds, near enough to bound what waits.
size_t HeldBytes(const BencEntity& request) {
  // Walks with a list of its own instead of recursion, so that a deeply nested request costs heap
  // and not call stack. A dictionary with the one member c = "root" counts two entities, 1 key
  // byte, one pointer and 4 text bytes.
  size_t bytes = 0;
  std::vector<const BencEntity*> left{&request};
  while (!left.empty()) {
    const BencEntity* value = left.back();
    left.pop_back();
    // Numbers and empty containers count as well, so a long list of tiny values is not free.
    bytes += sizeof(BencEntity);
    if (value->IsString()) {
      bytes += value->GetStringView().size();
    } else if (value->IsDict()) {
      for (const auto& [key, member] : value->GetMapUnchecked()) {
        bytes += key.size() + sizeof(void*);
        left.push_back(&member);
      }
    } else if (value->IsList()) {
      for (const BencEntity& element : value->GetVectorUnchecked()) left.push_back(&element);
    }
  }
  return bytes;
}

}  // namespace

// The server must be owned by a shared_ptr: RunTurn, ReportLockRevoke and QueueTimeoutScan call
// weak_from_this for the tasks they post.
std::shared_ptr<SharedLocksServer> SharedLocksServer::Create(SharedLocksHost& host) {
  return std::shared_ptr<SharedLocksServer>(new SharedLocksServer(host));
}

// Both posters are fetched once and kept, so later posting does not go through host_. The scan
// clock starts at now, which puts the first time-out scan a full timeout after the start.
SharedLocksServer::SharedLocksServer(SharedLocksHost& host)
    : host_(host),
      tag_(host.GetLogTag()),
      post_(host.MakeCorePoster()),
      turnPost_(host.MakeTurnPoster()),
      tree_(host.GetHashProvider()),
      lastTimeoutScan_(Now()),
      startupToken_(MakeStartupToken()) {
  LogDebug(LogCategory::kFiles, "SV[%R]: start", &tag_);
}

SharedLocksServer::~SharedLocksServer() {
  // A connection this server held must not stay unread once it is gone.
  for (const auto& [connection, held] : heldReading_) held.holdReading(false);
  LogDebug(LogCategory::kFiles, "SV[%R]: stop", &tag_);
}

// From here on queued notes are thrown away unrun, OnTurn starts no further turn, and the posted
// tasks for revokes and time-outs return before they touch host_.
void SharedLocksServer::Detach() {
  detached_ = true;
}

// Must be called without mutex_. The notes are swapped out first and run with no lock held, so a
// listener may call back into the server or cause new notes without a deadlock.
void SharedLocksServer::FlushNotifications() {
  std::vector<std::function<void()>> notes;
  {
    std::lock_guard<std::mutex> guard(pendingMutex_);
    notes.swap(pending_);
  }
  // Tested after the swap, so that a detached server still empties its queue.
  if (detached_) return;
  for (const std::function<void()>& note : notes) note();
}

// Charges the request to its party, queues it, serves it at once when no turn is due, and then
// decides whether the connection may be read further. Even a request served at once goes through
// the queue, so the bounds and the order are the same for both ways.
void SharedLocksServer::OnMessage(const Caller& caller, const BencodedDict& request,
                                  const std::function<void(const BencodedDict&)>& send) {
  std::string party;
  {
    // PartyOf reads connections_, which mutex_ guards. The lock ends before RunTurn, which takes
    // the same non-recursive mutex again.
    std::shared_lock<std::shared_mutex> lock(mutex_);
    party = PartyOf(caller);
  }
  const size_t bytes = HeldBytes(request.AsEntity());
  // Charged before Enqueue decides: a request that is then dropped was read all the same, and its
  // bytes must slow its party down.
  readDebts_[party] += bytes;
  if (party[0] == 'r') readersReadDebt_ += bytes;
  Enqueue(caller, request, send, party, bytes);
  // A request that finds no turn under way is served at once.
  if (!turnDue_) RunTurn();
  // Comes after the turn, so that a request answered right away no longer counts as waiting and
  // does not stop the reading.
  HoldReadingOf(caller, party);
}

// A debt equal to one turn's allowance is not held against a party, as the next PayReadDebts
// clears it. A reader is also held back by the debt of the readers together, even when its own is
// small.
bool SharedLocksServer::Owes(const std::string& party) const {
  const auto debt = readDebts_.find(party);
  return (debt != readDebts_.end() && debt->second > kReadBytesPerTurn) ||
         (party[0] == 'r' && readersReadDebt_ > kReadersReadBytesPerTurn);
}

void SharedLocksServer::HoldReadingOf(const Caller& caller, const std::string& party) {
  if (!caller.holdReading || heldReading_.count(caller.connection) != 0) return;
  // A request still in line is reason enough to stop reading: more input would only lengthen the
  // line.
  if (lines_.count(caller.connection) == 0 && !Owes(party)) return;
  caller.holdReading(true);
  // The emplaced record notes whether the connection's token was live at this moment. An expired
  // token alone cannot tell a connection that went from one that came without a token.
  heldReading_.emplace(
      caller.connection,
      HeldReading{party, caller.alive, caller.alive.lock() != nullptr, caller.holdReading});
}

// Runs at the end of each turn and lets a connection be read again once its line is empty and its
// party no longer owes.
void SharedLocksServer::LetGoOfReading() {
  for (auto held = heldReading_.begin(); held != heldReading_.end();) {
    const bool gone = held->second.tracked && held->second.alive.expired();
    if (!gone && (lines_.count(held->first) != 0 || Owes(held->second.party))) {
      ++held;
      continue;
    }
    // A connection that went is forgotten without calling into it.
    if (!gone) held->second.holdReading(false);
    held = heldReading_.erase(held);
  }
}

// The min keeps the unsigned debts from wrapping below zero. With an allowance of 4 a turn, a debt
// of 10 goes to 6, to 2 and to 0, and then its entry is erased.
void SharedLocksServer::PayReadDebts() {
  for (auto debt = readDebts_.begin(); debt != readDebts_.end();) {
    debt->second -= std::min(debt->second, kReadBytesPerTurn);
    debt = debt->second == 0 ? readDebts_.erase(debt) : std::next(debt);
  }
  // The readers' sum is paid by an allowance of its own, so it need not equal the sum of the
  // single debts above.
  readersReadDebt_ -= std::min(readersReadDebt_, kReadersReadBytesPerTurn);
}

// Returns false when a bound is reached; the request is then counted and dropped, and no answer is
// sent for it. The counts are tested before the copy is made, so a party at its limit does not
// cost a copy.
bool SharedLocksServer::Enqueue(const Caller& caller, const BencodedDict& request,
                                const std::function<void(const BencodedDict&)>& send,
                                std::string party, size_t bytes) {
  // Readers in all wait for at most half of what may wait, so that a
  // proven writer always finds room.
  const bool reader = party[0] == 'r';
  const size_t shareOfAll = reader ? 2 : 1;
  // The subscript makes an entry for a new party; when the request is refused and nothing else of
  // the party waits, it is erased again below.
  std::pair<size_t, size_t>& held = waitingPerParty_[party];
  std::pair<size_t, size_t>& inAll = reader ? readersWaiting_ : writersWaiting_;
  const size_t count = readersWaiting_.first + writersWaiting_.first;
  const char* const ofAll = reader ? "the readers together wait for as many answers as they may"
                                   : "all parties wait for as many answers as they may";
  // A reader is measured against what the readers have waiting, a writer against everyone. With a
  // bound of 100, readers stop at 50 waiting requests, while a writer is let in as long as the
  // total is under 100.
  const char* full = held.first >= kMaxWaitingPerParty
                         ? "its party waits for as many answers as it may"
                     : (reader ? inAll.first : count) >= kMaxWaitingInAll / shareOfAll ? ofAll
                                                                                       : nullptr;
  BencEntity copy;
  if (full == nullptr) {
    copy = request.AsEntity();
    // The request may be served in a later turn, after the caller's one is gone, so the queued
    // copy has to own its bytes.
    copy.MakeOwned();
    const size_t all = readersWaiting_.second + writersWaiting_.second;
    if (held.second + bytes > kMaxWaitingBytesPerParty) {
      full = "its party waits for as many answers as it may";
    } else if ((reader ? inAll.second : all) + bytes > kMaxWaitingBytesInAll / shareOfAll) {
      full = ofAll;
    }
  }
  if (full != nullptr) {
    if (held.first == 0) waitingPerParty_.erase(party);
    ++droppedWaiting_;
    // The logger returns 0 while no line is due; the total above counts the drop either way.
    if (const uint64_t dropped = dropLog_.Count()) {
      LogMessage(LogCategory::kFiles,
                 "SV[%R][%04X]: dropped a request: %s (%Lu since the last line, %Lu in all)", &tag_,
                 OwnerShortId(caller.owner), full, dropped, droppedWaiting_);
    }
    return false;
  }
  ++held.first;
  held.second += bytes;
  ++inAll.first;
  inAll.second += bytes;
  // Appended at the back and served from the front, so the requests of one connection are answered
  // in the order they came.
  Waiting& waiting = lines_[caller.connection].waiting.emplace_back();
  waiting.caller = caller;
  waiting.tracked = caller.alive.lock() != nullptr;
  waiting.request = std::move(copy);
  waiting.send = send;
  // The party is stored, not worked out again later: a prove command can turn a reader into a
  // writer while its requests wait, and Unqueue must take them off the counters they were added
  // to.
  waiting.party = std::move(party);
  waiting.bytes = bytes;
  return true;
}

// Gives "w" and the owner key for a proven writer, such as "w42" for owner 42, and "r" and the
// address for others. Peers that proved nothing thus share one party per address, however many ids
// they announce. Other methods read the first letter to tell the two kinds apart. The caller holds
// mutex_.
std::string SharedLocksServer::PartyOf(const Caller& caller) const {
  const auto known = connections_.find(caller.connection);
  const bool proven =
      known != connections_.end() && known->second.writer && known->second.owner == caller.owner;
  // Built by appending: GCC's release build warns falsely on "r" + address.
  std::string party(1, proven ? 'w' : 'r');
  party += proven ? std::to_string(caller.owner) : caller.address;
  return party;
}

// Must be entered without mutex_, since ProcessCommand takes it for each request served.
void SharedLocksServer::RunTurn() {
  // Raised before anything is served, so ServeNext marks the lines with the number of the turn
  // under way.
  ++turns_;
  PayReadDebts();
  // Each party's connection served longest ago takes the party's turn.
  std::map<std::string, uint64_t> chosen;
  {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    for (const auto& [id, line] : lines_) {
      const auto [at, fresh] = chosen.try_emplace(PartyOf(line.waiting.front().caller), id);
      // Of one party's connections 3 and 7, last served in turns 5 and 4, connection 7 goes now
      // and 3 in the next turn. On a tie the lower id stays, because the map is walked in order.
      if (!fresh && line.servedTurn < lines_.at(at->second).servedTurn) at->second = id;
    }
  }
  // The ids were chosen beforehand because serving may erase lines, which would break a walk over
  // lines_.
  for (const auto& [party, id] : chosen) ServeNext(id);
  LetGoOfReading();
  // The next turn comes after what the thread has waiting meanwhile, the
  // requests other connections delivered among it.
  turnDue_ = true;
  // The posted task holds a weak pointer, so that a pending turn does not keep the server alive.
  const std::weak_ptr<SharedLocksServer> weak = weak_from_this();
  turnPost_([weak] {
    if (const std::shared_ptr<SharedLocksServer> self = weak.lock()) self->OnTurn();
  });
}

// Clears turnDue_ first. When nothing is left to do the chain of turns ends here, and the next
// OnMessage finds the flag down and serves at once.
void SharedLocksServer::OnTurn() {
  turnDue_ = false;
  // Turns go on while debts are paid off, so that a held connection is let go.
  const bool due = !lines_.empty() || !heldReading_.empty() || !readDebts_.empty();
  if (due && !detached_) RunTurn();
}

// Serves the front request of one connection, or a further slice of it. An unfinished request
// stays at the front with its partial reply, so later requests of that connection wait behind it.
// Does nothing when the line has gone.
void SharedLocksServer::ServeNext(uint64_t connection) {
  const auto line = lines_.find(connection);
  if (line == lines_.end()) return;
  line->second.servedTurn = turns_;
  Waiting& waiting = line->second.waiting.front();
  // A connection that went takes its requests with it; one that is there
  // stays until its answer is sent.
  const std::shared_ptr<const void> keep = waiting.caller.alive.lock();
  if (waiting.tracked && keep == nullptr) {
    DropLine(line);
    return;
  }
  // The done flag starts as true, so a command that knows nothing of slices counts as finished;
  // the sliced handlers set it to false.
  Paging paging{waiting.paging, true, waiting.after, waiting.namesDone};
  // Points at a local for the length of ProcessCommand and must be reset right after, before the
  // local goes.
  paging_ = &paging;
  // The reply belongs to the queued request, so the slices of several turns add up in the same
  // dictionary.
  ProcessCommand(waiting.caller, waiting.request.AsDict(), waiting.reply.AsDict());
  paging_ = nullptr;
  if (!paging.done) {
    waiting.paging = true;
    waiting.after = std::move(paging.after);
    waiting.namesDone = paging.namesDone;
    FlushNotifications();
    return;
  }
  // Moved out because pop_front destroys the request they belong to.
  const std::function<void(const BencodedDict&)> send = std::move(waiting.send);
  const BencEntity reply = std::move(waiting.reply);
  // Needs the request's party and byte count, so it comes before the pop.
  Unqueue(waiting);
  line->second.waiting.pop_front();
  if (line->second.waiting.empty()) lines_.erase(line);
  FlushNotifications();
  // An empty reply, as after user_names or a connection that was not admitted, sends nothing. The
  // queue is already in order here, so the callback may deliver another request.
  if (!reply.GetMapUnchecked().empty()) send(reply.AsDict());
}

// Takes the waiting requests off the counters before the line goes; the iterator is invalid
// afterwards.
void SharedLocksServer::DropLine(std::map<uint64_t, Line>::iterator line) {
  for (const Waiting& waiting : line->second.waiting) Unqueue(waiting);
  lines_.erase(line);
}

// Undoes exactly what Enqueue added. A party with nothing left waiting loses its entry, so the
// table does not grow with parties of the past.
void SharedLocksServer::Unqueue(const Waiting& waiting) {
  const auto held = waitingPerParty_.find(waiting.party);
  if (held != waitingPerParty_.end()) {
    --held->second.first;
    held->second.second -= waiting.bytes;
    if (held->second.first == 0) waitingPerParty_.erase(held);
  }
  std::pair<size_t, size_t>& inAll = waiting.party[0] == 'r' ? readersWaiting_ : writersWaiting_;
  --inAll.first;
  inAll.second -= waiting.bytes;
}

// Builds the bytes a write proof signs: label, share id, nonce and owner key. Signer and checker
// must build the same sequence. The nonce and the owner key inside it keep a proof made for one
// challenge or peer from holding for another.
ByteVector SharedLocksServer::WriteProofMessage(const ByteVector& shareId, const ByteVector& nonce,
                                                uint64_t owner) {
  // The sizeof takes in the closing NUL, so the label is 16 bytes long and the NUL is part of the
  // message.
  static constexpr char kLabel[] = "sl write access";
  ByteVector message(kLabel, sizeof(kLabel));
  message.insert(message.end(), shareId.begin(), shareId.end());
  message.insert(message.end(), nonce.begin(), nonce.end());
  // Lowest byte first, whatever the machine's own order: owner 0x0102 gives 02 01 and six zero
  // bytes.
  for (int i = 0; i < 8; ++i) message.push_back(static_cast<uint8_t>(owner >> (8 * i)));
  return message;
}

// Runs one command with mutex_ held throughout, which the handlers below rely on. They queue
// notifications and leave the flushing to ServeNext, after the lock is gone.
void SharedLocksServer::ProcessCommand(const Caller& caller, const BencodedDict& request,
                                       BencodedDict& reply) {
  bool scanDue = false;
  {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    Connection* connection = Admit(caller);
    // The reply is left empty, so the peer gets no answer.
    if (connection == nullptr) return;
    const uint64_t ownerKey = caller.owner;
    // Set before the handlers run, since IsOverBound charges what the owner holds to this address
    // as well.
    tree_.GetHoldings().SetAddress(ownerKey, caller.address);
    // Once a connection proved that it writes for this peer id, one that
    // did not prove it is someone else announcing the same id: it may
    // neither end nor add to what the writer holds.
    const bool speaks = connection->writer || !parties_[ownerKey].writer;
    const std::string command = request.GetString("c");
    if (!speaks && (command == "locks" || command == "user_names")) {
      LogDebug(LogCategory::kFiles,
               "SV[%R][%04X]: [%s] refused: a writer of this peer id proved itself elsewhere",
               &tag_, OwnerShortId(ownerKey), command.c_str());
    }
    if (command == "user_names") {
      if (speaks) ProcessUserNames(ownerKey, request);
      // Returns before the startup token is added, which leaves the reply empty and sends nothing
      // back.
      return;
    }
    // A command without its row of who may send it is taken from no one.
    const bool listed = SenderRights::Find(SenderRights::Protocol::kLocks, command) != nullptr;
    if (listed && command == "locks") {
      if (speaks) {
        ProcessLocks(ownerKey, connection->writer, request, reply);
      } else {
        // The request is not carried out, but its opens are listed as rejected, so that the peer
        // does not take them as granted.
        reply.InsertString("c", "locks");
        const BencEntity* files = request.Find("n");
        std::vector<std::string> path;
        if (files != nullptr && files->IsDict()) RejectAll(path, files->AsDict(), reply);
      }
    } else if (listed && command == "proof_nonce") {
      ProcessProofNonce(*connection, reply);
    } else if (listed && command == "prove") {
      ProcessProve(caller, *connection, request, reply);
    } else if (listed && command == "root") {
      ProcessRoot(caller, connection->writer, request, reply);
    } else if (listed && command == "get_nodes") {
      ProcessGetNodes(caller, connection->writer, request, reply);
    } else {
      // What a peer sends never stops the agent: logged only.
      LogDebug(LogCategory::kFiles, "SV[%R][%04X]: Got unknown command '%s'", &tag_,
               OwnerShortId(ownerKey), command.c_str());
    }
    // Added for an unknown command too, so its reply is not empty and is sent.
    reply.InsertInt64("server_startup_token", static_cast<int64_t>(startupToken_));
    scanDue = CheckAndScheduleTimeoutedLocksRemoval();
  }
  // Handed over after the lock is released, as the scan takes mutex_ itself and RunOnWorker is the
  // host's code.
  if (scanDue) QueueTimeoutScan();
}

// Finds or registers the caller's connection. Returns null when the connection is already known
// under another owner key, or when the table is full.
SharedLocksServer::Connection* SharedLocksServer::Admit(const Caller& caller) {
  const auto known = connections_.find(caller.connection);
  if (known != connections_.end()) {
    // A connection's peer never changes.
    return known->second.owner == caller.owner ? &known->second : nullptr;
  }
  // Known connections were answered above, so a full table turns away newcomers and leaves the
  // present ones working.
  if (connections_.size() >= kMaxConnections) {
    CountRefusal(caller.owner, "a new connection",
                 "the server keeps as many connections as it may");
    return nullptr;
  }
  Connection& made = connections_[caller.connection];
  made.owner = caller.owner;
  made.alive = caller.alive;
  made.tracked = caller.alive.lock() != nullptr;
  // Counted once per connection; ForgetConnection takes it back.
  ++parties_[caller.owner].connections;
  return &made;
}

// Clears the queue and the reading state first, which mutex_ does not guard, and takes the lock
// for the connection and party tables.
void SharedLocksServer::OnConnectionClosed(uint64_t connection) {
  const auto line = lines_.find(connection);
  if (line != lines_.end()) DropLine(line);
  heldReading_.erase(connection);
  std::unique_lock<std::shared_mutex> lock(mutex_);
  ForgetConnection(connection);
}

// Ends nothing the owner holds: it starts the clock from which DropConnectionless measures the
// grace, so a peer that reconnects in time keeps its opens. The caller holds mutex_.
void SharedLocksServer::ForgetConnection(uint64_t connection) {
  const auto known = connections_.find(connection);
  if (known == connections_.end()) return;
  const uint64_t owner = known->second.owner;
  const bool proven = known->second.writer;
  connections_.erase(known);
  const auto party = parties_.find(owner);
  if (party == parties_.end()) return;
  bool last = false;
  // For a party that proved itself this is not the end that counts; the proven connections below
  // decide there.
  if (party->second.connections > 0 && --party->second.connections == 0) {
    party->second.connectionlessSince = Now();
    last = !party->second.writer;
  }
  // Restarts the clock even while unproven connections of the same id remain. With one proven and
  // one unproven connection, the loss of the proven one starts the writer's grace.
  if (proven && party->second.provenConnections > 0 && --party->second.provenConnections == 0) {
    party->second.connectionlessSince = Now();
    last = true;
  }
  if (last) {
    LogDebug(LogCategory::kFiles,
             "SV[%R][%04X]: its last connection went; what it holds ends in %d s without one",
             &tag_, OwnerShortId(owner), static_cast<int>(kConnectionlessGraceSeconds));
  }
  ForgetPartyIfIdle(owner);
}

// A party stays known while it has a connection, something held or a user name. Once it is
// forgotten its writer mark goes too, and an unproven connection of that id may speak for it
// again.
void SharedLocksServer::ForgetPartyIfIdle(uint64_t owner) {
  const auto party = parties_.find(owner);
  if (party == parties_.end() || party->second.connections != 0) return;
  if (tree_.GetHoldings().perOwner.count(owner) != 0 || namesPerOwner_.count(owner) != 0) return;
  parties_.erase(party);
  clientTokens_.erase(owner);
  lastReports_.erase(owner);
  tree_.GetHoldings().ForgetAddress(owner);
}

// Forgets connections whose token expired, then ends the opens of parties that have been without a
// connection for the whole grace. The caller holds mutex_ and flushes the notifications
// afterwards.
void SharedLocksServer::DropConnectionless(int64_t now) {
  std::vector<uint64_t> gone;
  for (const auto& [serial, connection] : connections_) {
    // Gathered first and forgotten below, as ForgetConnection erases from the map being walked.
    if (connection.tracked && connection.alive.expired()) gone.push_back(serial);
  }
  for (uint64_t serial : gone) ForgetConnection(serial);
  std::set<uint64_t> due;
  for (auto& [owner, party] : parties_) {
    // For a writer only proven connections count, so someone else announcing its id cannot keep
    // its opens alive.
    const size_t live = party.writer ? party.provenConnections : party.connections;
    // A party already dealt with has its clock at the largest value, which makes the difference
    // negative, so it is passed over until ForgetConnection sets the clock anew.
    if (live != 0 || now - party.connectionlessSince < kConnectionlessGraceSeconds) {
      continue;
    }
    due.insert(owner);
    // Once is enough: what it holds without an open waits for its version
    // under the lock timeout, as any owner's.
    party.connectionlessSince = std::numeric_limits<int64_t>::max();
  }
  if (due.empty()) return;
  // Pairs are gathered before anything is closed, because closing changes the open lists and the
  // tree under the walk.
  std::vector<std::pair<SLNode*, uint64_t>> list;
  for (auto it = SLTree::PostOrderBegin(&tree_.GetRoot()); !it.IsEnd(); ++it) {
    for (const SLOpenRecord& record : it->GetOpens()) {
      if (due.count(record.owner) != 0) list.emplace_back(*it, record.owner);
    }
  }
  if (!list.empty()) {
    LogDebug(LogCategory::kFiles,
             "SV[%R]: dropping %z opens of %z peers without a connection for %d s", &tag_,
             static_cast<uint64_t>(list.size()), static_cast<uint64_t>(due.size()),
             static_cast<int>(kConnectionlessGraceSeconds));
  }
  ForceClose(list, true);
  for (uint64_t owner : due) ForgetPartyIfIdle(owner);
}

// A new challenge replaces one still unanswered on the same connection, so a proof over the older
// nonce no longer holds.
void SharedLocksServer::ProcessProofNonce(Connection& connection, BencodedDict& reply) {
  connection.nonce.resize(kNonceBytes);
  if (RAND_bytes(connection.nonce.data(), static_cast<int>(kNonceBytes)) != 1) ASSERT_FATAL();
  reply.InsertString("c", "proof_nonce");
  reply.InsertByteVector("nonce", connection.nonce);
}

// Checks the signature over the connection's own nonce and marks both the connection and its party
// as writer. A proof that fails leaves an earlier grant of the connection as it is.
void SharedLocksServer::ProcessProve(const Caller& caller, Connection& connection,
                                     const BencodedDict& request, BencodedDict& reply) {
  const BencEntity* sent = request.Find("proof");
  const ByteVector proof =
      sent != nullptr && sent->IsString() ? request.GetBytes("proof") : ByteVector();
  // A challenge answers one proof, right or wrong.
  const ByteVector nonce = std::move(connection.nonce);
  // A moved-from vector has no promised content, so it is emptied outright; the next prove then
  // needs a new proof_nonce first.
  connection.nonce.clear();
  // Without an outstanding challenge the host is not asked and the proof is refused.
  const bool granted = !nonce.empty() && host_.VerifyWriteProof(nonce, caller.owner, proof);
  if (granted) {
    Party& party = parties_[caller.owner];
    // A second good proof on one connection is not counted again, as ForgetConnection takes off
    // one for it.
    if (!connection.writer) ++party.provenConnections;
    connection.writer = true;
    party.writer = true;
    LogDebug(LogCategory::kFiles, "SV[%R][%04X]: [prove] write access proven", &tag_,
             OwnerShortId(caller.owner));
  } else {
    ++refusedProofs_;
    if (const uint64_t count = proofLog_.Count()) {
      LogMessage(LogCategory::kFiles,
                 "SV[%R][%04X]: [prove] refused a write proof that does not hold: the peer "
                 "stays a reader (%Lu refused since the last line, %Lu in all)",
                 &tag_, OwnerShortId(caller.owner), count, refusedProofs_);
    }
  }
  reply.InsertString("c", "prove");
  reply.InsertInt("granted", granted ? 1 : 0);
}

// Walks the request as ProcessLocksTree does and marks each entry that carries both masks. Entries
// without them are folders on the way and are just descended into.
void SharedLocksServer::RejectAll(std::vector<std::string>& path, const BencodedDict& files,
                                  BencodedDict& reply) {
  for (const auto& [key, value] : files.AsEntity().GetMapUnchecked()) {
    if (!value.IsDict()) continue;
    path.emplace_back(key);
    if (value.AsDict().Find("a") != nullptr && value.AsDict().Find("s") != nullptr) {
      AddRejected(reply, path);
    }
    const BencEntity* below = value.AsDict().Find("n");
    // Bounds the recursion: a component needs at least one byte and a separator. With a bound of
    // 10 bytes it goes below 5 names, where 5 * 2 = 10, but not below 6.
    if (below != nullptr && below->IsDict() && path.size() * 2 <= kMaxPathBytes) {
      RejectAll(path, below->AsDict(), reply);
    }
    path.pop_back();
  }
}

// Handles a peer's report of opens and closes: first it drops what an earlier run of the peer left
// behind, then it applies the files, and last it removes nodes and user names no longer used. A
// big report is done in slices, and the clean-up at the end runs for each slice.
void SharedLocksServer::ProcessLocks(uint64_t owner, bool writer, const BencodedDict& request,
                                     BencodedDict& reply) {
  const BencEntity* files = request.Find("n");
  if (files != nullptr && !files->IsDict()) files = nullptr;
  const auto token = static_cast<uint32_t>(request.GetInt64("startup_token", 0));
  const auto known = clientTokens_.find(owner);
  // Zero stands for an owner without a known token, so a first report drops nothing.
  const uint32_t previous = known != clientTokens_.end() ? known->second : 0;
  const uint32_t shortId = OwnerShortId(owner);
  // A request served in slices: the names of earlier turns are passed over.
  const bool resumed = paging_ != nullptr && paging_->started;
  NamesSlice slice;
  if (paging_ != nullptr) {
    slice.skip = resumed ? paging_->namesDone : 0;
    slice.limit = kLocksNamesPerSlice;
  }
  if (!resumed) {
    LogDebug(LogCategory::kFiles,
             "SV[%R][%04X]: [locks] startup_token = %u, prev_startup_token = %u", &tag_, shortId,
             token, previous);
  }
  // Any locks message counts as a sign of life, also one without files. CollectExpired uses this
  // time for locks that wait without an open.
  lastReports_[owner] = Now();
  RemovalList removals;
  // A changed token means that the client started anew and its former opens are gone. Done in the
  // first slice alone, before the new token is stored.
  if (!resumed && previous != 0 && previous != token) {
    for (auto it = SLTree::PostOrderBegin(&tree_.GetRoot()); !it.IsEnd(); ++it) {
      SLNode* node = *it;
      const SLOpenRecord* record = node->FindOpen(owner);
      if (record != nullptr && record->access != 0 &&
          static_cast<uint32_t>(record->startup_token) != token) {
        LogDebug(LogCategory::kFiles,
                 "SV[%R][%04X]: [locks] drop outstanding shared lock for file \"%s\" %x:%x upon "
                 "client reconnect",
                 &tag_, shortId, node->GetPath().c_str(), record->access, record->share);
        node->RemoveOpen(owner);
      }
      // Asked after the removal above, so it releases both a lock whose open was just dropped and
      // one that was already waiting without an open.
      if (node->GetLockOwner() == owner && node->FindOpen(owner) == nullptr) {
        LogDebug(LogCategory::kFiles,
                 "SV[%R][%04X]: [locks] stop waiting for new file \"%s\" version upon client "
                 "reconnect. stts: %u/%u",
                 &tag_, shortId, node->GetPath().c_str(), previous, token);
        node->SetLockOwner(0);
      }
      // Listed and not removed, so that the walk and the file handling below keep valid nodes.
      if (!node->IsInUse()) removals.push_back(node);
    }
  }
  reply.InsertString("c", "locks");
  if (files != nullptr) {
    std::vector<std::string> path;
    ProcessLocksTree(owner, writer, token, path, &tree_.GetRoot(), files->AsDict(), reply, removals,
                     slice);
  }
  // Keeps the request at the front of its line. The next slice passes over as many names as were
  // seen so far.
  if (slice.full) {
    paging_->started = true;
    paging_->done = false;
    paging_->namesDone = slice.seen;
  }
  clientTokens_[owner] = token;
  // Comes after the files are handled, which may have brought a listed node back into use; such a
  // node is then kept.
  RemoveNodes(removals);
  DropReleasedUsers();
}

// Applies one level of the request and calls itself for the folders below. The parent may be null
// for a folder the tree does not have. Each way out of a loop pass must pop the name it pushed, or
// later siblings get a wrong path.
void SharedLocksServer::ProcessLocksTree(uint64_t owner, bool writer, uint32_t token,
                                         std::vector<std::string>& path, SLNode* parent,
                                         const BencodedDict& files, BencodedDict& reply,
                                         RemovalList& removals, NamesSlice& slice) {
  // One byte is added per name for its separator. Below a and bc this gives 2 + 3 = 5, and a name
  // d makes 6, the length of the joined path.
  size_t parentBytes = 0;
  for (const std::string& name : path) parentBytes += name.size() + 1;
  for (const auto& [key, value] : files.AsEntity().GetMapUnchecked()) {
    if (!value.IsDict()) continue;
    // The limit counts from the skipped names on: with skip 200 and limit 100 it stops at 300
    // seen, and 300 is the next slice's skip. This needs the request to be walked in the same
    // order each time, which the queued copy provides.
    if (slice.seen >= slice.skip && slice.seen - slice.skip >= slice.limit) {
      slice.full = true;
      return;
    }
    // A name an earlier slice handled is passed over by the same steps, so
    // that the names below it are counted as they were then.
    const bool act = slice.seen++ >= slice.skip;
    const std::string_view name = key;
    if (name.size() > kMaxComponentBytes || parentBytes + name.size() > kMaxPathBytes) {
      if (!act) continue;
      CountTooLong(owner, name.size() > kMaxComponentBytes ? "file name" : "path",
                   name.size() > kMaxComponentBytes ? name.size() : parentBytes + name.size());
      // Refused under a name the reply can hold: what was sent, cut.
      path.emplace_back(name.substr(0, std::min(name.size(), kMaxComponentBytes)));
      AddRejected(reply, path);
      path.pop_back();
      continue;
    }
    path.emplace_back(name);
    if (!IsValidName(name)) {
      if (!act) {
        path.pop_back();
        continue;
      }
      CountUnknownName(owner, "refused a file name that names no file", "");
      AddRejected(reply, path);
      path.pop_back();
      continue;
    }
    const BencodedDict& file = value.AsDict();
    const size_t process = file.GetStringView("pn").size();
    const size_t user = file.GetStringView("un").size();
    // A refused entry takes the names below it along. That holds in the skipped part too, so the
    // count of seen names stays equal from slice to slice.
    if (process > kMaxProcessBytes || user > kMaxUserBytes) {
      if (!act) {
        path.pop_back();
        continue;
      }
      CountTooLong(owner, process > kMaxProcessBytes ? "process name" : "user id",
                   process > kMaxProcessBytes ? process : user);
      AddRejected(reply, path);
      path.pop_back();
      continue;
    }
    // A folder that an earlier file of this request made is found by path.
    SLNode* child = parent != nullptr ? parent->FindChild(name) : tree_.Find(Views(path));
    const BencEntity* access = file.Find("a");
    const BencEntity* share = file.Find("s");
    // A skipped name still needs its path and node, since the slice may go on somewhere below it.
    if (!act) {
      // Handled in an earlier slice.
    } else if (access != nullptr && share != nullptr &&
               (!IsValidMask(access->GetInt64(0)) || !IsValidMask(share->GetInt64(0)))) {
      CountUnknownName(owner, "refused masks with bits no access has at", PathText(path));
      AddRejected(reply, path);
    } else if (access != nullptr && share != nullptr) {
      const auto accessMask = static_cast<uint32_t>(access->GetInt64(0));
      const auto shareMask = static_cast<uint32_t>(share->GetInt64(0));
      // No access asked and nothing denied to others: this pair of masks is how a close is
      // written.
      if (shareMask == 7 && accessMask == 0) {
        // Close lists the node at most and does not remove it, so child remains valid for the
        // names below.
        Close(owner, writer, path, child, file, reply, removals);
      } else {
        Open(owner, writer, token, path, child, accessMask, shareMask, file, reply);
      }
      // An open may have made the node.
      if (child == nullptr) child = tree_.Find(Views(path));
    }
    const BencEntity* below = file.Find("n");
    if (below != nullptr && below->IsDict()) {
      ProcessLocksTree(owner, writer, token, path, child, below->AsDict(), reply, removals, slice);
      // The path is restored before the stop is passed up; the callers above do the same.
      if (slice.full) {
        path.pop_back();
        return;
      }
    }
    path.pop_back();
  }
}

// Compares the peer's tree hash with this one. Equal trees cost a short root_eq and nothing of the
// node budget; otherwise the top level follows, and the peer can ask for folders whose hashes
// differ with get_nodes.
void SharedLocksServer::ProcessRoot(const Caller& caller, bool proven, const BencodedDict& request,
                                    BencodedDict& reply) {
  const uint64_t owner = caller.owner;
  // An answer under way goes on where it stopped: its budget is taken.
  if (paging_ != nullptr && paging_->started) {
    paging_->done = SendNodes(owner, tree_.GetRoot(), reply);
    return;
  }
  const BencEntity* sent = request.Find("h");
  const ByteVector remote =
      sent != nullptr && sent->IsString() ? request.GetBytes("h") : ByteVector();
  const ByteVector& mine = tree_.GetTreeHash();
  LogDebug(LogCategory::kFiles,
           "SV[%R][%04X]: processing root message, my hash: %B, remote hash %B", &tag_,
           OwnerShortId(owner), &mine, &remote);
  if (remote == mine) {
    reply.InsertString("c", "root_eq");
    return;
  }
  // A refusal is a nodes answer with an error in place of the list, so the peer can tell it from
  // an empty folder.
  if (!TakeNodesBudget(caller, proven, tree_.GetRoot())) {
    reply.InsertString("c", "nodes");
    reply.InsertInt("error", kBusyError);
    return;
  }
  const bool done = SendNodes(owner, tree_.GetRoot(), reply);
  if (paging_ != nullptr) paging_->done = done;
}

// Answers with the children of one folder. The budget is taken for the whole answer in its first
// slice, and later slices go on without asking again.
void SharedLocksServer::ProcessGetNodes(const Caller& caller, bool proven,
                                        const BencodedDict& request, BencodedDict& reply) {
  const uint64_t owner = caller.owner;
  const std::string path = request.GetString("p");
  // Looked up anew in each slice, as the node may have been removed between two turns.
  SLNode* node = tree_.Find(path);
  const bool resumed = paging_ != nullptr && paging_->started;
  if (node == nullptr) {
    // A folder that went while its answer was under way is answered as it
    // is now.
    if (resumed) reply.Delete("n");
    LogDebug(LogCategory::kFiles,
             "SV[%R][%04X]: Node doesn't exists for file '%s' during 'get_nodes', sending error "
             "to the peer",
             &tag_, OwnerShortId(owner), path.c_str());
    reply.InsertString("c", "nodes");
    reply.InsertString("p", path);
    reply.InsertInt("error", 1);
    return;
  }
  reply.InsertString("p", path);
  if (!resumed && !TakeNodesBudget(caller, proven, *node)) {
    reply.InsertString("c", "nodes");
    reply.InsertInt("error", kBusyError);
    return;
  }
  const bool done = SendNodes(owner, *node, reply);
  if (paging_ != nullptr) paging_->done = done;
}

// Decides whether a nodes answer may be given now and charges it. Budgets refill with time up to
// one second's worth; a reader must pass both its address's budget and that of the readers
// together. Returns false with nothing charged when the party has to ask again later.
bool SharedLocksServer::TakeNodesBudget(const Caller& caller, bool proven, const SLNode& node) {
  // A proven writer has a budget of its own; readers share their address's.
  std::string party(1, proven ? 'w' : 'r');
  party += proven ? std::to_string(caller.owner) : caller.address;
  const int64_t now = Now();
  const int64_t perSecond = static_cast<int64_t>(kNodesPerSecond);
  // Can start below zero. At 100 a second, a budget left at -150 is -50 after one second, 50 after
  // two, and stops at 100 from the third on.
  const auto refilled = [&](const NodesBudget& budget) {
    return std::min(perSecond, budget.left + (now - budget.second) * perSecond);
  };
  // Reached when a new party meets a full table; parties already in it are not affected.
  if (nodeBudgets_.size() >= kMaxConnections && nodeBudgets_.count(party) == 0) {
    // Whole budgets hold nothing worth keeping.
    for (auto it = nodeBudgets_.begin(); it != nodeBudgets_.end();) {
      if (refilled(it->second) < perSecond) {
        ++it;
        continue;
      }
      // Both tables name the same parties, so an entry leaves them together.
      owedReaders_.erase({it->second.answered, it->first});
      it = nodeBudgets_.erase(it);
    }
    // If no budget was whole the table is emptied, which gives every party a fresh budget but
    // keeps the memory bounded.
    if (nodeBudgets_.size() >= kMaxConnections) {
      nodeBudgets_.clear();
      owedReaders_.clear();
    }
  }
  NodesBudget& budget = nodeBudgets_.try_emplace(party, NodesBudget{perSecond, now}).first->second;
  budget.left = refilled(budget);
  budget.second = now;
  // Readers of many addresses also share one budget in all, so that fresh
  // addresses add nothing to what the thread spends on parties that proved
  // nothing.
  const int64_t readersPerSecond = static_cast<int64_t>(kReadersNodesPerSecond);
  if (!proven) {
    readersBudget_.left = std::min(
        readersPerSecond, readersBudget_.left + (now - readersBudget_.second) * readersPerSecond);
    readersBudget_.second = now;
  }
  // An answer is given once the budget holds what it costs, one larger
  // than a second's budget once the budget is whole; the party then waits
  // the longer.
  const auto cost = static_cast<int64_t>(node.GetChildren().size() + 1);
  // With 100 nodes a second, a folder of 249 children costs 250. It is answered once the budget is
  // at 100, which leaves -150, and the next answer then waits until the debt is refilled.
  const bool spent = budget.left < std::min(cost, perSecond);
  // Asked last and just for readers whose own budget allows the answer, so an address that used up
  // its own share does not get a place in the readers' queue.
  const bool owed = !proven && !spent && !TakeReadersTurn(party, budget, cost, now);
  if (spent || owed) {
    ++refusedBusy_;
    if (const uint64_t count = busyLog_.Count()) {
      LogMessage(LogCategory::kFiles,
                 "SV[%R][%04X]: answered \"nodes\" busy: %s asks for more nodes a second than "
                 "it may (%Lu since the last line, %Lu in all)",
                 &tag_, OwnerShortId(caller.owner),
                 proven  ? "the writer"
                 : spent ? "its address"
                         : "the readers in all",
                 count, refusedBusy_);
    }
    return false;
  }
  // May go below zero, which is how a large answer is paid for afterwards.
  budget.left -= cost;
  if (!proven) readersBudget_.left -= cost;
  return true;
}

// Shares the readers' common budget fairly. An address that was refused is remembered under the
// number of its last answer, and while it keeps asking, addresses answered more recently have to
// wait. Returns true when the caller may be answered now.
bool SharedLocksServer::TakeReadersTurn(const std::string& party, NodesBudget& budget, int64_t cost,
                                        int64_t now) {
  // An address owed an answer that stopped asking (its connection went, or
  // it is content) holds up no one.
  while (!owedReaders_.empty()) {
    const auto first = owedReaders_.begin();
    const auto owner = nodeBudgets_.find(first->second);
    // An owed address keeps its place as long as it asked in this second or the one before.
    if (owner != nodeBudgets_.end() && owner->second.owedSince >= now - 1) break;
    if (owner != nodeBudgets_.end()) owner->second.owedSince = -1;
    owedReaders_.erase(first);
  }
  // With A last answered as number 4 and B as 7, both owed, B is refused until A has been served
  // or has stopped asking. An address is not held up by its own entry, as the comparison is
  // strict.
  const bool ahead = !owedReaders_.empty() && owedReaders_.begin()->first < budget.answered;
  const int64_t whole = static_cast<int64_t>(kReadersNodesPerSecond);
  if (readersBudget_.left < std::min(cost, whole) || ahead) {
    // Entered once; further refusals just renew the time below. The number in the entry must stay
    // equal to the budget's, or the erase would miss it.
    if (budget.owedSince < 0) owedReaders_.emplace(budget.answered, party);
    budget.owedSince = now;
    return false;
  }
  // Erased under the old number, so this has to come before the number changes.
  if (budget.owedSince >= 0) owedReaders_.erase({budget.answered, party});
  budget.owedSince = -1;
  budget.answered = ++readersAnswers_;
  return true;
}

// Writes the children of a node into the reply and returns false when a slice is full and more
// children remain. Progress is kept as the last name written, not as a position, because the tree
// can change between turns.
bool SharedLocksServer::SendNodes(uint64_t owner, SLNode& node, BencodedDict& reply) {
  const bool resumed = paging_ != nullptr && paging_->started;
  BencEntity* listed = resumed ? reply.Find("n") : nullptr;
  if (listed == nullptr || !listed->IsDict()) {
    reply.InsertString("c", "nodes");
    listed = reply.InsertDict("n");
    LogDebug(LogCategory::kFiles, "SV[%R][%04X]: sending nodes for '%s'", &tag_,
             OwnerShortId(owner), node.GetPath().c_str());
  }
  BencodedDict& nodes = listed->AsDict();
  const int64_t now = Now();
  const std::vector<std::unique_ptr<SLNode>>& children = node.GetChildren();
  // Children are kept in name order: an answer goes on after the last name
  // it wrote, whatever came or went meanwhile.
  auto from = children.begin();
  // After "b" it goes on at "c", whether "b" is still there or not. A child that came meanwhile
  // with an earlier name, such as "aa", is not part of this answer.
  if (resumed) {
    from = std::upper_bound(children.begin(), children.end(), std::string_view(paging_->after),
                            [](std::string_view name, const std::unique_ptr<SLNode>& child) {
                              return name < std::string_view(child->GetName());
                            });
  }
  size_t written = 0;
  for (auto it = from; it != children.end(); ++it) {
    const std::unique_ptr<SLNode>& child = *it;
    // Tested before a child is written, so a folder with exactly one slice of children is finished
    // without a further turn.
    if (paging_ != nullptr && written == kNodesPerSlice) {
      paging_->started = true;
      paging_->after = (*std::prev(it))->GetName();
      return false;
    }
    ++written;
    BencodedDict& entry = nodes.InsertDict(child->GetName())->AsDict();
    if (child->HasLockData() || child->GetIgnoreVersionCheck()) {
      child->WriteOpenList(entry, now, true, false);
      if (child->GetLockOwner() != 0) {
        entry.InsertInt64("o", static_cast<int64_t>(child->GetLockOwner()));
      }
      if (child->GetIgnoreVersionCheck()) entry.InsertBool("ignoreVersionCheck", true);
    }
    // The hash read in the next line is brought up to date first.
    child->UpdateHashes(tree_.GetHashProvider());
    entry.InsertByteVector("h", child->GetChildrenHash());
  }
  return true;
}

// Records which name and domain a peer gives for a SID. Names are kept per SID and per owner, so
// what one peer claims does not change what another one's opens show.
void SharedLocksServer::ProcessUserNames(uint64_t owner, const BencodedDict& request) {
  const BencEntity* users = request.Find("users");
  if (users == nullptr || !users->IsList()) return;
  // A long list is not written out whole: the names each have their bound,
  // the list has none.
  constexpr size_t kLoggedUsers = 64;
  if (users->GetVectorUnchecked().size() <= kLoggedUsers) {
    LogDebug(LogCategory::kFiles, "SV[%R][%04X]: received user_names: %s", &tag_,
             OwnerShortId(owner), users->ToJsonString().c_str());
  } else {
    LogDebug(LogCategory::kFiles, "SV[%R][%04X]: received user_names: %z users", &tag_,
             OwnerShortId(owner), static_cast<uint64_t>(users->GetVectorUnchecked().size()));
  }
  for (const BencEntity& user : users->GetVectorUnchecked()) {
    if (!user.IsDict()) continue;
    const BencodedDict& fields = user.AsDict();
    const size_t longest =
        std::max({fields.GetStringView("sid").size(), fields.GetStringView("name").size(),
                  fields.GetStringView("domain").size()});
    if (longest > kMaxUserBytes) {
      CountTooLong(owner, "user name", longest);
      continue;
    }
    const std::string sid = fields.GetString("sid");
    const auto known = resolvedUsers_.find(sid);
    // The first name an owner gave for a SID stays while it is kept; a repeated report neither
    // replaces nor charges it again.
    if (known != resolvedUsers_.end() && known->second.count(owner) != 0) continue;
    const std::string name = fields.GetString("name");
    const std::string domain = fields.GetString("domain");
    // The subscript makes a zero entry. A refusal erases it again, as ForgetPartyIfIdle takes an
    // entry as a sign of names held.
    size_t& names = namesPerOwner_[owner];
    if (names >= kMaxHeldPerPeer || namesInAll_ >= kMaxHeldInAll) {
      CountRefusal(owner, "user name",
                   HeldAsMuchAs(names >= kMaxHeldPerPeer ? "the peer" : "the server"));
      if (names == 0) namesPerOwner_.erase(owner);
      continue;
    }
    const size_t cost = UserNameCost(sid, name, domain);
    // Names have a count of their own, so they are charged to the holdings by bytes, with zero
    // items.
    if (IsOverBound(owner, 0, cost, "user name")) {
      if (names == 0) namesPerOwner_.erase(owner);
      continue;
    }
    ++names;
    ++namesInAll_;
    tree_.GetHoldings().Add(owner, 0, cost);
    auto& table = resolvedUsers_[sid];
    if (!table.empty()) {
      const std::shared_ptr<SLResolvedUser>& first = table.begin()->second;
      // Equal names share one object, but each owner is still charged the full cost, which is what
      // DropReleasedUsers gives back.
      if (first->name == name && first->domain == domain) {
        table[owner] = first;
        continue;
      }
    }
    table[owner] = std::make_shared<SLResolvedUser>(SLResolvedUser{name, domain});
  }
}

// Makes the missing levels and leaves present ones alone, so refusals of several files gather in
// one tree. The path a, b becomes rejected: {a: {b: {s: status}}}.
void SharedLocksServer::AddRejected(BencodedDict& reply, const std::vector<std::string>& path) {
  BencEntity* level = reply.Find("rejected");
  if (level == nullptr || !level->IsDict())
    level = reply.Replace("rejected", BencEntity(BENC_DICT));
  for (const std::string& name : path) {
    BencEntity* next = level->AsDict().Find(name);
    if (next == nullptr || !next->IsDict())
      next = level->AsDict().Replace(name, BencEntity(BENC_DICT));
    level = next;
  }
  level->AsDict().InsertInt("s", kRejectedStatus);
}

std::string SharedLocksServer::PathText(const std::vector<std::string>& path) const {
  std::string text;
  for (const std::string& name : path) {
    if (!text.empty()) text += SLNode::kSeparator;
    text += name;
  }
  return text;
}

// Tells whether any connection proved write access for this owner; the mark lasts as long as the
// party is known.
bool SharedLocksServer::IsWriter(uint64_t owner) const {
  const auto party = parties_.find(owner);
  return party != parties_.end() && party->second.writer;
}

// Takes what the writers hold off the total of the address, or of the whole server when address is
// null; the rest belongs to readers. The min keeps the unsigned subtraction from wrapping.
SLHeld SharedLocksServer::HeldByReaders(const std::string* address) const {
  const SLHoldings& holdings = tree_.GetHoldings();
  SLHeld held = address != nullptr ? holdings.HeldAt(*address) : holdings.total;
  for (const auto& [owner, party] : parties_) {
    if (!party.writer || (address != nullptr && holdings.AddressOf(owner) != *address)) continue;
    const SLHeld writer = holdings.HeldBy(owner);
    held.items -= std::min(held.items, writer.items);
    held.bytes -= std::min(held.bytes, writer.bytes);
  }
  return held;
}

// Items and bytes are what would be added, not the new totals. Returns true, after counting and
// logging the refusal, at the first bound that would be passed. With an address bound of 100 items
// the 100th still fits, while its readers together stop after 50.
bool SharedLocksServer::IsOverBound(uint64_t owner, size_t items, size_t bytes,
                                    const std::string& what) {
  // A refresh that adds nothing passes even when the owner is at its bound, so opens already held
  // can go on being reported.
  if (items == 0 && bytes == 0) return false;
  const SLHoldings& holdings = tree_.GetHoldings();
  const auto over = [&](const SLHeld& held, size_t maxItems, size_t maxBytes) {
    return held.items + items > maxItems || held.bytes + bytes > maxBytes;
  };
  // Readers prove nothing: they share half of each address's bound and half
  // of the server's, so that a proven writer always finds room, at its own
  // address too (one host or one NAT with readers).
  const bool writer = IsWriter(owner);
  const std::string& address = holdings.AddressOf(owner);
  const char* bound = nullptr;
  if (over(holdings.HeldBy(owner), kMaxHeldPerPeer, kMaxBytesPerPeer)) {
    bound = "the peer";
  } else if (over(holdings.HeldAt(address), kMaxHeldPerAddress, kMaxBytesPerAddress)) {
    bound = "the peers of its address";
  } else if (!writer &&
             over(HeldByReaders(&address), kMaxHeldPerAddress / 2, kMaxBytesPerAddress / 2)) {
    bound = "the readers' share of its address";
  } else if (over(holdings.total, kMaxHeldInAll, kMaxBytesInAll)) {
    bound = "the server";
  } else if (!writer && over(HeldByReaders(nullptr), kMaxHeldInAll / 2, kMaxBytesInAll / 2)) {
    bound = "the readers' share of the server";
  } else {
    return false;
  }
  CountRefusal(owner, what, HeldAsMuchAs(bound));
  return true;
}

// Raises the total each time but writes a line only when the log's rate allows one, so a flood of
// refusals does not flood the log.
void SharedLocksServer::CountRefusal(uint64_t owner, const std::string& what,
                                     const std::string& reason) {
  ++refusedOverBound_;
  if (const uint64_t count = boundLog_.Count()) {
    LogMessage(LogCategory::kFiles,
               "SV[%R][%04X]: refused \"%s\": %s (%Lu refused since the last line, %Lu in all)",
               &tag_, OwnerShortId(owner), what.c_str(), reason.c_str(), count, refusedOverBound_);
  }
}

void SharedLocksServer::CountUnknownName(uint64_t owner, const char* what,
                                         const std::string& path) {
  if (const uint64_t count = unknownNameLog_.Count()) {
    LogDebug(LogCategory::kFiles,
             "SV[%R][%04X]: [locks] %s \"%s\" (%Lu such names since the last line)", &tag_,
             OwnerShortId(owner), what, path.c_str(), count);
  }
}

void SharedLocksServer::CountTooLong(uint64_t owner, const char* what, size_t size) {
  ++refusedTooLong_;
  if (const uint64_t count = tooLongLog_.Count()) {
    LogMessage(LogCategory::kFiles,
               "SV[%R][%04X]: refused a %s of %z bytes, longer than any real one (%Lu refused "
               "since the last line, %Lu in all)",
               &tag_, OwnerShortId(owner), what, static_cast<uint64_t>(size), count,
               refusedTooLong_);
  }
}

// Forgets user names whose last open went, and gives back their bytes and counts. The holdings
// gather such names while opens are removed, so this follows the removals in ProcessLocks and
// ForceClose. The caller holds mutex_.
void SharedLocksServer::DropReleasedUsers() {
  std::vector<std::pair<uint64_t, std::string>> released;
  released.swap(tree_.GetHoldings().releasedUsers);
  for (const auto& [owner, sid] : released) {
    // Used again meanwhile: kept.
    if (tree_.GetHoldings().IsUserInUse(owner, sid)) continue;
    const auto table = resolvedUsers_.find(sid);
    if (table == resolvedUsers_.end()) continue;
    const auto user = table->second.find(owner);
    if (user == table->second.end()) continue;
    // The cost is worked out from the stored texts, so it must come before the erase that may
    // destroy them.
    tree_.GetHoldings().Remove(owner, 0,
                               UserNameCost(sid, user->second->name, user->second->domain));
    table->second.erase(user);
    if (table->second.empty()) resolvedUsers_.erase(table);
    const auto names = namesPerOwner_.find(owner);
    if (names != namesPerOwner_.end() && --names->second == 0) namesPerOwner_.erase(names);
    if (namesInAll_ > 0) --namesInAll_;
  }
}

// A file the folder does not have yields a default version, which Close then compares like a real
// one.
SLFileVersion SharedLocksServer::LocalVersion(const std::string& path) const {
  return host_.FindLocalVersion(PathVector::FromString(path, SLNode::kSeparator))
      .value_or(SLFileVersion());
}

// Decides on one open: write access, then the bounds, then the version for a file without lock
// data, or else the lock owner and the masks of the other opens. Nothing in the tree is changed
// before all of these pass, so a rejected open leaves an earlier one of the same owner as it was.
void SharedLocksServer::Open(uint64_t owner, bool writer, uint32_t token,
                             const std::vector<std::string>& path, SLNode* node, uint32_t access,
                             uint32_t share, const BencodedDict& file, BencodedDict& reply) {
  const std::string process = file.GetString("pn");
  const std::string user = file.GetString("un");
  // With the flag i set, an open with write or delete bits is recorded without taking the lock.
  const bool taking = !file.GetBool("i", false) && (access & kWriteAccess) != 0;
  const SLFileVersion remote = SLFileVersion::FromDict(file);
  const std::string pathText = PathText(path);
  const uint32_t shortId = OwnerShortId(owner);
  if (taking && !writer) {
    LogDebug(LogCategory::kFiles,
             "SV[%R][%04X]: [open] \"%s\":\"%s\" %x:%x, failed, peer has no write access", &tag_,
             shortId, process.c_str(), pathText.c_str(), access, share);
    AddRejected(reply, path);
    return;
  }
  // For a reader an access of 7, 6 or 2 comes out as 1.
  if (!writer) {
    // A reader's open that takes no lock is kept as what a reader may do:
    // it reads, and denies no one.
    if ((access & kWriteAccess) != 0) access = (access & ~kWriteAccess) | 1;
    // With share 7 the open clashes with no access of others, now or later. Its own reading can
    // still be refused by an open that does not share it.
    share = static_cast<uint32_t>(kMaskBits);
  }
  // An owner has one open per file, so a repeated open is charged just for its growth: from 300 to
  // 340 bytes asks for 40 more, from 300 to 250 for none.
  const SLOpenRecord* held = node != nullptr ? node->FindOpen(owner) : nullptr;
  const size_t cost =
      SLNode::CostOfPath(path) + sizeof(SLOpenRecord) + process.size() + user.size();
  const size_t heldCost = held != nullptr ? node->RecordCost(*held) : 0;
  if (IsOverBound(owner, held == nullptr ? 1 : 0, cost > heldCost ? cost - heldCost : 0,
                  pathText)) {
    AddRejected(reply, path);
    return;
  }
  const int64_t now = Now();
  SLOpenRecord record;
  record.owner = owner;
  record.access = access;
  record.share = share;
  record.startup_token = static_cast<int32_t>(token);
  record.process_name = process;
  record.user_id = user;
  record.refresh_time = now;
  // A negative time counts as 0. At 1000, an open made 60 seconds ago gets 940, and one sent with
  // -5 gets 1000.
  record.open_time =
      now - std::clamp<int64_t>(file.GetInt64("timeSinceOpen", 0), 0, kMaxTimeSinceOpen);
  record.local_creation_time = now;

  if (node == nullptr || !node->HasLockData()) {
    const std::optional<SLFileVersion> local =
        host_.FindLocalVersion(PathVector::FromString(pathText, SLNode::kSeparator));
    // With local w 1 and m 20, a lock-taking open that sends w 2 and m 15 is refused; with the
    // same w, or with m 20 or more, it passes. A file the folder does not have, or an open that
    // takes no lock, is not tested.
    if (local.has_value() && taking && remote.w != local->w && remote.m < local->m) {
      LogDebug(LogCategory::kFiles,
               "SV[%R][%04X]: [open] \"%s\":\"%s\" %x:%x, failed, local/remote version %O/%O",
               &tag_, shortId, process.c_str(), pathText.c_str(), access, share, Obj(*local),
               Obj(remote));
      AddRejected(reply, path);
      return;
    }
    LogDebug(LogCategory::kFiles, "SV[%R][%04X]: [open] \"%s\":\"%s\" %x:%x, total: 1", &tag_,
             shortId, process.c_str(), pathText.c_str(), access, share);
    node = tree_.Insert(Views(path), std::make_unique<SLEntry>());
  } else {
    // Comes before the masks, since a lock may be held without any open while its owner's new
    // version is awaited. Opens that take no lock go on to the mask test.
    if (taking && node->GetLockOwner() != 0 && node->GetLockOwner() != owner) {
      LogDebug(LogCategory::kFiles,
               "SV[%R][%04X]: [open] \"%s\":\"%s\" %x:%x, failed, lock owner is [%04X]", &tag_,
               shortId, process.c_str(), pathText.c_str(), access, share,
               OwnerShortId(node->GetLockOwner()));
      AddRejected(reply, path);
      return;
    }
    node->EnsurePayload();
    // Starts as if nobody had the file open: no access in use and everything shared.
    uint32_t othersAccess = 0;
    uint32_t othersShare = 7;
    for (const SLOpenRecord& other : node->GetOpens()) {
      // The owner's earlier open is left out, so that it may change its own masks.
      if (other.owner == owner) continue;
      othersAccess |= other.access;
      othersShare &= other.share;
    }
    // Both directions must fit. Against another open with access 1 and share 1, access 3 fails by
    // 3 & ~1 = 2, and access 1 with share 0 fails by 1 & ~0 = 1, while access 1 with share 1
    // passes.
    if ((access & ~othersShare) != 0 || (othersAccess & ~share) != 0) {
      AddRejected(reply, path);
      LogDebug(LogCategory::kFiles,
               "SV[%R][%04X]: [open] \"%s\":\"%s\" %x:%x, failed. current %x:%x", &tag_, shortId,
               process.c_str(), pathText.c_str(), access, share, othersAccess, othersShare);
      return;
    }
  }
  ReportLockOpened(pathText, record);
  node->AddOrUpdateOpen(record);
  lastTimeoutScan_ = std::min(lastTimeoutScan_, now);
  // The version sent with the open is kept with the lock, because OnFileVersionEvent measures
  // later versions against it.
  if (taking) {
    node->SetLockOwner(owner);
    node->EnsurePayload().version = remote;
  }
  if (node->GetOpens().size() > 1) {
    LogDebug(LogCategory::kFiles, "SV[%R][%04X]: [open] \"%s\":\"%s\" %x:%x, total: %z", &tag_,
             shortId, process.c_str(), pathText.c_str(), access, share,
             static_cast<uint64_t>(node->GetOpens().size()));
  }
}

// Removes the owner's open and decides whether its lock ends now or waits for the changed file to
// arrive. A close without a matching open may still claim a lock, which SetLock decides.
void SharedLocksServer::Close(uint64_t owner, bool writer, const std::vector<std::string>& path,
                              SLNode* node, const BencodedDict& file, BencodedDict& reply,
                              RemovalList& removals) {
  const bool changed = file.GetBool("c", false);
  const SLFileVersion remote = SLFileVersion::FromDict(file);
  const std::string pathText = PathText(path);
  const uint32_t shortId = OwnerShortId(owner);
  if (node == nullptr || node->GetOpens().empty()) {
    if (!SetLock(owner, writer, path, node, file, reply, removals)) {
      CountUnknownName(owner, "closed a file that is not open:", pathText);
    }
    return;
  }
  const std::optional<SLOpenRecord> removed = node->RemoveOpen(owner);
  if (!removed.has_value()) {
    if (!SetLock(owner, writer, path, node, file, reply, removals)) {
      CountUnknownName(owner, "closed a file it has not open:", pathText);
    }
    return;
  }
  const char* ownerText = node->GetLockOwner() != 0 ? "set" : "unset";
  SLEntry& entry = node->EnsurePayload();
  bool shown = entry.entry_changed;
  // The lock ends at once for an unchanged file. For a changed one with remote m 20, it ends when
  // the local m is already 20 or more; with a local m of 18 the lock stays, without an open, until
  // the version arrives or the wait times out.
  if (node->GetLockOwner() == owner) {
    const SLFileVersion local = LocalVersion(pathText);
    if (changed || entry.entry_changed) {
      if (local.m >= remote.m) {
        node->SetLockOwner(0);
        ownerText = "reset_new_version_already_transfered";
      } else {
        // Remembered in the entry so that OnFileVersionEvent does not take an event with an equal
        // m for the awaited version.
        entry.entry_changed = true;
        shown = true;
      }
    } else {
      node->SetLockOwner(0);
      ownerText = "reset";
      shown = false;
    }
  }
  LogDebug(LogCategory::kFiles,
           "SV[%R][%04X]: [close] \"%s\", %z left. lock_owner = %s, changed = %d, "
           "entry_changed = %d",
           &tag_, shortId, pathText.c_str(), static_cast<uint64_t>(node->GetOpens().size()),
           ownerText, changed ? 1 : 0, shown ? 1 : 0);
  // The access of the removed open is passed on, so the close of a read-only open is held back by
  // the same setting as its opening.
  ReportLockClosed(pathText, removed->access);
  if (!node->IsInUse()) removals.push_back(node);
}

// Takes the lock for an owner that has no open on the file but announces a version still to come.
// Returns true just when the lock was set; false covers rejected, ignored and plain closes alike.
bool SharedLocksServer::SetLock(uint64_t owner, bool writer, const std::vector<std::string>& path,
                                SLNode* node, const BencodedDict& file, BencodedDict& reply,
                                RemovalList& removals) {
  const bool changed = file.GetBool("c", false);
  const SLFileVersion remote = SLFileVersion::FromDict(file);
  // Neither a change nor a version is named, so this is a plain close and there is nothing to wait
  // for.
  if (!changed && remote.v == -1) return false;
  const std::string pathText = PathText(path);
  const uint32_t shortId = OwnerShortId(owner);
  LogDebug(LogCategory::kFiles, "SV[%R][%04X]: [setlock] \"%s\" with attempt to set lock owner: %s",
           &tag_, shortId, pathText.c_str(), file.AsEntity().ToJsonString().c_str());
  if (!writer) {
    LogDebug(LogCategory::kFiles, "SV[%R][%04X]: [setlock] \"%s\" reject, peer has no write access",
             &tag_, shortId, pathText.c_str());
    AddRejected(reply, path);
    return false;
  }
  const std::optional<SLFileVersion> local =
      host_.FindLocalVersion(PathVector::FromString(pathText, SLNode::kSeparator));
  if (local.has_value()) {
    if (local->w == remote.w) {
      // With a local m of 7, a remote m of 5 is ignored. A remote m of 7 is ignored too unless the
      // file is marked as changed, in which case it goes on to claim the lock.
      if (remote.m < local->m || (remote.m == local->m && !changed)) {
        LogDebug(LogCategory::kFiles,
                 "SV[%R][%04X]: [setlock] \"%s\" ignore, local version %O is newer or equal than "
                 "remote %O (same owner)",
                 &tag_, shortId, pathText.c_str(), Obj(*local), Obj(remote));
        // The awaited version is here already, so a lock still waiting for it is let go; no
        // rejection is written.
        ResetLockOwnerForConflict(owner, local->w, node, removals);
        return false;
      }
    } else if (local->v >= remote.v) {
      LogDebug(LogCategory::kFiles,
               "SV[%R][%04X]: [setlock] \"%s\" reject, local version %O is newer or equal to "
               "remote %O (other owner)",
               &tag_, shortId, pathText.c_str(), Obj(*local), Obj(remote));
      AddRejected(reply, path);
      return false;
    }
  }
  // The owner's own lock is left as it is, without a rejection; another owner's lock turns the
  // claim down.
  if (node != nullptr && node->GetLockOwner() != 0) {
    const bool own = node->GetLockOwner() == owner;
    if (!own) AddRejected(reply, path);
    LogDebug(LogCategory::kFiles, "SV[%R][%04X]: [setlock] \"%s\" %s, lock owner is set to [%04X]",
             &tag_, shortId, pathText.c_str(), own ? "ignore" : "reject",
             OwnerShortId(node->GetLockOwner()));
    return false;
  }
  if (IsOverBound(owner, 1, SLNode::CostOfPath(path), pathText)) {
    AddRejected(reply, path);
    return false;
  }
  // A node can exist without an entry, for instance as a folder on the path to other files, and
  // then has no place for the version.
  if (node == nullptr || node->GetPayload() == nullptr) {
    node = tree_.Insert(Views(path), std::make_unique<SLEntry>());
  }
  SLEntry& entry = *node->GetPayload();
  // The entry now holds a lock without an open. OnFileVersionEvent, the lock timeout or a new
  // startup token of the client ends it.
  entry.entry_changed = changed;
  entry.version = remote;
  node->SetLockOwner(owner);
  return true;
}

// Ends a lock that waits without opens when the folder's version was written by the lock's
// claimant itself. While somebody still has the file open nothing is changed.
void SharedLocksServer::ResetLockOwnerForConflict(uint64_t owner, uint64_t versionOwner,
                                                  SLNode* node, RemovalList& removals) {
  if (owner != versionOwner || node == nullptr || !node->GetOpens().empty()) return;
  node->SetLockOwner(0);
  node->SetIgnoreVersionCheck(false);
  removals.push_back(node);
  LogDebug(LogCategory::kFiles,
           "SV[%R][%04X]: [close] \"%s\" reset lock owner because of conflicting FE uploaded "
           "earlier",
           &tag_, OwnerShortId(owner), node->GetPath().c_str());
}

// Told when the folder's entry at path gets a version. The version awaited from the lock's owner
// ends a lock without opens; a new one from someone else is recorded as a race and leaves the lock
// in place.
void SharedLocksServer::OnFileVersionEvent(const PathVector& path, const SLFileVersion& version) {
  {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    SLNode* node = tree_.Find(std::vector<std::string_view>(path.begin(), path.end()));
    if (node == nullptr || node->GetParent() == nullptr) return;
    // The mark a forced close left lasts until this next version of the file.
    node->SetIgnoreVersionCheck(false);
    if (node->GetLockOwner() == 0) {
      RemoveNodeIfUnused(node);
    } else {
      SLEntry& entry = node->EnsurePayload();
      // For a changed entry with w 1 and m 10, a version with w 1 and m 10 is not new, m 11 is,
      // and any version with another w is. If the entry is not marked changed, the equal m counts
      // as new as well.
      const bool isNew = version.w != entry.version.w || version.m > entry.version.m ||
                         (version.m == entry.version.m && !entry.entry_changed);
      // Copied because the node may be removed below.
      const std::string pathText = node->GetPath();
      if (!isNew) {
        LogDebug(LogCategory::kFiles,
                 "SV[%R]: keep waiting for new file \"%s\" version, current %O is older that "
                 "existing %O",
                 &tag_, pathText.c_str(), Obj(version), Obj(entry.version));
      } else if (version.w == node->GetLockOwner()) {
        // While the file is open the lock stays, even though the owner's version came.
        if (node->GetOpens().empty()) {
          LogDebug(LogCategory::kFiles,
                   "SV[%R]: stop waiting for new file \"%s\" version, got new file from remote "
                   "with version %O, replacing older %O",
                   &tag_, pathText.c_str(), Obj(version), Obj(entry.version));
          node->SetLockOwner(0);
          // The entry is reset before the removal, which may destroy it together with its node.
          entry.version = SLFileVersion();
          entry.entry_changed = false;
          RemoveNodeIfUnused(node);
        }
      } else {
        LogDebug(LogCategory::kFiles,
                 "SV[%R]: new version for file \"%s\" arrived with owner [%04X], but the lock "
                 "owner is [%04X], reporting conflict",
                 &tag_, pathText.c_str(), OwnerShortId(version.w),
                 OwnerShortId(node->GetLockOwner()));
        // Remembered so that RemoveNodeIfUnused can take the error off the folder's entry when the
        // node goes.
        entry.race_error = true;
        // Taken inside mutex_, and that is the one order allowed: code that holds pendingMutex_
        // must not ask for mutex_.
        std::lock_guard<std::mutex> guard(pendingMutex_);
        pending_.push_back([this, path]() { host_.SetAccessRaceError(path, true); });
      }
    }
  }
  FlushNotifications();
}

// Removes the node and then its parents, up to the root or the first one still in use. If a/b/c
// was the last file below a, then c, b and a go. The caller must not use the node afterwards.
void SharedLocksServer::RemoveNodeIfUnused(SLNode* node) {
  while (node->GetParent() != nullptr && !node->IsInUse()) {
    // Read before the node is destroyed, as the climb goes on from it.
    SLNode* parent = node->GetParent();
    LogDebug(LogCategory::kFiles, "SV[%R]: remove node \"%s\"", &tag_, node->GetPath().c_str());
    if (node->GetPayload() != nullptr && node->GetPayload()->race_error) {
      PathVector path = node->GetPathVector();
      std::lock_guard<std::mutex> guard(pendingMutex_);
      pending_.push_back([this, path]() { host_.SetAccessRaceError(path, false); });
    }
    // Comes while the node is still linked into the tree; the next line ends it.
    node->MarkChanged();
    tree_.RemoveNode(node);
    node = parent;
  }
}

void SharedLocksServer::RemoveNodes(const RemovalList& removals) {
  // A node may be listed after an earlier removal took it: each is looked
  // up again by path first.
  std::vector<std::string> paths;
  paths.reserve(removals.size());
  // The paths are read before the first removal, while the listed pointers are all still valid.
  for (SLNode* node : removals) paths.push_back(node->GetPath());
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  // Deepest first, so that a parent is looked at after its children.
  std::sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
    return std::count(a.begin(), a.end(), SLNode::kSeparator) >
           std::count(b.begin(), b.end(), SLNode::kSeparator);
  });
  for (const std::string& path : paths) {
    SLNode* node = tree_.Find(path);
    if (node != nullptr && node->GetParent() != nullptr) RemoveNodeIfUnused(node);
  }
}

// Queues the event with copies of path and record, since it runs after the lock is released and
// the tree may have changed by then. Opens without write or delete bits are left out unless
// reporting of them is switched on.
void SharedLocksServer::ReportLockOpened(const std::string& path, const SLOpenRecord& record) {
  if (!reportReadOnly_ && (record.access & kWriteAccess) == 0) return;
  // Looked up now, under mutex_. It is null when the peer has not told the name of this user.
  std::shared_ptr<SLResolvedUser> user = FindResolvedUser(record.user_id, record.owner);
  PathVector components = PathVector::FromString(path, SLNode::kSeparator);
  std::lock_guard<std::mutex> guard(pendingMutex_);
  pending_.push_back(
      [this, components, record, user]() { host_.OnLockOpened(components, record, user); });
}

void SharedLocksServer::ReportLockClosed(const std::string& path, uint32_t access) {
  if (!reportReadOnly_ && (access & kWriteAccess) == 0) return;
  PathVector components = PathVector::FromString(path, SLNode::kSeparator);
  std::lock_guard<std::mutex> guard(pendingMutex_);
  pending_.push_back([this, components]() { host_.OnLockClosed(components); });
}

// Queues the report of an open or lock that was ended by force or by time-out. Unlike opens and
// closes, read-only ones are reported whatever the setting.
void SharedLocksServer::ReportLockRevoke(SLNode& node, const SLOpenRecord& record, bool byTimeout) {
  // Share goes into the upper 32 bits and access into the lower: share 1 and access 3 give
  // 0x100000003.
  const uint64_t masks = static_cast<uint64_t>(record.share) << 32 | record.access;
  PathVector path = node.GetPathVector();
  std::weak_ptr<SharedLocksServer> weak = weak_from_this();
  std::lock_guard<std::mutex> guard(pendingMutex_);
  // Posted, so that a worker that ends locks never calls the transfer.
  pending_.push_back([this, weak, path, masks, byTimeout]() {
    post_([weak, path, masks, byTimeout]() {
      // The server may have gone or been detached between posting and running, and host_ may be
      // used in neither case.
      std::shared_ptr<SharedLocksServer> server = weak.lock();
      if (server != nullptr && !server->detached_) {
        server->host_.OnLockRevoked(path, masks, byTimeout);
      }
    });
  });
}

// Ends the listed opens and the locks that go with them. Owner 0 in a pair stands for a lock held
// without an open. The nodes stay in the tree until RemoveNodes, so the pointers in the list hold
// for the whole loop. The caller holds mutex_ and flushes afterwards.
SharedLocksServer::Result SharedLocksServer::ForceClose(
    const std::vector<std::pair<SLNode*, uint64_t>>& list, bool byTimeout) {
  RemovalList removals;
  Result result = kOk;
  for (const auto& [node, owner] : list) {
    if (!node->GetChildren().empty()) continue;
    bool endLock = false;
    if (std::optional<SLOpenRecord> removed = node->RemoveOpen(owner)) {
      ReportLockRevoke(*node, *removed, byTimeout);
      endLock = node->GetLockOwner() == owner || owner == 0;
    } else if (owner != 0) {
      // The first owner without an open stops the loop; what was ended before it stays ended and
      // is still cleaned up below.
      result = kNoLockWithSuchOwner;
      break;
    } else {
      endLock = true;
    }
    if (endLock) {
      // A lock held without an open (waiting for its version) ends too, and
      // is reported as its owner's empty open.
      if (owner == 0 && node->GetLockOwner() != 0 &&
          node->FindOpen(node->GetLockOwner()) == nullptr) {
        SLOpenRecord none;
        none.owner = node->GetLockOwner();
        // Together with the default access of 0 this is the pair of masks a close has.
        none.share = 7;
        ReportLockRevoke(*node, none, byTimeout);
      }
      node->SetLockOwner(0);
      // Kept until a version event or a conflict reset clears it. SendNodes passes it on to peers
      // as ignoreVersionCheck.
      node->SetIgnoreVersionCheck(true);
    }
    const SLEntry* entry = node->GetPayload();
    LogDebug(LogCategory::kFiles, "SV[%R][%04X]: [force close] \"%s\", %z left. entry_changed = %d",
             &tag_, OwnerShortId(owner), node->GetPath().c_str(),
             static_cast<uint64_t>(node->GetOpens().size()),
             entry != nullptr && entry->entry_changed ? 1 : 0);
    if (!node->IsInUse()) removals.push_back(node);
  }
  RemoveNodes(removals);
  DropReleasedUsers();
  return result;
}

// Ends one owner's open on a file, or with owner 0 everything on it. Answers kNoLocksOnFile for a
// path the tree does not have and for the root.
SharedLocksServer::Result SharedLocksServer::ForceRevoke(
    const std::vector<std::string_view>& components, uint64_t owner) {
  Result result = kOk;
  {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    SLNode* node = tree_.Find(components);
    if (node == nullptr || node->GetParent() == nullptr) return kNoLocksOnFile;
    std::vector<std::pair<SLNode*, uint64_t>> list;
    if (owner != 0) {
      list.emplace_back(node, owner);
    } else {
      // The records are copied into the list first, because ForceClose removes them from the list
      // walked here.
      for (const SLOpenRecord& record : node->GetOpens()) list.emplace_back(node, record.owner);
      // A lock whose owner has an open ends with that open; one without an open needs an item of
      // its own.
      if (node->GetLockOwner() != 0 && node->FindOpen(node->GetLockOwner()) == nullptr) {
        list.emplace_back(node, 0);
      }
    }
    result = ForceClose(list);
  }
  FlushNotifications();
  return result;
}

std::string_view SharedLocksServer::ResultName(int32_t result) {
  switch (result) {
    case kOk:
      return "OK";
    case kNoLocksOnFile:
      return "NO_LOCKS_ON_FILE";
    case kNoLockWithSuchOwner:
      return "NO_LOCK_WITH_SUCH_OWNER";
    default:
      return "UNKNOWN";
  }
}

// Returns a copy, so the hash stays valid after the lock is released.
ByteVector SharedLocksServer::GetTreeHash() {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  return tree_.GetTreeHash();
}

// Adds to a locks dictionary the caller may already have filled, and replaces the member only when
// it is of another type.
void SharedLocksServer::DumpLocks(BencodedDict& dict) {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  BencEntity* locks = dict.Find("locks");
  if (locks == nullptr || !locks->IsDict()) locks = dict.Replace("locks", BencEntity(BENC_DICT));
  tree_.Dump(locks->AsDict(), Now());
}

uint64_t SharedLocksServer::GetRefusedOverBound() const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  return refusedOverBound_;
}

uint64_t SharedLocksServer::GetRefusedBusy() const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  return refusedBusy_;
}

uint64_t SharedLocksServer::GetRefusedTooLong() const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  return refusedTooLong_;
}

int64_t SharedLocksServer::GetLockTimeout() const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  return lockTimeout_;
}

// Finds the name this owner itself gave for the SID; a name from another peer is not used in its
// place. The caller holds mutex_.
std::shared_ptr<SLResolvedUser> SharedLocksServer::FindResolvedUser(const std::string& sid,
                                                                    uint64_t owner) const {
  const auto table = resolvedUsers_.find(sid);
  if (table == resolvedUsers_.end()) return nullptr;
  const auto user = table->second.find(owner);
  return user != table->second.end() ? user->second : nullptr;
}

// Owner 0 stands for nobody and gives an empty id. This agent's own key is answered from the
// host's own id, without asking among the folder's peers.
PeerID SharedLocksServer::GetPeerIDForOwner(uint64_t owner) const {
  if (owner == 0) return PeerID();
  if (owner == OwnerKeyFromPeerID(host_.GetOwnPeerID())) return host_.GetOwnPeerID();
  return host_.FindPeerID(owner);
}

std::string SharedLocksServer::GetOwnerName(uint64_t owner) const {
  if (owner == 0) return std::string();
  if (owner == OwnerKeyFromPeerID(host_.GetOwnPeerID())) return host_.GetDeviceName();
  return host_.FindPeerName(owner);
}

// Applies from the next check on: locks already held are measured against the new value too.
void SharedLocksServer::SetLockTimeout(int64_t seconds, bool log) {
  {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    lockTimeout_ = seconds;
  }
  if (log)
    LogDebug(LogCategory::kFiles, "SV[%R]: lock timeout changed to %d s", &tag_,
             static_cast<int>(seconds));
}

void SharedLocksServer::SetReportReadOnlyEvents(bool value, bool log) {
  {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    reportReadOnly_ = value;
  }
  if (log)
    LogDebug(LogCategory::kFiles, "SV[%R]: report RO lock events changed to %d", &tag_,
             value ? 1 : 0);
}

// The regular beat: drops peers without a connection and starts a time-out scan when one is due.
// The notes run, and the scan is queued, after the lock is gone.
void SharedLocksServer::OnTick() {
  bool scanDue = false;
  {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    DropConnectionless(Now());
    scanDue = CheckAndScheduleTimeoutedLocksRemoval();
  }
  FlushNotifications();
  if (scanDue) QueueTimeoutScan();
}

// Moves the scan time to now as soon as it says yes, so one due scan is queued once. With a
// timeout of 60 and the last scan at 100, it says no at 159 and yes at 160. The caller holds
// mutex_.
bool SharedLocksServer::CheckAndScheduleTimeoutedLocksRemoval() {
  const int64_t now = Now();
  if (now - lastTimeoutScan_ < lockTimeout_) return false;
  lastTimeoutScan_ = now;
  return true;
}

void SharedLocksServer::QueueTimeoutScan() {
  std::weak_ptr<SharedLocksServer> weak = weak_from_this();
  // The worker only reads the tree; what it found is ended on the core
  // thread, where the folder's entries and listeners may be touched.
  const bool queued = host_.RunOnWorker([weak]() {
    // Held as a strong pointer for the length of the scan, so the server cannot go while its tree
    // is read.
    std::shared_ptr<SharedLocksServer> server = weak.lock();
    if (server == nullptr) return;
    int64_t oldestLive = std::numeric_limits<int64_t>::max();
    std::vector<Expired> expired;
    {
      std::shared_lock<std::shared_mutex> lock(server->mutex_);
      expired = server->CollectExpired(Now(), oldestLive);
    }
    // Uses the server's own poster, because the host may already be gone when the worker gets
    // here.
    server->post_([weak, expired = std::move(expired), oldestLive]() {
      std::shared_ptr<SharedLocksServer> alive = weak.lock();
      if (alive != nullptr && !alive->detached_) alive->FinishTimeouts(expired, oldestLive);
    });
  });
  if (!queued)
    LogDebug(LogCategory::kFiles, "SV[%R]: no worker pool, time-out scan skipped", &tag_);
}

// Lists opens and waiting locks that were not refreshed for the timeout, and lowers oldestLive to
// the earliest refresh of those that live on. Finds are given as paths, since a node may be gone
// before FinishTimeouts looks at them. The caller holds mutex_, shared at least.
std::vector<SharedLocksServer::Expired> SharedLocksServer::CollectExpired(
    int64_t now, int64_t& oldestLive) const {
  std::vector<Expired> expired;
  auto toPath = [](const SLNode& node) {
    std::vector<std::string> path;
    for (std::string_view name : node.GetPathComponents()) path.emplace_back(name);
    return path;
  };
  for (auto it = SLTree::PostOrderBegin(const_cast<SLNode*>(&tree_.GetRoot())); !it.IsEnd(); ++it) {
    const SLNode& node = **it;
    for (const SLOpenRecord& record : node.GetOpens()) {
      // With a timeout of 60, an open refreshed at 100 lives at 159 and is expired at 160.
      if (now - record.refresh_time < lockTimeout_) {
        oldestLive = std::min(oldestLive, record.refresh_time);
      } else {
        expired.push_back({toPath(node), record.owner, record.refresh_time, false});
      }
    }
    const uint64_t lockOwner = node.GetLockOwner();
    if (lockOwner == 0 || node.FindOpen(lockOwner) != nullptr) continue;
    // A lock kept without an open waits for its owner's version; an owner
    // that has reported nothing for the timeout lets it go.
    const auto report = lastReports_.find(lockOwner);
    // An owner with no known report is measured from the last scan instead.
    const int64_t last = report != lastReports_.end() ? report->second : lastTimeoutScan_;
    if (now - last < lockTimeout_) {
      oldestLive = std::min(oldestLive, last);
    } else {
      expired.push_back({toPath(node), lockOwner, last, true});
    }
  }
  return expired;
}

// Ends what the scan found, after checking each item again: between the scan and this task a peer
// may have refreshed, closed or reopened the file.
void SharedLocksServer::FinishTimeouts(const std::vector<Expired>& expired, int64_t oldestLive) {
  {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    // Pulls the clock back so that the next scan comes when the oldest live item can expire. After
    // a scan at 160 with the oldest refresh at 130 and a timeout of 60, that is at 190 instead of
    // 220. With nothing alive the value is the largest one and changes nothing.
    lastTimeoutScan_ = std::min(lastTimeoutScan_, oldestLive);
    std::vector<std::pair<SLNode*, uint64_t>> list;
    for (const Expired& item : expired) {
      SLNode* node = tree_.Find(Views(item.path));
      if (node == nullptr || node->GetParent() == nullptr) continue;
      // Refreshed or ended meanwhile: kept as it is now.
      if (item.waitingLock) {
        const auto report = lastReports_.find(item.owner);
        const int64_t last = report != lastReports_.end() ? report->second : item.refreshTime;
        if (node->GetLockOwner() != item.owner || node->FindOpen(item.owner) != nullptr ||
            last != item.refreshTime) {
          continue;
        }
      } else {
        // A different refresh time means the peer reported the open again, so it is kept.
        const SLOpenRecord* record = node->FindOpen(item.owner);
        if (record == nullptr || record->refresh_time != item.refreshTime) continue;
      }
      LogDebug(LogCategory::kFiles, "SV[%R]: force unlock \"%s\" because of timeout", &tag_,
               node->GetPath().c_str());
      // Owner 0 tells ForceClose to end a lock that has no open.
      list.emplace_back(node, item.waitingLock ? 0 : item.owner);
    }
    ForceClose(list, true);
  }
  FlushNotifications();
}
