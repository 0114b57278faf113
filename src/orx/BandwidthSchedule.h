#pragma once

#include <array>
#include <cstdint>
#include <ctime>

class BencEntity;
class BencStreamWriter;
class BencodedList;

// The agent's weekly bandwidth schedules: "user" (index 0, the agent's own
// settings and local interfaces) and "mc" (index 1, the console's policy),
// each 7 days x 24 hourly slots of download and upload limits in KiB/s (-1
// no limit, 0 blocked), an enabled flag and global limits used while the
// schedule is disabled. Once a local hour the two are combined into one
// rule that sets the core's global limits, blocks a direction or pauses
// synchronisation. A member of the core manager, stored in sync.dat as
// "speed_schedule".
//
// Core thread only.
class BandwidthSchedule {
 public:
  struct HourLimits {
    int32_t down = -1;
    int32_t up = -1;
    bool operator==(const HourLimits& other) const { return down == other.down && up == other.up; }
  };

  // What a rule acts on: the core's global limits (0 = unlimited there),
  // its blocked flags and the schedule's pause reason.
  class Core {
   public:
    virtual ~Core() = default;
    virtual int32_t GetUploadLimit() const = 0;
    virtual int32_t GetDownloadLimit() const = 0;
    virtual void SetUploadLimit(int32_t limit) = 0;
    virtual void SetDownloadLimit(int32_t limit) = 0;
    virtual bool IsUploadBlocked() const = 0;
    virtual bool IsDownloadBlocked() const = 0;
    // On the core and on every transfer not pending deletion.
    virtual void SetUploadBlocked(bool blocked) = 0;
    virtual void SetDownloadBlocked(bool blocked) = 0;
    virtual bool IsPausedBySchedule() const = 0;
    virtual void PauseBySchedule() = 0;
    virtual void ResumeFromSchedule() = 0;
    // The wall clock's second.
    virtual int64_t Now() const = 0;
  };

  // Local time of a wall-clock second; localtime_r unless a test gives
  // another.
  using LocalTime = bool (*)(time_t when, struct tm* out);

  static constexpr int kUser = 0;
  static constexpr int kMc = 1;

  explicit BandwidthSchedule(Core* core, LocalTime localTime = nullptr);
  ~BandwidthSchedule() = default;

  // d is the stored "speed_schedule" dictionary, or null when there is none.
  // The current rule is applied at once.
  void Load(const BencEntity* d);
  // Writes the dictionary, opening and closing it.
  void Save(BencStreamWriter& writer) const;
  void ParseRules(const BencodedList& rules, int index, bool* changed);
  void SerializeRules(int index, BencodedList& list) const;
  void ClearSchedule(int index);
  void SetDownloadLimit(int32_t limit, int index);
  void SetUploadLimit(int32_t limit, int index);
  int32_t GetDownloadLimit(int index) const { return global_[index].down; }
  int32_t GetUploadLimit(int index) const { return global_[index].up; }
  bool IsEnabled(int index) const { return enabled_[index]; }
  HourLimits GetSlot(int index, int day, int hour) const { return slots_[index][day * 24 + hour]; }

  void SecondsTick();
  void Evaluate();
  void ApplyRule(const HourLimits& rule);
  void ApplyGlobalRule();

  static int32_t CombineLimits(int32_t a, int32_t b);

 private:
  using Week = std::array<HourLimits, 7 * 24>;

  void ApplyCurrent();
  void LoadStored(const BencEntity* d);
  // Monday = 0 and the hour of the local time now; false when it cannot be
  // had.
  bool LocalDayAndHour(int* day, int* hour) const;
  void ReadRules(const BencodedList& rules, int index, bool* changed);

  Core* core_;
  LocalTime localTime_;
  int32_t currentHour_ = -1;
  bool loaded_ = false;
  std::array<bool, 2> enabled_{false, false};
  std::array<Week, 2> slots_{};
  std::array<HourLimits, 2> global_{};
};
