#include "net/utp3/RateController.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <map>
#include <sstream>
#include <vector>

#include "net/utp3/ContextConfig.h"
#include "net/utp3/RttValues.h"
#include "net/utp3/SocketConfig.h"

namespace {

using Utp3::RateController;

constexpr int64_t kRateControllerStartUs = 1000000000;

struct RateControllerFixture : ::testing::Test {
  Utp3::RttValues rtt{50, 50};
  Utp3::SocketConfig socketConfig;
  Utp3::ContextConfig contextConfig;
};

TEST(RateControllerRulesTest, LossFactorsFallAlongTheCurveAboveTheTolerance) {
  const auto& table = Utp3::LossFactorTable::ForLossRate(0.05);
  EXPECT_EQ(table[0], 1.0);
  EXPECT_EQ(table[5], 1.0);
  EXPECT_NEAR(table[6], 0.642, 0.001);
  EXPECT_NEAR(table[10], 0.547, 0.001);
  EXPECT_NEAR(table[100], 0.5, 1e-9);
  EXPECT_EQ(&table, &Utp3::LossFactorTable::ForLossRate(0.049));
  const auto& strict = Utp3::LossFactorTable::ForLossRate(0);
  EXPECT_NE(&strict, &table);
  EXPECT_NEAR(strict[1], 1 / (1 + std::exp(0.3)) + 0.5, 1e-12);
}

TEST(RateControllerRulesTest, ProbesGoAboveAndBelowTheBase) {
  struct {
    double base;
    std::vector<double> rates;
  } const cases[] = {
      {100, {103, 97, 104, 96, 103, 97}},
      {20, {21, 19, 21, 19, 21}},
      {1, {2, 1, 2, 1}},
  };
  for (const auto& c : cases) {
    RateController::ProbeState probe;
    for (size_t i = 0; i < c.rates.size(); ++i)
      EXPECT_NEAR(RateController::ProbeRate(c.base, probe), c.rates[i], 1e-9) << c.base << " " << i;
  }
  // A new base restarts the probe above it.
  RateController::ProbeState probe;
  RateController::ProbeRate(100, probe);
  RateController::ProbeRate(100, probe);
  EXPECT_NEAR(RateController::ProbeRate(200, probe), 206, 1e-9);
  EXPECT_NEAR(RateController::ProbeRate(200, probe), 194, 1e-9);
}

TEST(RateControllerRulesTest, AdjustmentStepsGrowByOnePercentEach) {
  EXPECT_EQ(RateController::AdjustStepCount(200), 0u);
  EXPECT_EQ(RateController::AdjustStepCount(50), 2u);
  EXPECT_EQ(RateController::AdjustStepCount(1), 100u);
  double rate = 200;
  uint32_t steps = RateController::AdjustStepCount(rate);
  for (double expected : {202.0, 206.04, 212.2212}) {
    rate = RateController::AdjustedRate(rate, ++steps, +1);
    EXPECT_NEAR(rate, expected, 1e-9);
  }
  EXPECT_NEAR(RateController::AdjustedRate(50, RateController::AdjustStepCount(50) + 1, +1), 51.5,
              1e-9);
  // Steps below one packet per second move by one; the rate never falls below 1.
  EXPECT_NEAR(RateController::AdjustedRate(20, 1, -1), 19, 1e-9);
  EXPECT_NEAR(RateController::AdjustedRate(1.5, 3, -1), 1, 1e-9);
  EXPECT_NEAR(RateController::AdjustedRate(1, 200, -1), 1, 1e-9);
}

TEST_F(RateControllerFixture, FirstPeriodPacesAtTheInitialRateWithinItsWindow) {
  RateController controller(rtt, socketConfig, contextConfig);
  int64_t now = kRateControllerStartUs;
  // Nothing in flight and nothing released yet: one packet may go.
  auto output = controller.GetOutput(1000, now, 0);
  EXPECT_EQ(output.pacingAllowance, 1u);
  EXPECT_EQ(output.rate, 60);
  EXPECT_EQ(output.periodId, 0u);
  // ⌊1.36 × ⌈(50 ms + 2 ms) × 60⌉⌋ = ⌊1.36 × 4⌋.
  EXPECT_EQ(output.packetsPerRtt, 4u);
  EXPECT_EQ(output.windowRoom, 5u);
  EXPECT_EQ(controller.GetOutput(1000, now, 3).windowRoom, 2u);
  EXPECT_EQ(controller.GetOutput(1000, now, 6).windowRoom, 0u);
  // With something in flight and nothing due, nothing may go.
  EXPECT_EQ(controller.GetOutput(1000, now, 1).pacingAllowance, 0u);
  // Half a second at 60 per second releases 30 in all.
  now += 50000;
  EXPECT_EQ(controller.GetOutput(1000, now, 1).pacingAllowance, 2u);
  EXPECT_EQ(controller.GetOutput(2, now + 450000, 1).pacingAllowance, 2u);
  EXPECT_EQ(controller.CurrentRate(), 60);
}

// A pass that comes late (a loaded machine, a writer that paused) releases
// at most 2 ms of the rate, 32 packets at the least, and forfeits the rest:
// sent at once, it overfilled a shallow queue at the bottleneck. A pass on
// time gets all it is owed, and the one after a late pass only its own share.
TEST_F(RateControllerFixture, ALatePassReleasesAtMostTwoMillisecondsOfTheRate) {
  struct {
    uint32_t rate;
    int64_t lateUs;
    uint64_t allowance;
    uint64_t next;  // a millisecond later
  } const cases[] = {
      {100000, 1000, 99, 100},
      {100000, 10000, 200, 100},
      {1000, 20000, 19, 1},
      {1000, 50000, 32, 1},
  };
  for (const auto& c : cases) {
    socketConfig.initialRate = c.rate;
    RateController controller(rtt, socketConfig, contextConfig);
    const int64_t now = kRateControllerStartUs;
    // Nothing released yet and nothing in flight: one packet.
    ASSERT_EQ(controller.GetOutput(1000000, now, 0).pacingAllowance, 1u) << c.rate;
    EXPECT_EQ(controller.GetOutput(1000000, now + c.lateUs, 1).pacingAllowance, c.allowance)
        << c.rate << " " << c.lateUs;
    EXPECT_EQ(controller.GetOutput(1000000, now + c.lateUs + 1000, 1).pacingAllowance, c.next)
        << c.rate << " " << c.lateUs;
  }
}

TEST_F(RateControllerFixture, PeriodWithOnePacketIsExtendedInsteadOfEnding) {
  RateController controller(rtt, socketConfig, contextConfig);
  int64_t now = kRateControllerStartUs;
  const auto output = controller.GetOutput(1, now, 0);
  controller.OnSent(output.periodId, 1, 0, now);
  // The first period lasts max(100 ms, 1.7 × 50 ms); with one packet sent it
  // grows by 100 ms at each end instead.
  for (int i = 1; i <= 5; ++i) controller.OnSent(0, 0, 0, now + i * 100000);
  EXPECT_EQ(controller.GetOutput(1, now + 500000, 1).periodId, 0u);
  controller.OnSent(0, 1, 0, now + 600000);
  controller.OnSent(0, 0, 0, now + 700000);
  EXPECT_EQ(controller.GetOutput(1, now + 700000, 1).periodId, 1u);
}

// Runs periods at 60 packets per second that the peer reports as received at
// peerRate, and returns the length of the period that follows, in µs.
int64_t RateControllerLengthAfterPeerRate(RateController& controller, uint32_t peerRate) {
  int64_t now = kRateControllerStartUs;
  auto output = controller.GetOutput(1000, now, 0);
  controller.OnSent(output.periodId, 10, 0, now);
  const Utp3::ReportRecord report{output.periodId, peerRate, 10};
  controller.OnReports(&report, 1);
  controller.OnSent(output.periodId, 0, 0, now + 100000);
  const uint32_t next = controller.GetOutput(1000, now + 100000, 1).periodId;
  EXPECT_EQ(next, output.periodId + 1);
  int64_t end = now + 100000;
  while (controller.GetOutput(1000, end, 1).periodId == next && end < now + 60000000) {
    end += 10000;
    controller.OnSent(next, 2, 0, end);
  }
  return end - (now + 100000);
}

TEST_F(RateControllerFixture, PeriodLengthFollowsTheMeasuredRate) {
  {
    RateController controller(rtt, socketConfig, contextConfig);
    EXPECT_EQ(RateControllerLengthAfterPeerRate(controller, 5), 2000000);
  }
  {
    // 50 per second gives ⌊10 / 50⌋ = 0 s: the 100 ms floor.
    RateController controller(rtt, socketConfig, contextConfig);
    EXPECT_EQ(RateControllerLengthAfterPeerRate(controller, 50), 100000);
  }
  {
    contextConfig.maxExpectedRtt = 500000;
    RateController controller(rtt, socketConfig, contextConfig);
    EXPECT_EQ(RateControllerLengthAfterPeerRate(controller, 5), 1000000);
  }
}

// Period 0 sends `sent` packets over spanUs (one at the start, the rest at
// its end), the peer reports them at peerRate while period 1 runs, and the
// length of period 2, which the rule takes from period 0, is returned in µs.
int64_t RateControllerLengthAfterSpreadPeriod(RateController& controller, uint64_t sent,
                                              int64_t spanUs, uint32_t peerRate) {
  const int64_t start = kRateControllerStartUs;
  controller.GetOutput(1000, start, 0);
  controller.OnSent(0, 1, 0, start);
  int64_t now = start + spanUs;
  controller.GetOutput(1000, now, 1);
  controller.OnSent(0, sent - 1, 0, now);
  EXPECT_EQ(controller.GetOutput(1000, now, 1).periodId, 1u);
  const Utp3::ReportRecord report{0, peerRate, static_cast<uint32_t>(sent)};
  controller.OnReports(&report, 1);
  controller.OnSent(1, 3, 0, now + 50000);
  now += 100000;
  controller.OnSent(1, 0, 0, now);
  EXPECT_EQ(controller.GetOutput(1000, now, 1).periodId, 2u);
  int64_t end = now;
  while (controller.GetOutput(1000, end, 1).periodId == 2 && end < now + 60000000) {
    end += 10000;
    controller.OnSent(2, 2, 0, end);
  }
  return end - now;
}

TEST_F(RateControllerFixture, PeriodLengthFollowsTheLinkNotAnIdleSender) {
  struct {
    uint64_t sent;
    int64_t spanUs;
    uint32_t peerRate;
    int64_t length;
  } const cases[] = {
      // Two packets 600 ms apart, received as they were sent: the sender had
      // nothing more to send, which says nothing of the link (the target
      // rate, 60 per second, counts).
      {2, 600000, 3, 100000},
      {4, 900000, 4, 100000},
      // Thirty packets at 60 per second that arrived at 5 per second: the
      // link fell behind, and a period must last long enough for ten.
      {30, 500000, 5, 2000000},
      {30, 500000, 9, 1000000},
  };
  for (const auto& c : cases) {
    RateController controller(rtt, socketConfig, contextConfig);
    EXPECT_EQ(RateControllerLengthAfterSpreadPeriod(controller, c.sent, c.spanUs, c.peerRate),
              c.length)
        << c.sent << " in " << c.spanUs << " µs at " << c.peerRate;
  }
}

TEST_F(RateControllerFixture, ReportsOfOldPeriodsOrLowerCountsChangeNothing) {
  RateController controller(rtt, socketConfig, contextConfig);
  int64_t now = kRateControllerStartUs;
  auto output = controller.GetOutput(1000, now, 0);
  controller.OnSent(output.periodId, 10, 0, now);
  const Utp3::ReportRecord first{0, 40, 10};
  controller.OnReports(&first, 1);
  std::ostringstream before;
  controller.WriteStats(before);
  const Utp3::ReportRecord lower{0, 7, 9};
  controller.OnReports(&lower, 1);
  // Twenty periods on, period 0 is out of reach.
  const Utp3::ReportRecord stale{static_cast<uint32_t>(0 - 20), 7, 99};
  controller.OnReports(&stale, 1);
  std::ostringstream after;
  controller.WriteStats(after);
  EXPECT_EQ(before.str(), after.str());
  EXPECT_NE(before.str().find("0=0,100 >10,0 @60,60,40 "), std::string::npos) << before.str();
}

TEST_F(RateControllerFixture, PeerRateIsCorrectedForLossButNotForDuplicates) {
  struct {
    uint32_t reported;
    const char* entry;
  } const cases[] = {
      // 6 of 100 lost: 1000 × (1 + 2 × 0.06 × (t(6) − 0.5)).
      {94, "0=0,100 >100,6 @60,60,1017 "},
      // Duplicates arriving make the count exceed what was sent: no loss.
      {120, "0=0,100 >100,0 @60,60,1000 "},
  };
  for (const auto& c : cases) {
    RateController controller(rtt, socketConfig, contextConfig);
    const auto output = controller.GetOutput(1000, kRateControllerStartUs, 0);
    controller.OnSent(output.periodId, 100, 0, kRateControllerStartUs);
    const Utp3::ReportRecord report{0, 1000, c.reported};
    controller.OnReports(&report, 1);
    std::ostringstream stats;
    controller.WriteStats(stats);
    EXPECT_NE(stats.str().find(c.entry), std::string::npos) << stats.str();
  }
}

// Period 0 (the initial rate r, tenths of it a second) sends its r / 10
// packets, all received at r per second; period 1 (2 r) sends `sent` packets
// spread over its 100 ms, of which the peer reports `sent - lost` at
// peerRate. Returns the rate of period 2.
double RateControllerRateAfterSecondPeriod(RateController& controller, double initialRate,
                                           uint64_t sent, uint64_t lost, uint32_t peerRate) {
  const int64_t start = kRateControllerStartUs;
  const auto firstCount = static_cast<uint64_t>(initialRate / 10);
  controller.GetOutput(100000, start, 0);
  controller.OnSent(0, 1, 0, start);
  const Utp3::ReportRecord first{0, static_cast<uint32_t>(initialRate),
                                 static_cast<uint32_t>(firstCount)};
  controller.GetOutput(100000, start + 90000, 1);
  controller.OnSent(0, firstCount - 1, 0, start + 90000);
  controller.OnReports(&first, 1);
  controller.GetOutput(100000, start + 100000, 1);
  controller.OnSent(0, 0, 0, start + 100000);
  EXPECT_EQ(controller.GetOutput(100000, start + 100000, 1).rate, 2 * initialRate);
  for (uint64_t i = 0; i < sent; ++i) {
    const int64_t now = start + 100000 + 1 + static_cast<int64_t>(i * 99000 / sent);
    const auto output = controller.GetOutput(100000, now, 1);
    EXPECT_EQ(output.periodId, 1u);
    controller.OnSent(1, 1, 0, now);
  }
  const Utp3::ReportRecord second{1, peerRate, static_cast<uint32_t>(sent - lost)};
  controller.OnReports(&second, 1);
  controller.GetOutput(100000, start + 200000, 1);
  controller.OnSent(1, 0, 0, start + 200000);
  const auto output = controller.GetOutput(100000, start + 200000, 1);
  EXPECT_EQ(output.periodId, 2u);
  return output.rate;
}

TEST_F(RateControllerFixture, SlowStartEndsOnlyOnPeriodsThatMeasuredTheLink) {
  struct {
    uint32_t initialRate;
    uint64_t sent, lost;
    uint32_t peerRate;
    double next;
    RateController::State state;
  } const cases[] = {
      // Two request packets in a period paced for twelve, one lost, the other
      // arriving "slowly": the sender had nothing more to send, so the period
      // says nothing of the link, and slow start keeps its rate (it doubles
      // only after a period that kept up).
      {60, 2, 1, 10, 120, RateController::SlowStart},
      {60, 3, 1, 5, 120, RateController::SlowStart},
      // A filled period that lost half its packets and arrived at half its
      // rate: the link's answer, slow start ends and restarts at half the
      // best rate (below the probing floor).
      {60, 12, 6, 60, 30, RateController::SlowStart},
      // One loss in a filled period of twelve is within what the doubled
      // rate outweighs: slow start goes on.
      {60, 12, 1, 120, 240, RateController::SlowStart},
      // A hundred packets, as many as a period measures, half of them lost:
      // the link's answer too, probing starts above the best rate.
      {500, 100, 50, 300, 515, RateController::DecisionMaking},
  };
  for (const auto& c : cases) {
    socketConfig.initialRate = c.initialRate;
    RateController controller(rtt, socketConfig, contextConfig);
    EXPECT_EQ(
        RateControllerRateAfterSecondPeriod(controller, c.initialRate, c.sent, c.lost, c.peerRate),
        c.next)
        << c.sent << " sent at " << 2 * c.initialRate << ", " << c.lost << " lost, received at "
        << c.peerRate;
    EXPECT_EQ(controller.CurrentState(), c.state) << c.sent << " sent, " << c.lost << " lost";
  }
}

TEST_F(RateControllerFixture, TimeoutReturnsToSlowStartAtTheRestartRate) {
  RateController controller(rtt, socketConfig, contextConfig);
  int64_t now = kRateControllerStartUs;
  auto output = controller.GetOutput(1000, now, 0);
  controller.OnSent(output.periodId, 5, 0, now);
  controller.OnTimeout(now + 20000);
  output = controller.GetOutput(1000, now + 20000, 0);
  EXPECT_EQ(output.periodId, 1u);
  EXPECT_EQ(output.rate, 1);
  EXPECT_EQ(controller.CurrentState(), RateController::SlowStart);
  std::ostringstream stats;
  controller.WriteStats(stats);
  EXPECT_EQ(stats.str().rfind("SlowStart i=tA,tE >S,L @L,A,E uF/uS, 1=", 0), 0u) << stats.str();
}

// A bottleneck of capacityPps packets per second with a drop-tail queue and
// a fixed delay each way; the receiver reports every 10 ms what arrived per
// period id, as the acknowledgement side does. Steps in milliseconds.
struct RateControllerLink {
  RateControllerLink(RateController& controllerToDrive, Utp3::RttValues& rttToTrack,
                     double capacity)
      : controller(controllerToDrive), rtt(rttToTrack), capacityPps(capacity) {}

  RateController& controller;
  // Follows the queueing delay, as the send queue's tracker would.
  Utp3::RttValues& rtt;
  double capacityPps;
  int64_t oneWayUs = 25000;
  size_t queueLimit = 100;

  struct Packet {
    uint32_t periodId;
    int64_t arrival;
  };
  struct Group {
    uint32_t count = 0;
    int64_t first = 0, last = 0;
  };
  std::deque<Packet> queue;
  double departureCredit = 0;
  std::deque<Packet> onTheWay;
  std::map<uint32_t, Group> groups;
  std::deque<std::pair<int64_t, std::vector<Utp3::ReportRecord>>> reports;
  uint64_t inFlight = 0;
  uint64_t delivered = 0;
  uint64_t dropped = 0;

  void Step(int64_t now) {
    const auto queueing =
        static_cast<uint32_t>(static_cast<double>(queue.size()) / capacityPps * 1000);
    rtt.average = static_cast<uint32_t>(2 * oneWayUs / 1000) + queueing;
    const auto output = controller.GetOutput(1000000, now, inFlight);
    const uint64_t send = std::min(output.pacingAllowance, output.windowRoom + 1);
    for (uint64_t i = 0; i < send; ++i) {
      if (queue.size() < queueLimit)
        queue.push_back({output.periodId, now});
      else
        lost.push_back(now + 2 * oneWayUs), ++dropped;
    }
    inFlight += send;
    controller.OnSent(output.periodId, send, 0, now);
    departureCredit += capacityPps / 1000;
    while (departureCredit >= 1 && !queue.empty()) {
      departureCredit -= 1;
      onTheWay.push_back({queue.front().periodId, now + oneWayUs});
      queue.pop_front();
    }
    if (queue.empty()) departureCredit = std::min(departureCredit, 1.0);
    while (!onTheWay.empty() && onTheWay.front().arrival <= now) {
      Group& group = groups[onTheWay.front().periodId];
      if (group.count++ == 0) group.first = now;
      group.last = now;
      onTheWay.pop_front();
      ++delivered;
    }
    while (!lost.empty() && lost.front() <= now) {
      lost.pop_front();
      if (inFlight > 0) --inFlight;
    }
    if (now % 10000 == 0 && !groups.empty()) {
      std::vector<Utp3::ReportRecord> records;
      for (auto it = groups.rbegin(); it != groups.rend() && records.size() < 4; ++it) {
        const double seconds = static_cast<double>(it->second.last - it->second.first) / 1e6;
        const uint32_t rate = records.empty() ? 0
                              : seconds == 0  ? 0xFFFFFFFF
                                              : static_cast<uint32_t>(it->second.count / seconds);
        records.push_back({it->first, rate, it->second.count});
      }
      reports.push_back({now + oneWayUs, records});
    }
    while (!reports.empty() && reports.front().first <= now) {
      controller.OnReports(reports.front().second.data(), reports.front().second.size());
      reports.pop_front();
    }
    const uint64_t acked = std::min<uint64_t>(delivered, inFlight);
    inFlight -= acked;
    delivered = 0;
  }
  std::deque<int64_t> lost;
};

TEST_F(RateControllerFixture, SettlesNearTheCapacityOfABottleneck) {
  for (double capacity : {300.0, 2000.0, 8000.0}) {
    RateController controller(rtt, socketConfig, contextConfig);
    RateControllerLink link(controller, rtt, capacity);
    int64_t now = kRateControllerStartUs;
    double rateSum = 0;
    int samples = 0;
    bool leftSlowStart = false;
    for (int ms = 0; ms < 60000; ++ms, now += 1000) {
      link.Step(now);
      if (controller.CurrentState() != RateController::SlowStart) leftSlowStart = true;
      if (ms >= 40000) {
        rateSum += controller.CurrentRate();
        ++samples;
      }
    }
    const double average = rateSum / samples;
    EXPECT_TRUE(leftSlowStart) << capacity;
    EXPECT_GT(average, 0.7 * capacity) << capacity;
    EXPECT_LT(average, 1.5 * capacity) << capacity;
  }
}

// Slow start over a fast path of a short round trip doubles every period
// that measured its 100 packets, 25 ms at the shortest (100 ms periods took a
// second to half the path's rate); over a long round trip its periods still
// last 1.7 round trips. Simulated time: the link steps a millisecond a turn.
TEST_F(RateControllerFixture, SlowStartPeriodsFollowTheRoundTripAndTheMeasuredPackets) {
  struct {
    int64_t oneWayUs;
    double capacity;
    // When the rate first reaches half the capacity, in milliseconds.
    int64_t halfRateFromMs, halfRateByMs;
  } const cases[] = {{250, 400000, 0, 700}, {25000, 20000, 800, 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.oneWayUs);
    RateController controller(rtt, socketConfig, contextConfig);
    RateControllerLink link(controller, rtt, c.capacity);
    link.oneWayUs = c.oneWayUs;
    link.queueLimit = static_cast<size_t>(c.capacity / 20);
    int64_t now = kRateControllerStartUs;
    int64_t halfRateMs = -1;
    for (int ms = 0; ms < 3000 && halfRateMs < 0; ++ms, now += 1000) {
      link.Step(now);
      if (controller.CurrentRate() >= c.capacity / 2) halfRateMs = ms;
    }
    EXPECT_GE(halfRateMs, c.halfRateFromMs);
    EXPECT_LE(halfRateMs, c.halfRateByMs);
  }
}

// Slow start ends at the rate the path delivered in its best period, not at
// what the sender put out in it: over a short period the sender's rate also
// counts the burst the bottleneck queued and dropped, and a base a quarter to
// two thirds above the path lost packets at every probe around it.
TEST_F(RateControllerFixture, SlowStartEndsAtTheRateThePathDelivered) {
  struct {
    int64_t oneWayUs;
    double capacity;
  } const cases[] = {{250, 20000},   {250, 400000},  {1000, 100000},
                     {1000, 400000}, {25000, 20000}, {25000, 400000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.oneWayUs << " us, " << c.capacity << " pps");
    RateController controller(rtt, socketConfig, contextConfig);
    RateControllerLink link(controller, rtt, c.capacity);
    link.oneWayUs = c.oneWayUs;
    link.queueLimit = static_cast<size_t>(c.capacity / 20);
    int64_t now = kRateControllerStartUs;
    double base = 0;
    int endMs = 0;
    uint64_t droppedAtEnd = 0;
    for (int ms = 0; ms < 4000 && (base == 0 || ms < endMs + 2000); ++ms, now += 1000) {
      link.Step(now);
      if (base == 0 && controller.CurrentState() != RateController::SlowStart) {
        base = controller.CurrentRate();
        endMs = ms;
        droppedAtEnd = link.dropped;
      }
    }
    ASSERT_GT(base, 0);
    EXPECT_GT(base, 0.85 * c.capacity);
    EXPECT_LT(base, 1.15 * c.capacity);
    // What the probes of the next two seconds lose at the bottleneck (8 to
    // 51 % of two seconds' capacity with the sender's rate as the base).
    EXPECT_LT(static_cast<double>(link.dropped - droppedAtEnd), 0.05 * 2 * c.capacity);
  }
}

TEST_F(RateControllerFixture, RecoversWithinSecondsFromATimeout) {
  // The agent's default maximum expected RTT: periods may last up to 8 s.
  contextConfig.maxExpectedRtt = 4000000;
  RateController controller(rtt, socketConfig, contextConfig);
  RateControllerLink link(controller, rtt, 8000);
  int64_t now = kRateControllerStartUs;
  for (int ms = 0; ms < 20000; ++ms, now += 1000) link.Step(now);
  ASSERT_GT(controller.CurrentRate(), 4000);
  // After the timeout the restart period at 1 packet per second sends dozens
  // (one whenever nothing is in flight), all received: the periods that
  // follow must not be sized for 1 packet per second (10 s each).
  controller.OnTimeout(now);
  int64_t recoveredMs = -1;
  for (int ms = 0; ms < 30000 && recoveredMs < 0; ++ms, now += 1000) {
    link.Step(now);
    if (controller.CurrentRate() >= 1000) recoveredMs = ms;
  }
  EXPECT_GE(recoveredMs, 0);
  EXPECT_LT(recoveredMs, 5000);
}

TEST_F(RateControllerFixture, PeerSpeedLimitCapsEveryPeriod) {
  RateController controller(rtt, socketConfig, contextConfig);
  controller.SetRateCap(2);  // 2,000 packets per second
  RateControllerLink link(controller, rtt, 100000);
  link.queueLimit = 100000;
  int64_t now = kRateControllerStartUs;
  double highest = 0;
  for (int ms = 0; ms < 20000; ++ms, now += 1000) {
    link.Step(now);
    highest = std::max(highest, controller.CurrentRate());
  }
  EXPECT_EQ(highest, 2000);
}

}  // namespace
