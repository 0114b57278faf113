#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "util/string/Utf8.h"

class BencEntity;

// The JSON text of bencoded values: compact, members in the dictionary's key
// order. Every value gives valid JSON: the empty value and BENC_NULL are
// written as null, doubles in their shortest exact form, and kinds that JSON
// cannot hold (invalid values, raw views) as null after a non-fatal
// assertion. Strings are copied byte for byte apart from the escapes below,
// so UTF-8 text keeps its bytes; a byte that is not part of a well-formed
// UTF-8 character (which JSON has no escape for) becomes U+FFFD, so that
// every reader, ours included, takes the text.
//
// BencEntity::ToJson is the usual entry point. No state of its own: any
// thread, one output string per call.
namespace BencJson {

// Where one write appends its text.
struct WriteContext {
  std::string* out;
};

// Appends the JSON text of one value. References are followed.
void WriteValue(WriteContext& context, const BencEntity& value);
// Appends one quoted, escaped string; null bytes or a length of 0 give "".
void WriteEscapedString(WriteContext& context, const char* bytes, size_t length);

// Enough for any double FormatDouble writes.
constexpr size_t kDoubleTextSize = 32;
// Writes the shortest text that reads back as the same double, with ".0"
// added where that text would read back as an integer, so that the value
// keeps its kind through a JSON round trip; NaN and the infinities, which
// JSON cannot hold, give "null". Returns the length written (no NUL).
size_t FormatDouble(double value, char* buffer);

// For each byte, the character after the backslash of its escape ('u' for
// the \u00xx form), or 0 when it is written as it is.
constexpr std::array<char, 256> kEscapeAfterBackslash = [] {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = 'u';
  table['"'] = '"';
  table['\\'] = '\\';
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  return table;
}();

// U+FFFD REPLACEMENT CHARACTER, which stands for each byte that is not UTF-8.
constexpr char kReplacementCharacter[] = "\xEF\xBF\xBD";

// The escaping of WriteEscapedString for any output: append(const char*,
// size_t) receives the pieces in order, runs of plain bytes in one piece.
// Whether any of the eight bytes of word needs more than a copy: a control
// character, '"', '\\' or a byte of 0x80 and above. Exact, no false answer
// either way.
constexpr bool WordNeedsEscaping(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighBits = 0x8080808080808080ULL;
  const uint64_t quote = word ^ (kOnes * '"');
  const uint64_t backslash = word ^ (kOnes * '\\');
  const uint64_t control = (word - kOnes * 0x20) & ~word;
  const uint64_t quoteZero = (quote - kOnes) & ~quote;
  const uint64_t backslashZero = (backslash - kOnes) & ~backslash;
  return ((control | quoteZero | backslashZero | word) & kHighBits) != 0;
}

template <typename Append>
void AppendEscapedString(const char* bytes, size_t length, Append&& append) {
  append("\"", 1);
  size_t runStart = 0;
  for (size_t i = 0; i < length; ++i) {
    // Plain text, most of what is written, passes eight bytes at a step.
    while (length - i >= sizeof(uint64_t)) {
      uint64_t word;
      std::memcpy(&word, bytes + i, sizeof(word));
      if (WordNeedsEscaping(word)) break;
      i += sizeof(word);
    }
    if (i == length) break;
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (byte >= 0x80) {
      const size_t character =
          StrictUtf8CharacterLength(reinterpret_cast<const unsigned char*>(bytes) + i, length - i);
      if (character > 0) {
        i += character - 1;
        continue;
      }
      if (i > runStart) append(bytes + runStart, i - runStart);
      append(kReplacementCharacter, sizeof(kReplacementCharacter) - 1);
      runStart = i + 1;
      continue;
    }
    const char escape = kEscapeAfterBackslash[byte];
    if (escape == 0) continue;
    if (i > runStart) append(bytes + runStart, i - runStart);
    if (escape == 'u') {
      static constexpr char kHex[] = "0123456789abcdef";
      const char text[6] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0x0F]};
      append(text, sizeof(text));
    } else {
      const char text[2] = {'\\', escape};
      append(text, sizeof(text));
    }
    runStart = i + 1;
  }
  if (length > runStart) append(bytes + runStart, length - runStart);
  append("\"", 1);
}

}  // namespace BencJson
