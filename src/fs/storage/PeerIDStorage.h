#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/PeerID.h"

// A folder's table of agent ids by owner index, as its entries name their
// owners. Index 0 is this agent. Held in memory; the folder database keeps it
// across runs. Any thread: every operation takes mutex_.
class PeerIDStorage {
 public:
  // The key of an id: its last eight bytes, read little-endian.
  static uint64_t KeyOf(const PeerID& id);

  // Index 0 holds this agent's own id.
  explicit PeerIDStorage(const PeerID& ownId);

  // The id at index, or null when the index is unknown. The pointer stays
  // valid while the storage lives (ids are never removed or moved).
  const PeerID* Get(uint32_t index) const;
  // The index of id, adding it when new.
  uint32_t Add(const PeerID& id);
  // The index of id, -1 when unknown.
  int64_t FindIndex(const PeerID& id) const;
  // Whether the id at index is one of this agent's own; false out of range.
  bool IsOwnIndex(uint32_t index) const;
  // The same mark found through the key; false when no id has that key.
  bool IsOwnKey(uint64_t key) const;
  // Whether some id of the table has that key.
  bool HasKey(uint64_t key) const;
  // Marks id (added when new) as one of this agent's own, as an id that this
  // agent had before a reset.
  void MarkOwn(const PeerID& id);

 private:
  uint32_t AddLocked(const PeerID& id);

  mutable std::mutex mutex_;
  // Boxes keep each id at one address while the table grows.
  std::vector<std::unique_ptr<PeerID>> ids_;
  std::vector<bool> own_;
};
