#include "fs/LoadDbActivityScope.h"

#include <cinttypes>
#include <cstdio>
#include <string>

#include "fs/jobs-monitor/JobActivityInfo.h"

LoadDbActivityScope::LoadDbActivityScope(const std::weak_ptr<JobActivityMonitor>& monitor,
                                         int64_t now)
    : ActivityScope(JobActivityInfo::kLoading, monitor, MakeText(0, 0)), reportedAt_(now) {}

void LoadDbActivityScope::Report(uint64_t inserted, int64_t now) {
  const int64_t elapsed = now - reportedAt_;
  const uint64_t grown = inserted >= reportedCount_ ? inserted - reportedCount_ : 0;
  const uint64_t perSecond = elapsed > 0 ? grown / static_cast<uint64_t>(elapsed) : 0;
  reportedCount_ = inserted;
  reportedAt_ = now;
  SetText(MakeText(inserted, perSecond));
  Touch();
}

std::string LoadDbActivityScope::MakeText(uint64_t inserted, uint64_t perSecond) {
  char text[96];
  std::snprintf(text, sizeof(text), "loaded %" PRIu64 " files ( %" PRIu64 " files/second) ",
                inserted, perSecond);
  return text;
}
