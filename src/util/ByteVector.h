#pragma once

#include <cstddef>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "util/Memory.h"
#include "util/StringSerializable.h"

// Allocator of byte vectors: blocks come from Memory::Alloc, so code that
// adopts a ByteVector buffer may rely on it being a Memory::Alloc block.
template <typename T>
class ByteVectorAlloc {
 public:
  using value_type = T;

  ByteVectorAlloc() noexcept = default;
  template <typename U>
  ByteVectorAlloc(const ByteVectorAlloc<U>&) noexcept {}

  T* allocate(size_t count) {
    if (count > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    void* block = Memory::Alloc(count * sizeof(T));
    if (block == nullptr) throw std::bad_alloc();
    return static_cast<T*>(block);
  }
  void deallocate(T* pointer, size_t) noexcept { Memory::Free(pointer); }

  template <typename U>
  bool operator==(const ByteVectorAlloc<U>&) const noexcept {
    return true;
  }
};

// The agent's growable byte buffer: hashes, keys, share ids, packets and
// serialised values travel in it. Its text form is upper-case hexadecimal.
class ByteVector : public std::vector<unsigned char, ByteVectorAlloc<unsigned char>>,
                   public StringSerializable {
 public:
  using Base = std::vector<unsigned char, ByteVectorAlloc<unsigned char>>;

  ByteVector() noexcept = default;
  // A null pointer or a zero length gives an empty vector without a buffer.
  ByteVector(const void* data, size_t length);
  ByteVector(const ByteVector& other) = default;
  ByteVector(ByteVector&& other) noexcept : Base(std::move(static_cast<Base&>(other))) {}
  ByteVector& operator=(const ByteVector& other) = default;
  ByteVector& operator=(ByteVector&& other) noexcept {
    Base::operator=(std::move(static_cast<Base&>(other)));
    return *this;
  }
  ~ByteVector() override = default;

  std::string ToString() const override;
  std::string ToDebugString() const override;

  bool operator==(const ByteVector& other) const {
    return static_cast<const Base&>(*this) == static_cast<const Base&>(other);
  }
};
