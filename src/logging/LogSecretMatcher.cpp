#include "logging/LogSecretMatcher.h"

#include <string.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstring>
#include <memory>
#include <string_view>
#include <tuple>

#include "util/string/Utf8.h"

namespace {

// A vector's bytes wiped; an empty one may hold no buffer to pass.
template <typename T>
void WipeAll(std::vector<T>& values) {
  if (!values.empty()) explicit_bzero(values.data(), values.size() * sizeof(T));
}

// Windows longer than this gain little and would not fit the shift table's
// bytes.
constexpr size_t kMostWindow = 64;
// Lines up to this long drop their separators on the stack.
constexpr size_t kStackLetters = 2048;

// Room for a text's letters (and 16 bytes past them, which a 16-byte read
// may touch): on the stack for a line, on the heap past it. Wiping what it
// held is the caller's, which knows whether it held anything of a value.
class LetterRoom {
 public:
  explicit LetterRoom(size_t length) {
    if (length > kStackLetters) {
      heap_ = std::make_unique<char[]>(length + 16);
      letters_ = heap_.get();
    }
  }
  LetterRoom(const LetterRoom&) = delete;
  LetterRoom& operator=(const LetterRoom&) = delete;
  char* Letters() { return letters_; }

 private:
  char onStack_[kStackLetters + 16];
  std::unique_ptr<char[]> heap_;
  char* letters_ = onStack_;
};
// A run of backslashes longer than this before an escape's letter is not
// one escaped text's spelling.
constexpr size_t kMostBackslashes = 8;

constexpr std::array<uint8_t, 256> MakeLowerTable() {
  std::array<uint8_t, 256> table{};
  for (size_t byte = 0; byte < 256; ++byte) {
    table[byte] = static_cast<uint8_t>(byte >= 'A' && byte <= 'Z' ? byte + ('a' - 'A') : byte);
  }
  return table;
}
constexpr std::array<uint8_t, 256> kLower = MakeLowerTable();

// The bytes a separator may begin with: 1 where the byte is one whole, 2
// where what follows decides.
constexpr std::array<uint8_t, 256> MakeSeparatorTable() {
  std::array<uint8_t, 256> table{};
  for (const char whole : {' ', '\t', '\r', '\n', '\v', '\f', '?'}) {
    table[static_cast<uint8_t>(whole)] = 1;
  }
  for (const char lead : {'\\', '%', '&'}) table[static_cast<uint8_t>(lead)] = 2;
  // The UTF-8 leads of the blanks and invisible characters beyond ASCII.
  for (const uint8_t lead : {0xC2, 0xE2, 0xEF}) table[lead] = 2;
  return table;
}
constexpr std::array<uint8_t, 256> kSeparatorStart = MakeSeparatorTable();

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A code point that breaks a text without being part of a value: a control
// byte, a blank (no-break and narrow ones too), a line or paragraph
// separator, or a character that shows nothing (zero-width ones, the word
// joiner, the byte order mark).
bool IsBreakingCode(long code) {
  return (code >= 0 && code <= 0x20) || code == 0x7F || code == 0x85 || code == 0xA0 ||
         code == 0xAD || code == 0x34F || code == 0x61C || code == 0x180E ||
         (code >= 0x2000 && code <= 0x200F) || (code >= 0x2028 && code <= 0x202F) ||
         (code >= 0x205F && code <= 0x206F) || code == 0x3000 ||
         (code >= 0xFE00 && code <= 0xFE0F) || code == 0xFEFF;
}

// The named entities of HTML that stand for a blank, a break or a character
// that shows nothing.
constexpr std::string_view kBreakingEntities[] = {
    "&nbsp;",
    "&shy;",
    "&ensp;",
    "&emsp;",
    "&emsp13;",
    "&emsp14;",
    "&numsp;",
    "&puncsp;",
    "&thinsp;",
    "&hairsp;",
    "&zwnj;",
    "&zwj;",
    "&lrm;",
    "&rlm;",
    "&Tab;",
    "&NewLine;",
    "&NoBreak;",
    "&it;",
    "&ic;",
    "&af;",
    "&ThinSpace;",
    "&VeryThinSpace;",
    "&MediumSpace;",
    "&ThickSpace;",
    "&ZeroWidthSpace;",
    "&NonBreakingSpace;",
    "&InvisibleTimes;",
    "&InvisibleComma;",
    "&ApplyFunction;",
    "&NegativeThinSpace;",
    "&NegativeVeryThinSpace;",
    "&NegativeMediumSpace;",
    "&NegativeThickSpace;",
};

// The length of a named entity at text ("&name;", the name at most 31
// letters and digits, the first a letter); 0 where none begins.
size_t NamedEntityAt(const char* text, size_t rest) {
  if (rest < 4 || text[0] != '&' || std::isalpha(static_cast<unsigned char>(text[1])) == 0) {
    return 0;
  }
  for (size_t at = 2; at < rest && at < 33; ++at) {
    if (text[at] == ';') return at + 1;
    if (std::isalnum(static_cast<unsigned char>(text[at])) == 0) return 0;
  }
  return 0;
}

// What a named entity that stands for no value's character is read as.
constexpr char kOtherEntity = '\x1A';

// A byte escaped after backslashes as "\xHH", as three octal digits or as
// "\0" (letter is the byte after the backslashes, rest bytes readable
// from it): the escape's length from letter, its byte in *code; else 0.
size_t ByteEscapeAt(const char* letter, size_t rest, long* code);

// The Base32 and hexadecimal alphabets, which are read without regard to
// case.
bool IsCaseBlindAlphabet(const std::string& letters) {
  if (letters.size() < LogSecretMatcher::kLeastCaseBlindLength) return false;
  const bool base32 = std::all_of(letters.begin(), letters.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7');
  });
  const bool hex =
      std::all_of(letters.begin(), letters.end(), [](char c) { return HexValue(c) >= 0; });
  return base32 || hex;
}

// A numeric character reference at text ("&#65;", "&#x41;", at most seven
// digits): its length with the ";", its code in *code; else 0.
size_t NumericReferenceAt(const char* text, size_t rest, long* code) {
  if (rest < 4 || text[0] != '&' || text[1] != '#') return 0;
  const bool hex = text[2] == 'x' || text[2] == 'X';
  size_t at = hex ? 3 : 2;
  const size_t firstDigit = at;
  *code = 0;
  while (at < rest && at - firstDigit < 7) {
    const int value = HexValue(text[at]);
    if (value < 0 || (!hex && value > 9)) break;
    *code = *code * (hex ? 16 : 10) + value;
    ++at;
  }
  if (at == firstDigit || at >= rest || text[at] != ';') return 0;
  return at + 1;
}

// The code of the four hexadecimal digits at digits (a "\u" escape's), or -1.
long FourHexDigits(const char* digits) {
  long code = 0;
  for (size_t digit = 0; digit < 4; ++digit) {
    const int value = HexValue(digits[digit]);
    if (value < 0) return -1;
    code = code * 16 + value;
  }
  return code;
}

size_t ByteEscapeAt(const char* letter, size_t rest, long* code) {
  const auto isOctal = [](char c) { return c >= '0' && c <= '7'; };
  if (letter[0] == 'x') {
    if (rest < 3 || HexValue(letter[1]) < 0 || HexValue(letter[2]) < 0) return 0;
    *code = HexValue(letter[1]) * 16 + HexValue(letter[2]);
    return 3;
  }
  if (rest >= 3 && letter[0] >= '0' && letter[0] <= '3' && isOctal(letter[1]) &&
      isOctal(letter[2])) {
    *code = (letter[0] - '0') * 64 + (letter[1] - '0') * 8 + (letter[2] - '0');
    return 3;
  }
  if (letter[0] == '0' && (rest == 1 || !isOctal(letter[1]))) {
    *code = 0;
    return 1;
  }
  return 0;
}

// Where text (rest bytes readable) begins with a percent-encoded escape's
// lead ("%25", "%5C", "%26": a text encoded twice), the text from there
// decoded once into out (room for kDecodedRoom bytes), the length in
// the text of each decoded byte's first bytes to from; how many were
// decoded, 0 where it does not begin so.
constexpr size_t kDecodedRoom = 40;
size_t DecodedOnce(const char* text, size_t rest, char* out, size_t* from) {
  if (rest < 3 || text[0] != '%' || HexValue(text[1]) < 0 || HexValue(text[2]) < 0) return 0;
  const int lead = HexValue(text[1]) * 16 + HexValue(text[2]);
  if (lead != '%' && lead != '\\' && lead != '&') return 0;
  size_t count = 0;
  size_t at = 0;
  while (at < rest && count < kDecodedRoom) {
    from[count] = at;
    if (text[at] == '%' && rest - at >= 3 && HexValue(text[at + 1]) >= 0 &&
        HexValue(text[at + 2]) >= 0) {
      out[count++] = static_cast<char>(HexValue(text[at + 1]) * 16 + HexValue(text[at + 2]));
      at += 3;
    } else {
      out[count++] = text[at++];
    }
  }
  from[count] = at;
  return count;
}

// The UTF-8 bytes of code written to out (room for four); how many, 0 for
// a code that is no character.
size_t Utf8Of(long code, char* out) {
  if (code < 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  if (code < 0x80) {
    out[0] = static_cast<char>(code);
    return 1;
  }
  if (code < 0x800) {
    out[0] = static_cast<char>(0xC0 | (code >> 6));
    out[1] = static_cast<char>(0x80 | (code & 0x3F));
    return 2;
  }
  if (code < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (code >> 12));
    out[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (code & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (code >> 18));
  out[1] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (code & 0x3F));
  return 4;
}

bool IsContinuationCode(long code) {
  return code >= 0x80 && code <= 0xBF;
}

// Whether the bytes before end (from begin on) end in a character's UTF-8
// lead and fewer of its next bytes than it needs.
bool AwaitsByte(const char* begin, const char* end) {
  for (size_t back = 1; back <= 3 && back <= static_cast<size_t>(end - begin); ++back) {
    const auto byte = static_cast<uint8_t>(end[-static_cast<ptrdiff_t>(back)]);
    if ((byte & 0xC0) == 0x80) continue;
    const size_t need = byte >= 0xC2 && byte <= 0xDF   ? 1
                        : byte >= 0xE0 && byte <= 0xEF ? 2
                        : byte >= 0xF0 && byte <= 0xF4 ? 3
                                                       : 0;
    return need >= back;
  }
  return false;
}

// Where an escape of code lead, ending at first, begins a run of escapes of
// one form, each of a byte, that together are one character's UTF-8 (as a
// service that escapes bytes rather than characters writes "\u00c3\u00a9"
// or "&#xC3;&#xA9;" for the one character), the character's bytes to out
// (room for four) and their count to count; the run's end, else 0: the
// escape is then its code's character. next(at, &code) reads an escape of
// the form at at: its length, 0 where none begins.
template <typename Next>
size_t EscapedBytesAt(long lead, size_t first, char* out, size_t* count, Next&& next) {
  const size_t need = lead >= 0xC2 && lead <= 0xDF   ? 1
                      : lead >= 0xE0 && lead <= 0xEF ? 2
                      : lead >= 0xF0 && lead <= 0xF4 ? 3
                                                     : 0;
  if (need == 0) return 0;
  // The second byte's range rules out overlong forms, surrogates and codes
  // past the last.
  const long lowest = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
  const long highest = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
  size_t at = first;
  for (size_t each = 1; each <= need; ++each) {
    long code = 0;
    const size_t length = next(at, &code);
    if (length == 0 || code < (each == 1 ? lowest : 0x80) || code > (each == 1 ? highest : 0xBF)) {
      return 0;
    }
    out[each] = static_cast<char>(code);
    at += length;
  }
  out[0] = static_cast<char>(lead);
  *count = need + 1;
  return at;
}

// Where an escape of code lead, ending at first in the rest bytes at text,
// is followed by the bytes its character's UTF-8 waits for as they stand (a
// service escaped only the lead), the character as EscapedBytesAt gives it.
size_t RawBytesAfter(long lead, const char* text, size_t rest, size_t first, char* out,
                     size_t* count) {
  return EscapedBytesAt(lead, first, out, count, [&](size_t at, long* code) -> size_t {
    if (at >= rest || (static_cast<uint8_t>(text[at]) & 0xC0) != 0x80) return 0;
    *code = static_cast<uint8_t>(text[at]);
    return 1;
  });
}

// An escape of a character of a value that begins at text (rest bytes
// readable there), where no separator does: a percent-encoded byte, JSON's
// "\u0041" and "\/" (any run of backslashes before a mark, as a text
// escaped again has), an XML character reference or one of XML's five named
// entities. The character's bytes go to out (room for four), their count
// to count; the escape's length, 0 where none begins. A service may escape
// any character, not only those its format must: a value is read as what
// its escapes stand for, as anyone reading the text would. Where awaits (a
// character's UTF-8 read before it waits for its next byte), an escape of a
// code that is such a byte is that byte: a service escaping bytes escaped
// only that one.
size_t EscapedLetterAt(const char* text, size_t rest, char* out, size_t* count, bool awaits,
                       bool decoded = false) {
  if (text[0] == '%') {
    if (rest < 3 || HexValue(text[1]) < 0 || HexValue(text[2]) < 0) return 0;
    // An escape percent-encoded again ("%2541", "%5Cu0041").
    if (!decoded) {
      char once[kDecodedRoom];
      size_t from[kDecodedRoom + 1];
      const size_t decodedCount = DecodedOnce(text, rest, once, from);
      if (const size_t length =
              decodedCount == 0 ? 0 : EscapedLetterAt(once, decodedCount, out, count, awaits, true);
          length != 0) {
        return from[length];
      }
    }
    out[0] = static_cast<char>(HexValue(text[1]) * 16 + HexValue(text[2]));
    *count = 1;
    return 3;
  }
  if (text[0] == '\\') {
    size_t slashes = 0;
    while (slashes < rest && slashes <= kMostBackslashes && text[slashes] == '\\') ++slashes;
    if (slashes > kMostBackslashes || slashes == rest) return 0;
    const auto letter = static_cast<unsigned char>(text[slashes]);
    if (letter < 0x80 && std::ispunct(letter) != 0) {
      out[0] = static_cast<char>(letter);
      *count = 1;
      return slashes + 1;
    }
    long byteCode = 0;
    if (const size_t escape = ByteEscapeAt(text + slashes, rest - slashes, &byteCode);
        escape != 0) {
      out[0] = static_cast<char>(byteCode);
      *count = 1;
      return slashes + escape;
    }
    if (letter != 'u' || rest - slashes < 5) return 0;
    const long code = FourHexDigits(text + slashes + 1);
    if (code < 0) return 0;
    if (awaits && IsContinuationCode(code)) {
      out[0] = static_cast<char>(code);
      *count = 1;
      return slashes + 5;
    }
    const size_t bytes =
        EscapedBytesAt(code, slashes + 5, out, count, [&](size_t at, long* each) -> size_t {
          if (rest - at < slashes + 5 || text[at + slashes] != 'u') return 0;
          for (size_t slash = 0; slash < slashes; ++slash) {
            if (text[at + slash] != '\\') return 0;
          }
          *each = FourHexDigits(text + at + slashes + 1);
          return *each < 0 ? 0 : slashes + 5;
        });
    if (bytes != 0) return bytes;
    if (const size_t raw = RawBytesAfter(code, text, rest, slashes + 5, out, count); raw != 0) {
      return raw;
    }
    *count = Utf8Of(code, out);
    return *count == 0 ? 0 : slashes + 5;
  }
  if (text[0] != '&' || rest < 4) return 0;
  for (const auto& [name, stands] :
       {std::pair{"&lt;", '<'}, std::pair{"&gt;", '>'}, std::pair{"&amp;", '&'},
        std::pair{"&quot;", '"'}, std::pair{"&apos;", '\''}}) {
    const size_t size = strlen(name);
    if (rest >= size && memcmp(text, name, size) == 0) {
      out[0] = stands;
      *count = 1;
      return size;
    }
  }
  long code = 0;
  const size_t length = NumericReferenceAt(text, rest, &code);
  if (length == 0) {
    // Another named entity: a character that is no letter of a value here,
    // read as a mark.
    const size_t named = NamedEntityAt(text, rest);
    if (named != 0) {
      out[0] = kOtherEntity;
      *count = 1;
    }
    return named;
  }
  if (awaits && IsContinuationCode(code)) {
    out[0] = static_cast<char>(code);
    *count = 1;
    return length;
  }
  const size_t bytes = EscapedBytesAt(code, length, out, count, [&](size_t at, long* each) {
    return NumericReferenceAt(text + at, rest - at, each);
  });
  if (bytes != 0) return bytes;
  if (const size_t raw = RawBytesAfter(code, text, rest, length, out, count); raw != 0) return raw;
  *count = Utf8Of(code, out);
  return *count == 0 ? 0 : length;
}

// An escape at text of the byte a character's UTF-8 read before it waits
// for, that byte to out, even where its code is a break's (U+00A0, U+0085,
// U+00AD): only the byte makes a character of what came before. Its length,
// 0 where none begins.
size_t AwaitedByteAt(const char* text, size_t rest, char* out) {
  char bytes[4];
  size_t count = 0;
  const size_t escape = EscapedLetterAt(text, rest, bytes, &count, true);
  if (escape == 0 || count != 1 || (static_cast<uint8_t>(bytes[0]) & 0xC0) != 0x80) return 0;
  *out = bytes[0];
  return escape;
}

// A separator's length at text, as SeparatorAt; decoded where the text was
// percent-decoded once already, which is read no further.
size_t BreakAt(const char* text, size_t rest, bool decoded) {
  if (rest == 0) return 0;
  const auto byte = static_cast<uint8_t>(text[0]);
  if (kSeparatorStart[byte] != 2) return kSeparatorStart[byte];
  if (text[0] == '\\') {
    // "\n", "\r", "\t", "\u000a" and the same escaped again ("\\n").
    size_t slashes = 0;
    while (slashes < rest && slashes <= kMostBackslashes && text[slashes] == '\\') ++slashes;
    if (slashes > kMostBackslashes || slashes == rest) return 0;
    const char letter = text[slashes];
    if (letter == 'n' || letter == 'r' || letter == 't') return slashes + 1;
    // A line continued: the backslash before a break, or before the log's
    // "?" for one.
    if (kSeparatorStart[static_cast<uint8_t>(letter)] == 1) return slashes + 1;
    // "\x0a", "\012", "\0".
    long byteCode = 0;
    if (const size_t escape = ByteEscapeAt(text + slashes, rest - slashes, &byteCode);
        escape != 0) {
      return IsBreakingCode(byteCode) ? slashes + escape : 0;
    }
    if (letter != 'u' || rest - slashes < 5) return 0;
    const long code = FourHexDigits(text + slashes + 1);
    return code >= 0 && IsBreakingCode(code) ? slashes + 5 : 0;
  }
  if (text[0] == '%') {
    // A break escaped and percent-encoded again ("%250A", "%5Cn").
    if (!decoded) {
      char once[kDecodedRoom];
      size_t from[kDecodedRoom + 1];
      const size_t count = DecodedOnce(text, rest, once, from);
      if (const size_t length = count == 0 ? 0 : BreakAt(once, count, true); length != 0) {
        return from[length];
      }
    }
    // A byte, or the UTF-8 bytes of a break beyond ASCII, each escaped.
    char bytes[3];
    size_t count = 0;
    for (; count < 3 && rest >= 3 * (count + 1); ++count) {
      const char* at = text + 3 * count;
      const int high = HexValue(at[1]);
      const int low = HexValue(at[2]);
      if (at[0] != '%' || high < 0 || low < 0) break;
      bytes[count] = static_cast<char>(high * 16 + low);
    }
    if (count == 0) return 0;
    const auto first = static_cast<uint8_t>(bytes[0]);
    if (first < 0x80) return IsBreakingCode(first) ? 3 : 0;
    const size_t width = first == 0xC2 ? 2 : 3;
    if (width > count || (first != 0xC2 && first != 0xE2 && first != 0xEF)) {
      return IsBreakingCode(first) ? 3 : 0;
    }
    return BreakAt(bytes, width, true) == width ? 3 * width : 0;
  }
  if (byte >= 0x80) {
    // The character's UTF-8 bytes: two or three here.
    const auto next = [text](size_t at) { return static_cast<uint8_t>(text[at]); };
    if (byte == 0xC2) return rest >= 2 && IsBreakingCode(next(1)) ? 2 : 0;
    if (rest < 3 || (next(1) & 0xC0) != 0x80 || (next(2) & 0xC0) != 0x80) return 0;
    const long code = (long{byte} & 0x0F) << 12 | (long{next(1)} & 0x3F) << 6 | (next(2) & 0x3F);
    return IsBreakingCode(code) ? 3 : 0;
  }
  if (const size_t named = NamedEntityAt(text, rest); named != 0) {
    for (const std::string_view entity : kBreakingEntities) {
      if (entity.size() == named && memcmp(text, entity.data(), named) == 0) return named;
    }
    return 0;
  }
  // "&#10;", "&#x0A;".
  if (rest < 4) return 0;
  long code = 0;
  const size_t length = NumericReferenceAt(text, rest, &code);
  return length != 0 && IsBreakingCode(code) ? length : 0;
}

// The bytes at text that are not separators, escapes read as what they
// stand for, written to out (which has room for length bytes: no escape is
// shorter than its character); how many.
size_t LettersOf(const char* text, size_t length, char* out) {
  size_t written = 0;
  for (size_t at = 0; at < length;) {
    const uint8_t kind = kSeparatorStart[static_cast<uint8_t>(text[at])];
    if (kind == 2) {
      if (AwaitsByte(out, out + written)) {
        if (const size_t awaited = AwaitedByteAt(text + at, length - at, out + written);
            awaited != 0) {
          at += awaited;
          ++written;
          continue;
        }
      }
      const size_t separator = LogSecretMatcher::SeparatorAt(text + at, length - at);
      if (separator != 0) {
        at += separator;
        continue;
      }
      size_t count = 0;
      const size_t escape = EscapedLetterAt(text + at, length - at, out + written, &count, false);
      if (escape != 0) {
        at += escape;
        written += count;
        continue;
      }
    }
    // Written either way, kept only when it is a letter: no branch on the
    // common bytes.
    out[written] = text[at++];
    written += kind != 1;
  }
  return written;
}

// The step of a reader of letters at a byte an escape may begin with: a
// break is read as a character that is no letter (as none when it is
// escaped) and counted in gap, an escape of characters is read as them, each
// byte fed to feed with the escape's first and end offsets; the bytes read,
// 0 where neither begins at.
template <typename Feed>
size_t ReadBreakOrEscape(const char* text, size_t length, size_t at, size_t& gap, Feed&& feed) {
  if (const size_t separator = BreakAt(text + at, length - at, false); separator != 0) {
    if (text[at] != '\\') ++gap;
    return separator;
  }
  char bytes[4];
  size_t count = 0;
  const size_t escape = EscapedLetterAt(text + at, length - at, bytes, &count, false);
  if (escape == 0) return 0;
  for (size_t each = 0; each < count; ++each) feed(bytes[each], at, at + escape);
  return escape;
}

// Whether the length bytes at text hold a byte an escape or a break beyond
// ASCII begins with ("\", "%", "&", 0xC2, 0xE2, 0xEF), sixteen bytes at a
// time.
bool HoldsEscapeLead(const char* text, size_t length) {
  using Bytes = uint8_t __attribute__((vector_size(16)));
  constexpr Bytes kBackslash = {'\\', '\\', '\\', '\\', '\\', '\\', '\\', '\\',
                                '\\', '\\', '\\', '\\', '\\', '\\', '\\', '\\'};
  constexpr Bytes kPercent = {'%', '%', '%', '%', '%', '%', '%', '%',
                              '%', '%', '%', '%', '%', '%', '%', '%'};
  constexpr Bytes kAmpersand = {'&', '&', '&', '&', '&', '&', '&', '&',
                                '&', '&', '&', '&', '&', '&', '&', '&'};
  // The UTF-8 leads of the breaks beyond ASCII.
  constexpr Bytes kLeadC2 = {0xC2, 0xC2, 0xC2, 0xC2, 0xC2, 0xC2, 0xC2, 0xC2,
                             0xC2, 0xC2, 0xC2, 0xC2, 0xC2, 0xC2, 0xC2, 0xC2};
  constexpr Bytes kLeadE2 = {0xE2, 0xE2, 0xE2, 0xE2, 0xE2, 0xE2, 0xE2, 0xE2,
                             0xE2, 0xE2, 0xE2, 0xE2, 0xE2, 0xE2, 0xE2, 0xE2};
  constexpr Bytes kLeadEF = {0xEF, 0xEF, 0xEF, 0xEF, 0xEF, 0xEF, 0xEF, 0xEF,
                             0xEF, 0xEF, 0xEF, 0xEF, 0xEF, 0xEF, 0xEF, 0xEF};
  const auto holds = [&](size_t at) {
    Bytes chunk;
    memcpy(&chunk, text + at, sizeof(chunk));
    const auto hits = (chunk == kBackslash) | (chunk == kPercent) | (chunk == kAmpersand) |
                      (chunk == kLeadC2) | (chunk == kLeadE2) | (chunk == kLeadEF);
    uint64_t halves[2];
    memcpy(halves, &hits, sizeof(halves));
    return (halves[0] | halves[1]) != 0;
  };
  if (length < sizeof(Bytes)) {
    for (size_t at = 0; at < length; ++at) {
      if (kSeparatorStart[static_cast<uint8_t>(text[at])] == 2) return true;
    }
    return false;
  }
  for (size_t at = 0; at + sizeof(Bytes) < length; at += sizeof(Bytes)) {
    if (holds(at)) return true;
  }
  // The last sixteen, overlapping what was read.
  return holds(length - sizeof(Bytes));
}

bool IsLetterOrDigit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The kinds of piece, in a key's bits above its letters: never 0, so that no
// key is an empty slot.
constexpr uint64_t kCasedPiece = uint64_t{1} << 56;
constexpr uint64_t kCaseBlindPiece = uint64_t{2} << 56;
constexpr uint64_t kHexPiece = uint64_t{3} << 56;
// A run one letter short of a piece at a text's start or end: what the
// text is put beside may continue it.
constexpr uint64_t kCasedEdge = uint64_t{4} << 56;
constexpr uint64_t kCaseBlindEdge = uint64_t{5} << 56;
constexpr uint64_t kSevenLetters = (uint64_t{1} << 56) - 1;
constexpr uint64_t kSixLetters = (uint64_t{1} << 48) - 1;
constexpr uint64_t kTwelveDigits = (uint64_t{1} << 48) - 1;
static_assert(LogSecretMatcher::kPieceLetters * 8 <= 56 &&
                  LogSecretMatcher::kHexPieceLetters * 4 <= 48,
              "a piece's letters fit below its kind");

// Letters and digits numbered in six bits; three of them in a row, a
// trigram, in eighteen.
constexpr std::array<uint8_t, 256> MakeLetterCodes() {
  std::array<uint8_t, 256> codes{};
  for (size_t byte = 0; byte < 256; ++byte) {
    if (byte >= '0' && byte <= '9') codes[byte] = static_cast<uint8_t>(byte - '0');
    if (byte >= 'A' && byte <= 'Z') codes[byte] = static_cast<uint8_t>(byte - 'A' + 10);
    if (byte >= 'a' && byte <= 'z') codes[byte] = static_cast<uint8_t>(byte - 'a' + 36);
  }
  return codes;
}
constexpr std::array<uint8_t, 256> kLetterCode = MakeLetterCodes();
constexpr uint32_t kTrigramMask = (uint32_t{1} << 18) - 1;

bool HasTrigram(const std::vector<uint64_t>& trigrams, uint32_t trigram) {
  return (trigrams[trigram / 64] >> (trigram % 64) & 1) != 0;
}

uint64_t Mixed(uint64_t key) {
  return key * 0x9E3779B97F4A7C15ull;
}

// A word's letters: small letters, the first perhaps a capital. Ordinary
// text holds such runs, read through its blanks, of any value a person chose.
bool IsWordPiece(const char* letters, size_t count) {
  if (!std::isalpha(static_cast<unsigned char>(letters[0]))) return false;
  return std::all_of(letters + 1, letters + count, [](char c) { return c >= 'a' && c <= 'z'; });
}

// A line break's or a blank's escape as a reader skips it in a text read as
// it stands: backslashes, then "n", "r", "t", or "u" and four hexadecimal
// digits; its length, 0 where none begins.
size_t SkippedEscapeAt(const char* text, size_t rest) {
  size_t end = 0;
  while (end < rest && text[end] == '\\') ++end;
  if (end == 0 || end == rest) return 0;
  if (text[end] == 'n' || text[end] == 'r' || text[end] == 't') return end + 1;
  if (text[end] != 'u' || rest - end < 5) return 0;
  return FourHexDigits(text + end + 1) >= 0 ? end + 5 : 0;
}

template <typename Word>
Word LoadBytes(const char* at) {
  Word word;
  memcpy(&word, at, sizeof(word));
  return word;
}

constexpr std::array<uint8_t, 256> MakeLetterOrDigitTable() {
  std::array<uint8_t, 256> table{};
  for (size_t byte = 0; byte < 256; ++byte) {
    table[byte] =
        static_cast<uint8_t>((byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') ||
                             (byte >= 'a' && byte <= 'z'));
  }
  return table;
}
constexpr std::array<uint8_t, 256> kIsLetterOrDigit = MakeLetterOrDigitTable();
constexpr std::array<uint8_t, 256> MakeEscapeLeadTable() {
  std::array<uint8_t, 256> table{};
  for (const char lead : {'\\', '%', '&'}) table[static_cast<uint8_t>(lead)] = 1;
  return table;
}
constexpr std::array<uint8_t, 256> kEscapeLead = MakeEscapeLeadTable();

size_t LettersAndDigitsOfBytes(const char* text, size_t length, char* out, bool* escapes) {
  size_t written = 0;
  uint8_t leads = 0;
  for (size_t at = 0; at < length; ++at) {
    const auto byte = static_cast<uint8_t>(text[at]);
    // Written either way, kept only when it is a letter or a digit.
    out[written] = text[at];
    written += kIsLetterOrDigit[byte];
    leads |= kEscapeLead[byte];
  }
  *escapes = *escapes || leads != 0;
  return written;
}

#if defined(__x86_64__)
// For each pattern of eight bytes kept, the shuffle that moves them to the
// front.
constexpr std::array<uint64_t, 256> MakePackTable() {
  std::array<uint64_t, 256> table{};
  for (size_t kept = 0; kept < 256; ++kept) {
    uint64_t shuffle = 0;
    size_t to = 0;
    for (size_t from = 0; from < 8; ++from) {
      if ((kept >> from & 1) != 0) shuffle |= uint64_t{from} << (8 * to++);
    }
    table[kept] = shuffle;
  }
  return table;
}
constexpr std::array<uint64_t, 256> kPack = MakePackTable();

// The chunk of sixteen bytes at from, of which those before skip were read
// before: its letters and digits written at out + *written, whether it holds
// an escape's lead ORed into *leads.
__attribute__((target("ssse3,popcnt"), always_inline)) inline void PackChunk(
    const char* from, unsigned skip, char* out, size_t* written, __m128i* leads) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
  // A byte moved so that its range starts at -128 is in it when below the
  // range's end.
  const __m128i letter = _mm_cmplt_epi8(_mm_add_epi8(_mm_or_si128(bytes, _mm_set1_epi8(0x20)),
                                                     _mm_set1_epi8(static_cast<char>(0x80 - 'a'))),
                                        _mm_set1_epi8(static_cast<char>(-128 + 26)));
  const __m128i digit =
      _mm_cmplt_epi8(_mm_add_epi8(bytes, _mm_set1_epi8(static_cast<char>(0x80 - '0'))),
                     _mm_set1_epi8(static_cast<char>(-128 + 10)));
  *leads =
      _mm_or_si128(*leads, _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\')),
                                                     _mm_cmpeq_epi8(bytes, _mm_set1_epi8('%'))),
                                        _mm_cmpeq_epi8(bytes, _mm_set1_epi8('&'))));
  const unsigned kept =
      static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(letter, digit))) & (0xFFFFu << skip);
  const unsigned low = kept & 0xFF;
  const unsigned high = kept >> 8;
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out + *written),
                   _mm_shuffle_epi8(bytes, _mm_cvtsi64_si128(static_cast<long long>(kPack[low]))));
  *written += static_cast<size_t>(std::popcount(low));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out + *written),
                   _mm_shuffle_epi8(_mm_srli_si128(bytes, 8),
                                    _mm_cvtsi64_si128(static_cast<long long>(kPack[high]))));
  *written += static_cast<size_t>(std::popcount(high));
}

__attribute__((target("ssse3,popcnt"))) size_t LettersAndDigitsOfWide(const char* text,
                                                                      size_t length, char* out,
                                                                      bool* escapes) {
  if (length < 16) return LettersAndDigitsOfBytes(text, length, out, escapes);
  __m128i leads = _mm_setzero_si128();
  size_t written = 0;
  size_t at = 0;
  for (; at + 16 <= length; at += 16) PackChunk(text + at, 0, out, &written, &leads);
  // The last bytes in a chunk that ends with the text.
  if (at < length) {
    PackChunk(text + length - 16, static_cast<unsigned>(16 - (length - at)), out, &written, &leads);
  }
  *escapes = _mm_movemask_epi8(leads) != 0;
  return written;
}

const bool kWideLetters = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("popcnt");
}();
#endif

// The letters and digits of the length bytes at text written in a row to
// out (room for length bytes and sixteen more, which it may write); how
// many. Whether a byte an escape or a break beyond ASCII begins with is
// among them goes to escapes.
size_t LettersAndDigitsOf(const char* text, size_t length, char* out, bool* escapes) {
  *escapes = false;
#if defined(__x86_64__)
  if (kWideLetters) return LettersAndDigitsOfWide(text, length, out, escapes);
#endif
  return LettersAndDigitsOfBytes(text, length, out, escapes);
}

// Spans sorted by their first byte, those that overlap or touch made one.
void MergeSpans(std::vector<std::pair<size_t, size_t>>& spans) {
  std::sort(spans.begin(), spans.end());
  size_t kept = 0;
  for (const auto& span : spans) {
    if (kept > 0 && span.first <= spans[kept - 1].second) {
      spans[kept - 1].second = std::max(spans[kept - 1].second, span.second);
    } else {
      spans[kept++] = span;
    }
  }
  spans.resize(kept);
}

// Each of spans (sorted, apart) replaced by the mask; the new length.
size_t ReplaceSpans(char* text, size_t length,
                    const std::vector<std::pair<size_t, size_t>>& spans) {
  // Bytes before read are final and end at written; what lies from read on
  // is still the original text.
  size_t written = 0;
  size_t read = 0;
  for (const auto& [start, stop] : spans) {
    memmove(text + written, text + read, start - read);
    written += start - read;
    memcpy(text + written, LogSecretMatcher::kMask, LogSecretMatcher::kMaskLength);
    written += LogSecretMatcher::kMaskLength;
    read = stop;
  }
  memmove(text + written, text + read, length - read);
  return written + (length - read);
}

// Whether the length bytes at text hold a byte beyond ASCII.
bool HoldsHighByte(const char* text, size_t length) {
  uint64_t high = 0;
  size_t at = 0;
  for (; at + 8 <= length; at += 8) high |= LoadBytes<uint64_t>(text + at);
  for (; at < length; ++at) high |= static_cast<uint8_t>(text[at]);
  return (high & 0x8080808080808080ull) != 0;
}

// Reads UTF-8 a byte at a time: a code point once its last byte is fed,
// -1 while one is incomplete or when the bytes are no character.
class Utf8Reader {
 public:
  long Feed(uint8_t byte) {
    if (need_ > 0 && (byte & 0xC0) == 0x80) {
      code_ = code_ << 6 | (byte & 0x3F);
      return --need_ == 0 ? code_ : -1;
    }
    need_ = 0;
    if (byte < 0x80) return byte;
    if (byte >= 0xC2 && byte <= 0xDF) {
      code_ = byte & 0x1F;
      need_ = 1;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      code_ = byte & 0x0F;
      need_ = 2;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
      code_ = byte & 0x07;
      need_ = 3;
    }
    return -1;
  }
  bool Pending() const { return need_ > 0; }

 private:
  long code_ = 0;
  int need_ = 0;
};

// A code point a wide piece is made of: a letter or digit of ASCII, or a
// character beyond it that is not a break.
bool IsWideLetter(long code) {
  if (code < 0x80) return IsLetterOrDigit(static_cast<char>(code));
  return !IsBreakingCode(code);
}

// The key of kPieceLetters code points, the last of them at ring[last].
uint64_t WideKey(const uint32_t* ring, size_t ringSize, size_t last) {
  uint64_t key = 0xCBF29CE484222325ull;
  for (size_t back = LogSecretMatcher::kPieceLetters; back > 0; --back) {
    key = (key ^ ring[(last + ringSize + 1 - back) % ringSize]) * 0x100000001B3ull;
  }
  return key | 1;
}

}  // namespace

size_t LogSecretMatcher::SeparatorAt(const char* text, size_t rest) {
  return BreakAt(text, rest, false);
}

size_t LogSecretMatcher::BlockHash(const char* end) {
  const auto byte = [end](int back) {
    return static_cast<size_t>(kLower[static_cast<unsigned char>(end[-back])]);
  };
  return ((byte(2) << 10) ^ (byte(1) << 5) ^ byte(0)) & (kTableSize - 1);
}

// A value whose characters are all Latin-1 ones, some of them beyond
// ASCII, taken as bytes, where those bytes are UTF-8 (a password that
// is itself mojibake, "\xC3\x90\xC2\xBF" for the bytes of one Cyrillic
// letter): a service escaping the characters one by one ("\u00d0\u00bf")
// writes what reads as that letter. Empty where there is no such reading.
std::string Latin1Reading(const std::string& value) {
  std::string bytes;
  // Never grown: a buffer grown would leave its old bytes unwiped.
  bytes.reserve(value.size());
  bool beyond = false;
  for (size_t at = 0; at < value.size();) {
    const auto* lead = reinterpret_cast<const unsigned char*>(value.data() + at);
    const size_t length = StrictUtf8CharacterLength(lead, value.size() - at);
    if (length == 2 && lead[0] <= 0xC3) {
      bytes += static_cast<char>((lead[0] & 0x1F) << 6 | (lead[1] & 0x3F));
      beyond = true;
    } else if (length == 1) {
      bytes += value[at];
    } else {
      beyond = false;
      break;
    }
    at += length;
  }
  for (size_t at = 0; beyond && at < bytes.size();) {
    const size_t length = StrictUtf8CharacterLength(
        reinterpret_cast<const unsigned char*>(bytes.data() + at), bytes.size() - at);
    beyond = length != 0;
    at += length;
  }
  if (!beyond) {
    explicit_bzero(bytes.data(), bytes.size());
    bytes.clear();
  }
  return bytes;
}

LogSecretMatcher::LogSecretMatcher(std::vector<std::string> values) {
  std::vector<Value> kept;
  for (std::string& value : values) {
    Value each;
    each.letters.resize(value.size());
    each.letters.resize(LettersOf(value.data(), value.size(), each.letters.data()));
    // Read from the value as given: a byte of its other reading may be a
    // break's code as a character of its own (U+00A0 of "\xC3\x90\xC2\xA0").
    std::string bytes = Latin1Reading(value);
    explicit_bzero(value.data(), value.size());
    if (each.letters.size() < kLeastLength) {
      explicit_bzero(each.letters.data(), each.letters.size());
      explicit_bzero(bytes.data(), bytes.size());
      continue;
    }
    each.caseBlind = IsCaseBlindAlphabet(each.letters);
    if (each.caseBlind) {
      for (char& c : each.letters) c = static_cast<char>(kLower[static_cast<uint8_t>(c)]);
    }
    // The text's escapes of bytes are read as the character they spell;
    // for this value they are its own characters, read so as another value.
    if (!bytes.empty()) {
      Value read;
      read.letters.resize(bytes.size());
      read.letters.resize(LettersOf(bytes.data(), bytes.size(), read.letters.data()));
      explicit_bzero(bytes.data(), bytes.size());
      if (read.letters.size() >= kLeastLength) {
        kept.push_back(std::move(read));
      } else {
        explicit_bzero(read.letters.data(), read.letters.size());
      }
    }
    kept.push_back(std::move(each));
  }
  // Spellings that differ only in separators or in the case of a case-blind
  // value are one value here.
  std::sort(kept.begin(), kept.end(), [](const Value& a, const Value& b) {
    return std::tie(a.letters, a.caseBlind) < std::tie(b.letters, b.caseBlind);
  });
  for (size_t at = 0; at < kept.size(); ++at) {
    if (!values_.empty() && values_.back().letters == kept[at].letters &&
        values_.back().caseBlind == kept[at].caseBlind) {
      explicit_bzero(kept[at].letters.data(), kept[at].letters.size());
      continue;
    }
    values_.push_back(std::move(kept[at]));
  }
  if (values_.empty()) return;
  window_ = kMostWindow;
  for (const Value& value : values_) window_ = std::min(window_, value.letters.size());
  const auto lastBlockHash = [this](const Value& value) {
    return BlockHash(value.letters.data() + window_ - 1);
  };
  std::stable_sort(values_.begin(), values_.end(), [&](const Value& a, const Value& b) {
    return lastBlockHash(a) < lastBlockHash(b);
  });
  shift_.fill(static_cast<uint8_t>(window_ - kBlock + 1));
  for (const Value& value : values_) {
    for (size_t end = kBlock; end <= window_; ++end) {
      const size_t hash = BlockHash(value.letters.data() + end - 1);
      shift_[hash] = std::min<uint8_t>(shift_[hash], static_cast<uint8_t>(window_ - end));
    }
  }
  ends_.reserve(values_.size());
  for (const Value& value : values_) {
    ends_.push_back(static_cast<uint16_t>(lastBlockHash(value)));
  }
  size_t most = 0;
  for (const Value& value : values_) most += value.letters.size();
  // Two keys a letter at most (a piece and an edge), in half the slots or
  // fewer: a missing key's probe stays short.
  pieceSlots_ = 16;
  while (pieceSlots_ < 4 * most) pieceSlots_ *= 2;
  pieces_.assign(pieceSlots_, 0);
  pieceFilter_.assign((size_t{1} << kFilterBits) / 64, 0);
  for (const Value& value : values_) AddPieces(value);
  std::vector<uint64_t> wideMarks;
  std::vector<uint64_t> wideWords;
  for (const Value& value : values_) AddWidePieces(value, wideMarks, wideWords);
  widePieces_ = !wideMarks.empty() || !wideWords.empty();
  wideMarks_.Build(wideMarks);
  wideWords_.Build(wideWords);
  if (!casedPieces_ && !caseBlindPieces_ && !hexPieces_) {
    pieces_.clear();
    pieceFilter_.clear();
  }
  std::vector<uint64_t> fours;
  std::vector<uint64_t> eights;
  wholeSampled_ = true;
  for (const Value& value : values_) {
    std::string letters;
    for (const char c : value.letters) {
      if (IsLetterOrDigit(c)) letters += c;
    }
    wholeSampled_ = wholeSampled_ && letters.size() >= kPieceLetters;
    const bool hex = value.caseBlind && std::all_of(letters.begin(), letters.end(),
                                                    [](char c) { return HexValue(c) >= 0; });
    for (size_t first = 0; hex && first + 8 <= letters.size(); ++first) {
      eights.push_back(LoadBytes<uint64_t>(letters.data() + first));
    }
    for (size_t first = 0; !hex && first + 4 <= letters.size(); ++first) {
      const uint32_t four = LoadBytes<uint32_t>(letters.data() + first);
      if (!value.caseBlind) {
        fours.push_back(four);
        continue;
      }
      // Every casing of the four: a letter's case is its 0x20 bit.
      uint32_t letterBits = 0;
      for (size_t at = 0; at < 4; ++at) {
        if (std::isalpha(static_cast<unsigned char>(letters[first + at])) != 0) {
          letterBits |= uint32_t{0x20} << (8 * at);
        }
      }
      for (uint32_t cased = letterBits;; cased = (cased - 1) & letterBits) {
        fours.push_back((four & ~letterBits) | cased);
        if (cased == 0) break;
      }
    }
    explicit_bzero(letters.data(), letters.size());
  }
  sampled_ = !pieces_.empty() || wholeSampled_;
  if (!fours.empty() || !eights.empty()) {
    fours_.Build(fours);
    hexEights_.Build(eights);
  } else {
    sampled_ = false;
  }
}

void LogSecretMatcher::KeySet::Build(std::vector<uint64_t>& keys) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  if (keys.empty()) return;
  // Sixteen filter bits and four slots a key at least.
  size_t bits = 4096;
  while (bits < 16 * keys.size()) bits *= 2;
  size_t count = 16;
  while (count < 4 * keys.size()) count *= 2;
  filterShift = 64 - static_cast<unsigned>(std::countr_zero(bits / 64));
  slotShift = 64 - static_cast<unsigned>(std::countr_zero(count));
  filter.assign(bits / 64, 0);
  slots.assign(count, 0);
  for (const uint64_t key : keys) {
    const uint64_t mixed = Mixed(key);
    filter[mixed >> filterShift] |= uint64_t{1} << (mixed & 63) | uint64_t{1} << (mixed >> 6 & 63);
    for (size_t slot = mixed >> slotShift;; slot = (slot + 1) & (count - 1)) {
      if (slots[slot] == 0) {
        slots[slot] = key;
        break;
      }
    }
  }
  WipeAll(keys);
}

bool LogSecretMatcher::KeySet::Has(uint64_t key) const {
  if (slots.empty()) return false;
  const uint64_t mixed = Mixed(key);
  const uint64_t bits = uint64_t{1} << (mixed & 63) | uint64_t{1} << (mixed >> 6 & 63);
  if ((filter[mixed >> filterShift] & bits) != bits) return false;
  for (size_t slot = mixed >> slotShift;; slot = (slot + 1) & (slots.size() - 1)) {
    if (slots[slot] == key) return true;
    if (slots[slot] == 0) return false;
  }
}

void LogSecretMatcher::KeySet::Wipe() {
  if (slots.empty()) return;
  explicit_bzero(filter.data(), filter.size() * sizeof(uint64_t));
  explicit_bzero(slots.data(), slots.size() * sizeof(uint64_t));
}

LogSecretMatcher::~LogSecretMatcher() {
  for (Value& value : values_) explicit_bzero(value.letters.data(), value.letters.size());
  WipeAll(pieces_);
  fours_.Wipe();
  hexEights_.Wipe();
  wideMarks_.Wipe();
  wideWords_.Wipe();
}

void LogSecretMatcher::AddPiece(uint64_t key, bool marks) {
  const uint64_t mixed = Mixed(key);
  const size_t bit = static_cast<size_t>(mixed >> (64 - kFilterBits));
  pieceFilter_[bit / 64] |= uint64_t{1} << (bit % 64);
  for (size_t slot = static_cast<size_t>(mixed >> 20) & (pieceSlots_ - 1);;
       slot = (slot + 1) & (pieceSlots_ - 1)) {
    if (pieces_[slot] == 0 || (pieces_[slot] & ~kMarksBit) == key) {
      // A piece two values share is one on its own if it is one of either.
      pieces_[slot] |= key | (marks ? kMarksBit : 0);
      return;
    }
  }
}

void LogSecretMatcher::AddPieces(const Value& value) {
  std::string letters;
  for (const char c : value.letters) {
    if (IsLetterOrDigit(c)) letters += c;
  }
  const bool hex = value.caseBlind && std::all_of(letters.begin(), letters.end(),
                                                  [](char c) { return HexValue(c) >= 0; });
  const size_t count = hex ? kHexPieceLetters : kPieceLetters;
  if (letters.size() < count - (hex ? 0 : 1)) return;
  std::vector<uint64_t>& trigrams = value.caseBlind ? caseBlindTrigrams_ : casedTrigrams_;
  trigrams.resize((size_t{1} << 18) / 64);
  // A hexadecimal value's trigrams are most of those of the digits of
  // ordinary text (times, sizes): they are looked for only in a run as long
  // as its pieces are.
  std::vector<uint64_t>& lowered = hex ? hexTrigrams_ : loweredTrigrams_;
  lowered.resize((size_t{1} << 18) / 64);
  for (size_t first = 0; first + 3 <= letters.size(); ++first) {
    uint32_t trigram = 0;
    for (size_t at = first; at < first + 3; ++at) {
      trigram = trigram << 6 | kLetterCode[static_cast<uint8_t>(letters[at])];
    }
    trigrams[trigram / 64] |= uint64_t{1} << (trigram % 64);
    uint32_t loweredTrigram = 0;
    for (size_t at = first; at < first + 3; ++at) {
      loweredTrigram = loweredTrigram << 6 | kLetterCode[kLower[static_cast<uint8_t>(letters[at])]];
    }
    lowered[loweredTrigram / 64] |= uint64_t{1} << (loweredTrigram % 64);
  }
  if (!hex && letters.size() >= count) {
    for (size_t first = 0; first + count - 1 <= letters.size(); ++first) {
      uint64_t key = 0;
      for (size_t at = first; at < first + count - 1; ++at) {
        key = key << 8 | static_cast<uint8_t>(letters[at]);
      }
      AddPiece(key | (value.caseBlind ? kCaseBlindEdge : kCasedEdge),
               value.caseBlind || !IsWordPiece(letters.data() + first, count - 1));
    }
  }
  for (size_t first = 0; first + count <= letters.size(); ++first) {
    uint64_t key = 0;
    for (size_t at = first; at < first + count; ++at) {
      key = hex ? key << 4 | static_cast<uint64_t>(HexValue(letters[at]))
                : key << 8 | static_cast<uint8_t>(letters[at]);
    }
    if (hex) {
      AddPiece(key | kHexPiece, true);
      hexPieces_ = true;
    } else if (value.caseBlind) {
      AddPiece(key | kCaseBlindPiece, true);
      caseBlindPieces_ = true;
    } else {
      AddPiece(key | kCasedPiece, !IsWordPiece(letters.data() + first, count));
      casedPieces_ = true;
    }
  }
  explicit_bzero(letters.data(), letters.size());
}

void LogSecretMatcher::AddWidePieces(const Value& value, std::vector<uint64_t>& marks,
                                     std::vector<uint64_t>& words) {
  std::vector<uint32_t> codes;
  bool beyond = false;
  Utf8Reader reader;
  for (const char c : value.letters) {
    const long code = reader.Feed(static_cast<uint8_t>(c));
    if (code < 0 || !IsWideLetter(code)) continue;
    codes.push_back(static_cast<uint32_t>(code));
    beyond = beyond || code >= 0x80;
  }
  if (beyond && codes.size() >= kPieceLetters) {
    for (size_t last = kPieceLetters - 1; last < codes.size(); ++last) {
      const bool word = std::none_of(codes.begin() + static_cast<long>(last + 1 - kPieceLetters),
                                     codes.begin() + static_cast<long>(last + 1),
                                     [](uint32_t code) { return code >= '0' && code <= '9'; });
      (word ? words : marks).push_back(WideKey(codes.data(), codes.size(), last));
    }
  }
  WipeAll(codes);
}

void LogSecretMatcher::FindWidePieces(const char* text, size_t length,
                                      std::vector<std::pair<size_t, size_t>>& spans) const {
  // The last code points read and their first bytes, by their number.
  constexpr size_t kRing = 16;
  uint32_t codes[kRing] = {};
  size_t firstBytes[kRing] = {};
  size_t letters = 0;
  size_t run = 0;
  size_t gap = 0;
  bool open = false;
  bool marks = false;
  size_t first = 0;
  size_t end = 0;
  size_t lastLetter = 0;
  // As the pieces reader keeps them: the word being read, whether the piece
  // begins one and whether a letter follows its last with nothing between.
  size_t wordFirst = 0;
  bool broken = true;
  bool beginsWord = false;
  bool continued = false;
  const auto close = [&] {
    if (open && !marks && beginsWord && !continued &&
        BeginsOrEndsAValue(text + first, end - first, true)) {
      marks = true;
    }
    if (open && marks) spans.emplace_back(first, end);
    open = false;
  };
  Utf8Reader reader;
  // The first byte of the character being read.
  size_t from = 0;
  const auto feed = [&](uint8_t byte, size_t at, size_t to) {
    if (!reader.Pending()) from = at;
    const long code = reader.Feed(byte);
    if (code < 0 && reader.Pending()) return;
    if (code < 0 || !IsWideLetter(code)) {
      ++gap;
      broken = true;
      return;
    }
    if (gap > kPieceGap) run = 0;
    gap = 0;
    if (broken) {
      wordFirst = letters;
    } else if (open && letters == lastLetter + 1) {
      continued = true;
    }
    broken = false;
    codes[letters % kRing] = static_cast<uint32_t>(code);
    firstBytes[letters % kRing] = from;
    ++run;
    if (run >= kPieceLetters) {
      const uint64_t key = WideKey(codes, kRing, letters % kRing);
      unsigned found = wideMarks_.Has(key) ? 2 : 0;
      if (found == 0 && wideWords_.Has(key)) {
        // A word's letters side by side, as they stand, are the text's own
        // word.
        size_t bytes = 0;
        for (size_t back = 0; back < kPieceLetters; ++back) {
          const uint32_t each = codes[(letters + kRing - back) % kRing];
          bytes += each < 0x80 ? 1 : each < 0x800 ? 2 : each < 0x10000 ? 3 : 4;
        }
        found = to - firstBytes[(letters + 1 - kPieceLetters) % kRing] == bytes ? 1 : 2;
      }
      if (found != 0) {
        const size_t firstLetter = letters + 1 - kPieceLetters;
        if (!open || firstLetter > lastLetter) {
          close();
          open = true;
          first = firstBytes[firstLetter % kRing];
          marks = false;
          beginsWord = wordFirst == firstLetter;
        }
        continued = false;
        end = to;
        lastLetter = letters;
        marks = marks || found == 2;
      }
    }
    ++letters;
  };
  for (size_t at = 0; at < length;) {
    const auto byte = static_cast<uint8_t>(text[at]);
    if (kSeparatorStart[byte] == 2) {
      // A break ends a word; an escaped letter read in it begins one. A
      // character that only begins as a break does (U+00B5 as U+00A0
      // does) is a letter of the word.
      const bool wasBroken = broken;
      broken = true;
      char awaitedByte = 0;
      if (const size_t awaited =
              reader.Pending() ? AwaitedByteAt(text + at, length - at, &awaitedByte) : 0;
          awaited != 0) {
        feed(static_cast<uint8_t>(awaitedByte), at, at + awaited);
        at += awaited;
        continue;
      }
      const size_t read = ReadBreakOrEscape(
          text, length, at, gap,
          [&](char each, size_t from, size_t to) { feed(static_cast<uint8_t>(each), from, to); });
      if (read != 0) {
        at += read;
        continue;
      }
      broken = wasBroken;
    }
    feed(byte, at, at + 1);
    ++at;
  }
  close();
}

bool LogSecretMatcher::BeginsOrEndsAValue(const char* word, size_t count, bool wide) const {
  if (count < kPieceLetters) return false;
  // Room for the longest once: a buffer grown would leave its old bytes
  // unwiped.
  size_t most = 0;
  for (const Value& value : values_) most = std::max(most, value.letters.size());
  std::string read;
  read.reserve(most);
  for (const Value& value : values_) {
    if (value.caseBlind) continue;
    // The value's characters as a piece is read of them: its letters and
    // digits, or for a wide word its characters beyond ASCII too.
    read.clear();
    Utf8Reader reader;
    size_t from = 0;
    for (size_t at = 0; at < value.letters.size(); ++at) {
      const auto byte = static_cast<uint8_t>(value.letters[at]);
      if (!wide) {
        if (IsLetterOrDigit(static_cast<char>(byte))) read += static_cast<char>(byte);
        continue;
      }
      if (!reader.Pending()) from = at;
      const long code = reader.Feed(byte);
      if (code >= 0 && IsWideLetter(code)) read.append(value.letters, from, at + 1 - from);
    }
    const bool found =
        read.size() >= count && (memcmp(read.data(), word, count) == 0 ||
                                 memcmp(read.data() + read.size() - count, word, count) == 0);
    explicit_bzero(read.data(), read.size());
    if (found) return true;
  }
  return false;
}

unsigned LogSecretMatcher::PieceAt(uint64_t key) const {
  const uint64_t mixed = Mixed(key);
  const size_t bit = static_cast<size_t>(mixed >> (64 - kFilterBits));
  if ((pieceFilter_[bit / 64] >> (bit % 64) & 1) == 0) return 0;
  for (size_t slot = static_cast<size_t>(mixed >> 20) & (pieceSlots_ - 1);;
       slot = (slot + 1) & (pieceSlots_ - 1)) {
    const uint64_t entry = pieces_[slot];
    if (entry == 0) return 0;
    if ((entry & ~kMarksBit) == key) return (entry & kMarksBit) != 0 ? 2 : 1;
  }
}

bool LogSecretMatcher::MayHoldPiece(const char* text, size_t length) const {
  // A piece's letters stand in a row once all else is left out: a run of
  // trigrams (in lower case) as long as the shortest piece's (one short of
  // a piece, at an edge) is where one may be. The letters are gathered a
  // block at a time first, without a branch on each byte.
  const bool others = !loweredTrigrams_.empty();
  const bool hex = !hexTrigrams_.empty();
  uint32_t trigram = 0;
  size_t run = 0;
  size_t hexRun = 0;
  constexpr size_t kBlockLetters = 256;
  uint8_t codes[kBlockLetters];
  for (size_t from = 0; from < length; from += kBlockLetters) {
    const size_t to = std::min(length, from + kBlockLetters);
    size_t count = 0;
    for (size_t at = from; at < to; ++at) {
      const auto byte = static_cast<uint8_t>(text[at]);
      codes[count] = kLetterCode[kLower[byte]];
      count += IsLetterOrDigit(static_cast<char>(byte)) ? 1 : 0;
    }
    for (size_t at = 0; at < count; ++at) {
      trigram = (trigram << 6 | codes[at]) & kTrigramMask;
      if (others) {
        run = HasTrigram(loweredTrigrams_, trigram) ? run + 1 : 0;
        if (run >= kPieceLetters - 3) return true;
      }
      if (hex) {
        hexRun = HasTrigram(hexTrigrams_, trigram) ? hexRun + 1 : 0;
        if (hexRun >= kHexPieceLetters - 2) return true;
      }
    }
  }
  return false;
}

bool LogSecretMatcher::MayHoldAny(const char* text, size_t length, bool* escapes) const {
  LetterRoom room(length);
  char* letters = room.Letters();
  const size_t count = LettersAndDigitsOf(text, length, letters, escapes);
  bool may = *escapes;
  const bool hex = !hexEights_.slots.empty();
  for (size_t at = 0; at + 4 <= count && !may; at += 4) {
    may = fours_.Has(LoadBytes<uint32_t>(letters + at));
    if (hex && !may && at + 8 <= count) {
      const uint64_t eight = LoadBytes<uint64_t>(letters + at) | 0x2020202020202020ull;
      // Letters and digits in small letters: a byte past 'f' carries into
      // its top bit.
      if (((eight + 0x1919191919191919ull) & 0x8080808080808080ull) == 0) {
        may = hexEights_.Has(eight);
      }
    }
  }
  // A run one short of a piece at the text's end ends with four of them.
  if (!may && count >= 4) may = fours_.Has(LoadBytes<uint32_t>(letters + count - 4));
  // Letters that hold no value's need no wiping.
  if (may) explicit_bzero(letters, count + 16);
  return may;
}

bool LogSecretMatcher::MayHoldPieceRead(const char* text, size_t length) const {
  LetterRoom room(length);
  char* letters = room.Letters();
  const size_t count = LettersOf(text, length, letters);
  const bool may = MayHoldPiece(letters, count);
  explicit_bzero(letters, count);
  return may;
}

void LogSecretMatcher::FindPieces(const char* text, size_t length, bool decode,
                                  std::vector<std::pair<size_t, size_t>>& spans) const {
  // The first bytes of the last letters read, by their number.
  size_t firstBytes[16];
  static_assert(kHexPieceLetters <= std::size(firstBytes), "a piece's letters are kept");
  size_t letters = 0;
  // Letters read since the last gap too long to read through, of them the
  // last hexadecimal digits in a row, and the characters since the last.
  size_t run = 0;
  size_t hexRun = 0;
  size_t gap = 0;
  uint64_t cased = 0;
  uint64_t caseBlind = 0;
  uint64_t hex = 0;
  // The piece being read: its bytes, its last letter's number, whether one
  // of its runs is a piece on its own.
  bool open = false;
  size_t first = 0;
  size_t end = 0;
  size_t lastLetter = 0;
  bool marks = false;
  size_t lastEnd = 0;
  // The first letter of the word being read (letters side by side), whether
  // something other than a letter was read since the last letter, whether
  // the piece being read begins a word and whether a letter follows its
  // last with nothing between.
  size_t wordFirst = 0;
  bool broken = true;
  bool beginsWord = false;
  bool continued = false;
  const auto close = [&] {
    // A word's letters standing whole as a word of the text are its own
    // word, unless they begin or end a value: then the rest of the value
    // may stand in the next line or element, and a reader joins them.
    if (open && !marks && beginsWord && !continued &&
        BeginsOrEndsAValue(text + first, end - first, false)) {
      marks = true;
    }
    if (open && marks) spans.emplace_back(first, end);
    open = false;
  };
  // The run of letters firstLetter to lastOne, its end byte stop, found.
  const auto take = [&](unsigned found, size_t firstLetter, size_t lastOne, size_t stop) {
    if (!open || firstLetter > lastLetter) {
      close();
      open = true;
      first = firstBytes[firstLetter % std::size(firstBytes)];
      marks = false;
      beginsWord = wordFirst == firstLetter;
    }
    continued = false;
    end = stop;
    lastLetter = lastOne;
    marks = marks || found == 2;
  };
  uint32_t casedTrigram = 0;
  uint32_t caseBlindTrigram = 0;
  // How many of the last trigrams in a row are a value's.
  size_t casedTrigrams = 0;
  size_t caseBlindTrigrams = 0;
  const auto edgeAt = [&] {
    unsigned found =
        casedTrigrams >= kPieceLetters - 3 ? PieceAt((cased & kSixLetters) | kCasedEdge) : 0;
    if (caseBlindPieces_ && caseBlindTrigrams >= kPieceLetters - 3 && found != 2) {
      found = std::max(found, PieceAt((caseBlind & kSixLetters) | kCaseBlindEdge));
    }
    return found;
  };
  const auto letter = [&](char c, size_t from, size_t to) __attribute__((always_inline)) {
    if (gap > kPieceGap) {
      run = 0;
      hexRun = 0;
    }
    gap = 0;
    if (broken) {
      wordFirst = letters;
    } else if (open && letters == lastLetter + 1) {
      continued = true;
    }
    broken = false;
    firstBytes[letters % std::size(firstBytes)] = from;
    ++run;
    cased = (cased << 8 | static_cast<uint8_t>(c)) & kSevenLetters;
    caseBlind = (caseBlind << 8 | kLower[static_cast<uint8_t>(c)]) & kSevenLetters;
    // A piece's trigrams are each a value's: most letters of a text end no
    // run of them long enough to hold one.
    casedTrigram = (casedTrigram << 6 | kLetterCode[static_cast<uint8_t>(c)]) & kTrigramMask;
    caseBlindTrigram =
        (caseBlindTrigram << 6 | kLetterCode[kLower[static_cast<uint8_t>(c)]]) & kTrigramMask;
    if (run < 3) {
      casedTrigrams = 0;
      caseBlindTrigrams = 0;
    } else {
      casedTrigrams =
          casedPieces_ && HasTrigram(casedTrigrams_, casedTrigram) ? casedTrigrams + 1 : 0;
      caseBlindTrigrams =
          !caseBlindTrigrams_.empty() && HasTrigram(caseBlindTrigrams_, caseBlindTrigram)
              ? caseBlindTrigrams + 1
              : 0;
    }
    const int digit = HexValue(c);
    if (digit < 0) {
      hexRun = 0;
    } else {
      hex = (hex << 4 | static_cast<uint64_t>(digit)) & kTwelveDigits;
      ++hexRun;
    }
    unsigned found = 0;
    size_t count = 0;
    if (run == kPieceLetters - 1 && run == letters + 1) {
      found = edgeAt();
      if (found != 0) count = kPieceLetters - 1;
    }
    if (run >= kPieceLetters) {
      if (casedTrigrams >= kPieceLetters - 2) found = PieceAt(cased | kCasedPiece);
      if (caseBlindPieces_ && caseBlindTrigrams >= kPieceLetters - 2 && found != 2) {
        found = std::max(found, PieceAt(caseBlind | kCaseBlindPiece));
      }
      if (found != 0) count = kPieceLetters;
    }
    if (hexPieces_ && hexRun >= kHexPieceLetters && caseBlindTrigrams >= kHexPieceLetters - 2) {
      const unsigned hexFound = PieceAt(hex | kHexPiece);
      if (hexFound != 0) {
        found = std::max(found, hexFound);
        count = kHexPieceLetters;
      }
    }
    // A word's run is the text's own word only where the text has it whole,
    // its letters side by side: one read through a gap or an escape is a
    // piece whatever its letters.
    if (found == 1 && to - firstBytes[(letters + 1 - count) % std::size(firstBytes)] != count) {
      found = 2;
    }
    if (found != 0) take(found, letters + 1 - count, letters, to);
    lastEnd = to;
    ++letters;
  };
  for (size_t at = 0; at < length;) {
    const char c = text[at];
    if (IsLetterOrDigit(c)) {
      letter(c, at, at + 1);
      ++at;
      continue;
    }
    broken = true;
    const uint8_t kind = kSeparatorStart[static_cast<uint8_t>(c)];
    if (!decode && c == '\\') {
      if (const size_t skipped = SkippedEscapeAt(text + at, length - at); skipped != 0) {
        at += skipped;
        continue;
      }
    } else if (decode && kind == 2) {
      const size_t read =
          ReadBreakOrEscape(text, length, at, gap, [&](char each, size_t from, size_t to) {
            if (IsLetterOrDigit(each)) {
              letter(each, from, to);
            } else {
              ++gap;
            }
          });
      if (read != 0) {
        at += read;
        continue;
      }
    }
    ++gap;
    ++at;
  }
  if (run >= kPieceLetters - 1 && gap <= kPieceGap) {
    unsigned found = edgeAt();
    const size_t firstLetter = letters - (kPieceLetters - 1);
    if (found == 1 &&
        lastEnd - firstBytes[firstLetter % std::size(firstBytes)] != kPieceLetters - 1) {
      found = 2;
    }
    if (found != 0) take(found, firstLetter, letters - 1, lastEnd);
  }
  close();
}

size_t LogSecretMatcher::LongestAt(const char* text, size_t length, size_t start,
                                   size_t hash) const {
  size_t longest = 0;
  const auto [first, last] = std::equal_range(ends_.begin(), ends_.end(), hash);
  for (auto at = first; at != last; ++at) {
    const Value& value = values_[static_cast<size_t>(at - ends_.begin())];
    const size_t size = value.letters.size();
    if (size <= longest || size > length - start) continue;
    const char* from = text + start;
    bool same = true;
    if (value.caseBlind) {
      for (size_t i = 0; i < size && same; ++i) {
        same = static_cast<char>(kLower[static_cast<uint8_t>(from[i])]) == value.letters[i];
      }
    } else {
      same = memcmp(from, value.letters.data(), size) == 0;
    }
    if (same) longest = size;
  }
  return longest;
}

void LogSecretMatcher::Find(const char* text, size_t length,
                            std::vector<std::pair<size_t, size_t>>& found) const {
  size_t end = window_ - 1;
  while (end < length) {
    const size_t hash = BlockHash(text + end);
    const uint8_t shift = shift_[hash];
    if (shift != 0) {
      end += shift;
      continue;
    }
    const size_t start = end + 1 - window_;
    const size_t longest = LongestAt(text, length, start, hash);
    if (longest == 0) {
      ++end;
      continue;
    }
    found.emplace_back(start, start + longest);
    end = start + longest + window_ - 1;
  }
}

// Only the one-byte separators (blanks, line breaks, "?") can stand in the
// text: the scan reads it in place, stepping back over them to the letters a
// window ends with.
void LogSecretMatcher::FindInPlace(const char* text, size_t length,
                                   std::vector<std::pair<size_t, size_t>>& spans) const {
  const auto isSeparator = [text](size_t at) {
    return kSeparatorStart[static_cast<uint8_t>(text[at])] != 0;
  };
  // The letter before the one at at; length when there is none.
  const auto letterBefore = [&](size_t at) {
    while (at > 0) {
      if (!isSeparator(--at)) return at;
    }
    return length;
  };
  // The window's letters end at end: a jump of a shift in bytes never
  // passes more letters than that.
  size_t end = window_ - 1;
  while (end < length) {
    if (isSeparator(end)) {
      ++end;
      continue;
    }
    size_t hash = 0;
    if (!isSeparator(end - 1) && !isSeparator(end - 2)) {
      hash = BlockHash(text + end);
    } else {
      const size_t middle = letterBefore(end);
      const size_t first = middle == length ? length : letterBefore(middle);
      if (first == length) {
        ++end;
        continue;
      }
      const char block[kBlock] = {text[first], text[middle], text[end]};
      hash = BlockHash(block + kBlock - 1);
    }
    const uint8_t shift = shift_[hash];
    if (shift != 0) {
      end += shift;
      continue;
    }
    size_t start = end;
    for (size_t left = window_ - 1; left > 0 && start != length; --left) {
      start = letterBefore(start);
    }
    if (start == length) {
      ++end;
      continue;
    }
    size_t stop = 0;
    size_t longest = 0;
    const auto [from, to] = std::equal_range(ends_.begin(), ends_.end(), hash);
    for (auto at = from; at != to; ++at) {
      const Value& value = values_[static_cast<size_t>(at - ends_.begin())];
      if (value.letters.size() <= longest) continue;
      size_t byte = start;
      size_t matched = 0;
      while (matched < value.letters.size() && byte < length) {
        if (isSeparator(byte) && matched > 0) {
          ++byte;
          continue;
        }
        const char c = value.caseBlind ? static_cast<char>(kLower[static_cast<uint8_t>(text[byte])])
                                       : text[byte];
        if (c != value.letters[matched]) break;
        ++matched;
        ++byte;
      }
      if (matched == value.letters.size()) {
        longest = matched;
        stop = byte;
      }
    }
    if (longest == 0) {
      ++end;
      continue;
    }
    spans.emplace_back(start, stop);
    end = stop + window_ - 1;
  }
}

size_t LogSecretMatcher::Mask(char* text, size_t length) const {
  if (window_ == 0) return length;
  bool escapes = false;
  // A text beyond ASCII is read whole where a value is.
  if (sampled_ && !MayHoldAny(text, length, &escapes) &&
      (!widePieces_ || !HoldsHighByte(text, length))) {
    // No piece; a value only where one is too short to be looked for so.
    if (wholeSampled_ || length < window_) return length;
    const size_t masked = MaskWhole(text, length);
    // What a mask joins is read below.
    if (masked == length) return length;
    length = masked;
  } else if (length >= window_) {
    length = MaskWhole(text, length);
  }
  if ((pieces_.empty() && !widePieces_) || length < kPieceLetters) return length;
  // A mask read through joins the letters on either side of it: what was
  // masked is read again until nothing more is. Every mask stands for a
  // piece's six letters or more, so each round shortens the text and there
  // are fewer rounds than a seventh of its bytes; a text holds so many only
  // where it nests pieces inside pieces that deep. A text nesting them
  // deeper than any service or log would is built to cost a round a piece:
  // past kMostRounds it is masked whole.
  constexpr int kMostRounds = 16;
  std::vector<std::pair<size_t, size_t>> spans;
  for (int round = 1;; ++round) {
    spans.clear();
    // The escapes' lead bytes are rare in a line: without them the text
    // reads the same as it stands, and most lines hold no run of a value's
    // trigrams long enough for a piece.
    const bool escapes = HoldsEscapeLead(text, length);
    const bool narrow = !pieces_.empty() &&
                        (MayHoldPiece(text, length) || (escapes && MayHoldPieceRead(text, length)));
    const bool wide = widePieces_ && (escapes || HoldsHighByte(text, length));
    if (!narrow && !wide) break;
    if (narrow) {
      FindPieces(text, length, true, spans);
      if (escapes) FindPieces(text, length, false, spans);
    }
    if (wide) FindWidePieces(text, length, spans);
    if (spans.empty()) break;
    if (round > kMostRounds) spans.assign(1, {0, length});
    // Pieces that touch are one mask.
    MergeSpans(spans);
    length = ReplaceSpans(text, length, spans);
    if (round > kMostRounds) break;
  }
  return length;
}

size_t LogSecretMatcher::MaskWhole(char* text, size_t length) const {
  std::vector<std::pair<size_t, size_t>> spans;
  // The escapes' lead bytes are rare in a line: without them the text is
  // read where it is.
  if (!HoldsEscapeLead(text, length)) {
    FindInPlace(text, length, spans);
    if (spans.empty()) return length;
  } else {
    LetterRoom room(length);
    char* letters = room.Letters();
    const size_t lettersLength = LettersOf(text, length, letters);
    std::vector<std::pair<size_t, size_t>> found;
    Find(letters, lettersLength, found);
    if (found.empty()) return length;
    // Each occurrence's first and end letters back in the text: it runs
    // from its first letter's byte to the byte after its last letter.
    // An escape is one character of one or more letters: an occurrence that
    // begins or ends inside it takes it whole.
    spans.reserve(found.size());
    size_t letter = 0;
    size_t next = 0;
    size_t first = 0;
    bool open = false;
    for (size_t at = 0; at < length && next < found.size();) {
      const uint8_t kind = kSeparatorStart[static_cast<uint8_t>(text[at])];
      char bytes[4];
      size_t count = 1;
      // Read as LettersOf read it, from the letters it wrote.
      size_t width = kind == 2 && AwaitsByte(letters, letters + letter)
                         ? AwaitedByteAt(text + at, length - at, bytes)
                         : 0;
      const size_t separator = kind == 0 || width != 0 ? 0 : SeparatorAt(text + at, length - at);
      if (separator != 0) {
        at += separator;
        continue;
      }
      if (kind == 2 && width == 0)
        width = EscapedLetterAt(text + at, length - at, bytes, &count, false);
      if (width == 0) {
        width = 1;
        count = 1;
      }
      while (next < found.size()) {
        if (!open && found[next].first < letter + count) {
          first = spans.empty() ? at : std::max(at, spans.back().second);
          open = true;
        }
        if (!open || found[next].second > letter + count) break;
        spans.emplace_back(first, at + width);
        open = false;
        ++next;
      }
      letter += count;
      at += width;
    }
    explicit_bzero(letters, lettersLength);
  }

  return ReplaceSpans(text, length, spans);
}
