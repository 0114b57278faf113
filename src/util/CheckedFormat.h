#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "util/FormatDirective.h"

class ByteVector;
class SockAddr;
class StringSerializable;
struct in6_addr;

// A format checked at compile time against the types of the arguments that
// follow it, as std::format checks its strings: the directives of FormatArgs
// (FormatArgs.h) with the widths FormatDirective gives them. A call whose
// format does not match does not build; the compiler's error names one of the
// functions below, and its notes show the format from the failing directive on
// and the argument's number (the first after the format is 1). A directive
// the formatter does not know fails too: a literal percent sign is "%%".
//
// Integers are checked by width, not by sign (as -Wformat does): a 32-bit
// directive takes any integer or enum of at most 32 bits, a 64-bit one (l ll j
// z t L, %t %z %Y %Z) one of 64 bits.

// Not constexpr on purpose: reaching one stops the build.
void FormatArgumentDoesNotMatchItsDirective(int argumentNumber);
void FormatHasMoreDirectivesThanArguments(int directiveNumber);
void FormatHasMoreArgumentsThanDirectives(int argumentCount);
void FormatDirectiveIsUnknownWriteTwoPercentSignsForOne();
void FormatEndsInsideADirective();

namespace checked_format_detail {

// What an argument can stand for; a directive asks for one of these.
constexpr uint32_t kInt32 = 1u << 0;
constexpr uint32_t kInt64 = 1u << 1;
constexpr uint32_t kDouble = 1u << 2;
constexpr uint32_t kText = 1u << 3;     // a C string
constexpr uint32_t kBytes = 1u << 4;    // a pointer to bytes
constexpr uint32_t kPointer = 1u << 5;  // any object pointer
constexpr uint32_t kStringView = 1u << 6;
constexpr uint32_t kByteVector = 1u << 7;
constexpr uint32_t kObject = 1u << 8;  // a StringSerializable
constexpr uint32_t kSockAddr = 1u << 9;
constexpr uint32_t kIn6Addr = 1u << 10;

template <typename T>
constexpr bool kIsCharLike =
    std::is_same_v<T, char> || std::is_same_v<T, signed char> || std::is_same_v<T, unsigned char>;

template <typename Pointer>
constexpr uint32_t KindOfPointer() {
  using Pointee = std::remove_cv_t<std::remove_pointer_t<Pointer>>;
  if constexpr (std::is_function_v<Pointee>) {
    return 0;
  } else {
    uint32_t kinds = kPointer;
    if constexpr (kIsCharLike<Pointee>) kinds |= kText | kBytes;
    if constexpr (std::is_void_v<Pointee>) kinds |= kBytes;
    if constexpr (std::is_same_v<Pointee, std::string_view>) kinds |= kStringView;
    if constexpr (std::is_convertible_v<Pointer, const ByteVector*>) kinds |= kByteVector;
    if constexpr (std::is_convertible_v<Pointer, const StringSerializable*>) kinds |= kObject;
    if constexpr (std::is_convertible_v<Pointer, const SockAddr*>) kinds |= kSockAddr;
    return kinds;
  }
}

template <typename Argument>
constexpr uint32_t KindOf() {
  using T = std::remove_cv_t<std::decay_t<Argument>>;
  if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return kText | kBytes | kPointer | kByteVector | kObject;
  } else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
    return sizeof(T) <= 4 ? kInt32 : (sizeof(T) == 8 ? kInt64 : 0);
  } else if constexpr (std::is_floating_point_v<T>) {
    return sizeof(T) <= sizeof(double) ? kDouble : 0;
  } else if constexpr (std::is_same_v<T, in6_addr>) {
    return kIn6Addr;
  } else if constexpr (std::is_pointer_v<T>) {
    return KindOfPointer<T>();
  } else {
    return 0;
  }
}

// The kind each argument of a directive must have, in order; the count of
// them. The star arguments come first.
struct Wanted {
  uint32_t kinds[4] = {};
  int count = 0;

  constexpr void Add(uint32_t kind) { kinds[count++] = kind; }
};

constexpr uint32_t ValueKind(const FormatDirective& directive) {
  const char c = directive.conversion;
  if (IsIntegerConversion(c)) return directive.IntegerBits() == 64 ? kInt64 : kInt32;
  switch (c) {
    case 't':
    case 'z':
    case 'Y':
      return kInt64;
    case 'Z':
      return directive.length == FormatDirective::Length::kLong ? kInt32 : kInt64;
    case 'c':
    case 'I':
      return kInt32;
    case 'p':
    case 'h':
    case 'H':
      return kPointer;
    case 's':
    case 'S':
    case 'U':
    case 'e':
      return kText;
    case 'w':
    case 'W':
      return kStringView;
    case 'm':
    case 'D':
      return kBytes;
    case 'B':
    case 'R':
      return kByteVector;
    case 'O':
      return kObject;
    case 'V':
      return kIn6Addr;
    case 'A':
    case 'a':
      return kSockAddr;
    case 'f':
      return kDouble;
    default:
      return 0;
  }
}

constexpr Wanted WantedBy(const FormatDirective& directive) {
  Wanted wanted;
  if (directive.conversion == '%') return wanted;
  if (directive.widthFromArgument) wanted.Add(kInt32);
  if (directive.precisionFromArgument) wanted.Add(kInt32);
  wanted.Add(ValueKind(directive));
  if (directive.conversion == 'D') wanted.Add(kInt32);  // the count of bytes
  return wanted;
}

enum class FormatError { kNone, kMismatch, kTooFewArguments, kTooManyArguments, kUnknown, kCut };

// The first fault of a format: which, at which directive, for which argument.
struct FormatCheck {
  FormatError error = FormatError::kNone;
  const char* directive = nullptr;
  int argumentNumber = 0;
};

// given holds the kinds of the count arguments after the format.
constexpr FormatCheck CheckFormat(const char* format, const uint32_t* given, int count) {
  int used = 0;
  for (const char* p = format; *p != '\0';) {
    if (*p != '%') {
      ++p;
      continue;
    }
    FormatDirective directive;
    if (!ParseFormatDirective(p + 1, directive)) return {FormatError::kCut, p, used + 1};
    if (!IsFormatConversion(directive.conversion)) return {FormatError::kUnknown, p, used + 1};
    const Wanted wanted = WantedBy(directive);
    for (int i = 0; i < wanted.count; ++i, ++used) {
      if (used == count) return {FormatError::kTooFewArguments, p, used + 1};
      if ((wanted.kinds[i] & given[used]) == 0) return {FormatError::kMismatch, p, used + 1};
    }
    p = directive.end;
  }
  if (used != count) return {FormatError::kTooManyArguments, nullptr, used + 1};
  return {};
}

// The compiler's notes show this call with the format from the failing
// directive on and the argument's number.
consteval void ReportFormatError(const char* fromDirective, int argumentNumber, FormatError error) {
  switch (error) {
    case FormatError::kNone:
      return;
    case FormatError::kMismatch:
      FormatArgumentDoesNotMatchItsDirective(argumentNumber);
      return;
    case FormatError::kTooFewArguments:
      FormatHasMoreDirectivesThanArguments(argumentNumber);
      return;
    case FormatError::kTooManyArguments:
      FormatHasMoreArgumentsThanDirectives(argumentNumber);
      return;
    case FormatError::kUnknown:
      FormatDirectiveIsUnknownWriteTwoPercentSignsForOne();
      return;
    case FormatError::kCut:
      FormatEndsInsideADirective();
      return;
  }
  (void)fromDirective;
}

template <typename... Args>
constexpr uint32_t kKindsOf[sizeof...(Args) + 1] = {KindOf<Args>()..., 0};

// What CheckedFormat<Args...> finds in format; for tests of the check itself.
template <typename... Args>
constexpr FormatCheck CheckFormatFor(const char* format) {
  return CheckFormat(format, kKindsOf<Args...>, sizeof...(Args));
}

}  // namespace checked_format_detail

template <typename... Args>
class CheckedFormat {
 public:
  // Implicit, so that a call site passes its format as a plain literal.
  consteval CheckedFormat(const char* text) : text_(text) {
    const checked_format_detail::FormatCheck check =
        checked_format_detail::CheckFormatFor<Args...>(text);
    checked_format_detail::ReportFormatError(check.directive, check.argumentNumber, check.error);
  }

  constexpr const char* text() const { return text_; }

 private:
  const char* text_;
};

// The format parameter of a checked call: Args are deduced from the
// arguments alone.
template <typename... Args>
using FormatFor = CheckedFormat<std::type_identity_t<Args>...>;
