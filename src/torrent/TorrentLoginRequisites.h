#pragma once

#include <cstdint>
#include <utility>

#include "util/ByteVector.h"

class SyncFileEntry;
struct ShareContext;

// What a peer presents when it logs in for one file, and what the folder
// expects of it: the entry's login digest. The per-version forms of the
// record come with the peer wire protocol. Plain data.
class TorrentLoginRequisites {
 public:
  TorrentLoginRequisites() = default;
  explicit TorrentLoginRequisites(ByteVector identity) : identity_(std::move(identity)) {}
  // The requisites the folder expects for entry from a peer of that packed
  // version (major << 24 | minor << 16 | build).
  TorrentLoginRequisites(const SyncFileEntry& entry, uint32_t peerVersion,
                         const ShareContext& share);

  const ByteVector& GetIdentity() const { return identity_; }
  bool operator==(const TorrentLoginRequisites& other) const = default;

 private:
  ByteVector identity_;
};
