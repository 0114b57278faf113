#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_set>

#include "util/ByteVector.h"

// The (message, signature) pairs of file entries that one folder key signed
// or found valid, kept as digests. An entry goes to peers again and again
// unchanged (every merge, every torrent's copy of it), and a fresh Ed25519
// signature or check of it costs tens of microseconds on the core thread,
// which a folder of many small files pays per file per peer. A pair found
// here is one the key itself vouched for, so its signature stands.
//
// Bounded: when it holds its capacity it is emptied and fills again. Any
// thread.
class EntrySignatureMemo {
 public:
  static constexpr size_t kDefaultCapacity = size_t{1} << 18;

  explicit EntrySignatureMemo(size_t capacity = kDefaultCapacity) : capacity_(capacity) {}
  EntrySignatureMemo(const EntrySignatureMemo&) = delete;
  EntrySignatureMemo& operator=(const EntrySignatureMemo&) = delete;

  // Whether the 64-byte signature over the message in the form was kept.
  bool Holds(int32_t form, const ByteVector& message, const uint8_t* signature) const;
  void Add(int32_t form, const ByteVector& message, const uint8_t* signature);
  size_t Size() const;

 private:
  using Key = std::array<uint8_t, 16>;
  struct KeyHash {
    size_t operator()(const Key& key) const;
  };
  static Key Digest(int32_t form, const ByteVector& message, const uint8_t* signature);

  const size_t capacity_;
  mutable std::mutex lock_;
  std::unordered_set<Key, KeyHash> keys_;
};
