#include "util/string/Utf8.h"

#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "logging/Log.h"
#include "util/posix/PosixUtil.h"
#include "util/posix/ThreadResultSlots.h"
#include "util/string/StringUtil.h"

namespace {

constexpr size_t kUpToNul = static_cast<size_t>(-1);
constexpr uint32_t kLargestValidValue = 0x10FFFE;
constexpr wchar_t kMicroSign = 0xB5;

bool IsContinuationByte(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

// A null text is the empty string; with a length other than "up to the NUL"
// (or 0) it is a caller error.
void CopyCounted(std::string& out, const char* text, size_t length) {
  if (text == nullptr) {
    if (length != kUpToNul && length != 0) ASSERT_FAILED();
    out.clear();
    return;
  }
  if (length == kUpToNul) length = strlen(text);
  out.assign(text, length);
}

int Utf8Status(const std::string& text) {
  return IsValidUtf8(text.size(), text.c_str()) ? 0 : -1;
}

// The multibyte length of text in the current locale, or (size_t)-1.
size_t MeasureMultibyte(const wchar_t* text) {
  mbstate_t state{};
  const wchar_t* cursor = text;
  return wcsrtombs(nullptr, &cursor, 0, &state);
}

std::wstring AsciiStandIns(const wchar_t* text) {
  std::wstring copy(text);
  for (wchar_t& c : copy) {
    if (c >= 127) c = c == kMicroSign ? L'u' : L'?';
  }
  return copy;
}

}  // namespace

int Utf8SequenceLength(const unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xC0) return 0;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  if (lead < 0xF8) return 4;
  if (lead < 0xFC) return 5;
  if (lead < 0xFE) return 6;
  return 0;
}

int Utf8LeadLength(const unsigned char byte) {
  return byte < 0x80 ? 1 : std::countl_one(byte);
}

bool IsCharacterStart(const unsigned char byte) {
  return !IsContinuationByte(byte);
}

bool IsSurrogateStart(const uint32_t value) {
  return (value & 0xFFFF) == 0xD800;
}

bool DecodeUtf8Sequence(const char* bytes, const size_t length, uint32_t* valueOut) {
  if (length == 0) return false;
  const unsigned char lead = static_cast<unsigned char>(bytes[0]);
  if (static_cast<size_t>(Utf8SequenceLength(lead)) != length) return false;
  if (length == 1) {
    *valueOut = lead;
    return true;
  }
  uint32_t value = lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    const unsigned char byte = static_cast<unsigned char>(bytes[i]);
    if (!IsContinuationByte(byte)) return false;
    value = (value << 6) | (byte & 0x3F);
  }
  *valueOut = value;
  return true;
}

bool IsValidUtf8(const size_t length, const char* text) {
  for (size_t at = 0;;) {
    // The NUL may lie at position length itself, so that byte is read too.
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    if (lead == 0) return true;
    if (at >= length) return false;
    const size_t sequence = static_cast<size_t>(Utf8SequenceLength(lead));
    if (sequence == 0 || sequence > length - at) return false;
    uint32_t value = 0;
    if (!DecodeUtf8Sequence(text + at, sequence, &value)) return false;
    if (value > kLargestValidValue || (value >= 0xD800 && value <= 0xDFFF)) return false;
    at += sequence;
  }
}

size_t StrictUtf8CharacterLength(const unsigned char* bytes, const size_t available) {
  if (available == 0) return 0;
  const unsigned char lead = bytes[0];
  if (lead < 0x80) return 1;
  // The range of the second byte narrows for the leads whose full range
  // would allow overlong forms, surrogates or values above U+10FFFF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  size_t length = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (available < length || bytes[1] < low || bytes[1] > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (!IsContinuationByte(bytes[i])) return 0;
  }
  return length;
}

size_t IncompleteUtf8TailLength(const std::string_view text) {
  if (text.empty()) return 0;
  const unsigned char last = static_cast<unsigned char>(text.back());
  if (last < 0x80) return 0;
  if (!IsContinuationByte(last)) return 1;
  size_t run = 1;
  while (run < text.size() &&
         IsContinuationByte(static_cast<unsigned char>(text[text.size() - 1 - run]))) {
    ++run;
  }
  if (run == text.size()) return run;
  const unsigned char before = static_cast<unsigned char>(text[text.size() - 1 - run]);
  return static_cast<size_t>(Utf8SequenceLength(before)) == run + 1 ? 0 : run + 1;
}

void TrimIncompleteUtf8(std::string& text) {
  text.resize(text.size() - IncompleteUtf8TailLength(text));
}

std::string CheckUtf8(const std::string& text, int* status) {
  if (status != nullptr) *status = Utf8Status(text);
  return text;
}

std::string CheckUtf8(std::string&& text, int* status) {
  if (status != nullptr) *status = Utf8Status(text);
  return std::move(text);
}

void MakeUtf8String(std::string& out, const char* text, const size_t length, int* status) {
  CopyCounted(out, text, length);
  if (status != nullptr) *status = Utf8Status(out);
}

std::string DecodeEncodedString(const std::string& text, bool* error) {
  if (error != nullptr) *error = false;
  return text;
}

std::string DecodeEncodedString(std::string&& text, bool* error) {
  if (error != nullptr) *error = false;
  return std::move(text);
}

void DecodeEncodedString(std::string& out, const char* text, const size_t length, bool* error) {
  CopyCounted(out, text, length);
  if (error != nullptr) *error = false;
}

char* DecodeEncodedText(const char* text, size_t* lengthOut, int* status, size_t length) {
  if (text == nullptr) {
    length = 0;
  } else if (length == kUpToNul) {
    length = strlen(text);
  }
  char* copy = StrNDup(text, length);
  if (lengthOut != nullptr) *lengthOut = copy != nullptr ? length : 0;
  if (status != nullptr) *status = 0;
  return copy;
}

char* DecodeEncodedText(const std::string_view text, size_t* lengthOut, int* status) {
  return DecodeEncodedText(text.empty() ? "" : text.data(), lengthOut, status, text.size());
}

char* DecodeEncodedCString(const char* text, bool* error) {
  if (error != nullptr) *error = false;
  if (text == nullptr) {
    ASSERT_FAILED();
    return nullptr;
  }
  return StrDup(text);
}

char* DecodeCodePageText(const int codePage, const char* text, size_t length, size_t* lengthOut) {
  if (lengthOut != nullptr) *lengthOut = 0;
  if (text == nullptr) return nullptr;
  if (codePage > 1) ASSERT_FAILED();
  if (length == kUpToNul) length = strlen(text);
  char* copy = static_cast<char*>(calloc(length + 1, 1));
  if (copy == nullptr) return nullptr;
  memcpy(copy, text, length);
  if (lengthOut != nullptr) *lengthOut = strnlen(copy, length);
  return copy;
}

char* Utf8DupWithLength(const char* text, size_t* lengthOut, const size_t length) {
  return DecodeEncodedText(text, lengthOut, nullptr, length);
}

char* DupUtf8(const char* text) {
  return StrDup(text);
}

char* WideToMultibyte(const wchar_t* text) {
  if (text == nullptr) return nullptr;
  std::wstring standIns;
  const wchar_t* source = text;
  size_t length = MeasureMultibyte(source);
  if (length == kUpToNul) {
    if (errno != EILSEQ) return nullptr;
    standIns = AsciiStandIns(text);
    source = standIns.c_str();
    length = MeasureMultibyte(source);
    if (length == kUpToNul) return nullptr;
  }
  char* out = static_cast<char*>(malloc(length + 1));
  if (out == nullptr) return nullptr;
  mbstate_t state{};
  if (wcsrtombs(out, &source, length + 1, &state) != length) {
    // Only a locale changed between the two calls gets here.
    ASSERT_FAILED();
    free(out);
    return nullptr;
  }
  return out;
}

wchar_t* MultibyteToWide(const char* text) {
  if (text == nullptr) return nullptr;
  const size_t length = strlen(text);
  wchar_t* out = static_cast<wchar_t*>(malloc((length + 1) * sizeof(wchar_t)));
  if (out == nullptr) return nullptr;
  mbstate_t state{};
  const char* cursor = text;
  if (mbsrtowcs(out, &cursor, length + 1, &state) == kUpToNul) out[0] = 0;
  return out;
}

wchar_t* WcsDup(const wchar_t* text) {
  if (text == nullptr) return nullptr;
  return static_cast<wchar_t*>(MemDup(text, (wcslen(text) + 1) * sizeof(wchar_t)));
}

wchar_t* WcsNDup(const wchar_t* text, const size_t count) {
  if (text == nullptr) {
    ASSERT_FAILED();
    return nullptr;
  }
  if (count >= SIZE_MAX / sizeof(wchar_t)) return nullptr;
  wchar_t* copy = static_cast<wchar_t*>(malloc((count + 1) * sizeof(wchar_t)));
  if (copy == nullptr) return nullptr;
  wmemcpy(copy, text, count);
  copy[count] = 0;
  return copy;
}

size_t WcsNLen(const wchar_t* text, const size_t count) {
  return wcsnlen(text, count);
}

size_t WcsLen(const wchar_t* text) {
  return wcslen(text);
}

const char* SetThreadText(char* text) {
  return GetThreadResultSlots().Store(ThreadResultSlots::kText, text);
}

const char* SetThreadPathText(char* text) {
  return GetThreadResultSlots().Store(ThreadResultSlots::kPathText, text);
}

const wchar_t* ToThreadWide(const char* text) {
  return GetThreadResultSlots().Store(ThreadResultSlots::kWideText, MultibyteToWide(text));
}

const char* ToThreadMultibyte(const wchar_t* text) {
  return GetThreadResultSlots().Store(ThreadResultSlots::kMultibyteText, WideToMultibyte(text));
}
