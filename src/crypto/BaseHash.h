#pragma once

#include <cstddef>

#include "util/ByteVector.h"

// A running message digest. Callers Update any number of times, in any mix of
// the three forms, then Final into exactly GetDigestSize() bytes; after that
// they destroy the object or, where the class supports it, Reset and reuse
// it. An object belongs to one thread at a time; objects are never copied.
class BaseHash {
 public:
  virtual ~BaseHash() = default;
  BaseHash(const BaseHash&) = delete;
  BaseHash& operator=(const BaseHash&) = delete;

  // Adds bytes to the digest; a length of 0 adds nothing.
  BaseHash& Update(const unsigned char* data, size_t length) {
    if (length > 0) Absorb(data, length);
    return *this;
  }
  BaseHash& Update(const ByteVector& bytes) { return Update(bytes.data(), bytes.size()); }
  BaseHash& Update(const char* text, size_t length) {
    return Update(reinterpret_cast<const unsigned char*>(text), length);
  }

  // Writes the digest to out and returns true; false when the crypto library
  // failed, with out untouched. A length other than GetDigestSize() is a
  // programming error that stops the process (fatal assertion).
  virtual bool Final(unsigned char* out, size_t length) = 0;
  // Starts a new digest on the same object.
  virtual void Reset() = 0;
  virtual size_t GetDigestSize() const = 0;
  virtual bool IsSupported() const { return true; }

 protected:
  BaseHash() = default;
  // length is above 0.
  virtual void Absorb(const unsigned char* data, size_t length) = 0;
};
