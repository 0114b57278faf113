#pragma once

#include <cstddef>
#include <map>
#include <optional>

// The one bound rule of a table that parties outside the agent fill
// (connections awaiting their handshake, relay links, waiting requests, a
// peer's candidate addresses): each party, told apart by what identifies it
// (its address, or what it proved), holds at most perParty entries, and all
// of them together at most total. A newcomer whose party holds its share is
// refused, or, where the table says so, takes the place of its own party's
// oldest entry (a repeat of what is known costs nothing new). A newcomer to
// a full table whose party holds nothing there, or fewer than the party
// holding the most by two at least, is let in and that party gives way with
// its oldest entry, so that no group of parties keeps the others out; any
// other newcomer to a full table is refused (or replaces its own oldest),
// so that parties of about the same share do not take turns at the
// flood's pace.
//
// The table keeps its entries and their order; this keeps their counts and
// says who gives way. Threads: the owning table's (no lock of its own).
template <typename Party>
class PartyShares {
 public:
  enum class AtShare { kRefuse, kReplaceOwn };
  struct Limits {
    size_t perParty;
    size_t total;
  };
  struct Verdict {
    bool admit = false;
    // When set, the table removes this party's oldest entry first.
    std::optional<Party> givesWay;
  };

  PartyShares(Limits limits, AtShare atShare) : limits_(limits), atShare_(atShare) {}

  // What a newcomer of party gets now; nothing is counted.
  Verdict Consider(const Party& party) const {
    if (CountOf(party) >= limits_.perParty) {
      if (atShare_ == AtShare::kRefuse) return {};
      return {true, party};
    }
    if (total_ < limits_.total) return {true, std::nullopt};
    const Party* largest = nullptr;
    size_t most = 0;
    for (const auto& [holder, count] : counts_) {
      if (count > most) {
        most = count;
        largest = &holder;
      }
    }
    if (largest == nullptr) return {};
    // A place moves only towards a party that holds none, or fewer than the
    // largest by two at least: between parties of the same standing it
    // would only go back and forth, each move a connection closed and one
    // opened, or an entry lost and one made, at the flood's pace.
    const size_t own = CountOf(party);
    if (own == 0 || own + 1 < most) return {true, *largest};
    if (atShare_ == AtShare::kReplaceOwn) return {true, party};
    return {};
  }
  void Add(const Party& party) {
    ++counts_[party];
    ++total_;
  }
  void Remove(const Party& party) {
    auto found = counts_.find(party);
    if (found == counts_.end()) return;
    if (--found->second == 0) counts_.erase(found);
    --total_;
  }
  void Clear() {
    counts_.clear();
    total_ = 0;
  }

  size_t CountOf(const Party& party) const {
    auto found = counts_.find(party);
    return found != counts_.end() ? found->second : 0;
  }
  size_t Total() const { return total_; }
  size_t Parties() const { return counts_.size(); }
  const Limits& GetLimits() const { return limits_; }

 private:
  const Limits limits_;
  const AtShare atShare_;
  std::map<Party, size_t> counts_;
  size_t total_ = 0;
};
