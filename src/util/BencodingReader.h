#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "util/BencEntity.h"
#include "util/ParseBounds.h"

// The bencoding grammar as the agent reads it, shared by the parsers over a
// flat buffer and over an inflating window. Lenient where peers have always
// been let through:
//   - integers: leading zeros pass; an out-of-range value reads as 0; the
//     closing "e" may be missing at the end of the input or before another
//     byte, which then starts the next token; "i" and more than 13 sign and
//     digit characters followed by ":" read as the first 13 characters, and
//     reading goes on at the 15th character after the "i";
//   - string lengths: leading zeros pass; no digits, or a value above
//     2^32 - 1, is the length 0;
//   - dictionary keys need not be ordered; a repeated key keeps its first
//     value.
// Lists and dictionaries nest at most kMaxNestingDepth deep: deeper input
// fails, so a hostile peer cannot run the recursion off the stack. The tree
// read is bounded in bytes (ParseBounds.h) as it grows: input whose tree
// would pass the bound fails before the reader builds more.
namespace BencodingTokens {

constexpr unsigned kMaxNestingDepth = 512;

enum class Scan { kDone, kFailed, kNeedMore };

struct Token {
  Scan scan;
  // The integer, or the string length.
  int64_t value;
  // Bytes the token takes, from the first byte after the "i" (integers) or
  // from its first byte (lengths, the ":" included).
  size_t consumed;
};

inline bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// [p, end) holds what follows an "i". inputEnds: no byte comes after end;
// otherwise a token that runs to end asks for more.
inline Token ScanInteger(const char* p, const char* end, bool inputEnds) {
  constexpr size_t kShortForm = 13;
  const char* q = p;
  const bool negative = q != end && *q == '-';
  if (negative) ++q;
  const char* digits = q;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  // Divided once here, not per digit: a division costs more than the rest of
  // a digit's work.
  const uint64_t limitTenth = limit / 10;
  uint64_t magnitude = 0;
  bool inRange = true;
  // Eighteen digits always fit: most integers need no range check at all.
  constexpr ptrdiff_t kSafeDigits = 18;
  const char* safeEnd = end - q > kSafeDigits ? q + kSafeDigits : end;
  for (; q != safeEnd && IsDigit(*q); ++q) {
    magnitude = magnitude * 10 + static_cast<uint64_t>(*q - '0');
  }
  for (; q != end && IsDigit(*q); ++q) {
    const uint64_t digit = static_cast<uint64_t>(*q - '0');
    // magnitude * 10 + digit <= limit, without overflowing on the way.
    if (magnitude > limitTenth || magnitude * 10 > limit - digit) inRange = false;
    if (inRange) magnitude = magnitude * 10 + digit;
  }
  if (q == end && !inputEnds) return {Scan::kNeedMore, 0, 0};
  if (q == digits) return {Scan::kFailed, 0, 0};
  int64_t value = !inRange   ? 0
                  : negative ? static_cast<int64_t>(0 - magnitude)
                             : static_cast<int64_t>(magnitude);
  const size_t characters = static_cast<size_t>(q - p);
  if (q == end) return {Scan::kDone, value, characters};
  if (*q == 'e') return {Scan::kDone, value, characters + 1};
  if (*q == ':' && characters > kShortForm) {
    // Thirteen characters always fit in an int64; the 14th is skipped.
    int64_t shortValue = 0;
    for (const char* c = p + (negative ? 1 : 0); c != p + kShortForm; ++c) {
      shortValue = shortValue * 10 + (*c - '0');
    }
    return {Scan::kDone, negative ? -shortValue : shortValue, kShortForm + 1};
  }
  return {Scan::kDone, value, characters};
}

// [p, end) starts with a string token: its length digits and ":".
inline Token ScanLength(const char* p, const char* end, bool inputEnds) {
  constexpr uint64_t kMaxLength = UINT32_MAX;
  const char* q = p;
  uint64_t length = 0;
  for (; q != end && IsDigit(*q); ++q) {
    // Past kMaxLength the value stays above it and no longer grows.
    if (length <= kMaxLength) length = length * 10 + static_cast<uint64_t>(*q - '0');
  }
  if (q == end) return {inputEnds ? Scan::kFailed : Scan::kNeedMore, 0, 0};
  if (*q != ':') return {Scan::kFailed, 0, 0};
  return {Scan::kDone, length > kMaxLength ? 0 : static_cast<int64_t>(length),
          static_cast<size_t>(q - p) + 1};
}

}  // namespace BencodingTokens

// The whole input is in memory, so a token never asks for more.
template <bool kInPlace>
class BencodingFlatInput {
 public:
  BencodingFlatInput(const char* begin, const char* end) : position_(begin), end_(end) {}

  bool HasByte() const { return position_ != end_; }
  char Peek() const { return *position_; }
  void Skip() { ++position_; }

  bool ReadInteger(int64_t& value) {
    const BencodingTokens::Token token = BencodingTokens::ScanInteger(position_, end_, true);
    if (token.scan != BencodingTokens::Scan::kDone) return false;
    value = token.value;
    position_ += token.consumed;
    return true;
  }

  bool ReadLength(uint64_t& length) {
    const BencodingTokens::Token token = BencodingTokens::ScanLength(position_, end_, true);
    if (token.scan != BencodingTokens::Scan::kDone) return false;
    length = static_cast<uint64_t>(token.value);
    position_ += token.consumed;
    return true;
  }

  bool ReadString(uint64_t length, BencEntity& out) {
    if (length > Remaining()) return false;
    if (kInPlace) {
      out.SetStringView(position_, length);
    } else {
      out.SetString(position_, length);
    }
    position_ += length;
    return true;
  }

  bool ReadKey(uint64_t length, std::string& key) {
    if (length > Remaining()) return false;
    key.assign(position_, length);
    position_ += length;
    return true;
  }

  const char* Position() const { return position_; }

 private:
  uint64_t Remaining() const { return static_cast<uint64_t>(end_ - position_); }

  const char* position_;
  const char* end_;
};

// Reads one value from an Input, which offers:
//   bool HasByte();           a byte remains (an inflating input refills first)
//   char Peek(); void Skip(); the next byte, then past it
//   bool ReadInteger(int64_t& value);       the token after the "i"
//   bool ReadLength(uint64_t& length);      a string token's length and ":"
//   bool ReadString(uint64_t length, BencEntity& out);
//   bool ReadKey(uint64_t length, std::string& key);   always an owned copy
// On failure the value being read is left partly built: callers read into a
// value of their own and hand it out only on success.
//
// treeBytes bounds what the value may take: a list's array as it is
// allocated, a member (node, key and the pointers to it) and a string's bytes
// each count before they are made.
template <typename Input>
class BencodingReader {
 public:
  explicit BencodingReader(Input& input, size_t treeBytes = ParseBounds::kStoredFile.treeBytes)
      : input_(input), treeLeft_(treeBytes) {}
  ~BencodingReader() {
    for (BencMap::Member* member : pending_) BencMap::FreeDetached(member);
  }
  BencodingReader(const BencodingReader&) = delete;
  BencodingReader& operator=(const BencodingReader&) = delete;

  // out: a fresh BENC_NONE, left so when the input has no byte left.
  bool ReadValue(BencEntity& out, unsigned depth = 0) {
    if (!input_.HasByte()) return true;
    switch (input_.Peek()) {
      case 'l':
        return ReadList(out, depth + 1);
      case 'd':
        return ReadDict(out, depth + 1);
      case 'i': {
        input_.Skip();
        int64_t number = 0;
        if (!input_.ReadInteger(number)) return false;
        out.SetInt64(number);
        return true;
      }
      default: {
        uint64_t length = 0;
        return input_.ReadLength(length) && Charge(length) && input_.ReadString(length, out);
      }
    }
  }

 private:
  bool ReadList(BencEntity& out, unsigned depth) {
    if (depth > BencodingTokens::kMaxNestingDepth) return false;
    input_.Skip();
    out = BencEntity(BENC_LIST);
    BencVector& elements = out.GetVectorUnchecked();
    for (;;) {
      if (!input_.HasByte()) return false;
      if (input_.Peek() == 'e') break;
      if (elements.size() == elements.capacity() && !GrowList(elements)) return false;
      elements.emplace_back();
      if (!ReadValue(elements.back(), depth)) return false;
    }
    input_.Skip();
    return true;
  }

  bool ReadDict(BencEntity& out, unsigned depth) {
    if (depth > BencodingTokens::kMaxNestingDepth) return false;
    input_.Skip();
    // Members are read in place into nodes of their own, whose pointers wait
    // on the reader's stack, above those of the dictionaries still open
    // around this one, and go into the dictionary at its end, whose array of
    // members is then allocated once at its size: growing it member by member
    // cost more in the heap than the parse itself. The order and the first of
    // repeated keys are settled then too.
    const size_t start = pending_.size();
    for (;;) {
      if (!input_.HasByte()) return false;
      const char next = input_.Peek();
      if (next == 'e') break;
      if (next == 'l' || next == 'd' || next == 'i') return false;
      uint64_t length = 0;
      if (!input_.ReadLength(length) || !Charge(kMemberBytes + length)) return false;
      // Read in place: the member is where the dictionary will find it.
      BencMap::Member* member = BencMap::MakeDetached();
      pending_.push_back(member);
      if (!input_.ReadKey(length, member->first) || !ReadValue(member->second, depth)) {
        return false;
      }
    }
    input_.Skip();
    out = BencEntity(BENC_DICT);
    BencMap& members = out.GetMapUnchecked();
    members.AdoptUnsorted(pending_.data() + start, pending_.data() + pending_.size());
    pending_.resize(start);
    members.SortKeepingFirst();
    return true;
  }

  // A member's node, and its pointer on the reader's stack and in its
  // dictionary.
  static constexpr size_t kMemberBytes = sizeof(BencMap::Member) + 2 * sizeof(BencMap::Member*);
  static constexpr size_t kFirstListCapacity = 4;

  bool Charge(uint64_t bytes) {
    if (bytes > treeLeft_) {
      treeLeft_ = 0;
      return false;
    }
    treeLeft_ -= static_cast<size_t>(bytes);
    return true;
  }

  // Lists grow by doubling, each step charged before it is allocated.
  bool GrowList(BencVector& elements) {
    const size_t capacity = elements.capacity();
    const size_t grown = capacity < kFirstListCapacity ? kFirstListCapacity : 2 * capacity;
    if (grown > treeLeft_ / sizeof(BencEntity) + capacity) {
      treeLeft_ = 0;
      return false;
    }
    treeLeft_ -= (grown - capacity) * sizeof(BencEntity);
    elements.reserve(grown);
    return true;
  }

  Input& input_;
  size_t treeLeft_;
  // Members read and not yet handed to their dictionary, which the reader
  // owns until then.
  std::vector<BencMap::Member*> pending_;
};
