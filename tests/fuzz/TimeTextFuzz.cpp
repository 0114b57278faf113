// Readers of time and version texts that arrive from outside: the dates of
// cloud storage responses and the version texts of stored state and of the
// console. Any input must be read without a crash or a read past its end, and
// a time that reads back must format to a text that reads back the same.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "util/Version.h"
#include "util/posix/Timestamp.h"

namespace {

void CheckReadsBack(int64_t seconds, Timestamp::FormatKind format, Timestamp::ParseKind parse) {
  if (seconds == Timestamp::kParseFailed) return;
  if (Timestamp::Parse(Timestamp::Format(seconds, format), parse, false) != seconds) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A heap block of exactly the input's size, so that a read past the end shows.
  const std::unique_ptr<char[]> counted(new char[size]);
  memcpy(counted.get(), data, size);
  const std::string_view text(counted.get(), size);

  CheckReadsBack(Timestamp::Parse(text, Timestamp::ParseKind::kHttpDate, false),
                 Timestamp::FormatKind::kHttpDate, Timestamp::ParseKind::kHttpDate);
  CheckReadsBack(Timestamp::Parse(text, Timestamp::ParseKind::kIso8601, false),
                 Timestamp::FormatKind::kIso8601, Timestamp::ParseKind::kIso8601);
  // Rounded up, 9999-12-31T23:59:59.5Z is a second beyond the four-digit years.
  Timestamp::Parse(text, Timestamp::ParseKind::kHttpDate, true);
  Timestamp::Parse(text, Timestamp::ParseKind::kIso8601, true);

  Version version;
  version.Parse(text);
  version.ToString(4);
  return 0;
}
