#include "gui/webui/ApiLogMasking.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "logging/LogSecrets.h"
#include "util/BencEntity.h"
#include "util/BencJsonParser.h"
#include "util/BencJsonWriter.h"
#include "util/BencMask.h"
#include "util/string/HexText.h"
#include "util/string/Utf8.h"

namespace {

// Deeper text takes the long way, which has its own limit.
constexpr int kMaxScanDepth = 64;

// One pass over JSON text in the form BencEntity::ToJson writes it, noting
// the values that the masking replaces. For that form alone the re-serialised
// text would be the input itself, so the masked text is the input with those
// values replaced. Anything else (spacing, escapes the writer does not use,
// keys out of order or escaped, numbers written otherwise, a secret that is
// not a string) stops the scan.
class WrittenJsonMasker {
 public:
  explicit WrittenJsonMasker(std::string_view text) : text_(text) {}

  bool Scan() { return Value(0, false) && at_ == text_.size(); }
  bool Changed() const { return !replacements_.empty(); }

  std::string Result() const {
    std::string out;
    out.reserve(text_.size());
    size_t copied = 0;
    for (const Replacement& replacement : replacements_) {
      out.append(text_.data() + copied, replacement.begin - copied);
      out.push_back('"');
      out.append(replacement.mask);
      out.push_back('"');
      copied = replacement.end;
    }
    out.append(text_.data() + copied, text_.size() - copied);
    return out;
  }

 private:
  struct Replacement {
    size_t begin;
    size_t end;
    const char* mask;
  };

  char Peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }

  // A replaced value takes the place of any replacement inside it.
  void Replace(size_t begin, const char* mask) {
    while (!replacements_.empty() && replacements_.back().begin >= begin) replacements_.pop_back();
    replacements_.push_back(Replacement{begin, at_, mask});
  }

  bool Value(int depth, bool inTokenList) {
    switch (Peek()) {
      case '{':
        return Object(depth + 1, inTokenList);
      case '[':
        return Array(depth + 1, inTokenList);
      case '"':
        return String(false);
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        return Number();
    }
  }

  bool Object(int depth, bool inTokenList) {
    if (depth > kMaxScanDepth) return false;
    ++at_;
    if (Peek() == '}') {
      ++at_;
      return true;
    }
    std::string_view previous;
    for (bool first = true;; first = false) {
      if (Peek() != '"') return false;
      const size_t keyBegin = at_ + 1;
      if (!String(true)) return false;
      const std::string_view key = text_.substr(keyBegin, at_ - 1 - keyBegin);
      // Byte order, no key twice: the dictionary's own order.
      if (!first && !(previous < key)) return false;
      previous = key;
      if (Peek() != ':') return false;
      ++at_;
      if (!Member(key, depth, inTokenList)) return false;
      if (Peek() == ',') {
        ++at_;
        continue;
      }
      if (Peek() != '}') return false;
      ++at_;
      return true;
    }
  }

  bool Member(std::string_view key, int depth, bool inTokenList) {
    const size_t begin = at_;
    if (inTokenList && Bencoding::IsTokenTextKey(key)) {
      if (!Value(depth, inTokenList)) return false;
      Replace(begin, "***");
      return true;
    }
    switch (Bencoding::ClassifySensitiveKey(key)) {
      case Bencoding::SensitiveKeyKind::kSecret: {
        if (Peek() != '"' || !String(false)) return false;
        // The first byte of the text; an escape there stands for a byte
        // that no access mode begins with.
        Replace(begin, Bencoding::SecretMask(text_.substr(begin + 1, at_ - begin - 2)));
        return true;
      }
      case Bencoding::SensitiveKeyKind::kCredential:
        if (!Value(depth, inTokenList)) return false;
        Replace(begin, "***");
        return true;
      case Bencoding::SensitiveKeyKind::kTokenList:
        return Value(depth, true);
      case Bencoding::SensitiveKeyKind::kNone:
        break;
    }
    return Value(depth, inTokenList);
  }

  bool Array(int depth, bool inTokenList) {
    if (depth > kMaxScanDepth) return false;
    ++at_;
    if (Peek() == ']') {
      ++at_;
      return true;
    }
    while (true) {
      if (!Value(depth, inTokenList)) return false;
      if (Peek() == ',') {
        ++at_;
        continue;
      }
      if (Peek() != ']') return false;
      ++at_;
      return true;
    }
  }

  // A string with the writer's escapes only; a key with none.
  bool String(bool isKey) {
    const size_t size = text_.size();
    ++at_;
    while (true) {
      while (size - at_ >= sizeof(uint64_t)) {
        uint64_t word;
        std::memcpy(&word, text_.data() + at_, sizeof(word));
        if (BencJson::WordNeedsEscaping(word)) break;
        at_ += sizeof(word);
      }
      if (at_ >= size) return false;
      const auto byte = static_cast<unsigned char>(text_[at_]);
      if (byte == '"') {
        ++at_;
        return true;
      }
      if (byte >= 0x80) {
        const size_t length = StrictUtf8CharacterLength(
            reinterpret_cast<const unsigned char*>(text_.data()) + at_, size - at_);
        if (length == 0) return false;
        at_ += length;
        continue;
      }
      if (byte < 0x20) return false;
      if (byte != '\\') {
        ++at_;
        continue;
      }
      if (isKey || !Escape()) return false;
    }
  }

  // The escape at at_ as the writer writes it: the short form where there
  // is one, else \u00xx in lower-case hex.
  bool Escape() {
    if (text_.size() - at_ < 2) return false;
    const char kind = text_[at_ + 1];
    if (kind != 'u') {
      if (kind == '\0' || std::strchr("\"\\btnfr", kind) == nullptr) return false;
      at_ += 2;
      return true;
    }
    if (text_.size() - at_ < 6 || text_[at_ + 2] != '0' || text_[at_ + 3] != '0') return false;
    static constexpr char kHex[] = "0123456789abcdef";
    const char* high = static_cast<const char*>(memchr(kHex, text_[at_ + 4], 16));
    const char* low = static_cast<const char*>(memchr(kHex, text_[at_ + 5], 16));
    if (high == nullptr || low == nullptr) return false;
    const size_t byte = static_cast<size_t>((high - kHex) * 16 + (low - kHex));
    if (BencJson::kEscapeAfterBackslash[byte] != 'u') return false;
    at_ += 6;
    return true;
  }

  bool Literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  bool Digits() {
    const size_t start = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    return at_ > start;
  }

  // An integer within 64 bits without "-0", or a double in the shortest
  // form that FormatDouble gives it.
  bool Number() {
    const size_t start = at_;
    if (Peek() == '-') ++at_;
    if (Peek() == '0') {
      ++at_;
    } else if (!Digits()) {
      return false;
    }
    bool isDouble = false;
    if (Peek() == '.') {
      isDouble = true;
      ++at_;
      if (!Digits()) return false;
    }
    if (Peek() == 'e' || Peek() == 'E') {
      isDouble = true;
      ++at_;
      if (Peek() == '+' || Peek() == '-') ++at_;
      if (!Digits()) return false;
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + at_;
    if (!isDouble) {
      int64_t value = 0;
      const auto result = std::from_chars(first, last, value);
      return result.ec == std::errc() && result.ptr == last && (value != 0 || *first != '-');
    }
    double value = 0;
    const auto result = std::from_chars(first, last, value);
    if (result.ec != std::errc() || result.ptr != last) return false;
    char written[BencJson::kDoubleTextSize];
    const size_t length = BencJson::FormatDouble(value, written);
    return std::string_view(written, length) == std::string_view(first, last - first);
  }

  std::string_view text_;
  size_t at_ = 0;
  std::vector<Replacement> replacements_;
};

// A query value as the HTTP server reads it: "+" a blank (in a query only),
// "%" and two hexadecimal digits of either case that byte, a "%" without
// them itself.
std::string Decoded(std::string_view value, bool plusIsBlank) {
  std::string decoded;
  decoded.reserve(value.size());
  for (size_t at = 0; at < value.size(); ++at) {
    if (plusIsBlank && value[at] == '+') {
      decoded += ' ';
    } else if (value[at] == '%' && value.size() - at > 2 && HexDigitValue(value[at + 1]) >= 0 &&
               HexDigitValue(value[at + 2]) >= 0) {
      decoded +=
          static_cast<char>(HexDigitValue(value[at + 1]) << 4 | HexDigitValue(value[at + 2]));
      at += 2;
    } else {
      decoded += value[at];
    }
  }
  return decoded;
}

// The decoded text of a URL's path or query value with its registered
// secrets masked, when it held one: a client spells a value as it likes
// ("+" or "%20", escapes of either case, characters escaped or not), which
// no registered spelling can foresee. Empty when it held none.
std::string MaskedWhenDecoded(std::string_view value, bool plusIsBlank) {
  if (value.find_first_of("%+") == std::string_view::npos) return std::string();
  std::string decoded = Decoded(value, plusIsBlank);
  const size_t length = decoded.size();
  // A mask is shorter than any value it replaces.
  const size_t masked = LogSecrets::Instance().Mask(decoded.data(), length);
  if (masked == length) {
    explicit_bzero(decoded.data(), decoded.size());
    return std::string();
  }
  decoded.resize(masked);
  return decoded;
}

}  // namespace

bool MaskWrittenJson(std::string& text) {
  WrittenJsonMasker masker(text);
  if (!masker.Scan()) return false;
  if (masker.Changed()) text = masker.Result();
  return true;
}

void MaskSensitiveJson(std::string& text) {
  // The usual text, written by us, in one pass; any other through the model.
  if (MaskWrittenJson(text)) return;
  BencJson::Parser parser;
  if (!parser.ParseText(text.data(), text.size())) return;
  BencEntity& root = parser.Root();
  if (!root.IsList() || root.AsList().GetCount() == 0) return;
  BencEntity& value = root.GetVectorUnchecked().front();
  value.RemoveSensitiveInfo();
  text = value.ToJsonString();
}

void MaskSensitiveQuery(std::string& text) {
  std::vector<std::string> items;
  size_t start = 0;
  while (true) {
    const size_t end = text.find('&', start);
    items.emplace_back(text, start, end == std::string::npos ? std::string::npos : end - start);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  bool replaced = false;
  for (std::string& item : items) {
    const size_t equals = item.find('=');
    if (item.empty() || equals == std::string::npos) continue;
    const std::string name = item.substr(0, equals);
    if (Bencoding::IsSensitiveKey(name)) {
      item = name + "=[" + name + "]";
      replaced = true;
    } else if (!MaskedWhenDecoded(std::string_view(item).substr(equals + 1), true).empty()) {
      item = name + "=" + LogSecretMatcher::kMask;
      replaced = true;
    }
  }
  if (!replaced) return;
  std::string joined;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i != 0) joined += '&';
    joined += items[i];
  }
  text = std::move(joined);
}

std::string QuotedRequestUrl(std::string_view url) {
  const size_t mark = url.find('?');
  // A path that spells a secret otherwise than the log knows it is shown
  // decoded, the secret masked.
  std::string text = MaskedWhenDecoded(url.substr(0, mark), false);
  if (text.empty()) text = url.substr(0, mark);
  if (mark != std::string::npos) {
    std::string query(url.substr(mark + 1));
    MaskSensitiveQuery(query);
    text += "?" + query;
  }
  if (LogSecrets::Instance().CutForLog(text, kMaxQuotedRequestBytes)) text += "...";
  return text;
}
