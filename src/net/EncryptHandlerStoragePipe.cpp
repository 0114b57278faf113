#include "net/EncryptHandlerStoragePipe.h"

#include <algorithm>
#include <cstdint>
#include <utility>

bool EncryptHandlerStoragePipe::WriteDown(const void* data, size_t length) {
  if (!storing_ || length == 0) return true;
  const size_t old = stored_.size();
  // Handshake flights and records come in many small writes: the store
  // doubles rather than growing by each one.
  if (stored_.capacity() < old + length) stored_.reserve(std::max(old + length, 2 * old));
  const auto* bytes = static_cast<const uint8_t*>(data);
  stored_.insert(stored_.end(), bytes, bytes + length);
  return true;
}

void EncryptHandlerStoragePipe::DeliverUp(const void*, size_t) {}

ByteVector EncryptHandlerStoragePipe::TakeStored() {
  ByteVector taken;
  taken.swap(stored_);
  return taken;
}
