#include "util/Base64.h"

#include <climits>
#include <cstdlib>

namespace {

constexpr char kStandardAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafeAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Full groups per line when lines are broken: 15 groups are 60 characters.
constexpr size_t kGroupsPerLine = 15;

constexpr uint8_t kSkip = 0xFD;
constexpr uint8_t kEnd = 0xFE;
constexpr uint8_t kInvalid = 0xFF;

struct DecodeTable {
  uint8_t entries[256];

  constexpr DecodeTable() : entries() {
    for (uint8_t& entry : entries) entry = kInvalid;
    for (int i = 0; i < 64; ++i) {
      entries[static_cast<unsigned char>(kStandardAlphabet[i])] = static_cast<uint8_t>(i);
      entries[static_cast<unsigned char>(kUrlSafeAlphabet[i])] = static_cast<uint8_t>(i);
    }
    for (unsigned char c : {'\t', '\n', '\v', '\r', ' '}) entries[c] = kSkip;
    entries[static_cast<unsigned char>('=')] = kEnd;
  }
};

constexpr DecodeTable kDecodeTable;

// Text length without the NUL, or SIZE_MAX when it would not fit in memory.
size_t EncodedLength(size_t length, bool lineBreaks) {
  if (length > SIZE_MAX / 2) return SIZE_MAX;
  const size_t groups = length / 3 + (length % 3 != 0);
  size_t text = groups * 4;
  if (lineBreaks) text += 2 * ((groups + kGroupsPerLine - 1) / kGroupsPerLine);
  return text;
}

// Decodes text (trailing "=" already cut) and hands each byte to sink as it is
// made. Returns the byte count or -1.
template <typename Sink>
int64_t DecodeBase64Core(const char* text, size_t length, Sink&& sink) {
  uint32_t bits = 0;
  int pending = 0;
  int64_t produced = 0;
  for (size_t i = 0; i < length; ++i) {
    const uint8_t value = kDecodeTable.entries[static_cast<unsigned char>(text[i])];
    if (value == kSkip) continue;
    if (value == kEnd) break;
    if (value == kInvalid) return -1;
    bits = (bits << 6) | value;
    if (++pending == 4) {
      sink(static_cast<unsigned char>(bits >> 16));
      sink(static_cast<unsigned char>(bits >> 8));
      sink(static_cast<unsigned char>(bits));
      produced += 3;
      bits = 0;
      pending = 0;
    }
  }
  switch (pending) {
    case 1:
      return -1;
    case 2:
      sink(static_cast<unsigned char>(bits >> 4));
      return produced + 1;
    case 3:
      sink(static_cast<unsigned char>(bits >> 10));
      sink(static_cast<unsigned char>(bits >> 2));
      return produced + 2;
    default:
      return produced;
  }
}

size_t LengthWithoutPadding(const char* text, size_t length) {
  while (length > 0 && text[length - 1] == '=') --length;
  return length;
}

}  // namespace

char* EncodeBase64(const void* data, size_t length, size_t* outLength, bool lineBreaks,
                   bool urlSafe) {
  if (data == nullptr) return nullptr;
  const size_t textLength = EncodedLength(length, lineBreaks);
  if (textLength == SIZE_MAX) return nullptr;
  char* text = static_cast<char*>(malloc(textLength + 1));
  if (text == nullptr) return nullptr;

  const char* alphabet = urlSafe ? kUrlSafeAlphabet : kStandardAlphabet;
  const unsigned char* in = static_cast<const unsigned char*>(data);
  char* out = text;
  size_t groupsOnLine = 0;
  size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    const uint32_t bits = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    *out++ = alphabet[(bits >> 18) & 63];
    *out++ = alphabet[(bits >> 12) & 63];
    *out++ = alphabet[(bits >> 6) & 63];
    *out++ = alphabet[bits & 63];
    if (lineBreaks && ++groupsOnLine == kGroupsPerLine) {
      *out++ = '\r';
      *out++ = '\n';
      groupsOnLine = 0;
    }
  }
  const size_t left = length - i;
  if (left != 0) {
    const uint32_t bits = (uint32_t{in[i]} << 16) | (left == 2 ? uint32_t{in[i + 1]} << 8 : 0);
    *out++ = alphabet[(bits >> 18) & 63];
    *out++ = alphabet[(bits >> 12) & 63];
    *out++ = left == 2 ? alphabet[(bits >> 6) & 63] : '=';
    *out++ = '=';
    ++groupsOnLine;
  }
  if (lineBreaks && groupsOnLine != 0) {
    *out++ = '\r';
    *out++ = '\n';
  }
  *out = '\0';
  if (outLength != nullptr) *outLength = textLength;
  return text;
}

std::string Base64EncodeString(const void* data, size_t length) {
  size_t textLength = 0;
  char* text = EncodeBase64(data, length, &textLength);
  if (text == nullptr) return std::string();
  std::string result(text, textLength);
  free(text);
  return result;
}

std::string Base64EncodeString(const ByteVector& bytes) {
  // An empty vector may have no buffer; it still encodes to an empty text.
  static const unsigned char kNoBytes = 0;
  return Base64EncodeString(bytes.empty() ? &kNoBytes : bytes.data(), bytes.size());
}

int32_t DecodeBase64ToBuffer(void* out, size_t capacity, const char* text, size_t length) {
  if (text == nullptr) return -1;
  length = LengthWithoutPadding(text, length);
  if (length == 0) return -1;
  // Every four characters give at most three bytes, so this bound also keeps
  // the writes below inside the buffer.
  if (capacity < length / 4 * 3 + (length % 4) * 3 / 4 || capacity > INT32_MAX) return -1;
  unsigned char* cursor = static_cast<unsigned char*>(out);
  return static_cast<int32_t>(
      DecodeBase64Core(text, length, [&cursor](unsigned char byte) { *cursor++ = byte; }));
}

ByteVector DecodeBase64(const std::string& text) {
  ByteVector bytes;
  bytes.resize(text.size());
  const int32_t count = DecodeBase64ToBuffer(bytes.data(), bytes.size(), text.data(), text.size());
  bytes.resize(count > 0 ? static_cast<size_t>(count) : 0);
  return bytes;
}

int64_t DecodeBase64Append(const std::string& text, ByteVector& out) {
  const size_t length = LengthWithoutPadding(text.data(), text.size());
  if (length == 0) return -1;
  return DecodeBase64Core(text.data(), length, [&out](unsigned char byte) { out.push_back(byte); });
}
