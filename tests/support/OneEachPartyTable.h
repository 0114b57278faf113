#pragma once

#include <cstdint>
#include <map>

#include "util/PartyShares.h"

// A table under the party rule whose parties each hold at most one place,
// taken as soon as it is given and kept until it gives way (a silent
// connection, a half-open socket, a peer that never answers), for the
// simulated floods of the rule's tests.
template <typename Party, typename BlockOf = OwnBlock>
struct OneEachPartyTableOf {
  using Shares = PartyShares<Party, BlockOf>;

  explicit OneEachPartyTableOf(typename Shares::Limits limits)
      : shares(limits, Shares::AtShare::kRefuse) {}

  Shares shares;
  std::map<Party, typename Shares::EntryId> held;
  typename Shares::EntryId next = 1;
  uint64_t given = 0;

  // Whether party, holding nothing, was given a place at now.
  bool Ask(const Party& party, int64_t now) {
    if (held.count(party) != 0) return false;
    const typename Shares::Verdict verdict = shares.Consider(party, now);
    if (!verdict.admit) return false;
    if (verdict.givesWay) {
      shares.Remove(*verdict.givesWay, verdict.entry);
      held.erase(*verdict.givesWay);
    }
    shares.Add(party, next, now);
    held[party] = next++;
    ++given;
    return true;
  }
};

using OneEachPartyTable = OneEachPartyTableOf<int>;
