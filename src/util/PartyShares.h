#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <type_traits>
#include <utility>

// What tells parties on the internet apart in every table under the rule:
// an IPv4 address whole, of an IPv6 address its first 64 bits, the least
// network one subscriber is given.
inline constexpr size_t kIpv6PartyBytes = 8;
// What one holder of addresses has at the least beyond that: an IPv6 /48, a
// site's prefix, holds 65,536 parties; an IPv4 /24 is the least block routed.
// Where more parties ask than the waiting list holds, those of one block take
// one turn a round between them, so that a supply of new addresses without
// end costs others no more than one party asking again.
inline constexpr size_t kIpv6BlockBytes = 6;
inline constexpr size_t kIpv4BlockBits = 24;

// What holds that block beyond it: an IPv6 /32, what a provider is given
// (its customers' sites are its /48s); an IPv4 /16. Turns go round these
// first and within each round its blocks, so that one holder of more blocks
// than a list has places takes one turn a round, while a peer sharing its
// provider with that holder still has its own block's turn within it.
inline constexpr size_t kIpv6ProviderBytes = 4;
inline constexpr size_t kIpv4ProviderBits = 16;

// The blocks of a party that is no address (an id, a proven key): itself.
struct OwnBlock {
  template <typename Party>
  std::array<Party, 1> operator()(const Party& party) const {
    return {party};
  }
};

// The one bound rule of a table that parties outside the agent fill
// (connections awaiting their handshake, relay links, waiting requests, a
// peer's candidate addresses): each party, told apart by what identifies it
// (its address, or what it proved), holds at most perParty entries, and all
// of them together at most total. A newcomer whose party holds its share is
// refused, or, where the table says so, takes the place of its own party's
// oldest entry (a repeat of what is known costs nothing new).
//
// A newcomer to a full table whose party holds nothing there, or fewer than
// the party holding the most by two at least, is let in and that party gives
// way with its oldest entry; among parties holding the same, the one whose
// entry is oldest gives way, so that a newcomer that came last is the last
// to go. Any other newcomer to a full table is refused (or replaces its own
// oldest), so that parties of about the same share do not take turns at the
// flood's pace. An entry proven (its party answered, or what holds it has
// started) never gives way to a newcomer, who has shown nothing yet, up to
// the table's number of such entries a party keeps; those a party proved
// beyond give way only where no other party's unproven entry stands to.
//
// When every party that may give way holds one, parties are as many as
// places and the rule shares time instead: an entry younger than minAgeMs
// keeps its place, and a place that ages goes to the party that has waited
// longest for one, in the order their first refusal came, so that parties
// asking thousands of times a second win no more places than one asking
// now and then. A place is held for a waiter only as long as its own rhythm
// of asking says it will be back (kHoldRhythms of the longest pause it made
// while waiting, between kHoldFloorMs and kWaitForgottenMs; the floor while
// it asked but once; kWaitForgottenMs while its table keeps it waiting);
// one that lets its hold lapse loses its turn to the next and is forgotten
// (one that asked but once is set aside, to wait at the back if it asks
// again before kWaitForgottenMs of silence), so that parties that ask for
// a few seconds, or once, and fall silent cost the list at most one short
// hold each, while a slow party that comes back keeps its turn from its
// second asking on.
// Holds that take no place for a while keep at most half the table's
// places: beyond them an aged or free place goes to whoever asks, so that
// however many parties fall silent within their holds the table goes on
// giving places. Those waiting are a bounded list of their own; when more
// parties ask than it holds, its newer half goes by the parties' own order
// instead, round from the last one settled: each place that frees in the
// older half goes to the next party after it that asked, and a newcomer is
// kept only in the place of the one whose turn comes last, so that every
// party asking at least once while its turn nears has one each round,
// however fast the others ask. That round goes by blocks (BlockOf gives a
// party's chain of them, the coarser networks it lies in, each within the
// one before; by default each party is its own): each outermost block has
// one turn a round, round from the last one settled, the blocks within it
// take its turns in their own round, and so on down to the parties, so
// that one holder of endless new addresses, or of more blocks than the
// list has places within one coarser block, has one turn a round, as a
// party asking alone, and the last turns a full list drops are that
// holder's, while a party of another block within the same coarser one
// still has its block's turn there. An outermost block keeps at most a
// quarter of the places' worth of the older half, and each within half of
// what the one it lies in keeps, so that one of another block settled
// behind it finds a place as the places age. Those set aside then keep
// their place in a full list until they ask again, unless an outermost
// block holds as many set aside as any holds turns (of the block holding
// the most, and within it the same, its own go first).
//
// The table keeps its entries; this keeps their parties, ages and whether
// they are proven, under ids the table gives, and says which entry gives
// way. Times are the table's milliseconds on a monotonic clock (NowMs).
// Threads: the owning table's (no lock of its own).
template <typename Party, typename BlockOf = OwnBlock>
class PartyShares {
 public:
  enum class AtShare { kRefuse, kReplaceOwn };
  // How long a new entry keeps its place against a newcomer of a party
  // holding as many; a handshake or a check takes a round trip or two.
  static constexpr int64_t kMinAgeMs = 1000;
  // A waiting party that has not asked again for this long is forgotten.
  static constexpr int64_t kWaitForgottenMs = 15000;
  // A place is held for a waiter this many times the longest pause it made
  // between asking, and never less than the floor: a peer retrying on a
  // timer, even one that backs off by doubling, is back within that, and
  // a loaded machine's scheduling stays within the floor.
  static constexpr int64_t kHoldRhythms = 3;
  static constexpr int64_t kHoldFloorMs = 2000;
  // Those waiting are kept up to as many as the places turn over in
  // kListTurnsMs, and never fewer than this, unless the table says
  // otherwise. Past the list the newer half goes round the parties, and a
  // party is kept only while its turn nears, so that half must last longer
  // than a slow party waits between asking (the silence bound) or it
  // misses its turn round after round.
  static constexpr size_t kWaitingParties = 1024;
  static constexpr int64_t kListTurnsMs = 2 * kWaitForgottenMs;
  // Waiters out of their holds that one look at the list passes.
  static constexpr size_t kPassesPerCall = 256;
  struct Limits {
    size_t perParty;
    size_t total;
    // 0: ties are broken by age alone.
    int64_t minAgeMs = kMinAgeMs;
    // The most proven entries of one party that keep their place; those it
    // proves beyond give way as the unproven do, oldest first, so that one
    // party that proves itself again and again cannot hold a full table.
    size_t keptPerParty = SIZE_MAX;
    // The least number of parties kept waiting (the places' turnover in
    // kListTurnsMs when that is more). Within the list turns go by when a
    // party first asked; past it, round the parties, so that a table that thousands of
    // parties ask many times a second keeps more, each a few hundred bytes.
    size_t waitingParties = kWaitingParties;
  };
  using EntryId = uint64_t;
  struct Verdict {
    bool admit = false;
    // When set, the table removes this party's entry `entry` first.
    std::optional<Party> givesWay;
    EntryId entry = 0;
  };

  PartyShares(Limits limits, AtShare atShare) : limits_(limits), atShare_(atShare) {}

  static int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  // What a newcomer of party gets now. Nothing is counted, but a party
  // refused at a table where every holder holds one takes its turn in the
  // waiting list, and the party whose turn it was leaves it when admitted.
  // A proven newcomer (it showed what the table's proven entries did) waits
  // for no turn and no age: the unproven give way to it.
  Verdict Consider(const Party& party, int64_t nowMs, bool proven = false) {
    const size_t own = CountOf(party);
    if (own >= limits_.perParty) return AtOwnShare(party);
    if (total_ < limits_.total) {
      const size_t free = limits_.total - total_;
      if (proven) return {true, std::nullopt, 0};
      if (own == 0)
        return MayTakePlace(party, free, nowMs) ? Verdict{true, std::nullopt, 0} : Verdict{};
      // A party that holds a place waits for no turn, but takes no second
      // one that a party holding none waits for.
      if (TakesPlace(nullptr, free, nowMs)) return {true, std::nullopt, 0};
      return AtOwnShare(party);
    }
    // A proven entry beyond its party's kept ones gives way only where no
    // other party's unproven entry stands to: those who proved nothing make
    // room among themselves before an office behind one address loses a
    // connection it uses.
    const bool othersUnproven =
        !standings_.empty() && (standings_.size() > 1 || !(standings_.begin()->party == party));
    if (!othersUnproven) {
      if (provenStandings_.empty()) return AtOwnShare(party);
      const Standing& largest = *provenStandings_.begin();
      if (own != 0 && own + 1 >= largest.count) return AtOwnShare(party);
      return {true, largest.party, largest.oldest.second};
    }
    // The largest that may give way, and among those the oldest entry.
    const Standing& first = *standings_.begin();
    // A place moves only towards a party that holds none, or fewer than the
    // largest by two at least: between parties of the same standing it
    // would only go back and forth, each move a connection closed and one
    // opened, or an entry lost and one made, at the flood's pace.
    if (own != 0 && own + 1 >= first.count) return AtOwnShare(party);
    if (first.count > 1 || limits_.minAgeMs == 0 || proven) {
      return {true, first.party, first.oldest.second};
    }
    // Every one that may give way holds one, so they stand oldest first.
    size_t aged = 0;
    for (auto it = standings_.begin();
         it != standings_.end() && nowMs - it->oldest.first >= limits_.minAgeMs; ++it) {
      ++aged;
    }
    if (!MayTakePlace(party, aged, nowMs)) return {};
    return {true, first.party, first.oldest.second};
  }

  // The table's new entry id of party, which came at sinceMs.
  void Add(const Party& party, EntryId id, int64_t sinceMs, bool proven = false) {
    // Those waiting hold nothing: one let in without its turn waits no more.
    LeaveWaiting(party);
    Holding& holding = holdings_[party];
    Unstand(party, holding);
    const bool kept = proven && holding.kept < limits_.keptPerParty;
    holding.entries[id] = {sinceMs, proven, kept};
    ++holding.count;
    if (kept) {
      ++holding.kept;
    } else {
      (proven ? holding.provenGivable : holding.givable).insert({sinceMs, id});
    }
    Stand(party, holding);
    ++total_;
  }
  // The entry keeps its place from now on.
  void Prove(const Party& party, EntryId id) {
    auto found = holdings_.find(party);
    if (found == holdings_.end()) return;
    Holding& holding = found->second;
    auto entry = holding.entries.find(id);
    if (entry == holding.entries.end() || entry->second.proven) return;
    Unstand(party, holding);
    entry->second.proven = true;
    holding.givable.erase({entry->second.sinceMs, id});
    if (holding.kept < limits_.keptPerParty) {
      entry->second.kept = true;
      ++holding.kept;
    } else {
      holding.provenGivable.insert({entry->second.sinceMs, id});
    }
    Stand(party, holding);
  }
  void Remove(const Party& party, EntryId id) {
    auto found = holdings_.find(party);
    if (found == holdings_.end()) return;
    Holding& holding = found->second;
    auto entry = holding.entries.find(id);
    if (entry == holding.entries.end()) return;
    Unstand(party, holding);
    const Age age{entry->second.sinceMs, id};
    holding.givable.erase(age);
    holding.provenGivable.erase(age);
    if (entry->second.kept) {
      --holding.kept;
      // The oldest proven beyond the party's kept ones keeps the place.
      if (!holding.provenGivable.empty()) {
        const Age promoted = *holding.provenGivable.begin();
        holding.provenGivable.erase(holding.provenGivable.begin());
        holding.entries[promoted.second].kept = true;
        ++holding.kept;
      }
    }
    holding.entries.erase(entry);
    --holding.count;
    --total_;
    if (holding.count == 0) {
      holdings_.erase(found);
    } else {
      Stand(party, holding);
    }
  }
  // Forgets the entries, not who waits for a place: for a table that counts
  // its entries anew each time.
  void ClearEntries() {
    holdings_.clear();
    standings_.clear();
    provenStandings_.clear();
    total_ = 0;
  }
  void Clear() {
    ClearEntries();
    waiting_.clear();
    waitingAt_.clear();
    for (auto& settled : settledOfBlock_) settled.clear();
    unsettled_ = Node{};
    lapsed_.clear();
    lapsedBy_.clear();
    for (auto& ofBlock : lapsedOfBlock_) ofBlock.clear();
    for (auto& sizes : lapsedSizes_) sizes.clear();
  }
  void SetBounds(size_t perParty, size_t total) {
    limits_.perParty = perParty;
    limits_.total = total;
  }

  size_t CountOf(const Party& party) const {
    auto found = holdings_.find(party);
    return found != holdings_.end() ? found->second.count : 0;
  }
  size_t Total() const { return total_; }
  size_t Parties() const { return holdings_.size(); }
  size_t Waiting() const { return waiting_.size() + unsettled_.count + lapsed_.size(); }
  bool IsWaiting(const Party& party) const {
    return waitingAt_.count(party) != 0 || FindUnsettled(party) != nullptr ||
           lapsed_.count(party) != 0;
  }
  // The party that has waited longest, once those silent too long are
  // forgotten and those out of their hold passed; null when none waits
  // within its hold.
  const Party* FirstWaiting(int64_t nowMs) {
    if (Ahead(nullptr, 1, nowMs) == 0) return nullptr;
    return &waiting_.front().party;
  }
  // party, if it waits, counts as having asked at nowMs: for a table that
  // holds the party's request itself while it waits its turn, so that a
  // long list ahead of a party that asked once does not make it forgotten.
  // The table's own renewal says nothing of the party's rhythm, but while
  // it comes the party's place is held up to the silence bound: the table
  // takes it for the party, and a renewal late because the table's thread
  // was busy costs no party its turn.
  void KeepWaiting(const Party& party, int64_t nowMs) {
    if (Asked* asked = AskedOf(party)) {
      asked->Keep(nowMs);
    } else if (auto found = lapsed_.find(party); found != lapsed_.end()) {
      Asked kept = found->second;
      kept.Keep(nowMs);
      Rejoin(found, kept);
    }
  }
  void LeaveWaiting(const Party& party) {
    if (EraseUnsettled(party)) return;
    if (auto found = lapsed_.find(party); found != lapsed_.end()) {
      EraseSetAside(found);
      return;
    }
    auto found = waitingAt_.find(party);
    if (found == waitingAt_.end()) return;
    EraseWaiting(found->second);
    Settle();
  }
  const Limits& GetLimits() const { return limits_; }
  // The most parties the list of those waiting holds.
  size_t WaitingBound() const {
    const int64_t turns = kListTurnsMs / std::max(limits_.minAgeMs, kMinAgeMs);
    return std::max(static_cast<size_t>(turns) * limits_.total, limits_.waitingParties);
  }

 private:
  using Age = std::pair<int64_t, EntryId>;  // since, then id: oldest first
  struct EntryState {
    int64_t sinceMs;
    bool proven;
    bool kept;  // proven, and never gives way
  };
  struct Holding {
    size_t count = 0;
    size_t kept = 0;
    std::map<EntryId, EntryState> entries;
    // Those that may give way: the unproven, and apart the proven beyond
    // the kept ones (the first to keep a place that frees).
    std::set<Age> givable;
    std::set<Age> provenGivable;
  };
  // A party that may give way: the most entries first, then the oldest.
  struct Standing {
    size_t count;
    Age oldest;
    Party party;
    bool operator<(const Standing& other) const {
      if (count != other.count) return count > other.count;
      if (oldest != other.oldest) return oldest < other.oldest;
      return party < other.party;
    }
  };
  // When a waiting party last asked, the longest pause it made between
  // asking while it waited (-1: it asked but once), and whether its table
  // keeps it waiting.
  struct Asked {
    int64_t lastMs;
    int64_t longestPauseMs = -1;
    bool kept = false;

    void Renew(int64_t nowMs) { lastMs = std::max(lastMs, nowMs); }
    void Keep(int64_t nowMs) {
      Renew(nowMs);
      kept = true;
    }
    // A pause past the silence bound starts a new wait, whose rhythm is
    // its own (where it waited unsettled, nothing forgot it).
    void Again(int64_t nowMs) {
      const int64_t pause = nowMs - lastMs;
      longestPauseMs = pause > kWaitForgottenMs ? -1 : std::max(longestPauseMs, pause);
      Renew(nowMs);
    }
    int64_t HoldMs() const {
      if (kept) return kWaitForgottenMs;
      if (longestPauseMs < 0) return kHoldFloorMs;
      return std::clamp(kHoldRhythms * longestPauseMs, kHoldFloorMs, kWaitForgottenMs);
    }
    bool WithinHold(int64_t nowMs) const { return nowMs - lastMs <= HoldMs(); }
  };
  struct Waiter {
    Party party;
    Asked asked;
  };
  // A party's blocks, the outermost first, each within the one before.
  using Chain = std::decay_t<std::invoke_result_t<const BlockOf&, const Party&>>;
  using Block = typename Chain::value_type;
  static constexpr size_t kLevels = std::tuple_size_v<Chain>;
  // A block of the newer half at one level: the blocks of the next level it
  // holds, or at the last its parties; how many wait within it; those
  // blocks by that number; the block or party it settled last.
  struct Node {
    size_t count = 0;
    std::map<Block, Node> blocks;
    std::set<std::pair<size_t, Block>> sizes;
    std::optional<Block> turn;
    std::map<Party, Asked> parties;
    std::optional<Party> partyTurn;
  };

  Verdict AtOwnShare(const Party& party) const {
    if (atShare_ == AtShare::kRefuse) return {};
    auto found = holdings_.find(party);
    if (found == holdings_.end()) return {};
    const Holding& holding = found->second;
    if (holding.givable.empty() && holding.provenGivable.empty()) return {};
    const Age oldest = holding.givable.empty() ? *holding.provenGivable.begin()
                       : holding.provenGivable.empty()
                           ? *holding.givable.begin()
                           : std::min(*holding.givable.begin(), *holding.provenGivable.begin());
    return {true, party, oldest.second};
  }
  void Unstand(const Party& party, const Holding& holding) {
    if (!holding.givable.empty())
      standings_.erase({holding.count, *holding.givable.begin(), party});
    if (!holding.provenGivable.empty())
      provenStandings_.erase({holding.count, *holding.provenGivable.begin(), party});
  }
  void Stand(const Party& party, const Holding& holding) {
    if (!holding.givable.empty())
      standings_.insert({holding.count, *holding.givable.begin(), party});
    if (!holding.provenGivable.empty())
      provenStandings_.insert({holding.count, *holding.provenGivable.begin(), party});
  }
  Asked* AskedOf(const Party& party) {
    if (auto found = waitingAt_.find(party); found != waitingAt_.end())
      return &found->second->asked;
    return FindUnsettled(party);
  }
  void ForgetSilentWaiters(int64_t nowMs) {
    while (!waiting_.empty() && nowMs - waiting_.front().asked.lastMs > kWaitForgottenMs) {
      LeaveWaiting(Party(waiting_.front().party));
    }
    while (!lapsedBy_.empty() && nowMs - lapsedBy_.begin()->first > kWaitForgottenMs) {
      LeaveWaiting(Party(lapsedBy_.begin()->second));
    }
  }
  // Whether party (nullptr: one not waiting) takes one of places, free or
  // aged, now: the first waiters within their holds keep them, while they
  // take the places given; once they have taken none for kMinAgeMs (they
  // are gone silent within their holds, however many), they keep at most
  // half the table's, and the rest go to whoever asks.
  bool TakesPlace(const Party* party, size_t places, int64_t nowMs) {
    const bool held = nowMs - heldTakenMs_ <= kMinAgeMs;
    const size_t kept = held ? places : std::min(places, std::max<size_t>(1, limits_.total / 2));
    const size_t ahead = Ahead(party, kept, nowMs);
    if (ahead < kept) heldTakenMs_ = nowMs;
    return ahead < places;
  }
  // How many of the first places waiters, within their holds, stand ahead
  // of party (nullptr: of a party not waiting). Those silent too long are
  // forgotten first; each out of its hold met on the way loses its turn:
  // it is forgotten, or, having asked but once, is set aside until it asks
  // again (then at the back) or the silence bound. Either way it leaves the
  // list, so each waiter is passed once; a call passes kPassesPerCall at
  // most, so that it costs at most about as many steps as places, and one
  // that passed them all counts the places as taken, the next call going
  // on from there.
  size_t Ahead(const Party* party, size_t places, int64_t nowMs) {
    ForgetSilentWaiters(nowMs);
    size_t ahead = 0;
    size_t passed = 0;
    for (auto it = waiting_.begin(); it != waiting_.end() && ahead < places;) {
      if (party != nullptr && it->party == *party) break;
      if (it->asked.WithinHold(nowMs)) {
        ++ahead;
        ++it;
        continue;
      }
      if (++passed > kPassesPerCall) return places;
      const auto lapsed = it++;
      // One that asked but once has shown no rhythm to lapse from: a peer
      // retrying slowly is kept until it asks again or the silence bound.
      if (lapsed->asked.longestPauseMs < 0) SetAside(lapsed->party, lapsed->asked);
      EraseWaiting(lapsed);
    }
    Settle();
    return ahead;
  }
  // Of party's chain, its blocks down to level, the rest left empty: a key
  // for the blocks of that level.
  static Chain PrefixOf(const Chain& chain, size_t level) {
    Chain prefix{};
    std::copy(chain.begin(), chain.begin() + static_cast<std::ptrdiff_t>(level + 1),
              prefix.begin());
    return prefix;
  }
  // Party, set aside (more) or no more, among those of its blocks.
  void CountSetAside(const Party& party, const Asked& asked, bool more) {
    const Chain chain = BlockOf{}(party);
    for (size_t level = 0; level < kLevels; ++level) {
      const Chain block = PrefixOf(chain, level);
      const Chain outer = level == 0 ? Chain{} : PrefixOf(chain, level - 1);
      auto& ofBlock = lapsedOfBlock_[level][block];
      if (!ofBlock.empty()) lapsedSizes_[level].erase({outer, SIZE_MAX - ofBlock.size(), block});
      if (more) {
        ofBlock.insert({asked.lastMs, party});
      } else {
        ofBlock.erase({asked.lastMs, party});
      }
      if (ofBlock.empty()) {
        lapsedOfBlock_[level].erase(block);
      } else {
        lapsedSizes_[level].insert({outer, SIZE_MAX - ofBlock.size(), block});
      }
    }
  }
  void SetAside(const Party& party, const Asked& asked) {
    lapsed_.emplace(party, asked);
    lapsedBy_.insert({asked.lastMs, party});
    CountSetAside(party, asked, true);
  }
  void EraseSetAside(typename std::map<Party, Asked>::iterator found) {
    CountSetAside(found->first, found->second, false);
    lapsedBy_.erase({found->second.lastMs, found->first});
    lapsed_.erase(found);
  }
  // How many of the outermost block holding the most set aside are.
  size_t MostSetAside() const { return SIZE_MAX - std::get<1>(*lapsedSizes_[0].begin()); }
  // The set-aside party that makes room first: of the block holding the
  // most set aside, and within it the same, down to its oldest; where the
  // blocks within one hold one each, the oldest of that one.
  Party FirstSetAsideOut() const {
    Chain outer{};
    for (size_t level = 0; level < kLevels; ++level) {
      const auto& [within, fewer, block] = *lapsedSizes_[level].lower_bound({outer, 0, Chain{}});
      if (SIZE_MAX - fewer == 1) {
        if (level == 0) return lapsedBy_.begin()->second;
        return lapsedOfBlock_[level - 1].at(outer).begin()->second;
      }
      outer = block;
    }
    return lapsedOfBlock_[kLevels - 1].at(outer).begin()->second;
  }
  // A party set aside that asks again waits at the back.
  void Rejoin(typename std::map<Party, Asked>::iterator found, const Asked& asked) {
    const Party party = found->first;
    EraseSetAside(found);
    if (unsettled_.count != 0) {
      AddUnsettled(party, asked);
      return;
    }
    PushWaiting({party, asked});
  }
  // Whether party may take one of places, free or aged: only once those
  // that waited longer, and are within their holds, have theirs. Party
  // leaves the list when it may, and waits in it when it may not.
  bool MayTakePlace(const Party& party, size_t places, int64_t nowMs) {
    if (TakesPlace(&party, places, nowMs)) {
      LeaveWaiting(party);
      return true;
    }
    Wait(party, nowMs);
    return false;
  }
  void Wait(const Party& party, int64_t nowMs) {
    if (Asked* asked = AskedOf(party)) {
      asked->Again(nowMs);
      return;
    }
    if (auto found = lapsed_.find(party); found != lapsed_.end()) {
      Asked again = found->second;
      again.Again(nowMs);
      Rejoin(found, again);
      return;
    }
    // Those set aside, silent longest first, make room before any that
    // waits in its turn, unless the list goes by turn and a block holds
    // more turns there than any holds set aside: then the newcomer's turn
    // is weighed against that block's last, so that a slow peer that asked
    // once keeps its place among one holder's endless addresses until it
    // asks again. Of a block holding many set aside, its own go first.
    if (Waiting() >= WaitingBound() && !lapsed_.empty()) {
      if (unsettled_.count == 0 || unsettled_.sizes.rbegin()->first <= MostSetAside()) {
        LeaveWaiting(FirstSetAsideOut());
      }
    }
    if (Waiting() >= WaitingBound()) {
      // Full: those asking fastest would fill each place that frees at
      // once, so the newer half waits by turn round the parties instead,
      // and a newcomer takes only the place of the one whose turn is last:
      // asking again cannot better a party's turn.
      if (unsettled_.count == 0) Unsettle();
      if (unsettled_.count == 0) return;
      const Party last = LastIn(unsettled_, 0);
      if (!ComesBefore(party, last)) return;
      EraseUnsettled(last);
    }
    if (unsettled_.count != 0) {
      AddUnsettled(party, Asked{nowMs});
      return;
    }
    PushWaiting({party, Asked{nowMs}});
  }
  // The older half of the list keeps the order of first refusal.
  size_t SettledBound() const { return std::max<size_t>(1, WaitingBound() / 2); }
  // Of the older half of a full list, the most one block of level keeps:
  // an outermost one a quarter of the places, each within it half of what
  // the one it lies in keeps, so that while its waiters hold theirs
  // (however many are gone silent within their holds) a party of another
  // block settled behind them finds one among those that age, and one
  // block of a provider leaves the provider's other blocks room.
  size_t BlockBound(size_t level) const {
    return std::max<size_t>(1, (limits_.total / 4) >> level);
  }
  size_t SettledOf(size_t level, const Chain& block) const {
    auto found = settledOfBlock_[level].find(block);
    return found != settledOfBlock_[level].end() ? found->second : 0;
  }
  void PushWaiting(const Waiter& waiter) {
    waitingAt_[waiter.party] = waiting_.insert(waiting_.end(), waiter);
    const Chain chain = BlockOf{}(waiter.party);
    for (size_t level = 0; level < kLevels; ++level)
      ++settledOfBlock_[level][PrefixOf(chain, level)];
  }
  void EraseWaiting(typename std::list<Waiter>::iterator waiter) {
    const Chain chain = BlockOf{}(waiter->party);
    for (size_t level = 0; level < kLevels; ++level) {
      auto block = settledOfBlock_[level].find(PrefixOf(chain, level));
      if (--block->second == 0) settledOfBlock_[level].erase(block);
    }
    waitingAt_.erase(waiter->party);
    waiting_.erase(waiter);
  }
  // The newer half of a full list waits by turn from now on, and so do a
  // block's parties in the older half beyond the block's share, its oldest
  // keeping their turns.
  void Unsettle() {
    while (waiting_.size() > SettledBound()) {
      const auto newest = std::prev(waiting_.end());
      AddUnsettled(newest->party, newest->asked);
      EraseWaiting(newest);
    }
    std::array<std::map<Chain, size_t>, kLevels> kept;
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      const auto waiter = it++;
      const Chain chain = BlockOf{}(waiter->party);
      bool within = true;
      for (size_t level = 0; level < kLevels; ++level)
        within = ++kept[level][PrefixOf(chain, level)] <= BlockBound(level) && within;
      if (within) continue;
      AddUnsettled(waiter->party, waiter->asked);
      EraseWaiting(waiter);
    }
    Settle();
  }
  // Places that free in the older half go to the next parties by turn.
  void Settle() {
    while (waiting_.size() < SettledBound() && unsettled_.count != 0) {
      Chain chain{};
      const std::optional<Party> next = TakeTurn(unsettled_, 0, chain);
      if (!next.has_value()) return;
      const Waiter settled{*next, *FindUnsettled(*next)};
      EraseUnsettled(*next);
      PushWaiting(settled);
    }
  }
  // The party of node's whose turn is next, level being node's and chain
  // its blocks: of its blocks the next after the one settled last, and
  // within it the same, down to its parties; those of a block holding its
  // share of the older half have no turn until one of them leaves it. Such
  // blocks are few (the older half over the share), so this passes few.
  std::optional<Party> TakeTurn(Node& node, size_t level, Chain& chain) {
    if (level == kLevels) {
      auto next = node.partyTurn.has_value() ? node.parties.upper_bound(*node.partyTurn)
                                             : node.parties.end();
      if (next == node.parties.end()) next = node.parties.begin();
      node.partyTurn = next->first;
      return next->first;
    }
    auto block = node.turn.has_value() ? node.blocks.upper_bound(*node.turn) : node.blocks.end();
    if (block == node.blocks.end()) block = node.blocks.begin();
    for (size_t passed = 0; passed < node.blocks.size(); ++passed) {
      chain[level] = block->first;
      if (SettledOf(level, PrefixOf(chain, level)) < BlockBound(level)) {
        if (auto party = TakeTurn(block->second, level + 1, chain)) {
          node.turn = block->first;
          return party;
        }
      }
      if (++block == node.blocks.end()) block = node.blocks.begin();
    }
    return std::nullopt;
  }
  // Whether a's turn comes before b's in a round from turn: those after it
  // first, the round going on from the first.
  template <typename Key>
  static bool Before(const std::optional<Key>& turn, const Key& a, const Key& b) {
    if (!turn.has_value()) return a < b;
    const bool aFirst = *turn < a, bFirst = *turn < b;
    if (aFirst != bFirst) return aFirst;
    return a < b;
  }
  // Of map's keys, the one whose turn comes last in a round from turn.
  template <typename Map, typename Key>
  static typename Map::const_iterator LastOf(const Map& map, const std::optional<Key>& turn) {
    auto after = turn.has_value() ? map.upper_bound(*turn) : map.end();
    if (after == map.begin()) after = map.end();
    return std::prev(after);
  }
  // The party of node's (level being node's) whose turn comes last: each
  // block's k-th turn comes in round k of the blocks beside it, so the last
  // is of the blocks holding the most, the last of them in the round, and
  // within it the same, down to its last party.
  static Party LastIn(const Node& node, size_t level) {
    const Node* at = &node;
    for (; level < kLevels; ++level) {
      const size_t most = at->sizes.rbegin()->first;
      auto size = at->sizes.end();
      if (at->turn.has_value()) {
        size = at->sizes.upper_bound({most, *at->turn});
        if (size == at->sizes.begin() || std::prev(size)->first != most) size = at->sizes.end();
      }
      at = &at->blocks.find(std::prev(size)->second)->second;
    }
    return LastOf(at->parties, at->partyTurn)->first;
  }
  static bool Same(const Block& a, const Block& b) { return !(a < b) && !(b < a); }
  // Whether party, not waiting, has its turn before last of the unsettled.
  bool ComesBefore(const Party& party, const Party& last) const {
    return ComesBeforeIn(unsettled_, 0, party, BlockOf{}(party), last, BlockOf{}(last));
  }
  // The same within node (level being node's), last being node's last: at
  // the first level where their blocks part, party's comes in the round of
  // its own block's last if it comes before that one, else in the round
  // after; last's in the round of its block's count, the most.
  static bool ComesBeforeIn(const Node& node, size_t level, const Party& party, const Chain& chain,
                            const Party& last, const Chain& lastChain) {
    for (const Node* at = &node;; ++level) {
      if (level == kLevels) return Before(at->partyTurn, party, last);
      const Node& lastBlock = at->blocks.find(lastChain[level])->second;
      if (Same(chain[level], lastChain[level])) {
        at = &lastBlock;
        continue;
      }
      size_t own = 0;
      if (auto found = at->blocks.find(chain[level]); found != at->blocks.end()) {
        const Party ownLast = LastIn(found->second, level + 1);
        if (ComesBeforeIn(found->second, level + 1, party, chain, ownLast, BlockOf{}(ownLast)))
          return true;
        own = found->second.count;
      }
      const size_t most = lastBlock.count;
      return own + 1 < most ||
             (own + 1 == most && Before(at->turn, chain[level], lastChain[level]));
    }
  }
  // The blocks of party's chain among the unsettled, from the outermost;
  // fewer when it is not there.
  template <typename Self, typename NodeOf>
  static size_t PathIn(Self& self, const Chain& chain, std::array<NodeOf*, kLevels + 1>& path) {
    path[0] = &self.unsettled_;
    for (size_t level = 0; level < kLevels; ++level) {
      const auto found = path[level]->blocks.find(chain[level]);
      if (found == path[level]->blocks.end()) return level + 1;
      path[level + 1] = &found->second;
    }
    return kLevels + 1;
  }
  const Asked* FindUnsettled(const Party& party) const {
    std::array<const Node*, kLevels + 1> path{};
    if (PathIn(*this, BlockOf{}(party), path) != kLevels + 1) return nullptr;
    auto found = path[kLevels]->parties.find(party);
    return found != path[kLevels]->parties.end() ? &found->second : nullptr;
  }
  Asked* FindUnsettled(const Party& party) {
    return const_cast<Asked*>(std::as_const(*this).FindUnsettled(party));
  }
  void AddUnsettled(const Party& party, const Asked& asked) {
    if (FindUnsettled(party) != nullptr) return;
    const Chain chain = BlockOf{}(party);
    Node* node = &unsettled_;
    for (size_t level = 0; level < kLevels; ++level) {
      Node& block = node->blocks[chain[level]];
      if (block.count != 0) node->sizes.erase({block.count, chain[level]});
      node->sizes.insert({block.count + 1, chain[level]});
      ++node->count;
      node = &block;
    }
    node->parties.emplace(party, asked);
    ++node->count;
  }
  // Whether party waited among the unsettled (it does no more).
  bool EraseUnsettled(const Party& party) {
    const Chain chain = BlockOf{}(party);
    std::array<Node*, kLevels + 1> path{};
    if (PathIn(*this, chain, path) != kLevels + 1) return false;
    if (path[kLevels]->parties.erase(party) == 0) return false;
    --path[kLevels]->count;
    for (size_t level = kLevels; level-- > 0;) {
      Node& parent = *path[level];
      const size_t count = path[level + 1]->count;
      parent.sizes.erase({count + 1, chain[level]});
      if (count == 0) {
        parent.blocks.erase(chain[level]);
      } else {
        parent.sizes.insert({count, chain[level]});
      }
      --parent.count;
    }
    return true;
  }

  Limits limits_;
  const AtShare atShare_;
  std::map<Party, Holding> holdings_;
  std::set<Standing> standings_;        // by their unproven entries
  std::set<Standing> provenStandings_;  // by their proven beyond the kept
  std::list<Waiter> waiting_;           // in the order of their first refusal
  std::map<Party, typename std::list<Waiter>::iterator> waitingAt_;
  // How many of each block's parties wait in that list, by level (each
  // block's chain down to it).
  std::array<std::map<Chain, size_t>, kLevels> settledOfBlock_;
  // The newer half of a list that more parties asked than it holds, by
  // their blocks, outermost first, with when each last asked.
  Node unsettled_;
  // Those out of their hold that asked but once, set aside from the list
  // so that no look at it passes them again, and by when they asked.
  std::map<Party, Asked> lapsed_;
  std::set<std::pair<int64_t, Party>> lapsedBy_;
  // The same by their block of each level (its chain down to it), and the
  // blocks of each level by the block they lie in and how many of theirs
  // are set aside, the most first.
  std::array<std::map<Chain, std::set<std::pair<int64_t, Party>>>, kLevels> lapsedOfBlock_;
  std::array<std::set<std::tuple<Chain, size_t, Chain>>, kLevels> lapsedSizes_;
  // When a place last went by the holds (to a waiter in its turn, or with
  // fewer waiting within their holds than places).
  int64_t heldTakenMs_ = 0;
  size_t total_ = 0;
};
