#include "logging/LogSecretMatcher.h"

#include <string.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <tuple>

namespace {

// Windows longer than this gain little and would not fit the shift table's
// bytes.
constexpr size_t kMostWindow = 64;
// Lines up to this long drop their separators on the stack.
constexpr size_t kStackLetters = 2048;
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
  return (code >= 0 && code <= 0x20) || code == 0x85 || code == 0xA0 ||
         (code >= 0x200B && code <= 0x200D) || code == 0x2028 || code == 0x2029 || code == 0x202F ||
         code == 0x2060 || code == 0xFEFF;
}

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

// The UTF-8 bytes of code written to out (room for four); how many, 0 for
// a code that is no character.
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

// An escape of a character of a value that begins at text (rest bytes
// readable there), where no separator does: a percent-encoded byte, JSON's
// "\u0041" and "\/" (any run of backslashes before a mark, as a text
// escaped again has), an XML character reference or one of XML's five named
// entities. The character's bytes go to out (room for four), their count
// to count; the escape's length, 0 where none begins. A service may escape
// any character, not only those its format must: a value is read as what
// its escapes stand for, as anyone reading the text would.
size_t EscapedLetterAt(const char* text, size_t rest, char* out, size_t* count) {
  if (text[0] == '%') {
    if (rest < 3 || HexValue(text[1]) < 0 || HexValue(text[2]) < 0) return 0;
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
    if (letter != 'u' || rest - slashes < 5) return 0;
    const long code = FourHexDigits(text + slashes + 1);
    if (code < 0) return 0;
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
  if (length == 0) return 0;
  *count = Utf8Of(code, out);
  return *count == 0 ? 0 : length;
}

// The bytes at text that are not separators, escapes read as what they
// stand for, written to out (which has room for length bytes: no escape is
// shorter than its character); how many.
size_t LettersOf(const char* text, size_t length, char* out) {
  size_t written = 0;
  for (size_t at = 0; at < length;) {
    const uint8_t kind = kSeparatorStart[static_cast<uint8_t>(text[at])];
    if (kind == 2) {
      const size_t separator = LogSecretMatcher::SeparatorAt(text + at, length - at);
      if (separator != 0) {
        at += separator;
        continue;
      }
      size_t count = 0;
      const size_t escape = EscapedLetterAt(text + at, length - at, out + written, &count);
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

}  // namespace

size_t LogSecretMatcher::SeparatorAt(const char* text, size_t rest) {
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
    if (letter != 'u' || rest - slashes < 5) return 0;
    const long code = FourHexDigits(text + slashes + 1);
    return code >= 0 && IsBreakingCode(code) ? slashes + 5 : 0;
  }
  if (text[0] == '%') {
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
    return SeparatorAt(bytes, width) == width ? 3 * width : 0;
  }
  if (byte >= 0x80) {
    // The character's UTF-8 bytes: two or three here.
    const auto next = [text](size_t at) { return static_cast<uint8_t>(text[at]); };
    if (byte == 0xC2) return rest >= 2 && IsBreakingCode(next(1)) ? 2 : 0;
    if (rest < 3 || (next(1) & 0xC0) != 0x80 || (next(2) & 0xC0) != 0x80) return 0;
    const long code = (long{byte} & 0x0F) << 12 | (long{next(1)} & 0x3F) << 6 | (next(2) & 0x3F);
    return IsBreakingCode(code) ? 3 : 0;
  }
  if (rest >= 6 && memcmp(text, "&nbsp;", 6) == 0) return 6;
  // "&#10;", "&#x0A;".
  if (rest < 4) return 0;
  long code = 0;
  const size_t length = NumericReferenceAt(text, rest, &code);
  return length != 0 && IsBreakingCode(code) ? length : 0;
}

size_t LogSecretMatcher::BlockHash(const char* end) {
  const auto byte = [end](int back) {
    return static_cast<size_t>(kLower[static_cast<unsigned char>(end[-back])]);
  };
  return ((byte(2) << 10) ^ (byte(1) << 5) ^ byte(0)) & (kTableSize - 1);
}

LogSecretMatcher::LogSecretMatcher(std::vector<std::string> values) {
  std::vector<Value> kept;
  for (std::string& value : values) {
    Value each;
    each.letters.resize(value.size());
    each.letters.resize(LettersOf(value.data(), value.size(), each.letters.data()));
    explicit_bzero(value.data(), value.size());
    if (each.letters.size() < kLeastLength) {
      explicit_bzero(each.letters.data(), each.letters.size());
      continue;
    }
    each.caseBlind = IsCaseBlindAlphabet(each.letters);
    if (each.caseBlind) {
      for (char& c : each.letters) c = static_cast<char>(kLower[static_cast<uint8_t>(c)]);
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
}

LogSecretMatcher::~LogSecretMatcher() {
  for (Value& value : values_) explicit_bzero(value.letters.data(), value.letters.size());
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
  if (window_ == 0 || length < window_) return length;
  std::vector<std::pair<size_t, size_t>> spans;
  // The escapes' lead bytes are rare in a line: without them the text is
  // read where it is.
  if (!HoldsEscapeLead(text, length)) {
    FindInPlace(text, length, spans);
    if (spans.empty()) return length;
  } else {
    char onStack[kStackLetters];
    std::unique_ptr<char[]> onHeap;
    char* letters = onStack;
    if (length > kStackLetters) {
      onHeap = std::make_unique<char[]>(length);
      letters = onHeap.get();
    }
    const size_t lettersLength = LettersOf(text, length, letters);
    std::vector<std::pair<size_t, size_t>> found;
    Find(letters, lettersLength, found);
    if (found.empty()) return length;
    explicit_bzero(letters, lettersLength);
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
      const size_t separator = kind == 0 ? 0 : SeparatorAt(text + at, length - at);
      if (separator != 0) {
        at += separator;
        continue;
      }
      char bytes[4];
      size_t count = 1;
      size_t width = kind == 2 ? EscapedLetterAt(text + at, length - at, bytes, &count) : 0;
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
  }

  // Bytes before read are final and end at written; what lies from read on
  // is still the original text.
  size_t written = 0;
  size_t read = 0;
  for (const auto& [start, stop] : spans) {
    memmove(text + written, text + read, start - read);
    written += start - read;
    memcpy(text + written, kMask, kMaskLength);
    written += kMaskLength;
    read = stop;
  }
  memmove(text + written, text + read, length - read);
  return written + (length - read);
}
