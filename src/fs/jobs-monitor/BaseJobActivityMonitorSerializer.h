#pragma once

#include <cstdint>
#include <string>

#include "fs/Worker.h"
#include "util/BencEntity.h"

// What JobActivityMonitor::Serialize reports into: stuck jobs, active jobs'
// descriptions, pending counts and recent texts, per activity. A report may
// gather several monitors before it is built. Serializers live on the stack
// of the code that builds a report and are used on the core thread while
// the monitor's mutex is held: they must not call back into a monitor.
class BaseJobActivityMonitorSerializer {
 public:
  // A text of an activity: an active job's description or a recent text.
  virtual void AddActivity(int32_t activity, const std::string& text) = 0;
  // A stuck job, with the core second of its last progress.
  virtual void AddStuckJob(int32_t activity, int64_t since, const std::string& description) = 0;
  virtual void AddPending(int32_t activity, int64_t count) = 0;
  virtual BencEntity Build() = 0;

  // AddActivity with the job's activity and description; a null job is
  // reported (non-fatal assertion).
  void AddActiveJob(const Worker::Job* job);

 protected:
  BaseJobActivityMonitorSerializer() = default;
  ~BaseJobActivityMonitorSerializer() = default;
  BaseJobActivityMonitorSerializer(const BaseJobActivityMonitorSerializer&) = default;
  BaseJobActivityMonitorSerializer& operator=(const BaseJobActivityMonitorSerializer&) = default;

  // "<description>, works too long (<seconds since>)".
  static std::string FormatStuckText(int64_t since, const std::string& description);
};
