#include "net/ConstCongestion.h"

#include <cstdio>

void ConstCongestion::OnAck(uint32_t, uint32_t, uint32_t, uint64_t rtt, uint32_t) {
  if (min_rtt_ == 0 || rtt < min_rtt_) min_rtt_ = rtt;
}

uint32_t ConstCongestion::GetWindow() {
  return WindowFor(timed_out_, window_factor_, rate_, min_rtt_, rtt_correction_, min_window_,
                   max_window_);
}

void ConstCongestion::SetMaxRate(uint64_t bytesPerSecond) {
  rate_ = static_cast<float>(bytesPerSecond) / static_cast<float>(packet_size_);
}

const char* ConstCongestion::Describe() {
  snprintf(description_, sizeof(description_), "const[ rate:%.3f rtt:%d ]",
           static_cast<double>(rate_), static_cast<int>(min_rtt_));
  return description_;
}
