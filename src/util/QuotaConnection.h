#pragma once

#include <array>
#include <cstdint>

#include "util/QuotaBucket.h"
#include "util/QuotaEntry.h"

namespace Quota {

class Transfer;

enum class Direction { kUpload = 0, kDownload = 1 };

// A socket-level connection's place in the upload and download buckets: one
// entry in each bucket that is present. A direction without a bucket is never
// limited.
//
// Sending contract: write at most Available(direction) bytes in one go, then
// Consume what was written. Neither takes a lock.
//
// Owned by the connection's network thread; the buckets' tick thread reaches
// the entries only through their atomics.
class Connection {
 public:
  // Available() of a direction that is not limited.
  static constexpr uint64_t kUnlimited = UINT64_MAX;

  Connection(const Links& links, ConnectionClass connectionClass, TransportKind kind);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Binds the connection to the owner's bytes, and exempts it from limiting
  // unless limited, from the next tick on. Only the first call counts.
  void Request(const Transfer* owner, bool limited);

  uint64_t Available(Direction direction) const;
  void Consume(Direction direction, uint64_t bytes);
  // Whether the direction has a bucket, and the bytes charged to it (0
  // without one).
  bool HasEntry(Direction direction) const { return entries_[Index(direction)] != nullptr; }
  uint64_t Total(Direction direction) const;
  // The direction's entry, for senders that charge it from another thread
  // (uTP); null without a bucket.
  Entry* GetEntry(Direction direction) const { return entries_[Index(direction)]; }

 private:
  static size_t Index(Direction direction) { return static_cast<size_t>(direction); }

  std::array<Entry*, 2> entries_{};
  std::array<Bucket*, 2> buckets_{};
  TransportKind kind_;
  bool requested_ = false;
};

}  // namespace Quota
