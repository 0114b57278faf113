#pragma once

#include <compare>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "util/Memory.h"
#include "util/StringSerializable.h"

// The value a byte vector grows by when the new bytes are to be left
// unwritten (ByteVector::ResizeForOverwrite). The conversion only lets the
// vector's range insert compile its branches for an insert before the end,
// which that function never makes.
struct ByteVectorUnwritten {
  constexpr operator unsigned char() const { return 0; }
};

// Allocator of byte vectors: blocks come from Memory::Alloc, so code that
// adopts a ByteVector buffer may rely on it being a Memory::Alloc block.
template <typename T>
class ByteVectorAlloc {
 public:
  using value_type = T;

  // Every other construction is the standard one.
  void construct(T*, ByteVectorUnwritten) noexcept {}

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

  // Grows to size without writing the new bytes, for a caller that fills
  // them at once (a cipher's output): resize would first write zeros, which
  // on a small buffer costs a fair part of the cipher pass. Shrinking is
  // resize's.
  void ResizeForOverwrite(size_t size);

  std::string ToString() const override;
  std::string ToDebugString() const override;

  bool operator==(const ByteVector& other) const {
    return static_cast<const Base&>(*this) == static_cast<const Base&>(other);
  }

  // Byte order, the shorter first on a common prefix, as the vector's own.
  // Spelled out over memcmp because GCC at -O3 cannot bound the length in
  // the vector's inlined comparison and warns (an error under -Werror).
  std::strong_ordering operator<=>(const ByteVector& other) const {
    size_t common = size() < other.size() ? size() : other.size();
    int c = common == 0 ? 0 : std::memcmp(data(), other.data(), common);
    if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    return size() <=> other.size();
  }

 private:
  // count copies of ByteVectorUnwritten, for a range insert that allocates
  // once and constructs nothing.
  class UnwrittenRange {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = ByteVectorUnwritten;
    using difference_type = std::ptrdiff_t;
    using pointer = const ByteVectorUnwritten*;
    using reference = ByteVectorUnwritten;

    explicit UnwrittenRange(difference_type index) : index_(index) {}
    ByteVectorUnwritten operator*() const { return {}; }
    ByteVectorUnwritten operator[](difference_type) const { return {}; }
    UnwrittenRange& operator++() {
      ++index_;
      return *this;
    }
    UnwrittenRange operator++(int) { return UnwrittenRange(index_++); }
    UnwrittenRange& operator--() {
      --index_;
      return *this;
    }
    UnwrittenRange operator--(int) { return UnwrittenRange(index_--); }
    UnwrittenRange& operator+=(difference_type n) {
      index_ += n;
      return *this;
    }
    UnwrittenRange& operator-=(difference_type n) {
      index_ -= n;
      return *this;
    }
    friend UnwrittenRange operator+(UnwrittenRange it, difference_type n) { return it += n; }
    friend UnwrittenRange operator+(difference_type n, UnwrittenRange it) { return it += n; }
    friend UnwrittenRange operator-(UnwrittenRange it, difference_type n) { return it -= n; }
    friend difference_type operator-(UnwrittenRange a, UnwrittenRange b) {
      return a.index_ - b.index_;
    }
    friend bool operator==(UnwrittenRange a, UnwrittenRange b) { return a.index_ == b.index_; }
    friend bool operator!=(UnwrittenRange a, UnwrittenRange b) { return a.index_ != b.index_; }
    friend bool operator<(UnwrittenRange a, UnwrittenRange b) { return a.index_ < b.index_; }

   private:
    difference_type index_;
  };
};

inline void ByteVector::ResizeForOverwrite(size_t size) {
  if (size <= this->size()) {
    resize(size);
    return;
  }
  const auto grow = static_cast<std::ptrdiff_t>(size - this->size());
  insert(end(), UnwrittenRange(0), UnwrittenRange(grow));
}
