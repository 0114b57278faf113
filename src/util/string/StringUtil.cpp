#include "util/string/StringUtil.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "logging/Log.h"
#include "util/posix/PosixUtil.h"

namespace {

// Locale-free, so that every comparison documented as ASCII folding stays so.
template <typename C>
C AsciiToLower(C c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<C>(c + ('a' - 'A')) : c;
}

int ToLower(char c) {
  return tolower(static_cast<unsigned char>(c));
}

template <typename C>
C* SplitLineOf(C* text) {
  C* lineFeed = text;
  while (*lineFeed != 0 && *lineFeed != '\n') ++lineFeed;
  if (*lineFeed == 0) return nullptr;
  *lineFeed = 0;
  if (lineFeed != text && lineFeed[-1] == '\r') lineFeed[-1] = 0;
  return lineFeed + 1;
}

template <typename C>
C* SplitTokenOf(C*& cursor, C separator) {
  C* token = cursor;
  if (token == nullptr) return nullptr;
  C* at = token;
  while (*at != 0 && *at != separator) ++at;
  if (*at == 0) {
    cursor = nullptr;
  } else {
    *at = 0;
    cursor = at + 1;
  }
  return token;
}

template <typename C>
void ReplaceCharOf(C* text, C from, C to) {
  for (; *text != 0; ++text) {
    if (*text == from) *text = to;
  }
}

template <typename C>
C* TrimInPlaceOf(C* text) {
  if (text == nullptr) return nullptr;
  C* start = text;
  while (IsTrimSpace(*start)) ++start;
  size_t length = 0;
  while (start[length] != 0) ++length;
  while (length > 0 && IsTrimSpace(start[length - 1])) --length;
  memmove(text, start, length * sizeof(C));
  text[length] = 0;
  return text;
}

bool MatchesAlternative(const char* pattern, const char* patternEnd, const char* text) {
  const char* star = nullptr;
  const char* starText = nullptr;
  while (*text != 0) {
    if (pattern != patternEnd && *pattern == '*') {
      while (pattern != patternEnd && *pattern == '*') ++pattern;
      if (pattern == patternEnd) return true;
      star = pattern;
      starText = text;
    } else if (pattern != patternEnd &&
               (*pattern == '?' || AsciiToLower(*pattern) == AsciiToLower(*text))) {
      ++pattern;
      ++text;
    } else if (star != nullptr) {
      pattern = star;
      text = ++starText;
    } else {
      return false;
    }
  }
  while (pattern != patternEnd && *pattern == '*') ++pattern;
  return pattern == patternEnd;
}

}  // namespace

char* StrDup(const char* text) {
  if (text == nullptr) return nullptr;
  return static_cast<char*>(MemDup(text, strlen(text) + 1));
}

char* StrDupWithLength(const char* text, size_t* lengthOut) {
  if (text == nullptr) {
    if (lengthOut != nullptr) *lengthOut = 0;
    return nullptr;
  }
  const size_t length = strlen(text);
  if (lengthOut != nullptr) *lengthOut = length;
  return static_cast<char*>(MemDup(text, length + 1));
}

char* StrNDup(const char* text, const size_t length) {
  if (text == nullptr) {
    ASSERT_FAILED();
    return nullptr;
  }
  char* copy = static_cast<char*>(malloc(length + 1));
  if (copy == nullptr) return nullptr;
  return MemCpyTerminated(copy, text, length);
}

char* StpCpy(char* destination, const char* text) {
  return stpcpy(destination, text);
}

char* StrCopyBounded(char* destination, const char* text, const size_t size) {
  if (size == 0) {
    ASSERT_FAILED();
    return destination;
  }
  const size_t length = strnlen(text, size);
  if (length < size) return StpCpy(destination, text);
  ASSERT_FAILED();
  memcpy(destination, text, size - 1);
  destination[size - 1] = 0;
  return destination + size - 1;
}

char* MemCpyTerminated(char* destination, const void* source, const size_t length) {
  destination[length] = 0;
  memcpy(destination, source, length);
  return destination;
}

std::string MakeStdString(const size_t length, const char* bytes) {
  return std::string(bytes, length);
}

std::string StdStringFromCounted(const char* bytes, const int length) {
  if (length < 0 || (bytes == nullptr && length != 0)) {
    ASSERT_FAILED();
    return std::string();
  }
  if (length == 0) return std::string();
  return std::string(bytes, static_cast<size_t>(length));
}

char* ReplaceStrDup(char*& slot, const char* text) {
  if (text == slot) return slot;
  char* copy = StrDup(text);
  free(slot);
  slot = copy;
  return slot;
}

char* ReplaceWithStrDup(char*& slot, const char* text) {
  char* copy = StrDup(text);
  free(slot);
  slot = copy;
  return slot;
}

char* ReplaceWithStrDupNonEmpty(char*& slot, const char* text) {
  char* copy = nullptr;
  if (text != nullptr && text == slot) {
    ASSERT_FAILED();
  } else if (text != nullptr && *text != 0) {
    copy = StrDup(text);
  }
  free(slot);
  slot = copy;
  return slot;
}

char* ReplaceWithStringCopy(char*& slot, const std::string& text) {
  char* copy = text.empty() ? nullptr : StrNDup(text.data(), text.size());
  free(slot);
  slot = copy;
  return slot;
}

char* ReplaceOwnedString(char*& slot, char* text) {
  if (text != nullptr && text == slot) {
    ASSERT_FAILED();
    text = nullptr;
  }
  if (text == nullptr) text = StrDup("");
  free(slot);
  slot = text;
  return slot;
}

char* ReplaceOwnedStringNonEmpty(char*& slot, char* text) {
  if (text != nullptr && text == slot) {
    ASSERT_FAILED();
    text = nullptr;
  } else if (text != nullptr && *text == 0) {
    free(text);
    text = nullptr;
  }
  free(slot);
  slot = text;
  return slot;
}

void FreeAndNull(char*& slot) {
  free(slot);
  slot = nullptr;
}

bool StartsWith(const char* text, const char* prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

bool StartsWithNoCase(const char* text, const char* prefix) {
  if (text == nullptr || prefix == nullptr) {
    ASSERT_FAILED();
    return false;
  }
  for (; *prefix != 0; ++text, ++prefix) {
    if (ToLower(*text) != ToLower(*prefix)) return false;
  }
  return true;
}

bool EndsWith(const char* text, const char* suffix) {
  const size_t textLength = strlen(text);
  const size_t suffixLength = strlen(suffix);
  return suffixLength <= textLength &&
         memcmp(text + textLength - suffixLength, suffix, suffixLength) == 0;
}

bool EndsWithNoCase(const char* text, const char* suffix) {
  const size_t textLength = strlen(text);
  const size_t suffixLength = strlen(suffix);
  if (suffixLength > textLength) return false;
  const char* tail = text + textLength - suffixLength;
  for (size_t i = 0; i < suffixLength; ++i) {
    if (AsciiToLower(tail[i]) != AsciiToLower(suffix[i])) return false;
  }
  return true;
}

const char* FindNoCase(const char* text, const char* needle) {
  if (needle == nullptr) {
    ASSERT_FAILED();
    return nullptr;
  }
  for (; *text != 0; ++text) {
    size_t i = 0;
    while (needle[i] != 0 && ToLower(text[i]) == ToLower(needle[i])) ++i;
    if (needle[i] == 0) return text;
  }
  return nullptr;
}

const char* FindNoCaseN(const char* text, const char* needle) {
  const size_t needleLength = strlen(needle);
  for (; *text != 0; ++text) {
    if (strncasecmp(text, needle, needleLength) == 0) return text;
  }
  return nullptr;
}

const char* StrNStr(const char* text, const char* needle, const size_t n) {
  const size_t needleLength = strlen(needle);
  if (needleLength == 0) return text;
  for (size_t start = 0; start + needleLength <= n && text[start] != 0; ++start) {
    if (text[start] == needle[0] && strncmp(text + start, needle, needleLength) == 0) {
      return text + start;
    }
  }
  return nullptr;
}

const char* FindLast(const char* text, const char* needle) {
  const size_t textLength = strlen(text);
  const size_t needleLength = strlen(needle);
  if (needleLength > textLength) return nullptr;
  for (const char* at = text + textLength - needleLength;; --at) {
    if (memcmp(at, needle, needleLength) == 0) return at;
    if (at == text) return nullptr;
  }
}

const char* StrChrOrEnd(const char* text, const char c) {
  return strchrnul(text, c);
}

const char* StrChrOr(const char* text, const char c, const char* fallback) {
  const char* found = strchr(text, c);
  return found != nullptr ? found : fallback;
}

const char* SkipCommonPrefixNoCase(const char* a, const char* b) {
  if (*a == 0 || *b == 0) return a;
  if (ToLower(*a) != ToLower(*b)) return nullptr;
  while (*a != 0 && *b != 0 && ToLower(*a) == ToLower(*b)) {
    ++a;
    ++b;
  }
  return a;
}

int CompareNoCase(const char* a, const char* b) {
  return strcasecmp(a, b);
}

int CompareCStringToView(const char* text, const size_t length, const char* bytes) {
  const int result = strncmp(text, bytes, length);
  if (result != 0) return result;
  return strnlen(text, length + 1) > length ? 1 : 0;
}

int CompareViewToCString(const size_t length, const char* bytes, const char* text) {
  const int result = strncmp(bytes, text, length);
  if (result != 0) return result;
  return strnlen(text, length + 1) > length ? -1 : 0;
}

int WcsNCaseCmpAscii(const wchar_t* a, const wchar_t* b, const size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const wchar_t foldedA = AsciiToLower(a[i]);
    const wchar_t foldedB = AsciiToLower(b[i]);
    if (foldedA < foldedB) return -1;
    if (foldedA > foldedB) {
      const int64_t difference = static_cast<int64_t>(foldedA) - foldedB;
      return static_cast<int>(std::min<int64_t>(difference, INT_MAX));
    }
    if (foldedA == 0) return 0;
  }
  return 0;
}

int WcsCaseCmpAscii(const wchar_t* a, const wchar_t* b) {
  return WcsNCaseCmpAscii(a, b, static_cast<size_t>(-1));
}

bool MatchesWildcardList(const char* patterns, const char* text) {
  if (*patterns == 0) return false;
  for (const char* alternative = patterns;;) {
    const char* end = strchrnul(alternative, '|');
    if (MatchesAlternative(alternative, end, text)) return true;
    if (*end == 0) return false;
    alternative = end + 1;
  }
}

char* SplitAtChar(char* text, const char c) {
  if (text == nullptr) return nullptr;
  char* found = strchr(text, c);
  if (found == nullptr) return nullptr;
  *found = 0;
  return found + 1;
}

char* SplitLine(char* text) {
  return SplitLineOf(text);
}
wchar_t* SplitLine(wchar_t* text) {
  return SplitLineOf(text);
}

char* SplitToken(char*& cursor, const char separator) {
  return SplitTokenOf(cursor, separator);
}
wchar_t* SplitToken(wchar_t*& cursor, const wchar_t separator) {
  return SplitTokenOf(cursor, separator);
}

void ReplaceChar(char* text, const char from, const char to) {
  ReplaceCharOf(text, from, to);
}
void ReplaceChar(wchar_t* text, const wchar_t from, const wchar_t to) {
  ReplaceCharOf(text, from, to);
}

bool IsBlank(const int c) {
  return c == ' ' || c == '\t';
}

bool IsSpace(const int c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

bool IsTrimSpace(const int c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

char SkipBlanks(const char*& cursor) {
  while (IsBlank(*cursor)) ++cursor;
  return *cursor;
}

char* TrimInPlace(char* text) {
  return TrimInPlaceOf(text);
}
wchar_t* TrimInPlace(wchar_t* text) {
  return TrimInPlaceOf(text);
}

std::string TrimChars(const std::string& text, const std::string_view set) {
  return std::string(TrimView(text, set));
}

std::string TrimWhitespace(const std::string& text) {
  return TrimChars(text, " \r\n\t");
}

std::string_view TrimView(const std::string_view text, const std::string_view set) {
  const size_t first = text.find_first_not_of(set);
  if (first == std::string_view::npos) return text.substr(0, 0);
  const size_t last = text.find_last_not_of(set);
  return text.substr(first, last - first + 1);
}

int FindInMultiString(const char* list, const char* text, const bool caseSensitive) {
  if (list == nullptr) {
    ASSERT_FAILED();
    return -1;
  }
  if (text == nullptr) return -1;
  int index = 0;
  for (const char* entry = list; *entry != 0; entry += strlen(entry) + 1, ++index) {
    if ((caseSensitive ? strcmp(entry, text) : strcasecmp(entry, text)) == 0) return index;
  }
  return -1;
}

int CountMultiString(const char* list) {
  int count = 0;
  for (const char* entry = list; *entry != 0; entry += strlen(entry) + 1) ++count;
  return count;
}

const char* GetMultiStringEntry(const char* list, const int index) {
  if (index < 0) {
    ASSERT_FAILED();
    return list;
  }
  const char* entry = list;
  for (int i = 0; i < index; ++i) {
    if (*entry == 0) return nullptr;
    entry += strlen(entry) + 1;
  }
  return *entry != 0 || index == 0 ? entry : nullptr;
}

bool StringReplaceFirst(std::string& text, const std::string_view what, const std::string_view with,
                        const size_t start, size_t* foundOut) {
  const size_t found = text.find(what, start);
  if (foundOut != nullptr) *foundOut = found;
  if (found == std::string::npos) return false;
  text.replace(found, what.size(), with);
  return true;
}

void ReplaceMarkedSpans(std::string& text, const std::string_view begin, const std::string_view end,
                        const std::string_view replacement) {
  if (begin.empty()) return;
  for (size_t spanStart = text.find(begin); spanStart != std::string::npos;
       spanStart = text.find(begin, spanStart + replacement.size())) {
    const size_t endAt = text.find(end, spanStart + begin.size());
    const size_t spanEnd = endAt == std::string::npos ? text.size() : endAt + 1;
    text.replace(spanStart, spanEnd - spanStart, replacement);
  }
}

std::string XmlEscape(const char* text) {
  std::string out;
  if (text == nullptr) return out;
  for (; *text != 0; ++text) {
    switch (*text) {
      case '"':
        out += "&quot;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += *text;
    }
  }
  return out;
}

char* DoubleAmpersands(const char* text) {
  if (text == nullptr) return nullptr;
  size_t length = 0;
  for (const char* at = text; *at != 0; ++at) length += *at == '&' ? 2 : 1;
  char* copy = static_cast<char*>(malloc(length + 1));
  if (copy == nullptr) return nullptr;
  char* out = copy;
  for (; *text != 0; ++text) {
    *out++ = *text;
    if (*text == '&') *out++ = '&';
  }
  *out = 0;
  return copy;
}

void ExpandPercentCodes(std::string& out, const char* templateText, const PercentCode* table,
                        const size_t tableLength) {
  out.clear();
  for (const char* at = templateText; *at != 0; ++at) {
    if (*at != '%') {
      out += *at;
      continue;
    }
    const char code = *++at;
    if (code == 0) return;
    if (code == '%') {
      out += '%';
      continue;
    }
    const PercentCode* record = nullptr;
    for (size_t i = 0; i < tableLength && record == nullptr; ++i) {
      if (table[i].code == code) record = &table[i];
    }
    if (record == nullptr) {
      out += '%';
      out += code;
    } else if (record->text != nullptr) {
      out += record->text;
    }
  }
}
