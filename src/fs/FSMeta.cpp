/*
 * Passes metadata questions on to the mapper, with an empty answer when there is none, and
 * converts a content hash and its piece count to and from one line of text. Parsing checks the
 * number of pieces, then the hash length, then the count, and returns a filled result only when
 * these hold.
 */
#include "fs/FSMeta.h"

#include <vector>

#include "fs/ShareContext.h"
#include "logging/Log.h"

namespace {

// A hex digit's value; any other character counts as 0.
uint8_t HexValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  return 0;
}

// A non-empty run of decimal digits that fits 32 bits.
std::optional<uint32_t> ParseCount(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Tested after each digit, so the 64-bit value cannot overflow however long the text is:
    // 4294967295 passes, 4294967296 does not.
    if (value > 0xFFFFFFFFULL) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

}  // namespace

std::optional<FSMetaImplBase::Attributes> FSMeta::GetAttributes(const ShareContext& share) const {
  if (impl_ == nullptr) return std::nullopt;
  return impl_->GetAttributes(share);
}

std::string FSMeta::ToString() const {
  return impl_ != nullptr ? impl_->ToString() : "";
}

std::string FSMeta::ToDebugString() const {
  return impl_ != nullptr ? impl_->ToDebugString() : "";
}

std::string FSMeta::FormatHashValue(const ByteVector& hash, uint32_t pieceCount) {
  std::string text = hash.ToString();
  text += '-';
  text += std::to_string(pieceCount);
  return text;
}

FSMeta::HashParts FSMeta::ParseHexParts(const ShareContext& share, std::string_view text) {
  // Every "-" ends a piece; one that ends the text starts none.
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (start < text.size()) {
    const size_t dash = text.find('-', start);
    if (dash == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      break;
    }
    pieces.push_back(text.substr(start, dash - start));
    start = dash + 1;
  }
  // Empty text gives the empty result without a report, unlike the malformed cases below.
  if (pieces.empty()) return {};
  if (pieces.size() > 2) {
    ASSERT_FAILED();
    return {};
  }
  const std::string_view hex = pieces[0];
  HashParts parts;
  // Rounding down keeps hex[2 * i + 1] inside the text. With a content hash length of 2, "0A1F-3"
  // gives the bytes 0x0A and 0x1F and the count 3.
  parts.hash.resize(hex.size() / 2);
  for (size_t i = 0; i < parts.hash.size(); ++i) {
    parts.hash[i] = static_cast<uint8_t>(HexValue(hex[2 * i]) << 4 | HexValue(hex[2 * i + 1]));
  }
  if (parts.hash.size() != share.contentHashLength) {
    ASSERT_FAILED();
    return {};
  }
  // Text without a dash, or with nothing after it, is accepted and leaves pieceCount at 0.
  if (pieces.size() == 1) return parts;
  const std::optional<uint32_t> count = ParseCount(pieces[1]);
  if (!count) {
    ASSERT_FAILED();
    return {};
  }
  parts.pieceCount = *count;
  return parts;
}

uint32_t FSMeta::EntryTypeFromMode(uint32_t mode) {
  // The top four of the mode's low 16 bits hold the POSIX file type: 0100644 is 0x81A4, masked to
  // 0x8000, hence 1.
  switch (mode & 0xF000) {
    case 0x8000:
      return 1;
    case 0x4000:
      return 2;
    case 0xA000:
      return 3;
    default:
      return 0;
  }
}
