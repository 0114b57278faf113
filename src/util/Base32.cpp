#include "util/Base32.h"

#include <cstdint>

#include "logging/Log.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr int kInvalidDigit = -1;

int StrictDigit(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return kInvalidDigit;
}

constexpr int kSkipDigit = -2;

int LenientDigit(unsigned char c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '-':
      return kSkipDigit;
    case '0':
      return 'O' - 'A';
    case '1':
      return 'L' - 'A';
    case '8':
      return 'B' - 'A';
    default:
      return StrictDigit(c);
  }
}

// Collects 5-bit values and emits each byte as soon as eight bits are pending.
class BitCollector {
 public:
  explicit BitCollector(unsigned char* out) : out_(out) {}
  void Push(int digit) {
    bits_ = (bits_ << 5) | static_cast<uint32_t>(digit);
    pending_ += 5;
    if (pending_ >= 8) {
      pending_ -= 8;
      *out_++ = static_cast<unsigned char>(bits_ >> pending_);
    }
  }
  unsigned char* End() const { return out_; }

 private:
  unsigned char* out_;
  uint32_t bits_ = 0;
  int pending_ = 0;
};

}  // namespace

bool DecodeBase32(void* out, size_t capacity, const char* text, size_t length) {
  if (length >= kMaxBase32DecodeLength) return false;
  if (length % 8 != 0 || capacity < length / 8 * 5 || capacity == SIZE_MAX) {
    ASSERT_FAILED();
    return false;
  }
  if (length == 0) return true;
  size_t dataLength = 0;
  for (; dataLength < length; ++dataLength) {
    const unsigned char c = static_cast<unsigned char>(text[dataLength]);
    if (c == '=' || c == '\0') break;
    if (StrictDigit(c) == kInvalidDigit) return false;
  }
  BitCollector collector(static_cast<unsigned char*>(out));
  for (size_t i = 0; i < length; ++i) {
    collector.Push(i < dataLength ? StrictDigit(static_cast<unsigned char>(text[i])) : 0);
  }
  return true;
}

ByteVector DecodeBase32LenientSpan(std::string_view text) {
  ByteVector bytes;
  bytes.resize(text.size() / 8 * 5 + 5);
  BitCollector collector(bytes.data());
  for (char c : text) {
    const int digit = LenientDigit(static_cast<unsigned char>(c));
    if (digit == kSkipDigit) continue;
    if (digit == kInvalidDigit) return ByteVector();
    collector.Push(digit);
  }
  bytes.resize(static_cast<size_t>(collector.End() - bytes.data()));
  return bytes;
}

ByteVector DecodeBase32LenientSpan(const char* text) {
  return DecodeBase32LenientSpan(text == nullptr ? std::string_view() : std::string_view(text));
}

ByteVector DecodeBase32Lenient(const std::string& text) {
  return DecodeBase32LenientSpan(std::string_view(text));
}

std::string EncodeBase32Range(const unsigned char* begin, const unsigned char* end) {
  std::string text;
  if (begin == nullptr || end <= begin) return text;
  const size_t length = static_cast<size_t>(end - begin);
  text.reserve(length / 5 * 8 + 8);
  uint32_t bits = 0;
  int pending = 0;
  for (const unsigned char* p = begin; p != end; ++p) {
    bits = (bits << 8) | *p;
    pending += 8;
    while (pending >= 5) {
      pending -= 5;
      text.push_back(kAlphabet[(bits >> pending) & 31]);
    }
  }
  if (pending > 0) text.push_back(kAlphabet[(bits << (5 - pending)) & 31]);
  return text;
}

std::string EncodeBase32(const void* data, size_t length) {
  const unsigned char* begin = static_cast<const unsigned char*>(data);
  return EncodeBase32Range(begin, begin == nullptr ? nullptr : begin + length);
}

std::string EncodeBase32(const ByteVector& bytes) {
  return EncodeBase32Range(bytes.data(), bytes.data() + bytes.size());
}
