#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "fs/jobs-monitor/BaseJobActivityMonitorSerializer.h"

// The management console's job activity report: one line per activity 1 to
// 14, in number order, each a dictionary of "name" (the activity's
// description), "info" (a job's text, or "-") and "q" (its pending detail).
// The realtime transfers-activity session serializes every watched monitor
// into one serializer and adds lines of its own before it builds the list.
//
// An activity's first text is kept; a stuck job's text replaces it. Pending
// counts add up over every monitor, whichever monitor the text came from.
class MCJobActivityMonitorSerializer final : public BaseJobActivityMonitorSerializer {
 public:
  MCJobActivityMonitorSerializer();

  void AddActivity(int32_t activity, const std::string& text) override;
  void AddStuckJob(int32_t activity, int64_t since, const std::string& description) override;
  void AddPending(int32_t activity, int64_t count) override;
  // A list of the lines.
  BencEntity Build() override;

  // No line has a text or a pending count.
  bool IsEmpty() const;

 private:
  struct Line {
    std::string info;
    int64_t pending = 0;
  };

  std::map<int32_t, Line> lines_;
};
