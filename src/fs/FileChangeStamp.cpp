#include "fs/FileChangeStamp.h"

#include <cinttypes>
#include <cstdio>

namespace {

bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

bool FileChangeStamp::IsSameAs(const FileChangeStamp& other) const {
  const bool sameId = !id.IsValid() || !other.id.IsValid() || id == other.id;
  return size == other.size && sameId && SameTime(mtime, other.mtime) &&
         SameTime(ctime, other.ctime);
}

bool FileChangeStamp::MayHideChangesBetween(const timespec& start, const timespec& end) const {
  const time_t last = GetLastChange().tv_sec;
  return HasWholeSecondsOnly() && last >= start.tv_sec && last <= end.tv_sec;
}

std::string FileChangeStamp::ToString() const {
  char text[160];
  std::snprintf(text, sizeof text, "s:%" PRId64 " m:%lld.%09ld c:%lld.%09ld id:", size,
                static_cast<long long>(mtime.tv_sec), static_cast<long>(mtime.tv_nsec),
                static_cast<long long>(ctime.tv_sec), static_cast<long>(ctime.tv_nsec));
  return text + id.ToString();
}
