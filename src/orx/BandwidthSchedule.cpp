/*
 * Keeps two weekly tables of hourly limits, each with global limits and an enabled flag, and
 * applies their combined result to the core. Within this class 0 blocks a direction, -1 means
 * unlimited and a positive value is a limit, whereas the core takes 0 as unlimited. Loading,
 * changing a global limit and the change of the hour all lead to ApplyCurrent, which picks the
 * values for the moment. The hourly tick does nothing until Load has run.
 */
#include "orx/BandwidthSchedule.h"

#include "logging/Log.h"
#include "util/BencEntity.h"
#include "util/BencStreamWriter.h"
#include "util/BencodedDict.h"
#include "util/BencodedList.h"

namespace {

bool SystemLocalTime(time_t when, struct tm* out) {
  return localtime_r(&when, out) != nullptr;
}

// Save indexes this by schedule, so the order must match kUser and kMc.
constexpr const char* kScheduleNames[2] = {"user", "mc"};

const BencodedDict* ScheduleDict(const BencEntity* value) {
  return value != nullptr && value->IsDict() ? &value->AsDict() : nullptr;
}

// An empty list counts as absent, so callers skip ParseRules and the table stays as it was.
const BencodedList* ScheduleRules(const BencodedDict& dict, const char* key) {
  const BencEntity* value = dict.Find(key);
  if (value == nullptr || !value->IsList() || value->GetVectorUnchecked().empty()) return nullptr;
  return &value->AsList();
}

// The core keeps 0 for unlimited.
int32_t LimitFromCore(int32_t limit) {
  return limit == 0 ? -1 : limit;
}
// A blocking 0 would pass through as the core's unlimited, so ApplyRule tests for 0 before calling
// this.
int32_t LimitToCore(int32_t limit) {
  return limit == -1 ? 0 : limit;
}

}  // namespace

BandwidthSchedule::BandwidthSchedule(Core* core, LocalTime localTime)
    : core_(core), localTime_(localTime != nullptr ? localTime : SystemLocalTime) {}

// The stricter limit wins. Zero is tested first so that blocking beats unlimited: 0 with -1 gives
// 0, -1 with 500 gives 500, and 300 with 500 gives 300.
int32_t BandwidthSchedule::CombineLimits(int32_t a, int32_t b) {
  if (a == 0 || b == 0) return 0;
  if (a == -1) return b;
  if (b == -1) return a;
  return a < b ? a : b;
}

void BandwidthSchedule::Load(const BencEntity* stored) {
  LoadStored(stored);
  loaded_ = true;
  // The stored limits take effect now, not at the next hour.
  ApplyCurrent();
}

// Accepts three shapes. With no dictionary, the core's present limits become the user's globals;
// with a "user" key, both schedules are read from nested dictionaries; otherwise the dictionary
// itself is read as the kMc schedule.
void BandwidthSchedule::LoadStored(const BencEntity* stored) {
  const BencodedDict* d = ScheduleDict(stored);
  if (d == nullptr) {
    global_[kUser].up = LimitFromCore(core_->GetUploadLimit());
    global_[kUser].down = LimitFromCore(core_->GetDownloadLimit());
    return;
  }
  if (d->Find("user") != nullptr) {
    if (const BencodedDict* user = ScheduleDict(d->Find("user"))) {
      global_[kUser].up = user->GetInt("global_up", -1);
      global_[kUser].down = user->GetInt("global_down", -1);
      if (const BencodedList* rules = ScheduleRules(*user, "rules")) {
        bool changed = false;
        ParseRules(*rules, kUser, &changed);
      }
      // Read after the rules, because ParseRules switches the schedule on and would overwrite a
      // stored 0.
      enabled_[kUser] = user->GetInt("enabled", 0) != 0;
    }
    d = ScheduleDict(d->Find("mc"));
    if (d == nullptr) return;
  }
  global_[kMc].up = d->GetInt("global_up", -1);
  global_[kMc].down = d->GetInt("global_down", -1);
  if (const BencodedList* rules = ScheduleRules(*d, "rules")) {
    bool changed = false;
    ParseRules(*rules, kMc, &changed);
  }
  enabled_[kMc] = d->GetInt("enabled", 0) != 0;
}

void BandwidthSchedule::Save(BencStreamWriter& writer) const {
  writer.AddToken(BencStreamWriter::kDictStart);
  for (int index = kUser; index <= kMc; ++index) {
    writer.AddString(kScheduleNames[index]).AddToken(BencStreamWriter::kDictStart);
    writer.AddString("enabled").AddInt(enabled_[index] ? 1 : 0);
    writer.AddString("global_up").AddInt(global_[index].up);
    writer.AddString("global_down").AddInt(global_[index].down);
    writer.AddString("rules").AddToken(BencStreamWriter::kListStart);
    for (int day = 0; day < 7; ++day) {
      for (int hour = 0; hour < 24; ++hour) {
        const HourLimits& slot = slots_[index][day * 24 + hour];
        // Default slots are left out, since ParseRules fills the table with defaults before
        // reading. Others are written one hour each: slot 53 is day 2, start 5, end 6.
        if (slot == HourLimits{}) continue;
        writer.AddToken(BencStreamWriter::kDictStart);
        writer.AddString("day").AddInt(day);
        writer.AddString("start").AddInt(hour);
        writer.AddString("end").AddInt(hour + 1);
        writer.AddString("down_limit").AddInt(slot.down);
        writer.AddString("up_limit").AddInt(slot.up);
        writer.AddToken(BencStreamWriter::kDictEnd);
      }
    }
    writer.AddToken(BencStreamWriter::kListEnd);
    writer.AddToken(BencStreamWriter::kDictEnd);
  }
  writer.AddToken(BencStreamWriter::kDictEnd);
}

// Replaces the whole table and enables the schedule. Resetting currentHour_ makes the next
// successful tick apply the new rules even within the same hour.
void BandwidthSchedule::ParseRules(const BencodedList& rules, int index, bool* changed) {
  *changed = false;
  slots_[index].fill(HourLimits{});
  enabled_[index] = true;
  currentHour_ = -1;
  for (const BencEntity& element : rules.AsEntity().GetVectorUnchecked()) {
    if (!element.IsDict()) continue;
    const BencodedDict& rule = element.AsDict();
    const int32_t day = rule.GetInt("day", 0);
    const int32_t start = rule.GetInt("start", 0);
    const int32_t end = rule.GetInt("end", 0);
    const HourLimits limits{rule.GetInt("down_limit", 0), rule.GetInt("up_limit", 0)};
    // A rule without a slot of the week is skipped like one that ends
    // before it starts.
    if (start >= end || day < 0 || day > 6 || start < 0 || end > 24) continue;
    // The end hour is exclusive: day 1 from 22 to 24 fills slots 46 and 47. Where rules overlap,
    // the later one wins.
    for (int hour = start; hour < end; ++hour) {
      HourLimits& slot = slots_[index][day * 24 + hour];
      if (!(slot == limits)) *changed = true;
      slot = limits;
    }
  }
}

// Merges equal neighbouring hours into one rule: the same limits from 8 through 17 become start 8,
// end 18. Runs never cross midnight, so each day has its own rules, and default runs are omitted.
void BandwidthSchedule::SerializeRules(int index, BencodedList& list) const {
  for (int day = 0; day < 7; ++day) {
    int first = 0;
    for (int hour = 1; hour <= 24; ++hour) {
      const HourLimits& run = slots_[index][day * 24 + first];
      // Hour 24 always closes the day's last run; testing it first keeps the comparison from
      // reading the next day's slot.
      if (hour < 24 && slots_[index][day * 24 + hour] == run) continue;
      if (!(run == HourLimits{})) {
        BencodedDict* rule = list.AppendDict();
        rule->InsertInt("day", day);
        rule->InsertInt("start", first);
        rule->InsertInt("end", hour);
        rule->InsertInt("down_limit", run.down);
        rule->InsertInt("up_limit", run.up);
      }
      first = hour;
    }
  }
}

void BandwidthSchedule::ClearSchedule(int index) {
  if (!enabled_[index]) return;
  enabled_[index] = false;
  // If no schedule remains enabled, Evaluate sets only limits, so this call is what updates the
  // blocked and paused states.
  ApplyRule(HourLimits{});
  Evaluate();
}

void BandwidthSchedule::SetDownloadLimit(int32_t limit, int index) {
  // Zero would mean blocked, which a global limit can't be set to here; -1 is accepted as
  // unlimited.
  if (limit == 0) return;
  global_[index].down = limit;
  ApplyCurrent();
}

void BandwidthSchedule::SetUploadLimit(int32_t limit, int index) {
  if (limit == 0) return;
  global_[index].up = limit;
  ApplyCurrent();
}

// Days count from Monday as 0, while tm_wday counts from Sunday: Sunday gives (0 + 6) % 7 = 6 and
// Monday 0. On failure the outputs are left unset.
bool BandwidthSchedule::LocalDayAndHour(int* day, int* hour) const {
  struct tm local {};
  if (!localTime_(static_cast<time_t>(core_->Now()), &local)) return false;
  *day = (local.tm_wday + 6) % 7;
  *hour = local.tm_hour;
  return true;
}

void BandwidthSchedule::SecondsTick() {
  // Before the stored schedule is read its empty rule would replace the
  // limits the configuration file set, and the load would then keep them.
  if (!loaded_) return;
  int day = 0;
  int hour = 0;
  // Acts once per change of hour. A failed clock reading leaves currentHour_ alone, so the next
  // tick tries again.
  if (!LocalDayAndHour(&day, &hour) || hour == currentHour_) return;
  currentHour_ = hour;
  Evaluate();
}

void BandwidthSchedule::Evaluate() {
  ApplyCurrent();
}

void BandwidthSchedule::ApplyCurrent() {
  if (!enabled_[kUser] && !enabled_[kMc]) {
    ApplyGlobalRule();
    return;
  }
  int day = 0;
  int hour = 0;
  // Without a local time no slot can be chosen, so the core keeps what it has.
  if (!LocalDayAndHour(&day, &hour)) return;
  HourLimits values[2];
  for (int index = kUser; index <= kMc; ++index) {
    // A disabled schedule still takes part through its global limits: a user slot of 300 with a
    // global of 200 on the other side gives 200.
    values[index] = enabled_[index] ? slots_[index][day * 24 + hour] : global_[index];
  }
  ApplyRule({CombineLimits(values[kUser].down, values[kMc].down),
             CombineLimits(values[kUser].up, values[kMc].up)});
}

// Blocking and limiting are separate in the core: a 0 sets the block and leaves the stored limit
// untouched. Only when both directions are 0 is the core paused, and only a pause made by the
// schedule is lifted again.
void BandwidthSchedule::ApplyRule(const HourLimits& rule) {
  LogDebug(LogCategory::kCore, "Scheduler: Apply rule, download limit: %d, upload limit: %d",
           rule.down, rule.up);
  if ((rule.up == 0) != core_->IsUploadBlocked()) core_->SetUploadBlocked(rule.up == 0);
  if (rule.up != 0) core_->SetUploadLimit(LimitToCore(rule.up));
  if ((rule.down == 0) != core_->IsDownloadBlocked()) core_->SetDownloadBlocked(rule.down == 0);
  if (rule.down != 0) core_->SetDownloadLimit(LimitToCore(rule.down));
  if (rule.up == 0 && rule.down == 0) {
    if (!core_->IsPausedBySchedule()) core_->PauseBySchedule();
  } else if (core_->IsPausedBySchedule()) {
    core_->ResumeFromSchedule();
  }
}

// Touches the limits only and leaves blocks and pauses as they are.
void BandwidthSchedule::ApplyGlobalRule() {
  const int32_t down = CombineLimits(global_[kUser].down, global_[kMc].down);
  const int32_t up = CombineLimits(global_[kUser].up, global_[kMc].up);
  LogDebug(LogCategory::kCore, "Scheduler: Apply global rule, download limit: %d, upload limit: %d",
           down, up);
  core_->SetUploadLimit(LimitToCore(up));
  core_->SetDownloadLimit(LimitToCore(down));
}
