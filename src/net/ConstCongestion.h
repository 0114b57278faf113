#pragma once

#include "net/BaseCongestion.h"

// A fixed sending rate, the socket's largest-rate setting; only a
// retransmission time-out (a window of one packet) and the smallest round
// trip (the window's span) change what it allows.
class ConstCongestion final : public BaseCongestion {
 public:
  void OnAck(uint32_t sent, uint32_t acked, uint32_t lost, uint64_t rtt,
             uint32_t inflight) override;
  void SetOverflow(bool) override {}
  void SetTimedOut(bool timedOut) override { timed_out_ = timedOut; }
  float GetSendInterval() override { return 1000000.0f / rate_; }
  uint32_t GetWindow() override;
  uint64_t GetRate() override { return static_cast<uint64_t>(rate_); }
  void SetPacketSize(uint32_t bytes) override { packet_size_ = bytes; }
  void SetMaxRate(uint64_t bytesPerSecond) override;
  void SetInitialRate(uint64_t) override {}
  void SetRttCorrection(uint64_t microseconds) override {
    rtt_correction_ = static_cast<uint32_t>(microseconds);
  }
  void SetMinRate(uint64_t) override {}
  void SetMaxLoss(uint64_t) override {}
  const char* Describe() override;

 private:
  uint32_t rtt_correction_ = 10000;
  uint32_t window_factor_ = 1;
  uint32_t min_window_ = 10;
  uint32_t max_window_ = 100000;
  float rate_ = 1000.0f;
  uint32_t packet_size_ = 1500;
  uint64_t min_rtt_ = 0;
  bool timed_out_ = false;
  char description_[1024] = {};
};
