/*
 * Passes an active job on to the serializer's own AddActivity and words the text of a stuck one:
 * with since at 100 and the core clock at 160, it ends in "works too long (60 secs)".
 */
#include "fs/jobs-monitor/BaseJobActivityMonitorSerializer.h"

#include "core/CoreClock.h"
#include "logging/Log.h"
#include "util/FormatArgs.h"

void BaseJobActivityMonitorSerializer::AddActiveJob(const Worker::Job* job) {
  if (job == nullptr) {
    ASSERT_FAILED();
    return;
  }
  AddActivity(job->GetActivity(), job->GetDescription());
}

std::string BaseJobActivityMonitorSerializer::FormatStuckText(int64_t since,
                                                              const std::string& description) {
  std::string out;
  FormatString(out, "%s, works too long (%d secs)", description.c_str(),
               static_cast<int>(CachedMonotonicSeconds() - since));
  return out;
}
