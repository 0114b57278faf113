#pragma once

#include <cstdint>

// A periodic trigger in monotonic seconds of the core thread: due when the
// period is not -1 and at least a period has passed since the last fire.
// A plain value; core thread.
class TimeTrigger {
 public:
  TimeTrigger(int64_t period, int64_t last) : last_(last), period_(period) {}
  virtual ~TimeTrigger() = default;

  bool IsDue(int64_t now) const { return period_ != -1 && now - last_ >= period_; }
  virtual void Restart(int64_t now) { last_ = now; }

  int64_t Last() const { return last_; }
  void SetLast(int64_t last) { last_ = last; }
  int64_t Period() const { return period_; }
  void SetPeriod(int64_t period) { period_ = period; }

 private:
  int64_t last_;
  int64_t period_;
};

// Fires once: a restart also disarms it until the period is set again.
class OneShotTimeTrigger : public TimeTrigger {
 public:
  using TimeTrigger::TimeTrigger;
  void Restart(int64_t now) override {
    TimeTrigger::Restart(now);
    SetPeriod(-1);
  }
};
