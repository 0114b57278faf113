#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

// One chunk a peer asked this agent for: the piece, the offset in it, and
// the request's length and arrival time (monotonic microseconds).
struct PeerRequest {
  struct Value {
    uint64_t length = 0;
    uint64_t arrival = 0;
  };
  uint64_t piece = 0;
  uint64_t offset = 0;
  Value value;
};

// The requests a peer sent over one connection that wait to be read and
// sent: the live requests by (piece, offset), at most one per key, and the
// order they arrived in. A key may stand in the order more than once and
// stay there after its request went (cancelled or answered); such stale
// keys are dropped as they reach the front, so no read is ever issued for a
// request that is not live. The bound on live requests is the caller's
// (kMaxLive); the order grows as needed.
//
// Core thread only, like the connection that owns it.
class IncomingRequestQueue {
 public:
  // Who starts the reads and answers refused requests: the connection.
  class Issuer {
   public:
    // One request read alone; returns the bytes issued (its length).
    virtual uint64_t IssueRequest(uint64_t piece, uint64_t offset,
                                  const PeerRequest::Value& value) = 0;
    // File-contiguous requests in arrival order read as one range of total
    // bytes; returns the bytes issued (total).
    virtual uint64_t IssueRequests(std::vector<PeerRequest>&& batch, uint64_t total) = 0;
    virtual void SendReject(uint64_t piece, uint64_t offset, uint64_t length) = 0;

   protected:
    ~Issuer() = default;
  };

  // Live requests a peer may have; one more is rejected.
  static constexpr size_t kMaxLive = 1024;
  // A request longer than this is read alone; a batch stops growing once its
  // total is above it.
  static constexpr uint64_t kBatchLimit = 1048575;

  explicit IncomingRequestQueue(Issuer& issuer);

  // A request arrived: it becomes live unless its key already is (the live
  // one keeps its length and arrival), and its key joins the order.
  void Push(uint64_t piece, uint64_t offset, uint64_t length, uint64_t arrival);
  // Issues the next read: the front request, with the file-contiguous ones
  // behind it up to the batch limit (a batch may span pieces and exceed the
  // limit by its last request). The requests stay live until Remove. Returns
  // the bytes issued, 0 when nothing is waiting.
  uint64_t TakeBatch(uint64_t pieceLength);
  // The live request of the key, gone from the map; length 0 when there is
  // none.
  PeerRequest::Value Remove(uint64_t piece, uint64_t offset);
  // Empties the queue; with rejectAll every live request is rejected first.
  void Clear(bool rejectAll);

  size_t LiveCount() const { return live_.size(); }
  bool IsLive(uint64_t piece, uint64_t offset) const { return live_.count({piece, offset}) != 0; }
  // Keys in the order, stale ones included.
  size_t OrderedCount() const { return count_; }
  bool OrderEmpty() const { return count_ == 0; }

 private:
  struct Key {
    uint64_t piece;
    uint64_t offset;
    bool operator==(const Key& other) const {
      return piece == other.piece && offset == other.offset;
    }
  };
  struct KeyHash {
    size_t operator()(const Key& key) const { return static_cast<size_t>(key.piece ^ key.offset); }
  };

  void Append(const Key& key);
  const Key& Front() const { return ring_[head_]; }
  void PopFront();
  // Drops stale keys at the front; false when the order ran empty.
  bool SkipStale();

  Issuer& issuer_;
  std::unordered_map<Key, PeerRequest::Value, KeyHash> live_;
  // The order: a ring of keys from head_, count_ of them; its room starts at
  // 16 and doubles when a key finds it full.
  std::vector<Key> ring_;
  size_t head_ = 0;
  size_t count_ = 0;
};
