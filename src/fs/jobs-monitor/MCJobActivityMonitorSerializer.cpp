#include "fs/jobs-monitor/MCJobActivityMonitorSerializer.h"

#include "fs/jobs-monitor/JobActivityInfo.h"

namespace {

bool IsSerialized(int32_t activity) {
  return activity != JobActivityInfo::kNone && activity != JobActivityInfo::kDetectStuck;
}

}  // namespace

MCJobActivityMonitorSerializer::MCJobActivityMonitorSerializer() {
  for (const JobActivityInfo::Record& record : JobActivityInfo::GetTable()) {
    if (record.activity != JobActivityInfo::kDetectStuck) lines_[record.activity];
  }
}

void MCJobActivityMonitorSerializer::AddActivity(int32_t activity, const std::string& text) {
  if (!IsSerialized(activity) || text.empty()) return;
  // The pending count stays: it may hold other monitors' counts.
  Line& line = lines_[activity];
  if (line.info.empty()) line.info = text;
}

void MCJobActivityMonitorSerializer::AddStuckJob(int32_t activity, int64_t since,
                                                 const std::string& description) {
  if (!IsSerialized(activity) || activity == JobActivityInfo::kRunningScript) return;
  lines_[activity].info = FormatStuckText(since, description);
}

void MCJobActivityMonitorSerializer::AddPending(int32_t activity, int64_t count) {
  if (IsSerialized(activity)) lines_[activity].pending += count;
}

BencEntity MCJobActivityMonitorSerializer::Build() {
  BencEntity list(BENC_LIST);
  for (const auto& [activity, line] : lines_) {
    if (!JobActivityInfo::Exists(activity)) continue;
    BencodedDict& item = *list.AsList().AppendDict();
    item.InsertString("name", JobActivityInfo::Get(activity).description);
    item.InsertString("info", line.info.empty() ? std::string("-") : line.info);
    item.InsertString("q", JobActivityInfo::FormatPendingDetail(activity, line.pending));
  }
  return list;
}

bool MCJobActivityMonitorSerializer::IsEmpty() const {
  for (const auto& [activity, line] : lines_) {
    if (!line.info.empty() || line.pending != 0) return false;
  }
  return true;
}
