#pragma once

#include <cstdint>

// The congestion controller a UTP2 socket owns: how many packets may be in
// flight and how far apart they leave, fed with round-trip samples, the
// receiver's overflow flag and retransmission time-outs. Rates are packets
// per second inside, bytes per second at the setters. The owner's network
// thread only.
class BaseCongestion {
 public:
  virtual ~BaseCongestion() = default;

  // sent, acked, lost: packets since the sampled packet's first sending;
  // rtt: its round trip in microseconds; inflight: unused.
  virtual void OnAck(uint32_t sent, uint32_t acked, uint32_t lost, uint64_t rtt,
                     uint32_t inflight) = 0;
  virtual void SetOverflow(bool overflow) = 0;
  virtual void SetTimedOut(bool timedOut) = 0;
  // Microseconds between two packets.
  virtual float GetSendInterval() = 0;
  // Packets allowed in flight.
  virtual uint32_t GetWindow() = 0;
  virtual uint64_t GetRate() = 0;
  virtual void SetPacketSize(uint32_t bytes) = 0;
  virtual void SetMaxRate(uint64_t bytesPerSecond) = 0;
  virtual void SetInitialRate(uint64_t bytesPerSecond) = 0;
  virtual void SetRttCorrection(uint64_t microseconds) = 0;
  virtual void SetMinRate(uint64_t bytesPerSecond) = 0;
  virtual void SetMaxLoss(uint64_t perMille) = 0;
  // Valid until the next call.
  virtual const char* Describe() = 0;

 protected:
  // trunc(factor × rate × (smallest RTT + correction) / 1 s) within
  // [smallest, largest]; 1 while timed out.
  static uint32_t WindowFor(bool timedOut, uint32_t factor, float rate, uint64_t minRtt,
                            uint32_t correction, uint32_t smallest, uint32_t largest);
};
