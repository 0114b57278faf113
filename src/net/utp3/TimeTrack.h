#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Utp3 {

// Condenses one connection's round-trip samples (ms) into a history of
// per-period summaries and answers with the typical and the largest value of
// the recent periods. Bucket 0 takes samples of packets acknowledged after
// one transmission; buckets 1-9 those sent more often, used only while
// bucket 0 is empty.
//
// Threads: the owning socket's dispatch thread only.
class TimeTrack {
 public:
  static constexpr size_t kBuckets = 10;
  enum Kind : uint8_t { kPrimary = 0, kFallback = 1, kNoMeasurement = 2 };

  struct Bucket {
    uint32_t largest = 0;
    uint32_t count = 0;
    uint64_t total = 0;
  };
  struct Value {
    uint32_t average = 0;
    uint32_t largest = 0;
    uint8_t kind = kNoMeasurement;
    bool operator==(const Value&) const = default;
  };

  // capacity history entries of periodMs each; initial answers until samples come.
  TimeTrack(size_t capacity, int64_t periodMs, Value initial, int64_t nowMs);

  // Counts one sample into bucket (0 to 9) and marks the tracker updated.
  void AddSample(size_t bucket, uint32_t sample);

  // The present period's summary, else the last value; changes nothing.
  Value Current() const;
  // Rotates the history up to nowMs and answers from it; the average and
  // the largest value are also kept as the last value unless nothing was
  // ever measured.
  Value Update(int64_t nowMs);
  // Update's answer as one word: average low, largest high.
  static uint64_t Pack(const Value& value) {
    return value.average | static_cast<uint64_t>(value.largest) << 32;
  }

  size_t HistorySize() const { return count_; }
  // Entry i of the history, 0 the newest.
  const Value& History(size_t i) const { return history_[(newest_ + i) % history_.size()]; }

 private:
  bool Summary(Value& out) const;
  void Push(const Value& entry);
  void Rotate(int64_t periods);

  std::array<Bucket, kBuckets> buckets_{};
  bool updated_ = false;
  std::vector<Value> history_;
  size_t newest_ = 0;
  size_t count_ = 0;
  Value last_;
  int64_t lastRotation_;
  int64_t period_;
};

}  // namespace Utp3
