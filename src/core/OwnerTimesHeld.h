#pragma once

#include <cstdint>
#include <optional>
#include <vector>

// What a peer said it holds of each owner's versions (a merge's owner
// times), by this agent's index of the owner (0 is this agent): a version
// whose event id is up to its owner's figure is one the peer had, one above
// it one the peer never held.
struct OwnerTimesHeld {
  // None for an owner nothing is known of.
  std::vector<std::optional<uint64_t>> figures;
  // The peer named every owner it holds versions of: one past the figures
  // is one it holds none of.
  bool whole = false;

  std::optional<uint64_t> For(uint32_t owner) const {
    if (owner < figures.size()) return figures[owner];
    if (whole && owner != UINT32_MAX) return 0;
    return std::nullopt;
  }
  bool Said() const { return !figures.empty(); }
};
