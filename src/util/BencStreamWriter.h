#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "util/BencEntity.h"
#include "util/ByteVector.h"

class SockAddr;

// Builds a bencoded text token by token in one memory buffer, without a tree
// of values: the agent's large state files and the serialised forms of its
// objects. The writer checks no structure: callers open and close lists and
// dictionaries, and write dictionary keys in bencoding's byte order
// themselves. Nothing reaches a file until SaveToFile.
//
// The error code is the writer's only failure state: the appends never read
// it; TakeBuffer, CopyTo and SaveToFile refuse to hand the bytes out while it
// is set. A writer belongs to one thread at a time; it has no lock.
class BencStreamWriter {
 public:
  // Structure tokens for AddToken.
  static constexpr const char* kDictStart = "d";
  static constexpr const char* kListStart = "l";
  static constexpr const char* kDictEnd = "e";
  static constexpr const char* kListEnd = "e";

  // Reserved at once: the agent's state files fit without a reallocation.
  static constexpr size_t kInitialReserve = 1024 * 1024;

  BencStreamWriter();
  BencStreamWriter(const BencStreamWriter&) = delete;
  BencStreamWriter& operator=(const BencStreamWriter&) = delete;

  // The bytes as they are. A negative length is a programming error: a
  // non-fatal assertion, and nothing is written.
  BencStreamWriter& AppendRaw(const void* data, int32_t length);
  // The token's characters, without a length prefix.
  BencStreamWriter& AddToken(const char* token);
  // A byte string: decimal length, ":", the bytes. A null text is a fatal
  // assertion; a negative length as for AppendRaw.
  BencStreamWriter& AddString(const char* text);
  BencStreamWriter& AddBytes(const void* data, int32_t length);
  BencStreamWriter& AddByteVector(const ByteVector& bytes);
  // "i", the decimal value, "e".
  BencStreamWriter& AddInt(int32_t value);
  BencStreamWriter& AddInt64(int64_t value);
  BencStreamWriter& AddUInt64(uint64_t value);
  BencStreamWriter& AddLongLong(long long value);
  // The value's whole bencoding (Bencoding::SerializeTo).
  BencStreamWriter& AddEntity(const BencEntity& value);
  // The compact form of the address with its port, as a byte string.
  BencStreamWriter& AddAddress(const SockAddr& address);
  // The other writer's bytes as one byte string; when its error is set,
  // nothing, and this writer takes its error.
  BencStreamWriter& AddWriter(const BencStreamWriter& other);

  void SetError(int32_t error) { error_ = error; }
  int32_t GetError() const { return error_; }

  // The bytes, moved out: the writer is left empty, without reservation.
  // While the error is set, an empty vector, and the bytes stay.
  ByteVector TakeBuffer();
  // While the error is 0, out becomes a copy of the bytes. Returns the error.
  int32_t CopyTo(ByteVector& out) const;
  // Appends the bytes to out, whatever the error.
  void AppendTo(ByteVector& out) const;
  // The 20-byte SHA-1 of the bytes written so far, whatever the error; empty
  // when the digest cannot be made.
  ByteVector Sha1() const;
  // Saves the bytes, a bencoded dictionary, to the file at path with its
  // integrity record and the previous file kept as "<path>.old"
  // (SaveGuardedBencodedFile). False at once while the error is set, and for any
  // failure of the save; nothing is logged. *systemError (may be null) tells
  // the failing step's system error number (EINVAL for a held error), 0 after
  // a success.
  bool SaveToFile(const std::string& path, int* systemError = nullptr) const;

 private:
  void Append(const void* data, size_t length);
  void AppendLength(size_t length);
  template <typename Integer>
  void AppendInteger(Integer value);

  ByteVector buffer_;
  int32_t error_ = 0;
};
