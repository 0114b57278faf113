#include "net/utp3/TimeTrack.h"

#include <algorithm>

namespace Utp3 {

TimeTrack::TimeTrack(size_t capacity, int64_t periodMs, Value initial, int64_t nowMs)
    : history_(capacity),
      last_(initial),
      lastRotation_(nowMs),
      period_(std::max<int64_t>(1, periodMs)) {}

void TimeTrack::AddSample(size_t bucket, uint32_t sample) {
  Bucket& b = buckets_[bucket];
  b.total += sample;
  ++b.count;
  b.largest = std::max(b.largest, sample);
  updated_ = true;
}

bool TimeTrack::Summary(Value& out) const {
  for (size_t i = 0; i < kBuckets; ++i) {
    const Bucket& b = buckets_[i];
    if (b.count == 0) continue;
    const auto average = static_cast<uint32_t>(b.total / b.count);
    out = {average == 0 ? 1 : average, b.largest == 0 ? 1 : b.largest,
           static_cast<uint8_t>(i == 0 ? kPrimary : kFallback)};
    return true;
  }
  return false;
}

TimeTrack::Value TimeTrack::Current() const {
  Value value = last_;
  Summary(value);
  return value;
}

void TimeTrack::Push(const Value& entry) {
  if (history_.empty()) return;
  newest_ = (newest_ + history_.size() - 1) % history_.size();
  history_[newest_] = entry;
  count_ = std::min(count_ + 1, history_.size());
}

void TimeTrack::Rotate(int64_t periods) {
  if (static_cast<uint64_t>(periods - 1) >= history_.size()) {
    count_ = 0;
  } else {
    for (int64_t i = 1; i < periods; ++i) Push(last_);
  }
  Value ended = last_;
  Summary(ended);
  Push(ended);
  buckets_ = {};
  updated_ = false;
}

TimeTrack::Value TimeTrack::Update(int64_t nowMs) {
  Value start = last_;
  const int64_t periods = (nowMs - lastRotation_) / period_;
  if (periods > 0) {
    Rotate(periods);
    lastRotation_ = nowMs;
  } else if (updated_) {
    Summary(start);
  }
  uint64_t sum = start.average;
  uint32_t largest = start.largest;
  uint8_t kind = start.kind;
  uint64_t g = 1;
  for (size_t i = 0; i < count_; ++i) {
    const Value& entry = History(i);
    if (kind == kNoMeasurement) {
      if (entry.kind != kNoMeasurement) {
        sum = entry.average;
        largest = entry.largest;
        kind = entry.kind;
        g = 1;
      }
    } else if (entry.kind <= kind && entry.largest != 0) {
      sum += entry.average;
      largest = std::max(largest, entry.largest);
      kind = entry.kind;
      ++g;
    }
  }
  const Value result{static_cast<uint32_t>(sum / g), largest, kind};
  if (kind != kNoMeasurement) {
    last_.average = result.average;
    last_.largest = result.largest;
  }
  return result;
}

}  // namespace Utp3
