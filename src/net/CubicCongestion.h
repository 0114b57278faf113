#pragma once

#include <cstdint>
#include <functional>

#include "net/BaseCongestion.h"

// A rate controller whose rate climbs a cubic curve of the smoothed round
// trips since growth began, and turns to reduction when the time-weighted
// loss passes its limit or the receiver's hole list overflows.
class CubicCongestion final : public BaseCongestion {
 public:
  using Clock = std::function<uint64_t()>;

  // clock: microseconds; last update is its value now.
  explicit CubicCongestion(Clock clock);

  void OnAck(uint32_t sent, uint32_t acked, uint32_t lost, uint64_t rtt,
             uint32_t inflight) override;
  void SetOverflow(bool overflow) override;
  void SetTimedOut(bool timedOut) override;
  float GetSendInterval() override { return 1000000.0f / rate_; }
  uint32_t GetWindow() override;
  uint64_t GetRate() override {
    return static_cast<uint64_t>(static_cast<double>(packet_size_) * rate_);
  }
  void SetPacketSize(uint32_t bytes) override { packet_size_ = bytes; }
  void SetMaxRate(uint64_t bytesPerSecond) override;
  void SetInitialRate(uint64_t bytesPerSecond) override;
  void SetRttCorrection(uint64_t microseconds) override {
    rtt_correction_ = static_cast<uint32_t>(microseconds);
  }
  void SetMinRate(uint64_t bytesPerSecond) override;
  void SetMaxLoss(uint64_t perMille) override;
  const char* Describe() override;

  float GetX() const { return x_; }
  float GetBaseRate() const { return base_rate_; }
  float GetPacketRate() const { return rate_; }
  bool IsGrowing() const { return growing_; }
  uint64_t GetSmoothedRtt() const { return srtt_; }
  uint64_t GetLastSampleTime() const { return last_sample_time_; }
  float GetLossIntegral() const { return loss_integral_; }

 private:
  // 1 + (0.058 x)^3, the 0.058 x in single precision, the cube in double.
  static double Curve(float x);
  void UpdateRate();
  float AverageLoss() const;

  float max_loss_ = 0.05f;
  uint32_t rtt_correction_ = 10000;
  uint32_t loss_window_multiplier_ = 3;
  uint32_t window_factor_ = 1;
  uint32_t min_window_ = 10;
  uint32_t max_window_ = 100000;
  float max_rate_ = 100000.0f;
  float min_rate_ = 100.0f;
  float rate_ = 1000.0f;
  float base_rate_ = 1000.0f;
  float send_rate_ = 0;
  float recv_rate_ = 0;
  float loss_integral_ = 0;
  uint64_t loss_time_ = 0;
  float last_loss_ = 0;
  uint64_t last_sample_time_ = 0;
  uint64_t loss_window_ = 0;
  bool overflow_ = false;
  bool timed_out_ = false;
  float x_ = 0;
  bool growing_ = true;
  uint64_t last_update_ = 0;
  uint32_t packet_size_ = 1500;
  uint64_t min_rtt_ = 0;
  uint64_t srtt_ = 0;
  Clock clock_;
  char description_[1024] = {};
};
