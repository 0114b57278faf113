#pragma once

#include <cstdint>

#include "util/FormatWriters.h"

// One conversion directive of a format as the formatter reads it. The same
// parse runs in FormatArgs and, at compile time, in CheckedFormat, so the
// check of a call's arguments and the run that reads them cannot disagree.
struct FormatDirective {
  // The C length modifiers. h, hh, j, t and z are modifiers only before an
  // integer conversion: elsewhere %h, %t and %z are conversions of their own.
  enum class Length : uint8_t {
    kNone,
    kChar,
    kShort,
    kLong,
    kLongLong,
    kMax,
    kSize,
    kPtrDiff,
    kBig
  };

  uint32_t flags = 0;
  int width = 0;
  int precision = kNoPrecision;
  bool widthFromArgument = false;      // "*": an int argument before the value
  bool precisionFromArgument = false;  // ".*": an int argument before the value
  Length length = Length::kNone;
  char conversion = 0;
  const char* end = nullptr;  // just after the conversion letter

  // The bits an integer conversion reads: 8, 16, 32 or 64.
  constexpr int IntegerBits() const {
    switch (length) {
      case Length::kChar:
        return 8;
      case Length::kShort:
        return 16;
      case Length::kNone:
        return 32;
      default:
        return 64;
    }
  }
};

constexpr bool IsIntegerConversion(char c) {
  return c == 'd' || c == 'i' || c == 'u' || c == 'x' || c == 'X' || c == 'o' || c == 'b';
}

// The letters the formatter converts; any other directive is written as it
// stands and consumes no argument.
constexpr bool IsFormatConversion(char c) {
  switch (c) {
    case 'd':
    case 'i':
    case 'u':
    case 'x':
    case 'X':
    case 'o':
    case 'b':
    case '%':
    case 't':
    case 'z':
    case 'p':
    case 'c':
    case 's':
    case 'S':
    case 'w':
    case 'W':
    case 'm':
    case 'U':
    case 'e':
    case 'B':
    case 'D':
    case 'h':
    case 'H':
    case 'R':
    case 'O':
    case 'I':
    case 'V':
    case 'A':
    case 'a':
    case 'f':
    case 'Y':
    case 'Z':
      return true;
    default:
      return false;
  }
}

namespace format_directive_detail {

constexpr uint32_t FlagOf(char c) {
  switch (c) {
    case '-':
      return FormatOption::kMinus;
    case '+':
      return FormatOption::kPlus;
    case ' ':
      return FormatOption::kSpace;
    case '#':
      return FormatOption::kHash;
    case '0':
      return FormatOption::kZero;
    case ':':
      return FormatOption::kColon;
    default:
      return 0;
  }
}

constexpr bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Widths and precisions beyond INT_MAX are cut by the limit anyway.
constexpr int ReadCount(const char*& p) {
  int64_t value = 0;
  for (; IsDigit(*p); ++p) {
    value = value * 10 + (*p - '0');
    if (value > 0x7FFFFFFF) value = 0x7FFFFFFF;
  }
  return static_cast<int>(value);
}

// The modifier at p and its size in characters; none when an h, hh, j, t or
// z is not followed by an integer conversion. l and L stay modifiers before
// any letter (%lZ reads 32 bits).
constexpr int ReadLength(const char* p, FormatDirective::Length& length) {
  using Length = FormatDirective::Length;
  const char c = *p;
  if (c != 'h' && c != 'l' && c != 'L' && c != 'j' && c != 'z' && c != 't') return 0;
  struct Modifier {
    const char* text;
    int size;
    Length length;
  };
  constexpr Modifier kModifiers[] = {
      {"hh", 2, Length::kChar}, {"h", 1, Length::kShort}, {"ll", 2, Length::kLongLong},
      {"j", 1, Length::kMax},   {"z", 1, Length::kSize},  {"t", 1, Length::kPtrDiff},
  };
  for (const Modifier& modifier : kModifiers) {
    bool matches = true;
    for (int i = 0; i < modifier.size; ++i) matches = matches && p[i] == modifier.text[i];
    if (matches && IsIntegerConversion(p[modifier.size])) {
      length = modifier.length;
      return modifier.size;
    }
  }
  if (*p == 'l' || *p == 'L') {
    length = *p == 'l' ? Length::kLong : Length::kBig;
    return 1;
  }
  return 0;
}

}  // namespace format_directive_detail

// Parses what follows a "%" at p; false when the format ends inside it.
// Reads no argument: a star only marks where one is taken.
constexpr bool ParseFormatDirective(const char* p, FormatDirective& directive) {
  using namespace format_directive_detail;
  for (uint32_t flag = 0; (flag = FlagOf(*p)) != 0; ++p) directive.flags |= flag;
  if (*p == '*') {
    ++p;
    directive.widthFromArgument = true;
  } else {
    directive.width = ReadCount(p);
  }
  if (*p == '.') {
    ++p;
    if (*p == '*') {
      ++p;
      directive.precisionFromArgument = true;
    } else if (IsDigit(*p)) {
      directive.precision = ReadCount(p);
    }
  }
  p += ReadLength(p, directive.length);
  if (*p == '\0') return false;
  directive.conversion = *p++;
  directive.end = p;
  return true;
}
