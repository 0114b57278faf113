#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <ostream>

#include "net/utp3/PacketHeader.h"

namespace Utp3 {

struct ContextConfig;
struct RttValues;
struct SocketConfig;

// The weight of a loss percentage: 1 up to the tolerated loss, then falling
// along a logistic curve towards 0.5. One table per tolerated percentage,
// kept for the life of the process and shared by every controller.
class LossFactorTable {
 public:
  static const LossFactorTable& ForLossRate(double maxLossRate);
  double operator[](size_t percent) const { return factors_[percent]; }

 private:
  explicit LossFactorTable(int tolerated);

  int tolerated_;
  std::array<double, 101> factors_;
  friend class LossFactorTableList;
};

// Paces one socket's sending at a rate in packets per second, held for a
// measurement period; the peer's reports of how many of a period's packets
// arrived and how fast choose the next period's rate. States: SlowStart
// doubles while the link keeps up, DecisionMaking probes a little above and
// below a base rate, RateAdjust moves the rate in the winning direction with
// a growing step. A retransmission timeout returns to SlowStart.
//
// Threads: the dispatch thread calls everything but SetRateCap (the
// service, at the handshake) and WriteStats (the statistics dump); a mutex
// keeps those two apart from it.
class RateController {
 public:
  enum State : uint32_t { SlowStart = 0, DecisionMaking = 1, RateAdjust = 2, Invalid = 3 };

  static constexpr size_t kPeriods = 20;

  struct Output {
    uint64_t windowRoom = 0;
    uint64_t pacingAllowance = 0;
    uint64_t packetsPerRtt = 0;
    // The packets allowed in flight: packetsPerRtt times the window factor.
    uint64_t window = 0;
    double rate = 0;
    uint32_t periodId = 0;
  };

  RateController(const RttValues& rtt, const SocketConfig& socketConfig,
                 const ContextConfig& contextConfig);

  Output GetOutput(uint64_t queued, int64_t nowUs, uint64_t inFlight);
  void OnSent(uint32_t periodId, uint64_t sent, uint64_t leftover, int64_t nowUs);
  void OnReports(const ReportRecord* records, size_t count);
  void OnTimeout(int64_t nowUs);
  // The peer's speed-limit value from its SYN-ACK (0: none).
  void SetRateCap(uint32_t peerSpeedLimit);
  void WriteStats(std::ostream& out);
  double CurrentRate();
  // The first µs at which a pass finds the controller changed by time alone:
  // the current period releases its next packet, or ends.
  int64_t NextChangeUs();

  State CurrentState();

  // The rules that choose a period's rate, on their own.
  struct ProbeState {
    uint32_t step = 0;
    double base = 1;
  };
  static double ProbeRate(double baseRate, ProbeState& probe);
  static double AdjustedRate(double rate, uint32_t stepCount, int direction);
  static uint32_t AdjustStepCount(double rate);

 private:
  struct Period {
    uint32_t id = 0;
    int64_t start = 0;
    int64_t lastPass = 0;
    int64_t measureStart = 0;
    int64_t length = 0;
    double peerRate = 0;
    bool peerRateValid = false;
    double rate = 1;
    const LossFactorTable* table = nullptr;
    uint64_t received = 0;
    uint64_t allowed = 0;
    uint64_t sent = 0;
    uint64_t leftover = 0;
    double lossLimit = 0.05;
    double speedTolerance = 0.1;
    double achievementTolerance = 0.1;
    double scores[3] = {0, 0, 0};
    bool scoresValid = false;
    uint32_t state = Invalid;

    double AchievedRate(uint64_t count) const;
    // The loss of the period's sent packets, 0 when the peer reports more.
    uint64_t Loss() const { return received >= sent ? 0 : sent - received; }
    double Shortfall(uint64_t count) const { return rate - AchievedRate(count); }
    // Whether count packets over the period fall short of its rate by less
    // than 3 packets per second or a tenth of the rate (a period that sent
    // nothing never does).
    bool ReachedRate(uint64_t count) const;
    bool KeptUp() const;
    // Whether the period sent what its rate released, counting the allowance
    // left for want of room in the send threads as offered (the decision's
    // test). A period that ran short of packets measured the sender.
    bool Filled() const;
    // Whether the period tells of the link: filled, or with packets enough
    // for its loss share to be counted in whole percents, as the loss
    // factors are (a few request packets with one lost read as 33 %).
    bool Measured() const;
    // The rate the link showed in the period, for the length of the next
    // ones. Only when the peer received more slowly than the period sent,
    // beyond the speed tolerance, is its receive rate the link's; otherwise
    // the link carried all that was sent, and the rate is the larger of the
    // target and what was sent (a nearly idle sender measured only itself, and
    // after a timeout a period at 1 packet per second sends far more).
    double LinkRate() const;
    const double* Scores();
  };

  Period& Current() { return periods_[current_]; }
  Period& Older(size_t back) { return periods_[(current_ + kPeriods - back) % kPeriods]; }
  Period* FindPeriod(uint32_t id);
  double Capped(double rate) const;

  void RunPeriodRule(int64_t nowUs);
  void EndOfPeriodStep();
  void OpenNextPeriod(int64_t nowUs);
  void StartFreshPeriod(int64_t nowUs);
  void PlacePeriod(const Period& period);
  // 1.7 round trips in µs (0 while the average is 10 µs or less).
  int64_t RttTermUs() const;
  int64_t PeriodLength() const;
  // The next slow-start period at rate: the period length rule, its 100 ms
  // floor lowered to what 1.7 round trips and kMeasuredPackets at the rate
  // need, and 25 ms at the least.
  int64_t SlowStartPeriodLength(double rate) const;
  double SlowStartRate(const Period& ended);
  double AdjustStepRate(const Period& ended);
  bool EndedPeriodKeptUp(const Period& ended);
  void PlateauCheck();
  void Decision();
  static bool Near(double a, double b);

  std::mutex mutex_;
  const RttValues& rtt_;
  ProbeState probe_;
  uint32_t adjustSteps_ = 0;
  double adjustRate_ = 1;
  int adjustDirection_ = 0;
  double baseRate_ = 1;
  std::array<Period, kPeriods> periods_;
  size_t current_ = 0;
  size_t validPeriods_ = 0;
  uint32_t runState_ = SlowStart;
  bool hasPeriod_ = false;
  uint32_t state_ = SlowStart;
  uint32_t pendingState_ = SlowStart;
  bool pending_ = false;
  double lossLimit_;
  double speedTolerance_;
  double achievementTolerance_ = 0.1;
  float windowFactor_;
  const LossFactorTable* table_;
  std::atomic<double> rateCap_{0};  // 0: none
  double restartRate_;
  int64_t periodLengthCap_;
};

}  // namespace Utp3
