/*
 * Gathers activities, stuck jobs and pending counts into maps keyed by activity, then turns them
 * into one dictionary. The Add methods filter what they are given, so Build can look up each
 * stored activity's name without checking it again. Build clears nothing, and later additions join
 * what is already there.
 */
#include "fs/jobs-monitor/ApiJobActivityMonitorSerializer.h"

#include "fs/jobs-monitor/JobActivityInfo.h"

namespace {

// The generic activity says nothing of what a job does.
bool IsReported(int32_t activity) {
  // The Exists test also keeps out activity 0 and numbers beyond the table, for which
  // JobActivityInfo::Get would assert.
  return JobActivityInfo::Exists(activity) && activity != JobActivityInfo::kDetectStuck;
}

}  // namespace

void ApiJobActivityMonitorSerializer::AddActivity(int32_t activity, const std::string& text) {
  if (IsReported(activity)) active_[activity].insert(text);
}

void ApiJobActivityMonitorSerializer::AddStuckJob(int32_t activity, int64_t since,
                                                  const std::string& description) {
  if (!IsReported(activity) || activity == JobActivityInfo::kRunningScript) return;
  // The text includes the elapsed seconds, so two jobs merge into one line only when both
  // description and duration agree.
  stuck_[activity].insert(FormatStuckText(since, description));
}

void ApiJobActivityMonitorSerializer::AddPending(int32_t activity, int64_t count) {
  // Counts of several monitors add up: 3 and then 4 give 7. A zero is skipped so that it creates
  // no entry.
  if (IsReported(activity) && count != 0) pending_[activity] += count;
}

void ApiJobActivityMonitorSerializer::InsertTexts(BencodedDict& report, const char* key,
                                                  const Texts& texts) {
  if (texts.empty()) return;
  BencodedDict& byName = report.InsertDict(key)->AsDict();
  for (const auto& [activity, set] : texts) {
    BencodedList& list = byName.InsertList(JobActivityInfo::Get(activity).name)->AsList();
    for (const std::string& text : set) list.AppendString(text.c_str(), text.size());
  }
}

BencEntity ApiJobActivityMonitorSerializer::Build() {
  BencEntity report(BENC_DICT);
  InsertTexts(report.AsDict(), "active", active_);
  InsertTexts(report.AsDict(), "stuck", stuck_);
  if (!pending_.empty()) {
    BencodedDict& byName = report.AsDict().InsertDict("pending")->AsDict();
    for (const auto& [activity, count] : pending_) {
      byName.InsertInt64(JobActivityInfo::Get(activity).name, count);
    }
  }
  return report;
}
