#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <string>

// The test-wide stop flags, the count of live steps and the byte budget of
// one disk write test, shared by its holder and every step. The flags are
// atomic (the holder sets flags on the core thread, writers read them on the
// disk threads); the budget and the free-space guard are under mutex_
// (writers take bytes on the disk threads); activeJobs and stopTime change
// only on the core thread.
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

  // The free bytes of the test's drive now; -1 when they cannot be read.
  using FreeSpace = std::function<int64_t()>;
  // Bytes written between two readings of the free space at most (or one
  // block, when larger): what others write meanwhile can take no more than
  // this from the reserve.
  static constexpr uint64_t kSpaceCheckBytes = 4ULL << 20;
  // A file system takes its blocks whole: an open file's last block, part
  // filled, and a new file's first take more than was written.
  static constexpr uint64_t kBlockSlackPerWriter = 64ULL << 10;

  // The bytes the whole test may still write: writers take their block from
  // it before writing, so the test never writes beyond its byte limit.
  void SetByteBudget(uint64_t bytes);
  uint64_t GetByteBudget() const;
  // From now on writers also keep reserve bytes free on the drive, reading
  // freeSpace as they write; writers is the count of them.
  void GuardFreeSpace(FreeSpace freeSpace, uint64_t total, uint64_t reserve, int32_t writers);
  // Up to wanted bytes taken from the budget and the free space above the
  // reserve; 0 when either is spent (SpaceStopText then says which).
  uint64_t TakeBytes(uint64_t wanted);
  // The write of taken bytes has ended having written written of them: the
  // rest goes back.
  void BytesWritten(uint64_t taken, uint64_t written);
  // Why the writers stopped before the reserve; empty while they did not.
  std::string SpaceStopText() const;

 private:
  // Under mutex_: the free space above the reserve, less what is being
  // written, read afresh; at most what may be written before the next
  // reading (wanted at least).
  uint64_t ReadHeadroom(uint64_t wanted);

  std::atomic<uint16_t> flags_{0};
  int32_t activeJobs_ = 0;
  int64_t stopTime_ = 0;
  mutable std::mutex mutex_;
  uint64_t budget_ = std::numeric_limits<uint64_t>::max();
  FreeSpace freeSpace_;
  uint64_t total_ = 0;
  uint64_t reserve_ = 0;
  uint64_t slack_ = 0;
  // Bytes writers may write before the free space is read again.
  uint64_t granted_ = 0;
  // Bytes taken whose writes have not ended: not yet gone from the free
  // space.
  uint64_t inFlight_ = 0;
  std::string spaceStopText_;
};

// Steady-clock nanoseconds, the time base of the test's figures.
int64_t DiskWriteSteadyNanos();
