#include "util/HashContainer.h"

#include <algorithm>
#include <cstring>

#include "logging/Log.h"

namespace {

// Bytes whose zero-ness decides the kind: the first 8 (empty or not) and the
// last 8 (32 bytes or not).
constexpr size_t kKindBytes = 8;

bool AllZero(const uint8_t* bytes, size_t length) {
  return std::all_of(bytes, bytes + length, [](uint8_t byte) { return byte == 0; });
}

bool IsHashLength(size_t length) {
  return length == 0 || length == HashContainer::kSha1Size || length == HashContainer::kSha256Size;
}

}  // namespace

bool HashView::IsEmpty() const {
  return length == 0 || AllZero(data, std::min(length, kKindBytes));
}

ByteVector HashView::ToByteVector() const {
  return IsEmpty() ? ByteVector() : ByteVector(data, length);
}

HashContainer::HashContainer(const ByteVector& bytes) {
  Assign(bytes.data(), bytes.size());
}

bool HashContainer::Assign(const void* data, size_t length) {
  Clear();
  if (!IsHashLength(length) || (data == nullptr && length != 0)) {
    ASSERT_FAILED();
    return false;
  }
  if (length != 0) memcpy(bytes_, data, length);
  return true;
}

bool HashContainer::FromByteVector(const ByteVector& bytes) {
  if (!IsHashLength(bytes.size())) return false;
  Clear();
  if (!bytes.empty()) memcpy(bytes_, bytes.data(), bytes.size());
  return true;
}

bool HashContainer::IsEmpty() const {
  return AllZero(bytes_, kKindBytes);
}

bool HashContainer::IsSha1() const {
  return AllZero(bytes_ + kSha256Size - kKindBytes, kKindBytes);
}

size_t HashContainer::Size() const {
  if (IsEmpty()) return 0;
  return IsSha1() ? kSha1Size : kSha256Size;
}

ByteVector HashContainer::ToByteVector() const {
  const size_t size = Size();
  return size == 0 ? ByteVector() : ByteVector(bytes_, size);
}

ByteVector HashContainer::ToByteVectorOrZero() const {
  if (!IsEmpty()) return ToByteVector();
  static constexpr uint8_t kZeroHash[kSha1Size] = {};
  return ByteVector(kZeroHash, sizeof(kZeroHash));
}

void HashContainer::Clear() {
  memset(bytes_, 0, sizeof(bytes_));
}
