/*
 * Queues piece requests in order of arrival and issues adjacent ones together. live_ holds the
 * requests and ring_ their order; Remove touches only live_, so a ring entry may outlast its
 * request and is dropped on reaching the front.
 */
#include "torrent/IncomingRequestQueue.h"

#include <utility>

namespace {

constexpr size_t kInitialOrderRoom = 16;

}  // namespace

IncomingRequestQueue::IncomingRequestQueue(Issuer& issuer)
    : issuer_(issuer), ring_(kInitialOrderRoom) {}

void IncomingRequestQueue::Push(uint64_t piece, uint64_t offset, uint64_t length,
                                uint64_t arrival) {
  const Key key{piece, offset};
  // A repeated key keeps its first length and arrival, yet still takes another place in the ring.
  live_.try_emplace(key, PeerRequest::Value{length, arrival});
  Append(key);
}

void IncomingRequestQueue::Append(const Key& key) {
  if (count_ == ring_.size()) {
    std::vector<Key> grown(ring_.size() * 2);
    // The order is unwrapped to start at slot 0 because the modulus changes: with 16 slots and
    // head_ 5, entry 11 comes from slot 0.
    for (size_t i = 0; i < count_; ++i) grown[i] = ring_[(head_ + i) % ring_.size()];
    ring_ = std::move(grown);
    head_ = 0;
  }
  ring_[(head_ + count_) % ring_.size()] = key;
  ++count_;
}

void IncomingRequestQueue::PopFront() {
  head_ = (head_ + 1) % ring_.size();
  --count_;
}

bool IncomingRequestQueue::SkipStale() {
  while (count_ != 0 && live_.find(Front()) == live_.end()) PopFront();
  return count_ != 0;
}

uint64_t IncomingRequestQueue::TakeBatch(uint64_t pieceLength) {
  if (!SkipStale()) return 0;
  const Key first = Front();
  const PeerRequest::Value firstValue = live_.at(first);
  PopFront();
  if (count_ == 0 || firstValue.length > kBatchLimit) {
    return issuer_.IssueRequest(first.piece, first.offset, firstValue);
  }
  std::vector<PeerRequest> batch{{first.piece, first.offset, firstValue}};
  uint64_t total = firstValue.length;
  uint64_t end = first.piece * pieceLength + first.offset + firstValue.length;
  // The limit is tested before adding, so the last request taken may carry total past it.
  while (total <= kBatchLimit && SkipStale()) {
    const Key next = Front();
    // Adjacency is by file position, so a batch may cross pieces: with pieceLength 1000, 100 bytes
    // at offset 900 of piece 2 end at 3000, where piece 3 begins.
    if (next.piece * pieceLength + next.offset != end) break;
    const PeerRequest::Value value = live_.at(next);
    PopFront();
    batch.push_back({next.piece, next.offset, value});
    total += value.length;
    end += value.length;
  }
  return issuer_.IssueRequests(std::move(batch), total);
}

PeerRequest::Value IncomingRequestQueue::Remove(uint64_t piece, uint64_t offset) {
  const auto found = live_.find(Key{piece, offset});
  if (found == live_.end()) return {};
  const PeerRequest::Value value = found->second;
  live_.erase(found);
  return value;
}

void IncomingRequestQueue::Clear(bool rejectAll) {
  if (rejectAll) {
    // One at a time: a reject may reach code that looks at the queue.
    while (!live_.empty()) {
      const auto first = live_.begin();
      const Key key = first->first;
      const uint64_t length = first->second.length;
      // Erased before the reject goes out, so code reached from it no longer finds this request;
      // key and length are copied first because erasing invalidates the iterator.
      live_.erase(first);
      issuer_.SendReject(key.piece, key.offset, length);
    }
  }
  live_.clear();
  ring_.assign(kInitialOrderRoom, Key{0, 0});
  head_ = 0;
  count_ = 0;
}
