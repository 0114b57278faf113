#pragma once

#include <cstdint>
#include <memory>

#include "fs/ActivityScope.h"

// The activity ("loading") of one folder-database load, open for as long as
// the rows are read. Its text is the number of entries inserted so far and
// the rate since the previous report. Owned by the loading thread.
class LoadDbActivityScope : public ActivityScope {
 public:
  // now: the core's cached monotonic seconds at the start of the load.
  LoadDbActivityScope(const std::weak_ptr<JobActivityMonitor>& monitor, int64_t now);

  // Takes the count of inserted entries at now (cached monotonic seconds):
  // the rate is the count's growth per whole second since the previous
  // report, 0 when no whole second has passed.
  void Report(uint64_t inserted, int64_t now);

  static std::string MakeText(uint64_t inserted, uint64_t perSecond);

 private:
  uint64_t reportedCount_ = 0;
  int64_t reportedAt_;
};
