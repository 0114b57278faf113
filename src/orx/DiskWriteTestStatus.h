#pragma once

#include <atomic>
#include <cstdint>
#include <limits>

// The test-wide stop flags, the count of live steps and the byte budget of
// one disk write test, shared by its holder and every step. The flags and
// the budget are atomic (the holder sets flags on the core thread, writers
// read them and take bytes on the disk threads); activeJobs and stopTime
// change only on the core thread.
class DiskWriteTestStatus {
 public:
  static constexpr uint16_t DWS_CANCELLED = 0x01;
  static constexpr uint16_t DWS_MAX_BYTES = 0x02;
  static constexpr uint16_t DWS_MAX_TIME = 0x04;
  static constexpr uint16_t DWS_MAX_FILES = 0x08;
  static constexpr uint16_t DWS_COMPLETE = 0x10;
  // A writer's write failed: every writer stops, the holder reports the
  // writer's error message.
  static constexpr uint16_t DWS_WRITE_FAILED = 0x20;
  // The bits at which a writer stops at its next step.
  static constexpr uint16_t kStopBits =
      DWS_CANCELLED | DWS_MAX_BYTES | DWS_MAX_TIME | DWS_MAX_FILES | DWS_WRITE_FAILED;

  virtual ~DiskWriteTestStatus() = default;

  void Reset();
  void AddJob() { ++activeJobs_; }
  // The last job ending with no flag set completes the test.
  void JobFinished();
  int32_t GetActiveJobs() const { return activeJobs_; }
  // The first flag set notes the stop time.
  void SetFlag(uint16_t bits);
  uint16_t GetFlags() const { return flags_.load(); }
  int64_t GetStopTime() const { return stopTime_; }

  // The bytes the whole test may still write: writers take their block from
  // it before writing, so the test never writes beyond its byte limit.
  void SetByteBudget(uint64_t bytes) { budget_.store(bytes); }
  uint64_t GetByteBudget() const { return budget_.load(); }
  // Up to wanted bytes taken from the budget; 0 when it is spent.
  uint64_t TakeBytes(uint64_t wanted);
  // Gives back what a short write did not use.
  void ReturnBytes(uint64_t bytes) { budget_.fetch_add(bytes); }

 private:
  std::atomic<uint16_t> flags_{0};
  int32_t activeJobs_ = 0;
  int64_t stopTime_ = 0;
  std::atomic<uint64_t> budget_{std::numeric_limits<uint64_t>::max()};
};

// Steady-clock nanoseconds, the time base of the test's figures.
int64_t DiskWriteSteadyNanos();
