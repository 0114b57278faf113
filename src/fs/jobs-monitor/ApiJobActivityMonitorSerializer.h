#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "fs/jobs-monitor/BaseJobActivityMonitorSerializer.h"

// The local API's job activity report (get_transfer_activities): a
// dictionary with "active" and "stuck" (activity name -> its texts, sorted,
// each once) and "pending" (activity name -> count), each key present only
// when it has something. Activities 0 and 15 are left out, and activity 5
// from the stuck jobs.
class ApiJobActivityMonitorSerializer final : public BaseJobActivityMonitorSerializer {
 public:
  void AddActivity(int32_t activity, const std::string& text) override;
  void AddStuckJob(int32_t activity, int64_t since, const std::string& description) override;
  void AddPending(int32_t activity, int64_t count) override;
  BencEntity Build() override;

 private:
  using Texts = std::map<int32_t, std::set<std::string>>;
  static void InsertTexts(BencodedDict& report, const char* key, const Texts& texts);

  Texts active_;
  Texts stuck_;
  std::map<int32_t, int64_t> pending_;
};
