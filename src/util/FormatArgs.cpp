#include "util/FormatArgs.h"

#include <netinet/in.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string_view>

#include "lang/LocalizedStrings.h"
#include "logging/Log.h"
#include "logging/LogSecrets.h"
#include "net/util/SockAddr.h"
#include "util/ByteVector.h"
#include "util/FormatDirective.h"
#include "util/FormatWriters.h"
#include "util/GrowableArray.h"
#include "util/StringSerializable.h"
#include "util/posix/ThreadResultSlots.h"

using namespace FormatOption;

namespace {

constexpr size_t kMaxStackBuffer = 500000;
constexpr size_t kAppendBufferSize = 32768;
constexpr size_t kHashSize = 20;
// Widths and precisions beyond this are cut by the limit anyway.
constexpr int64_t kMaxCount = INT_MAX;

// va_list is an array type on some ABIs; wrapping it lets helpers take the
// run's arguments by reference.
struct ArgList {
  va_list list;
};

// Takes the width and precision a directive reads from its arguments.
void TakeStarArguments(ArgList& args, FormatDirective& directive) {
  if (directive.widthFromArgument) {
    const int64_t width = va_arg(args.list, int);
    if (width < 0) directive.flags |= kMinus;
    directive.width = static_cast<int>(std::min(width < 0 ? -width : width, kMaxCount));
  }
  if (directive.precisionFromArgument) directive.precision = std::max(va_arg(args.list, int), 0);
}

unsigned BaseOf(char conversion) {
  switch (conversion) {
    case 'x':
    case 'X':
      return 16;
    case 'o':
      return 8;
    case 'b':
      return 2;
    default:
      return 10;
  }
}

// Arguments narrower than int arrive promoted to int; hh and h cut them back.
uint64_t SignedArg(ArgList& args, const FormatDirective& directive) {
  switch (directive.IntegerBits()) {
    case 8:
      return static_cast<uint64_t>(int64_t{static_cast<int8_t>(va_arg(args.list, int))});
    case 16:
      return static_cast<uint64_t>(int64_t{static_cast<int16_t>(va_arg(args.list, int))});
    case 32:
      return static_cast<uint64_t>(int64_t{va_arg(args.list, int)});
    default:
      return static_cast<uint64_t>(va_arg(args.list, int64_t));
  }
}

uint64_t UnsignedArg(ArgList& args, const FormatDirective& directive) {
  switch (directive.IntegerBits()) {
    case 8:
      return static_cast<uint8_t>(va_arg(args.list, unsigned));
    case 16:
      return static_cast<uint16_t>(va_arg(args.list, unsigned));
    case 32:
      return va_arg(args.list, unsigned);
    default:
      return va_arg(args.list, uint64_t);
  }
}

// A log line's text argument of which a precision or the line's room would
// show only the first shown bytes: its registered secrets are masked in the
// whole text first, so that the cut leaves no head of one; what to show of
// the masked text. Empty when nothing is cut or the run is not a log line's.
std::string MaskedBeforeCut(const FormatSink* sink, const char* text, size_t whole, size_t shown) {
  if (!sink->maskSecrets || (shown >= whole && whole <= RoomLeft(sink))) return std::string();
  // Only the bytes a value reaching into what is shown can span: a reply of
  // megabytes logged at a precision costs its first bytes, not a copy.
  const size_t reach = std::min(shown, RoomLeft(sink)) + LogSecrets::Instance().LongestLength();
  std::string masked(text, std::min(whole, reach));
  masked.resize(LogSecrets::Instance().Mask(masked.data(), masked.size()));
  if (masked.size() > shown) masked.resize(shown);
  return masked;
}

// How many bytes of a C string argument a directive shows, and through
// wholeOut how much of the text the mask reads. In a log line a precision
// written in the format cuts a NUL-terminated text, which is masked whole;
// one taken from the arguments ("%.*s") is the length of bytes that need no
// NUL, and nothing is read past it, nor past any precision elsewhere.
size_t ShownOfCString(const FormatSink* sink, const char* text, const FormatDirective& directive,
                      size_t* wholeOut) {
  if (directive.precision < 0) {
    *wholeOut = strlen(text);
    return *wholeOut;
  }
  const size_t precision = static_cast<size_t>(directive.precision);
  const bool cutsText = sink->maskSecrets && !directive.precisionFromArgument;
  *wholeOut = cutsText ? strlen(text) : strnlen(text, precision);
  return std::min(*wholeOut, precision);
}

void WriteCString(FormatSink* sink, const char* text, const FormatDirective& directive) {
  if (text == nullptr) {
    text = "<NULL>";
  } else if (reinterpret_cast<uintptr_t>(text) <= 0xFFFF) {
    text = "<ERROR>";
  }
  size_t whole = 0;
  const size_t shown = ShownOfCString(sink, text, directive, &whole);
  const std::string masked = MaskedBeforeCut(sink, text, whole, shown);
  if (!masked.empty()) {
    WriteText(sink, masked.data(), masked.size(), directive.width, directive.flags);
    return;
  }
  WriteText(sink, text, shown, directive.width, directive.flags);
}

// A text argument of the given length, cut only by the line's room.
void WriteWholeText(FormatSink* sink, const char* text, size_t length, int width, uint32_t flags) {
  const std::string masked = MaskedBeforeCut(sink, text, length, length);
  if (!masked.empty()) {
    WriteText(sink, masked.data(), masked.size(), width, flags);
    return;
  }
  WriteText(sink, text, length, width, flags);
}

// %U and %e: the first precision bytes of a C string.
void WriteEncodedCString(FormatSink* sink, const char* text, const FormatDirective& directive) {
  if (text == nullptr) {
    WriteBytes(sink, "<NULL>", 6);
    return;
  }
  size_t whole = 0;
  size_t length = ShownOfCString(sink, text, directive, &whole);
  const std::string masked = MaskedBeforeCut(sink, text, whole, length);
  if (!masked.empty()) {
    text = masked.data();
    length = masked.size();
  }
  if (directive.conversion == 'U') {
    WriteUrlEncoded(sink, text, length);
  } else {
    WritePercentEncoded(sink, text, length);
  }
}

// 20 bytes as five groups of eight hexadecimal digits, each group preceded
// by "0x" when asked.
void WriteHash(FormatSink* sink, const uint8_t* hash, bool upperCase, bool withPrefix) {
  const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
  char text[kHashSize * 2 + 10];
  size_t length = 0;
  for (size_t i = 0; i < kHashSize; ++i) {
    if (withPrefix && i % 4 == 0) {
      text[length++] = '0';
      text[length++] = 'x';
    }
    text[length++] = digits[hash[i] >> 4];
    text[length++] = digits[hash[i] & 0x0F];
  }
  WriteBytes(sink, text, length);
}

struct RateStep {
  uint64_t belowBits;
  double divisor;
  const char* label;
  int decimals;
};

// The thresholds are powers of two while the divisors are powers of ten.
constexpr RateStep kRateSteps[] = {
    {uint64_t{1} << 20, 1e3, "Kb", 0}, {uint64_t{10} << 20, 1e6, "Mb", 1},
    {uint64_t{1} << 30, 1e6, "Mb", 0}, {uint64_t{10} << 30, 1e9, "Gb", 2},
    {UINT64_MAX, 1e9, "Gb", 1},
};

void WriteBitRate(FormatSink* sink, uint64_t bytesPerSecond, const FormatDirective& directive) {
  const uint64_t start = sink->position;
  const uint64_t bits = bytesPerSecond * 8;
  const RateStep* step = std::end(kRateSteps) - 1;
  for (const RateStep& candidate : kRateSteps) {
    if (bits < candidate.belowBits) {
      step = &candidate;
      break;
    }
  }
  WriteDouble(sink, 0, directive.precision >= 0 ? directive.precision : step->decimals,
              directive.flags | kNoPointAtZero, static_cast<double>(bits) / step->divisor);
  WriteBytes(sink, " ", 1);
  WriteBytes(sink, step->label, 2);
  WritePadding(sink, start, directive.width);
}

// String ids of the size units 1024^1 (kB) to 1024^6 (EB).
constexpr int kSizeLabelIds[] = {3, 4, 2, 6, 5, 1};

void WriteSize(FormatSink* sink, uint64_t bytes, const FormatDirective& directive) {
  const uint64_t start = sink->position;
  int unit = 1;  // the power of 1024; kB also below 1 MiB
  while (unit < 6 && bytes >> (10 * (unit + 1)) != 0) ++unit;
  // The size in hundredths of the unit, truncated.
  const auto hundredths =
      static_cast<uint64_t>((static_cast<unsigned __int128>(bytes) * 100) >> (10 * unit));

  uint64_t value = hundredths / 10;
  int decimals = 1;
  if (directive.flags & kHash) {
    const bool twoDecimals = unit == 6 || (hundredths != 0 && hundredths < 1000);
    if (twoDecimals) {
      value = hundredths;
      decimals = 2;
    } else if (unit < 5 && hundredths >= 10000) {
      value = hundredths / 100;
      decimals = 0;
    }
  }
  const uint32_t options = directive.flags & ~(kHash | kColon);
  if (decimals == 0) {
    WriteInteger(sink, value, 10, 0, kNoPrecision, options);
  } else {
    WriteInteger(sink, value, 10, 0, decimals, options | kColon);
  }
  WriteBytes(sink, " ", 1);
  const char* label = GetLocalizedString(kSizeLabelIds[unit - 1]);
  WriteBytes(sink, label, strlen(label));
  WritePadding(sink, start, directive.width);
}

void Convert(FormatSink* sink, const FormatDirective& directive, ArgList& args) {
  const int width = directive.width;
  const int precision = directive.precision;
  const uint32_t flags = directive.flags;
  switch (directive.conversion) {
    case '%':
      WriteBytes(sink, "%", 1);
      return;
    case 'd':
    case 'i':
      WriteInteger(sink, SignedArg(args, directive), 10, width, precision, flags | kSigned);
      return;
    case 'u':
    case 'x':
    case 'X':
    case 'o':
    case 'b':
      WriteInteger(sink, UnsignedArg(args, directive), BaseOf(directive.conversion), width,
                   precision, directive.conversion == 'X' ? flags | kUpperCase : flags);
      return;
    case 't':
    case 'z':
      WriteInteger(sink, va_arg(args.list, uint64_t), 10, width, precision, flags);
      return;
    case 'p':
      WriteInteger(sink, reinterpret_cast<uintptr_t>(va_arg(args.list, const void*)), 16, width,
                   precision < 0 ? 16 : precision, flags | kHash);
      return;
    case 'c': {
      const char c = static_cast<char>(va_arg(args.list, int));
      WriteText(sink, &c, 1, width, flags);
      return;
    }
    case 's':
    case 'S':
      WriteCString(sink, va_arg(args.list, const char*), directive);
      return;
    case 'w':
    case 'W': {
      const auto* text = va_arg(args.list, const std::string_view*);
      if (text != nullptr) WriteWholeText(sink, text->data(), text->size(), width, flags);
      return;
    }
    case 'm': {
      const char* bytes = va_arg(args.list, const char*);
      if (bytes != nullptr && precision > 0) WriteText(sink, bytes, precision, width, flags);
      return;
    }
    case 'U':
    case 'e':
      WriteEncodedCString(sink, va_arg(args.list, const char*), directive);
      return;
    case 'B': {
      const auto* bytes = va_arg(args.list, const ByteVector*);
      if (bytes != nullptr) WriteHexBytes(sink, bytes->data(), bytes->size());
      return;
    }
    case 'D': {
      const auto* bytes = va_arg(args.list, const uint8_t*);
      const int count = va_arg(args.list, int);
      if (bytes != nullptr && count > 0) WriteHexBytes(sink, bytes, count);
      return;
    }
    case 'h':
    case 'H': {
      const auto* hash = va_arg(args.list, const uint8_t*);
      if (hash != nullptr) WriteHash(sink, hash, directive.conversion == 'H', (flags & kHash) != 0);
      return;
    }
    case 'R': {
      const auto* tag = va_arg(args.list, const ByteVector*);
      if (tag != nullptr) {
        WriteText(sink, reinterpret_cast<const char*>(tag->data()), tag->size(), 0, 0);
      }
      return;
    }
    case 'O': {
      const auto* object = va_arg(args.list, const StringSerializable*);
      if (object != nullptr) {
        const std::string text = object->ToString();
        WriteWholeText(sink, text.data(), text.size(), 0, 0);
      }
      return;
    }
    case 'I':
      WriteIPv4(sink, va_arg(args.list, unsigned), width, precision, flags);
      return;
    case 'V': {
      const in6_addr address = va_arg(args.list, in6_addr);
      WriteIPv6(sink, address.s6_addr, width, precision, flags);
      return;
    }
    case 'A':
    case 'a': {
      const auto* address = va_arg(args.list, const SockAddr*);
      if (address == nullptr) {
        ASSERT_FAILED();
        return;
      }
      WriteSockAddr(sink, *address, width, precision,
                    directive.conversion == 'A' ? flags | kWithPort : flags);
      return;
    }
    case 'f':
      WriteDouble(sink, width, precision, flags, va_arg(args.list, double));
      return;
    case 'Y':
      WriteBitRate(sink, va_arg(args.list, uint64_t), directive);
      return;
    case 'Z':
      WriteSize(sink,
                directive.length == FormatDirective::Length::kLong ? va_arg(args.list, unsigned)
                                                                   : va_arg(args.list, uint64_t),
                directive);
      return;
    default:
      return;
  }
}

// Heap storage, optionally starting in a caller's buffer: the text stays in
// that buffer while it fits (with room for the NUL), and moves to the array
// on the first write that does not.
struct HeapSink : FormatSink {
  GrowableArray array;
  char* fixed = nullptr;
  size_t fixedUsed = 0;
  size_t fixedSize = 0;
  bool inArray = false;
};

void WriteToHeap(FormatSink* sink, const char* bytes, uint32_t length) {
  auto* self = static_cast<HeapSink*>(sink);
  if (!self->inArray) {
    if (self->fixedUsed + length < self->fixedSize) {
      memcpy(self->fixed + self->fixedUsed, bytes, length);
      self->fixedUsed += length;
      return;
    }
    self->array.AppendBytes(self->fixed, self->fixedUsed);
    self->inArray = true;
  }
  self->array.AppendBytes(bytes, length);
}

}  // namespace

size_t GetMaxStackBuffer() {
  return kMaxStackBuffer;
}

void FormatArgs(FormatSink* sink, const char* format, va_list args) {
  ArgList list;
  va_copy(list.list, args);
  const char* p = format;
  while (true) {
    if (sink->position >= sink->limit) {
      if (sink->position > sink->limit) ASSERT_FAILED();
      break;
    }
    const char* literal = p;
    while (*p != '\0' && *p != '%') ++p;
    WriteBytes(sink, literal, p - literal);
    if (*p == '\0') break;
    const char* const start = p;
    FormatDirective directive;
    if (!ParseFormatDirective(p + 1, directive)) break;
    p = directive.end;
    if (!IsFormatConversion(directive.conversion)) {
      WriteBytes(sink, start, p - start);
      continue;
    }
    TakeStarArguments(list, directive);
    Convert(sink, directive, list);
  }
  va_end(list.list);
}

size_t VFormatToBuffer(char* buffer, size_t size, const char* format, va_list args) {
  if (size == 0) {
    ASSERT_FAILED();
    return 0;
  }
  BufferSink sink(buffer, size - 1);
  FormatArgs(&sink, format, args);
  *sink.cursor = '\0';
  return sink.position;
}

size_t FormatToBuffer(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const size_t length = VFormatToBuffer(buffer, size, format, args);
  va_end(args);
  return length;
}

char* VFormatToBufferOrNew(char* buffer, size_t size, const char* format, size_t* lengthOut,
                           va_list args, bool forLog) {
  HeapSink sink;
  sink.escapeControls = forLog;
  sink.maskSecrets = forLog;
  sink.write = WriteToHeap;
  sink.writeCodes = WriteCodesAsBytes;
  sink.limit = kMaxFormattedText;
  sink.fixed = buffer;
  sink.fixedSize = buffer != nullptr ? size : 0;
  sink.inArray = sink.fixedSize == 0;
  FormatArgs(&sink, format, args);
  if (lengthOut != nullptr) *lengthOut = sink.position;
  if (!sink.inArray) {
    sink.fixed[sink.fixedUsed] = '\0';
    return sink.fixed;
  }
  return sink.array.DetachCString();
}

char* VFormatToNewStringWithLength(const char* format, size_t* lengthOut, va_list args) {
  return VFormatToBufferOrNew(nullptr, 0, format, lengthOut, args);
}

char* VFormatToNewString(const char* format, va_list args) {
  return VFormatToBufferOrNew(nullptr, 0, format, nullptr, args);
}

char* FormatToNewString(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char* text = VFormatToNewString(format, args);
  va_end(args);
  return text;
}

char* FormatToNewStringWithLength(size_t* lengthOut, const char* format, ...) {
  va_list args;
  va_start(args, format);
  char* text = VFormatToNewStringWithLength(format, lengthOut, args);
  va_end(args);
  return text;
}

const char* FormatToThreadString(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char* text = VFormatToNewString(format, args);
  va_end(args);
  return GetThreadResultSlots().Store(ThreadResultSlots::kFormattedText, text);
}

int PrintToStdout(const char* format, ...) {
  va_list args;
  va_start(args, format);
  size_t length = 0;
  char* text = VFormatToNewStringWithLength(format, &length, args);
  va_end(args);
  fwrite(text, 1, length, stdout);
  free(text);
  return 0;
}

void FormatString(std::string& out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  char* text = VFormatToNewString(format, args);
  va_end(args);
  out.assign(text);
  free(text);
}

void* AppendFormat(GrowableArray* array, const char* format, ...) {
  char buffer[kAppendBufferSize];
  va_list args;
  va_start(args, format);
  const size_t length = VFormatToBuffer(buffer, sizeof(buffer), format, args);
  va_end(args);
  return array->AppendBytes(buffer, length);
}
