/*
 * Remembers signed messages by digest: Holds and Add both hash their arguments through Digest,
 * then look up or insert the key under lock_.
 */
#include "core/EntrySignatureMemo.h"

#include <cstring>

#include "crypto/Sha2.h"

namespace {

constexpr size_t kSignatureSize = 64;

}  // namespace

size_t EntrySignatureMemo::KeyHash::operator()(const Key& key) const {
  // The bytes are a digest already: any eight of them spread well.
  uint64_t value = 0;
  memcpy(&value, key.data(), sizeof(value));
  return static_cast<size_t>(value);
}

// The form and length go in as they lie in memory, so keys are meant for the running process.
// signature must point to 64 readable bytes.
EntrySignatureMemo::Key EntrySignatureMemo::Digest(int32_t form, const ByteVector& message,
                                                   const uint8_t* signature) {
  // The message's length leads, so that no split of message and signature
  // gives another pair the same bytes.
  const uint64_t length = message.size();
  Sha2 hash;
  hash.Update(reinterpret_cast<const unsigned char*>(&form), sizeof(form));
  hash.Update(reinterpret_cast<const unsigned char*>(&length), sizeof(length));
  hash.Update(message);
  hash.Update(signature, kSignatureSize);
  std::array<uint8_t, Sha2::kDigestSize> full{};
  hash.Final(full.data(), full.size());
  Key key{};
  memcpy(key.data(), full.data(), key.size());
  return key;
}

bool EntrySignatureMemo::Holds(int32_t form, const ByteVector& message,
                               const uint8_t* signature) const {
  // A capacity of 0 turns the memo off.
  if (signature == nullptr || capacity_ == 0) return false;
  const Key key = Digest(form, message, signature);
  // The hashing is done before the lock is taken, so threads hold it only for the look-up.
  std::lock_guard guard(lock_);
  return keys_.count(key) != 0;
}

void EntrySignatureMemo::Add(int32_t form, const ByteVector& message, const uint8_t* signature) {
  if (signature == nullptr || capacity_ == 0) return;
  const Key key = Digest(form, message, signature);
  std::lock_guard guard(lock_);
  // With a capacity of 2, adding a third pair empties the set and leaves one key.
  if (keys_.size() >= capacity_) keys_ = {};
  keys_.insert(key);
}

size_t EntrySignatureMemo::Size() const {
  std::lock_guard guard(lock_);
  return keys_.size();
}
