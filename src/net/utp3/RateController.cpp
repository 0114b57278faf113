/*
 * Decides how many packets a socket may send now, from elapsed time, the counts it is given and
 * the peer's reports. GetOutput turns time into an allowance and names the period it belongs to;
 * the caller hands that id back to OnSent, which books the counts and lets RunPeriodRule close the
 * period when its time is up. OnReports fills in what the peer received. EndOfPeriodStep judges
 * the recent periods and may leave a pending state, which OpenNextPeriod applies as it picks the
 * next rate. The periods sit in a ring guarded by mutex_, which the private methods expect to be
 * held.
 */
#include "net/utp3/RateController.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "net/utp3/ContextConfig.h"
#include "net/utp3/RttValues.h"
#include "net/utp3/SocketConfig.h"

namespace Utp3 {

namespace {

constexpr int64_t kMicrosPerSecond = 1000000;
// The usual floor of a period's length, and also the time added to a period that has sent too
// little to be measured.
constexpr int64_t kShortestPeriodUs = 100000;
// A period that sent this many packets measures loss in whole percents.
constexpr uint64_t kMeasuredPackets = 100;
// A slow-start period that measured enough packets over a short round trip
// may end this soon: doubling only every 100 ms kept a sender on a fast path
// well below its rate for a second.
constexpr int64_t kShortestSlowStartPeriodUs = 25000;
// A pass releases at most this long's worth of the rate (kLeastBurstPackets
// at the least); what a late pass would release beyond it is forfeited.
constexpr int64_t kBurstUs = 2000;
// Outweighs the 2 ms share below 16000 packets per second, where 2 ms of the rate is fewer than 32
// packets.
constexpr uint64_t kLeastBurstPackets = 32;
// Below this base rate a plateau restarts slow start instead of probing.
constexpr double kProbeFloorRate = 200.0 / 3.0;

const char* RateControllerStateName(uint32_t state) {
  switch (state) {
    case RateController::SlowStart:
      return "SlowStart";
    case RateController::DecisionMaking:
      return "DecisionMaking";
    case RateController::RateAdjust:
      return "RateAdjust";
    default:
      return "Invalid";
  }
}

}  // namespace

// The process-wide list of tables, one per tolerated percentage; controllers
// are made on several threads (the service and the accepting side).
class LossFactorTableList {
 public:
  // Controllers keep pointers to these tables, so each one is allocated on its own: a growing
  // vector moves the unique_ptrs but not the tables, and no table is ever removed.
  static const LossFactorTable& Get(int tolerated) {
    static std::mutex mutex;
    static std::vector<std::unique_ptr<LossFactorTable>> tables;
    std::lock_guard lock(mutex);
    for (const auto& table : tables)
      if (table->tolerated_ == tolerated) return *table;
    tables.push_back(std::unique_ptr<LossFactorTable>(new LossFactorTable(tolerated)));
    return *tables.back();
  }
};

LossFactorTable::LossFactorTable(int tolerated) : tolerated_(tolerated) {
  // The weight drops sharply at the limit: with 5 tolerated, 5 % still weighs 1, 6 % about 0.64
  // and 10 % about 0.55.
  for (int i = 0; i <= 100; ++i)
    factors_[i] = i <= tolerated ? 1.0 : 1.0 / (1.0 + std::exp(0.3 * i)) + 0.5;
}

const LossFactorTable& LossFactorTable::ForLossRate(double maxLossRate) {
  // Rounded, not truncated: 0.29 * 100 is slightly below 29 in a double and would otherwise pick
  // the table for 28.
  return LossFactorTableList::Get(static_cast<int>(std::lround(maxLossRate * 100)));
}

// The tolerance is a thousandth of b, so the order of the arguments matters, and nothing is near a
// b of 0, not even 0 itself.
bool RateController::Near(double a, double b) {
  return std::fabs(a - b) < 0.001 * std::fabs(b);
}

double RateController::Period::AchievedRate(uint64_t count) const {
  // With no time between the start and the last pass there is nothing to divide by: a period that
  // sent counts as having met its target. Otherwise 50 packets over 100000 µs give 500. The result
  // is at least 1 because LinkRate and Scores divide by it.
  if (lastPass == measureStart) return count > 0 ? rate : 1;
  const double achieved =
      std::floor(static_cast<double>(count) / (static_cast<double>(lastPass - measureStart) / 1e6));
  return std::max(1.0, achieved);
}

bool RateController::Period::ReachedRate(uint64_t count) const {
  const double shortfall = Shortfall(count);
  // The 3-packet allowance decides below a rate of 30, the tenth above it: at 20 a shortfall of
  // 2.5 passes, at 100 one of 9 does.
  return sent > 0 && (shortfall < 3 || shortfall < 0.1 * rate);
}

bool RateController::Period::KeptUp() const {
  return ReachedRate(sent);
}

bool RateController::Period::Filled() const {
  return ReachedRate(sent + leftover);
}

bool RateController::Period::Measured() const {
  return sent >= kMeasuredPackets || Filled();
}

double RateController::Period::LinkRate() const {
  const double achieved = AchievedRate(sent);
  // With a tolerance of 0.1 and 1000 achieved, a peer rate of 850 is 15 % behind and becomes the
  // link's rate unless the target is lower; 950 is within tolerance and is ignored.
  const bool fellBehind = (achieved - std::min(achieved, peerRate)) / achieved >= speedTolerance;
  return fellBehind ? std::min(rate, peerRate) : std::max(rate, achieved);
}

// Scores the period for comparison with others: the first score rests on what was achieved, the
// second on the target, both weighted by loss; the third is the plain achieved rate. The result is
// cached, so code that changes a count or a rate of a stored period has to clear scoresValid.
const double* RateController::Period::Scores() {
  if (scoresValid) return scores;
  scoresValid = true;
  const uint64_t offered = sent + leftover;
  if (offered == 0 || !peerRateValid) {
    // Real scores are at least 1, so a period without packets or without a peer rate loses each
    // comparison with a scored one.
    scores[0] = scores[1] = -100;
    scores[2] = 1;
    return scores;
  }
  const uint64_t loss = received > offered ? 0 : Loss();
  const long percent = std::clamp(
      std::lround(100.0 * static_cast<double>(loss) / static_cast<double>(offered)), 0L, 100L);
  const double g = (*table)[static_cast<size_t>(percent)];
  const double a = rate;
  const double b = AchievedRate(sent);
  scores[2] = b;
  if (offered == 1 || Near(peerRate, 1)) {
    scores[0] = scores[1] = std::max(1.0, g * rate);
    return scores;
  }
  const double c = std::min(b, peerRate);
  const double e = speedTolerance;
  // For a target of 1000 and 900 achieved, with a tolerance of 0.1 and weight g: a peer rate of
  // 850 is too far below the target but close to what was sent, giving 900g and 1000g. A peer rate
  // of 700 is behind both, giving 700g and 1000 / 900 * 700 = 778g. When the peer rate is close to
  // the target itself, both scores are 1000g.
  if (e > (a - c) / a) {
    scores[0] = scores[1] = std::max(1.0, g * a);
  } else if (e > (b - c) / b) {
    scores[0] = std::max(1.0, b * g);
    scores[1] = std::max(1.0, g * a);
  } else {
    scores[0] = std::max(1.0, c * g);
    scores[1] = std::max(1.0, g * std::max(1.0, a / b * c));
  }
  return scores;
}

// rtt is held by reference and read on later calls, so it has to outlive the controller. The
// restart rate is at least 1 because StartFreshPeriod divides by it.
RateController::RateController(const RttValues& rtt, const SocketConfig& socketConfig,
                               const ContextConfig& contextConfig)
    : rtt_(rtt),
      lossLimit_(socketConfig.maxLossRate),
      speedTolerance_(socketConfig.maxSpeedDiff),
      windowFactor_(static_cast<float>(contextConfig.mmsgBufferFactor *
                                           (socketConfig.maxLossRate + socketConfig.maxSpeedDiff) +
                                       1)),
      table_(&LossFactorTable::ForLossRate(socketConfig.maxLossRate)),
      restartRate_(std::max<double>(1, socketConfig.initialRate)),
      periodLengthCap_(2 * contextConfig.maxExpectedRtt) {}

// Relaxed order is enough, as the cap stands alone and publishes no other data.
double RateController::Capped(double rate) const {
  const double cap = rateCap_.load(std::memory_order_relaxed);
  return cap > 0 ? std::min(rate, cap) : rate;
}

// Takes no lock because the cap is atomic. A limit of 5 becomes 5000 packets per second, and 0
// leaves an earlier cap in place. The new cap shows when a rate is next chosen; the running period
// keeps its own.
void RateController::SetRateCap(uint32_t peerSpeedLimit) {
  if (peerSpeedLimit == 0) return;
  rateCap_.store(std::max(1.0, peerSpeedLimit * 1000.0), std::memory_order_relaxed);
}

RateController::Period* RateController::FindPeriod(uint32_t id) {
  if (!hasPeriod_) return nullptr;
  // Unsigned arithmetic rejects ids from the future along with those too old: with 105 current,
  // 103 is 2 back, 106 wraps to a huge number and 85 is 20 back, already out of the ring.
  const uint32_t back = Current().id - id;
  if (back >= kPeriods) return nullptr;
  Period& period = Older(back);
  // The id and state are compared as well, because a slot not yet used still holds a default
  // period with id 0.
  return period.id == id && period.state != Invalid ? &period : nullptr;
}

int64_t RateController::RttTermUs() const {
  const int64_t rttUs = static_cast<int64_t>(rtt_.average.load(std::memory_order_relaxed)) * 1000;
  return rttUs > 10 ? static_cast<int64_t>(1.7 * static_cast<double>(rttUs)) : 0;
}

// The newest period of the run that has a peer rate sets the length; without one, the floor and
// the round trip do. The cap is applied last and may go below the 100 ms floor.
int64_t RateController::PeriodLength() const {
  const int64_t rttTerm = RttTermUs();
  for (size_t back = 0; back < validPeriods_; ++back) {
    const Period& period = periods_[(current_ + kPeriods - back) % kPeriods];
    if (!period.peerRateValid) continue;
    const double r = period.sent <= 1 || Near(period.peerRate, 1) ? period.rate : period.LinkRate();
    // The quotient is floored to whole seconds: a rate of 4 asks for 2 s, and above 10 the term is
    // 0 and the other two decide.
    const int64_t byRate = kMicrosPerSecond * static_cast<int64_t>(std::floor(10 / r));
    return std::min(periodLengthCap_, std::max({byRate, kShortestPeriodUs, rttTerm}));
  }
  return std::min(periodLengthCap_, std::max(kShortestPeriodUs, rttTerm));
}

int64_t RateController::SlowStartPeriodLength(double rate) const {
  const int64_t length = PeriodLength();
  // Only the rule's floor is shortened: a length the rate or the round trip
  // asks for stays.
  if (length > kShortestPeriodUs) return length;
  const int64_t rttTerm = RttTermUs();
  // The time 100 packets take: 50000 µs at a rate of 2000. At 1000 it reaches the full 100 ms, and
  // from 4000 up the 25 ms floor or the round trip decides.
  const auto measured = static_cast<int64_t>(
      std::ceil(static_cast<double>(kMeasuredPackets) * 1e6 / std::max(1.0, rate)));
  return std::min(length, std::max({kShortestSlowStartPeriodUs, rttTerm, measured}));
}

// Appends to the ring, overwriting the oldest period once it is full. validPeriods_ counts the
// unbroken run of periods in one state, and the rules look back no further than that, so a change
// of state starts the evidence anew.
void RateController::PlacePeriod(const Period& period) {
  if (hasPeriod_) current_ = (current_ + 1) % kPeriods;
  hasPeriod_ = true;
  periods_[current_] = period;
  if (period.state == runState_ && validPeriods_ > 0) {
    validPeriods_ = std::min(validPeriods_ + 1, kPeriods);
  } else {
    validPeriods_ = 1;
    runState_ = period.state;
  }
}

// Begins a new slow-start run with no ties to the earlier measurements. Ids go on counting, so
// late reports still find their old periods while these remain in the ring.
void RateController::StartFreshPeriod(int64_t nowUs) {
  Period period;
  period.id = hasPeriod_ ? Current().id + 1 : 0;
  period.start = period.lastPass = period.measureStart = nowUs;
  const double r = restartRate_;
  period.rate = Capped(r);
  // The restart rate serves once: later fresh starts begin at 1 packet per second unless
  // PlateauCheck has set another.
  restartRate_ = 1;
  // Long enough for at least one packet at r: 1 s at a rate of 1, 250 ms at 4. PeriodLength still
  // sees the previous run here, as validPeriods_ is cleared further down.
  period.length = std::max(static_cast<int64_t>(std::floor(1e6 / r)),
                           std::min(kShortestPeriodUs, std::max<int64_t>(10, PeriodLength())));
  period.lossLimit = lossLimit_;
  period.speedTolerance = speedTolerance_;
  period.achievementTolerance = achievementTolerance_;
  period.table = table_;
  period.state = SlowStart;
  runState_ = SlowStart;
  validPeriods_ = 0;
  PlacePeriod(period);
}

bool RateController::EndedPeriodKeptUp(const Period& ended) {
  if (!ended.KeptUp()) return false;
  // Reports trail the sending, so an ended period whose packets are not all confirmed still passes
  // if the period just before it, in the same run, already has a peer rate.
  if (ended.received >= ended.sent) return true;
  const Period& before = Older(1);
  return validPeriods_ > 1 && before.id == ended.id - 1 && before.peerRateValid;
}

// Starts from the ended rate and raises it to what an earlier period of the run both sent and got
// through. If the ended rate is 800 and an older period achieved 1000 with a peer rate of 950, the
// next rate is 1900, or 950 if the ended period did not keep up.
double RateController::SlowStartRate(const Period& ended) {
  double running = ended.rate;
  for (size_t back = 0; back < validPeriods_; ++back) {
    Period& period = Older(back);
    if (!period.peerRateValid) continue;
    const double f = period.AchievedRate(period.sent);
    if (f > running && period.peerRate > running)
      running = std::max(1.0, std::min(f, period.peerRate));
  }
  return EndedPeriodKeptUp(ended) ? std::max(1.0, 2 * running) : running;
}

// Around a base of 1000 successive calls give 1030, 970, 1040, 960 and then 1030 again. Four
// probes thus yield the two above and two below that Decision needs; a changed base starts over at
// 3 % up.
double RateController::ProbeRate(double baseRate, ProbeState& probe) {
  double next;
  int sign = 1;
  if (!Near(baseRate, probe.base)) {
    probe.base = baseRate;
    probe.step = 1;
    next = 1.03 * baseRate;
  } else {
    const uint32_t s = probe.step;
    probe.step = (s + 1) % 4;
    sign = s % 2 == 0 ? 1 : -1;
    next = baseRate * (1 + sign * (0.03 + 0.01 * (s / 2)));
  }
  if (next < 1) next = 1;
  // Below about 33 packets per second 3 % is less than one packet, so the probe moves by a whole
  // one: 21 and 19 around 20.
  if (std::fabs(next - baseRate) < 1) next = std::max(1.0, baseRate + sign);
  return next;
}

double RateController::AdjustedRate(double rate, uint32_t stepCount, int direction) {
  double next = (1 + stepCount * 0.01 * direction) * rate;
  if (next < 1) next = std::fabs(1 - rate) < 1 && rate + direction >= 1 ? rate + direction : 1;
  // A step moves at least one packet per second: 1 % up from 50 would be 50.5 and becomes 51.
  if (std::fabs(next - rate) < 1) next = std::max(1.0, rate + direction);
  return next;
}

// The largest whole percentage of the rate that is still at most 1 packet per second: 3 for a rate
// of 30, 0 for 1000. AdjustStepRate increments it before use, so its first step is the first
// percentage worth more than one packet. The loops correct rounding in the division.
uint32_t RateController::AdjustStepCount(double rate) {
  uint32_t k = static_cast<uint32_t>(std::floor(100 / rate));
  while (k > 0 && k * rate / 100 > 1) --k;
  while ((k + 1) * rate / 100 <= 1) ++k;
  return k;
}

// Steps grow and compound: upward from 1000 come 1010, 1030.2 and 1061.1. A period that did not
// keep up holds both the rate and the step count. The cap is applied to the period afterwards, not
// to adjustRate_.
double RateController::AdjustStepRate(const Period& ended) {
  if (EndedPeriodKeptUp(ended))
    adjustRate_ = AdjustedRate(adjustRate_, ++adjustSteps_, adjustDirection_);
  return adjustRate_;
}

void RateController::OpenNextPeriod(int64_t nowUs) {
  if (pending_) {
    pending_ = false;
    state_ = pendingState_;
    if (state_ == SlowStart) {
      StartFreshPeriod(nowUs);
      return;
    }
  }
  // The reference points into the ring, and PeriodLength and the rate rules look at the ended
  // period as the current one, so PlacePeriod has to come last.
  const Period& ended = Current();
  Period period;
  period.id = ended.id + 1;
  period.start = nowUs;
  // Measuring starts at the last release, not at nowUs, so the time between the two is paid out by
  // the new period and not lost.
  period.measureStart = period.lastPass = ended.lastPass;
  period.length = PeriodLength();
  period.lossLimit = lossLimit_;
  period.speedTolerance = speedTolerance_;
  period.achievementTolerance = achievementTolerance_;
  period.table = table_;
  period.state = state_;
  switch (state_) {
    case SlowStart:
      period.rate = Capped(SlowStartRate(ended));
      period.length = std::max(SlowStartPeriodLength(period.rate),
                               static_cast<int64_t>(std::floor(1e6 / period.rate)));
      break;
    case DecisionMaking:
      period.rate = Capped(ProbeRate(baseRate_, probe_));
      break;
    default:
      period.rate = Capped(AdjustStepRate(ended));
      break;
  }
  PlacePeriod(period);
}

// Callers check pending_ first: a decision already waiting for the next period must not be
// replaced by a second one drawn from the same evidence.
void RateController::EndOfPeriodStep() {
  if (state_ == DecisionMaking)
    Decision();
  else
    PlateauCheck();
}

void RateController::RunPeriodRule(int64_t nowUs) {
  if (!hasPeriod_) {
    StartFreshPeriod(nowUs);
    return;
  }
  Period& period = Current();
  if (nowUs < period.start + period.length) return;
  // One packet gives no rate to judge, so the period is stretched in 100 ms steps until it has
  // sent two.
  if (period.sent <= 1) {
    period.length += kShortestPeriodUs;
    return;
  }
  if (!pending_) EndOfPeriodStep();
  OpenNextPeriod(nowUs);
}

// Looks for an older period of the run that did at least as well as the newest measured one on the
// first score and better on the second: older scores of 1000/1000 against 900/950 mean the rate
// change stopped paying.
void RateController::PlateauCheck() {
  // A period the sender did not fill with a few packets (requests in a
  // period paced for dozens) has an achieved rate, a receive rate and a loss
  // share that tell nothing of the link: it is no evidence that the rate
  // stopped paying, and one lost packet there ended slow start far below the
  // link's rate. One with hundreds of packets, filled or not, does tell.
  size_t newest = 0;
  while (newest < validPeriods_ && (!Older(newest).peerRateValid || !Older(newest).Measured()))
    ++newest;
  if (newest >= validPeriods_) return;
  const double* newestScores = Older(newest).Scores();
  const double newestFirst = newestScores[0];
  const double newestSecond = newestScores[1];
  size_t found = newest + 1;
  for (; found < validPeriods_; ++found) {
    const double* scores = Older(found).Scores();
    if (scores[0] >= newestFirst && scores[1] > newestSecond) break;
  }
  if (found >= validPeriods_) return;
  size_t best = found;
  // The strict comparison keeps the more recent of two equal periods.
  for (size_t back = found + 1; back < validPeriods_; ++back)
    if (Older(back).Scores()[0] > Older(best).Scores()[0]) best = back;
  const Period& bestPeriod = Older(best);
  baseRate_ = bestPeriod.AchievedRate(bestPeriod.sent);
  // The peer's rate is what the path delivered; over a short period the
  // sender's own rate also counts a burst the path queued or dropped, and a
  // base above the path makes every probe lose.
  if (bestPeriod.peerRateValid && bestPeriod.sent > 1 && bestPeriod.peerRate > 1)
    baseRate_ = std::max(1.0, std::min(baseRate_, bestPeriod.peerRate));
  // The running period switches to the base at once. Its allowed count stays, so after a drop the
  // pacing waits for time to catch up: 200 packets allowed after 100 ms at 2000 cover the first
  // 200 ms at 1000.
  Current().rate = Capped(baseRate_);
  Current().scoresValid = false;
  pending_ = true;
  if (baseRate_ >= kProbeFloorRate) {
    pendingState_ = DecisionMaking;
    probe_ = ProbeState{};
  } else {
    pendingState_ = SlowStart;
    restartRate_ = std::max(1.0, baseRate_ / 2);
  }
}

// Compares two probes above the base with two below it. The newest periods without a peer rate are
// skipped, but a period that was not filled ends the search, so an idle sender draws no verdict.
void RateController::Decision() {
  size_t back = 0;
  while (back < validPeriods_ && !Older(back).peerRateValid) ++back;
  Period* above[2] = {nullptr, nullptr};
  Period* below[2] = {nullptr, nullptr};
  size_t aboveCount = 0, belowCount = 0;
  for (; back < validPeriods_ && aboveCount + belowCount < 4; ++back) {
    Period& period = Older(back);
    if (!period.Filled()) break;
    if (period.rate < baseRate_) {
      if (belowCount < 2) below[belowCount++] = &period;
    } else if (aboveCount < 2) {
      above[aboveCount++] = &period;
    }
  }
  if (aboveCount < 2 || belowCount < 2) return;
  int votes = 0;
  // Each upper probe meets each lower one, a tie counting for the upper. Only a unanimous 4 or -4
  // settles the direction; sums of 2, 0 or -2 leave the probing to go on.
  for (Period* a : above)
    for (Period* b : below) votes += b->Scores()[1] <= a->Scores()[1] ? 1 : -1;
  if (votes != 4 && votes != -4) return;
  double largestPeerRate = 0;
  for (Period* period : {above[0], above[1], below[0], below[1]})
    if (period->peerRateValid) largestPeerRate = std::max(largestPeerRate, period->peerRate);
  const double r =
      std::max(1.0, largestPeerRate > 0 ? std::min(baseRate_, largestPeerRate) : baseRate_);
  pending_ = true;
  pendingState_ = RateAdjust;
  adjustRate_ = r;
  adjustDirection_ = votes > 0 ? 1 : -1;
  adjustSteps_ = AdjustStepCount(r);
}

RateController::Output RateController::GetOutput(uint64_t queued, int64_t nowUs,
                                                 uint64_t inFlight) {
  std::lock_guard lock(mutex_);
  if (!hasPeriod_) StartFreshPeriod(nowUs);
  uint64_t allowance = 0;
  // Current() is looked up inside the lambda because OpenNextPeriod may replace the period between
  // two calls. allowed is cumulative: 5 ms into a period at 1000, 5 packets are due, and if 3 were
  // allowed, 2 are released.
  auto release = [&] {
    Period& period = Current();
    period.lastPass = nowUs;
    period.scoresValid = false;
    const uint64_t expected = static_cast<uint64_t>(
        std::ceil(static_cast<double>(nowUs - period.measureStart) / 1e6 * period.rate));
    if (expected > period.allowed) {
      allowance = expected - period.allowed;
      period.allowed = expected;
      // A pass that came late (a loaded machine, a writer that paused)
      // would send all it was owed at once, and a shallow queue at the
      // bottleneck drops what exceeds it. What it forfeits is offered all the
      // same: the period measured the sender's pauses, not the link.
      const uint64_t burst = std::max(
          kLeastBurstPackets,
          static_cast<uint64_t>(std::ceil(period.rate * static_cast<double>(kBurstUs) / 1e6)));
      if (allowance > burst) {
        period.leftover += allowance - burst;
        allowance = burst;
      }
    }
  };
  release();
  if (allowance == 0) {
    Period& period = Current();
    // Nothing is due, yet the peer has confirmed all that was sent: slow start ends the period
    // early and doubles without waiting out its length. After a single packet it waits another 100
    // ms instead.
    if (state_ == SlowStart && !pending_ && period.sent > 0 && period.received >= period.sent) {
      if (period.sent == 1) {
        period.length = nowUs - period.start + kShortestPeriodUs;
      } else {
        period.length = nowUs - period.start;
        EndOfPeriodStep();
        OpenNextPeriod(nowUs);
        release();
      }
    }
    // With nothing in flight one packet goes out ahead of the pace. Counting it in allowed delays
    // the next one to match.
    if (allowance == 0 && inFlight == 0) {
      Current().allowed += 1;
      allowance = 1;
    }
  }
  const Period& period = Current();
  const uint32_t rttMs = rtt_.average.load(std::memory_order_relaxed);
  // At a rate of 1000 and a 40 ms round trip this is 42 packets, 2 ms being added to the average;
  // with an average of 0 it is 3.
  const uint64_t perRtt = static_cast<uint64_t>(
      rttMs * 1000ull > 10 ? std::ceil((rttMs * 1000.0 + 2000) / 1e6 * period.rate)
                           : std::ceil(0.00201 * period.rate));
  const uint64_t window =
      static_cast<uint64_t>(std::floor(static_cast<float>(perRtt) * windowFactor_));
  Output output;
  // The comparison comes first because the unsigned subtraction would wrap when more is in flight
  // than the window holds.
  output.windowRoom = window < inFlight ? 0 : std::min(queued, window - inFlight);
  // Allowance beyond the queue is not offered again later, since release already counted it as
  // allowed.
  output.pacingAllowance = std::min(queued, allowance);
  output.packetsPerRtt = perRtt;
  output.window = window;
  output.rate = period.rate;
  output.periodId = period.id;
  return output;
}

void RateController::OnSent(uint32_t periodId, uint64_t sent, uint64_t leftover, int64_t nowUs) {
  std::lock_guard lock(mutex_);
  if (Period* period = FindPeriod(periodId)) {
    period->sent += sent;
    period->leftover += leftover;
    period->scoresValid = false;
  }
  // Runs after the counts are booked, so a period is judged with its last packets included, and
  // runs even if the id is no longer known.
  RunPeriodRule(nowUs);
}

void RateController::OnReports(const ReportRecord* records, size_t count) {
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < count; ++i) {
    const ReportRecord& record = records[i];
    if (record.count == 0) continue;
    Period* period = FindPeriod(record.periodId);
    // Counts are totals for the period, so a smaller one is an outdated report that arrived late.
    if (period == nullptr || record.count < period->received) continue;
    period->received = record.count;
    period->scoresValid = false;
    if (record.rate == 0) continue;
    if (period->peerRateValid && Near(record.rate, period->peerRate)) continue;
    double r = record.rate;
    const uint64_t loss = period->Loss();
    if (loss != 0) {
      const double share = static_cast<double>(loss) / static_cast<double>(period->sent);
      const long percent = std::clamp(std::lround(100 * share), 0L, 100L);
      // Loss within the tolerance is added back to the peer's rate: a reported 1000 with 5 % lost
      // and 5 tolerated becomes 1050. Beyond it the weight nears 0.5 and the correction fades: 10
      // % lost gives about 1009.
      r = record.rate * (1 + 2 * share * ((*period->table)[static_cast<size_t>(percent)] - 0.5));
    }
    period->peerRate = std::max(1.0, r);
    period->peerRateValid = true;
  }
  if (!pending_ && hasPeriod_) EndOfPeriodStep();
}

void RateController::OnTimeout(int64_t nowUs) {
  std::lock_guard lock(mutex_);
  if (hasPeriod_) {
    Period& period = Current();
    period.length = nowUs - period.start;
    period.allowed += 2;
    // StartFreshPeriod still reads this period through PeriodLength; with sent at 2 or more, a
    // peer rate well above 1 makes LinkRate decide there, not the target.
    period.sent += 2;
    period.scoresValid = false;
  }
  state_ = SlowStart;
  pending_ = false;
  StartFreshPeriod(nowUs);
}

double RateController::CurrentRate() {
  std::lock_guard lock(mutex_);
  return hasPeriod_ ? Current().rate : 1;
}

int64_t RateController::NextChangeUs() {
  std::lock_guard lock(mutex_);
  if (!hasPeriod_) return 0;
  const Period& period = Current();
  // GetOutput releases when ceil(elapsed × rate) passes what was allowed.
  const auto release = period.measureStart +
                       static_cast<int64_t>(std::floor(static_cast<double>(period.allowed) * 1e6 /
                                                       std::max(period.rate, 1e-6))) +
                       1;
  return std::min(release, period.start + period.length);
}

RateController::State RateController::CurrentState() {
  std::lock_guard lock(mutex_);
  return static_cast<State>(state_);
}

void RateController::WriteStats(std::ostream& out) {
  std::lock_guard lock(mutex_);
  // Per period, newest first and for the current run only: time measured and length in ms, packets
  // sent and lost, then target, achieved and peer rate (0 if none), then the first two scores.
  out << RateControllerStateName(state_) << " i=tA,tE >S,L @L,A,E uF/uS, ";
  for (size_t back = 0; back < validPeriods_; ++back) {
    Period& period = Older(back);
    const double* scores = period.Scores();
    out << period.id << "=" << (period.lastPass - period.measureStart) / 1000 << ","
        << period.length / 1000 << " >" << period.sent << "," << period.Loss() << " @"
        << static_cast<uint64_t>(period.rate) << "," << period.AchievedRate(period.sent) << ","
        << (period.peerRateValid ? static_cast<uint64_t>(period.peerRate) : 0) << " " << scores[0]
        << "/" << scores[1] << "; ";
  }
}

}  // namespace Utp3
