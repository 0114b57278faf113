#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "util/StringSerializable.h"

// The one text form of bytes that came from outside (a peer's message, a
// packet, an entry that did not parse) in the log: the hexadecimal digits of
// at most the first kShownBytes bytes and the whole length, so that a body of
// any size costs a line of bounded size. The log's registered secrets are
// masked in the bytes before they are cut, so that a value across the cut
// leaves no head in the line. It holds only the pointer: made at
// the log call and passed by "%O", it is formatted only when the line's
// category is on.
class PeerBytesDump : public StringSerializable {
 public:
  static constexpr size_t kShownBytes = 256;
  // Bytes past the cut masked with those shown: more than the longest value
  // the log registers in any of its forms (a token of 16 KiB, in hex).
  static constexpr size_t kMaskedPastCut = 64 << 10;

  // kText shows printable ASCII as it stands and every other byte as \xNN:
  // for names and texts a peer sent, which are mostly readable.
  enum class Form : uint8_t { kHex, kText };

  PeerBytesDump(const void* data, size_t size, Form form = Form::kHex)
      : data_(data), size_(size), form_(form) {}

  // "<shown bytes> (<size> bytes)", with "..." after them when bytes are cut.
  std::string ToString() const override;

 private:
  const void* data_;
  size_t size_;
  Form form_;
};
