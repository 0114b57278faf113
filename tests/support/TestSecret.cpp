#include "support/TestSecret.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "support/RunTool.h"
#include "util/Base64.h"

namespace {

std::vector<std::string> MarkerForms() {
  return SpellingsOf(kTestSecretMarker);
}

// Whether the line holds any of forms.
bool HoldsAny(const std::string& line, const std::vector<std::string>& forms) {
  for (const std::string& form : forms) {
    if (line.find(form) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> SpellingsOf(const std::string& value) {
  std::vector<std::string> forms = {value};
  std::string upper;
  std::string lower;
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    for (const char digit : {kDigits[byte >> 4], kDigits[byte & 0x0F]}) {
      upper += digit;
      lower += static_cast<char>(std::tolower(static_cast<unsigned char>(digit)));
    }
  }
  forms.push_back(upper);
  forms.push_back(lower);
  for (const bool urlSafe : {false, true}) {
    for (size_t lead = 0; lead < 3; ++lead) {
      const std::string bytes = std::string(lead, '\0') + value;
      size_t length = 0;
      char* text = EncodeBase64(bytes.data(), bytes.size(), &length, false, urlSafe);
      if (text == nullptr) continue;
      const size_t first = (8 * lead + 5) / 6;
      const size_t end = (8 * (lead + value.size())) / 6;
      forms.emplace_back(text + first, end - first);
      free(text);
    }
  }
  return forms;
}

size_t LongestRunOf(const std::string& text, const std::string& value) {
  size_t longest = 0;
  for (size_t start = 0; start + longest < value.size(); ++start) {
    while (start + longest < value.size() &&
           text.find(value.data() + start, 0, longest + 1) != std::string::npos) {
      ++longest;
    }
  }
  return longest;
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecoded(const std::string& text) {
  std::string decoded;
  for (size_t at = 0; at < text.size(); ++at) {
    if (text[at] == '%' && at + 2 < text.size() && HexDigit(text[at + 1]) >= 0 &&
        HexDigit(text[at + 2]) >= 0) {
      decoded += static_cast<char>(HexDigit(text[at + 1]) * 16 + HexDigit(text[at + 2]));
      at += 2;
    } else {
      decoded += text[at];
    }
  }
  return decoded;
}

bool IsLetterOrDigit(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

// The escapes a reader reads as one character: backslashes, then n, r, t,
// u and four hex digits, x and two, three octal digits or a lone 0; an HTML
// entity, named or numeric. An escape of a letter or digit is read as it
// (*letter), one of a line break or blank ("\n", "\u000a") left out (*letter
// 0), any other as a character that is neither (*letter 1); its length, 0
// where none begins.
size_t EscapeAt(const std::string& text, size_t at, char* letter) {
  *letter = 1;
  // A backslash's escape of a break, a blank or a character that shows
  // nothing is left out, as "\n" is.
  const auto ofCode = [&](size_t length, long code) {
    if (code >= 0 && code < 0x80 && IsLetterOrDigit(static_cast<char>(code))) {
      *letter = static_cast<char>(code);
    } else if (text[at] == '\\' &&
               (code <= 0x20 || (code >= 0x7F && code <= 0xA0) || code == 0xAD ||
                (code >= 0x2000 && code <= 0x200F) || (code >= 0x2028 && code <= 0x202F) ||
                (code >= 0x205F && code <= 0x206F) || code == 0xFEFF)) {
      *letter = 0;
    }
    return length;
  };
  const auto leftOut = [&](size_t length) {
    *letter = 0;
    return length;
  };
  const auto digitsAt = [&](size_t from, size_t count, int base) -> long {
    if (from + count > text.size()) return -1;
    long code = 0;
    for (size_t digit = from; digit < from + count; ++digit) {
      const int value = HexDigit(text[digit]);
      if (value < 0 || value >= base) return -1;
      code = code * base + value;
    }
    return code;
  };
  if (text[at] == '&') {
    size_t end = at + 1;
    const bool numeric = end < text.size() && text[end] == '#';
    const bool hex =
        numeric && end + 1 < text.size() && (text[end + 1] == 'x' || text[end + 1] == 'X');
    end += numeric ? (hex ? 2 : 1) : 0;
    const size_t first = end;
    while (end < text.size() && end - first < 32 && IsLetterOrDigit(text[end])) ++end;
    if (end == first || end == text.size() || text[end] != ';') return 0;
    if (!numeric) return end + 1 - at;
    const long code = digitsAt(first, end - first, hex ? 16 : 10);
    return code < 0 ? 0 : ofCode(end + 1 - at, code);
  }
  size_t end = at;
  while (end < text.size() && text[end] == '\\') ++end;
  if (end == at || end == text.size()) return 0;
  if (text[end] == 'n' || text[end] == 'r' || text[end] == 't') return leftOut(end + 1 - at);
  if (text[end] == 'u') {
    const long code = digitsAt(end + 1, 4, 16);
    return code < 0 ? 0 : ofCode(end + 5 - at, code);
  }
  if (text[end] == 'x') {
    const long code = digitsAt(end + 1, 2, 16);
    return code < 0 ? 0 : ofCode(end + 3 - at, code);
  }
  if (text[end] >= '0' && text[end] <= '3') {
    if (const long code = digitsAt(end, 3, 8); code >= 0) return ofCode(end + 3 - at, code);
  }
  if (text[end] == '0' && (end + 1 == text.size() || text[end + 1] < '0' || text[end + 1] > '7')) {
    return leftOut(end + 1 - at);
  }
  return 0;
}

// The code of the escape of a character at at ("u" and four hex digits
// after backslashes, or a numeric HTML entity), its length to *length; -1
// where none begins.
long CharacterCodeAt(const std::string& text, size_t at, size_t* length) {
  const auto digits = [&](size_t from, size_t count, int base) -> long {
    long code = 0;
    for (size_t digit = from; digit < from + count; ++digit) {
      const int value = digit < text.size() ? HexDigit(text[digit]) : -1;
      if (value < 0 || value >= base) return -1;
      code = code * base + value;
    }
    return code;
  };
  size_t end = at;
  while (end < text.size() && text[end] == '\\') ++end;
  if (end > at && end < text.size() && text[end] == 'u') {
    *length = end + 5 - at;
    return digits(end + 1, 4, 16);
  }
  if (at + 2 >= text.size() || text[at] != '&' || text[at + 1] != '#') return -1;
  const bool hex = text[at + 2] == 'x' || text[at + 2] == 'X';
  const size_t first = at + (hex ? 3 : 2);
  const size_t stop = text.find(';', first);
  if (stop == std::string::npos || stop == first || stop - first > 7) return -1;
  *length = stop + 1 - at;
  return digits(first, stop - first, hex ? 16 : 10);
}

// Where escapes of one form at at, each of a byte, spell one character's
// UTF-8 (as a service that escapes bytes rather than characters writes it:
// "\u00c3\u00a9"), the character's bytes; else empty.
std::string EscapedUtf8At(const std::string& text, size_t at, size_t* length) {
  size_t first = 0;
  const long lead = CharacterCodeAt(text, at, &first);
  const size_t need = lead >= 0xC2 && lead <= 0xDF   ? 1
                      : lead >= 0xE0 && lead <= 0xEF ? 2
                      : lead >= 0xF0 && lead <= 0xF4 ? 3
                                                     : 0;
  if (need == 0) return {};
  std::string bytes(1, static_cast<char>(lead));
  long code = lead & (0x3F >> need);
  size_t end = at + first;
  for (size_t each = 0; each < need; ++each) {
    size_t size = 0;
    const long next =
        end < text.size() && text[end] == text[at] ? CharacterCodeAt(text, end, &size) : -1;
    if (next < 0x80 || next > 0xBF) return {};
    bytes += static_cast<char>(next);
    code = code << 6 | (next & 0x3F);
    end += size;
  }
  constexpr long kLeast[] = {0, 0x80, 0x800, 0x10000};
  if (code < kLeast[need] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {};
  *length = end - at;
  return bytes;
}

// What a reader reads of text: its letters and digits, gaps of at most
// kReadGap other characters (escapes left out) read through, a longer gap a
// NUL, which no value holds.
std::string ReadText(const std::string& text, bool caseBlind, bool wide) {
  std::string read;
  size_t gap = 0;
  for (size_t at = 0; at < text.size();) {
    char c = 0;
    size_t run = 0;
    if (const std::string bytes = wide ? EscapedUtf8At(text, at, &run) : std::string();
        !bytes.empty()) {
      if (gap > kReadGap) read += '\0';
      gap = 0;
      read += bytes;
      at += run;
      continue;
    }
    if (const size_t escape = EscapeAt(text, at, &c); escape != 0) {
      at += escape;
      if (c == 0) continue;
      if (c == 1) {
        ++gap;
        continue;
      }
    } else {
      c = text[at++];
    }
    if (!IsLetterOrDigit(c) && !(wide && static_cast<unsigned char>(c) >= 0x80)) {
      ++gap;
      continue;
    }
    if (gap > kReadGap) read += '\0';
    gap = 0;
    read += caseBlind ? static_cast<char>(std::tolower(static_cast<unsigned char>(c))) : c;
  }
  return read;
}

bool IsCaseBlind(const std::string& letters) {
  if (letters.size() < 16) return false;
  const bool base32 = std::all_of(letters.begin(), letters.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7');
  });
  const bool hex =
      std::all_of(letters.begin(), letters.end(), [](char c) { return HexDigit(c) >= 0; });
  return base32 || hex;
}

}  // namespace

size_t LongestReadRunOf(const std::string& text, const std::string& value) {
  // A value with letters beyond ASCII is read a byte at a time, each byte
  // beyond ASCII a letter's.
  const bool wide = std::any_of(value.begin(), value.end(),
                                [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  std::string letters;
  for (const char c : value) {
    if (IsLetterOrDigit(c) || (wide && static_cast<unsigned char>(c) >= 0x80)) letters += c;
  }
  const bool caseBlind = IsCaseBlind(letters);
  if (caseBlind) {
    for (char& c : letters) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  const std::string once = PercentDecoded(text);
  return std::max({LongestRunOf(ReadText(text, caseBlind, wide), letters),
                   LongestRunOf(ReadText(once, caseBlind, wide), letters),
                   LongestRunOf(ReadText(PercentDecoded(once), caseBlind, wide), letters)});
}

void ScanLogsForTestSecrets(const std::string& folder) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string testName =
      test != nullptr ? std::string(test->test_suite_name()) + "." + test->name() : "(no test)";
  const char* report = getenv("QM_TEST_SECRET_HITS");
  constexpr size_t kShownHits = 10;
  size_t hits = 0;
  static const std::vector<std::string> forms = MarkerForms();
  std::error_code ignored;
  for (auto it = std::filesystem::recursive_directory_iterator(
           folder, std::filesystem::directory_options::skip_permission_denied, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    if (!it->is_regular_file(ignored)) continue;
    const std::string name = it->path().filename().string();
    // The log's archives and the feedback parts the agent zips are what its
    // uploads send: their members are read as the log is.
    const bool isZip = ((name.starts_with("sync.log") || name.starts_with("feedback_")) &&
                        name.ends_with(".zip")) ||
                       name.ends_with(".fbc");
    const bool isLog = isZip || name.ends_with(".log") || name.ends_with(".output") ||
                       name.starts_with("sync.log");
    if (!isLog) continue;
    std::istringstream unzipped(isZip ? RunTool({"unzip", "-p", it->path().string()}).output
                                      : std::string());
    std::ifstream file;
    if (!isZip) file.open(it->path());
    std::istream& text = isZip ? static_cast<std::istream&>(unzipped) : file;
    size_t number = 0;
    for (std::string line; std::getline(text, line);) {
      ++number;
      if (!HoldsAny(line, forms)) continue;
      if (line.size() > 400) line = line.substr(0, 400) + "...";
      const std::string hit =
          testName + ": " + it->path().string() + ":" + std::to_string(number) + ": " + line;
      // Every hit goes to the report; the test's own output names the first
      // few and counts the rest.
      if (++hits <= kShownHits)
        ADD_FAILURE() << "a test secret (clear, hexadecimal or base64) in an agent's log, " << hit;
      if (report != nullptr) std::ofstream(report, std::ios::app) << hit << "\n";
    }
  }
  if (hits > kShownHits) {
    ADD_FAILURE() << hits - kShownHits << " more lines with a test secret in the clear";
  }
}

const std::vector<RegisteredValueKind>& RegisteredValueKinds() {
  static const std::vector<RegisteredValueKind> kinds = {
      {"S3 secret key", "QMtS3/seCr+tK8/yAbCdEf+GhIjKl0123456789"},
      {"Azure account key",
       "QMaz+Acc0untK3y/WvUtSrQpOnMlKjIhGfEdCbA9876543210+/abcdefghijklmnopqrstuvwxy01234567X=="},
      {"folder secret", kTestFolderSecret},
      {"session token", "QMsess/Tok+en=FwoGZXIvYXdzEJr//////////wEaDH7+c9ZJ4Q~kLm.Np_Rs-Tu"},
      {"web UI password", "QMw3b\"UI<pa&ss>'wd 9"},
      {"client secret", "QMcl~ient.Sec_ret-7788"},
  };
  return kinds;
}
