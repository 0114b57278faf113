#include "util/CheckedFormat.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <string_view>

#include "net/util/SockAddr.h"
#include "util/ByteVector.h"
#include "util/StringSerializable.h"

namespace {

using checked_format_detail::CheckFormatFor;
using checked_format_detail::FormatCheck;
using checked_format_detail::FormatError;

class Named : public StringSerializable {
 public:
  std::string ToString() const override { return "named"; }
};

enum class Small : uint8_t { kOne = 1 };

// The check runs at compile time: a format that fails stops the build there.
static_assert(CheckFormatFor<const ByteVector*, long long, const char*>("FC[%R]: %lld %s").error ==
              FormatError::kNone);
static_assert(CheckFormatFor<int64_t, const char*>("%d %s").error == FormatError::kMismatch);

struct Case {
  const char* format;
  FormatCheck check;
  FormatError error;
  int argumentNumber;  // checked when error is not kNone
};

template <typename... Args>
Case Expect(const char* format, FormatError error, int argumentNumber = 0) {
  return {format, CheckFormatFor<Args...>(format), error, argumentNumber};
}

TEST(CheckedFormat, ArgumentsMatchTheirDirectivesByWidthAndKind) {
  const FormatError ok = FormatError::kNone;
  const FormatError mismatch = FormatError::kMismatch;
  const Case cases[] = {
      Expect<int, unsigned, char, bool, Small>("%d %u %c %d %x", ok),
      Expect<short, unsigned char>("%hd %hhu", ok),
      Expect<int64_t, uint64_t, long, unsigned long long>("%Ld %Lu %ld %llx", ok),
      Expect<size_t, ptrdiff_t, intmax_t, ssize_t>("%zu %td %jd %zd", ok),
      Expect<uint64_t, uint64_t, uint64_t, uint64_t, uint32_t>("%t %z %Y %Z %lZ", ok),
      Expect<const char*, char*, std::nullptr_t, const unsigned char*>("%s %S %s %U", ok),
      Expect<const void*, int*, const uint8_t*, const uint8_t*>("%p %p %h %H", ok),
      Expect<const ByteVector*, ByteVector*, const Named*, const SockAddr*, SockAddr*>(
          "%B %R %O %A %a", ok),
      Expect<in6_addr, double, float, const std::string_view*>("%V %f %.2f %w", ok),
      Expect<const uint8_t*, int, int, const char*>("%D %.*m", ok),  // %D's count, then %m
      Expect<int, int, const char*>("%*.*s %% 100%%", ok),
      Expect<>("no directive, %% only", ok),
      // Widths: the faults that shift or cut an argument.
      Expect<int64_t>("%d", mismatch, 1),
      Expect<int>("%Ld", mismatch, 1),
      Expect<unsigned>("%zu", mismatch, 1),
      Expect<int, int>("%d %lu", mismatch, 2),
      Expect<int64_t, int64_t>("%lld|%s", mismatch, 2),
      Expect<uint64_t>("%lZ", mismatch, 1),
      // Kinds.
      Expect<int>("%s", mismatch, 1),
      Expect<std::string>("%s", mismatch, 1),
      Expect<const char*>("%B", mismatch, 1),
      Expect<const int*>("%O", mismatch, 1),
      Expect<const ByteVector*>("%A", mismatch, 1),
      Expect<int>("%f", mismatch, 1),
      Expect<const char*>("%w", mismatch, 1),
      Expect<int>("%V", mismatch, 1),
      Expect<int64_t, const char*>("%*s", mismatch, 1),
      Expect<void (*)()>("%p", mismatch, 1),
      // Counts, unknown directives and a cut directive.
      Expect<int>("%d %d", FormatError::kTooFewArguments, 2),
      Expect<const uint8_t*>("%D", FormatError::kTooFewArguments, 2),
      Expect<int, int>("%d", FormatError::kTooManyArguments, 2),
      Expect<int>("%Q %d", FormatError::kUnknown, 1),
      Expect<>("%llZ", FormatError::kUnknown, 1),
      Expect<int>("%d%", FormatError::kCut, 2),
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<int>(c.check.error), static_cast<int>(c.error)) << c.format;
    if (c.error != FormatError::kNone) {
      EXPECT_EQ(c.check.argumentNumber, c.argumentNumber) << c.format;
    }
  }
}

// The notes of a failed build show the format from the failing directive on.
TEST(CheckedFormat, AFaultPointsAtItsDirective) {
  const char* format = "a %d b %s c";
  const FormatCheck check = CheckFormatFor<int, int>(format);
  ASSERT_EQ(static_cast<int>(check.error), static_cast<int>(FormatError::kMismatch));
  EXPECT_STREQ(check.directive, "%s c");
}

}  // namespace
