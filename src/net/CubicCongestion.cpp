#include "net/CubicCongestion.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr float kCubicCoefficient = 0.058f;

}  // namespace

CubicCongestion::CubicCongestion(Clock clock) : clock_(std::move(clock)) {
  last_update_ = clock_ ? clock_() : 0;
}

double CubicCongestion::Curve(float x) {
  const double scaled = kCubicCoefficient * x;
  return 1.0 + scaled * scaled * scaled;
}

float CubicCongestion::AverageLoss() const {
  return loss_window_ != 0 ? loss_integral_ / static_cast<float>(loss_window_) : 0.0f;
}

void CubicCongestion::OnAck(uint32_t sent, uint32_t acked, uint32_t lost, uint64_t rtt, uint32_t) {
  if (rtt == 0) return;
  const auto sendSample = static_cast<float>(sent * 1000000.0 / static_cast<double>(rtt));
  const auto recvSample = static_cast<float>(acked * 1000000.0 / static_cast<double>(rtt));
  send_rate_ = static_cast<float>(0.1 * sendSample + 0.9 * send_rate_);
  recv_rate_ = static_cast<float>(0.1 * recvSample + 0.9 * recv_rate_);
  if (srtt_ == 0) {
    srtt_ = rtt;
  } else {
    srtt_ =
        static_cast<uint64_t>(0.9 * static_cast<double>(srtt_) + 0.1 * static_cast<double>(rtt));
    if (srtt_ == 0) srtt_ = rtt;
  }
  if (min_rtt_ == 0 || rtt < min_rtt_) min_rtt_ = rtt;
  float loss = 0;
  if (lost != 0) {
    loss = recv_rate_ > 1.0f
               ? static_cast<float>(lost * 1000000.0 / static_cast<double>(rtt)) / recv_rate_
               : 1.0f;
  }
  const uint64_t now = clock_ ? clock_() : 0;
  last_loss_ = loss;
  if (last_sample_time_ != 0 && now != last_sample_time_) {
    const uint64_t elapsed = now - last_sample_time_;
    loss_integral_ += loss * static_cast<float>(elapsed);
    loss_time_ += elapsed;
    if (loss_time_ > loss_window_) {
      loss_integral_ =
          static_cast<float>(loss_window_) * loss_integral_ / static_cast<float>(loss_time_);
      loss_time_ = loss_window_;
    }
  }
  last_sample_time_ = now;
  const uint64_t window = srtt_ * loss_window_multiplier_;
  if (window < loss_window_) {
    loss_integral_ = static_cast<float>(window) * loss_integral_ / static_cast<float>(loss_window_);
  }
  loss_window_ = window;
  UpdateRate();
}

void CubicCongestion::SetOverflow(bool overflow) {
  if (overflow == overflow_) return;
  overflow_ = overflow;
  if (srtt_ != 0) UpdateRate();
}

void CubicCongestion::SetTimedOut(bool timedOut) {
  if (timedOut == timed_out_) return;
  timed_out_ = timedOut;
  if (srtt_ != 0) UpdateRate();
}

void CubicCongestion::UpdateRate() {
  const uint64_t now = clock_ ? clock_() : 0;
  const float dt = static_cast<float>(now - last_update_) / static_cast<float>(srtt_);
  const float averageLoss = AverageLoss();
  enum { kReduce, kGrow, kStartGrowth, kHold } step;
  if (averageLoss > max_loss_) {
    step = kReduce;
  } else if (max_loss_ > last_loss_ &&
             static_cast<double>(send_rate_) > 0.5 * static_cast<double>(rate_) && !timed_out_) {
    step = overflow_ ? kReduce : (growing_ ? kGrow : kStartGrowth);
  } else {
    step = overflow_ ? kReduce : kHold;
  }
  switch (step) {
    case kReduce:
      if (growing_) {
        base_rate_ = static_cast<float>(base_rate_ * Curve(x_ - 1));
        x_ = 0;
        growing_ = false;
      } else {
        x_ -= dt;
        while (Curve(x_) < 0) x_ += dt <= 0 ? 0.1f : dt;
      }
      break;
    case kGrow:
      x_ += dt;
      break;
    case kStartGrowth:
      base_rate_ = static_cast<float>(base_rate_ * Curve(x_));
      x_ = 0;
      growing_ = true;
      break;
    case kHold:
      break;
  }
  if (min_rate_ > base_rate_) {
    x_ = 0;
    base_rate_ = min_rate_;
  }
  if (base_rate_ > max_rate_) {
    x_ = 0;
    base_rate_ = max_rate_;
  }
  rate_ = static_cast<float>(base_rate_ * Curve(x_));
  rate_ = std::max(std::min(rate_, max_rate_), min_rate_);
  last_update_ = now;
}

uint32_t CubicCongestion::GetWindow() {
  return WindowFor(timed_out_, window_factor_, rate_, min_rtt_, rtt_correction_, min_window_,
                   max_window_);
}

void CubicCongestion::SetMaxRate(uint64_t bytesPerSecond) {
  max_rate_ = static_cast<float>(bytesPerSecond) / static_cast<float>(packet_size_);
}

void CubicCongestion::SetInitialRate(uint64_t bytesPerSecond) {
  base_rate_ = static_cast<float>(bytesPerSecond) / static_cast<float>(packet_size_);
}

void CubicCongestion::SetMinRate(uint64_t bytesPerSecond) {
  min_rate_ = static_cast<float>(bytesPerSecond) / static_cast<float>(packet_size_);
}

void CubicCongestion::SetMaxLoss(uint64_t perMille) {
  max_loss_ = static_cast<float>(perMille) / 1000.0f;
}

const char* CubicCongestion::Describe() {
  snprintf(description_, sizeof(description_),
           "cub[ x:%.3f rate:%.3f rtt:%d/%d send:%.3f recv:%.3f loss:%.3f/%.3f]",
           static_cast<double>(x_), static_cast<double>(rate_), static_cast<int>(srtt_),
           static_cast<int>(min_rtt_), static_cast<double>(send_rate_),
           static_cast<double>(recv_rate_), static_cast<double>(AverageLoss()),
           static_cast<double>(last_loss_));
  return description_;
}
