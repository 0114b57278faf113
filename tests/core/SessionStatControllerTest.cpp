#include "core/SessionStatController.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/SyncPeer.h"
#include "support/LogCapture.h"
#include "support/TestTransfer.h"
#include "util/BencodedDict.h"
#include "util/BencodedList.h"

namespace {

using Controller = SessionStatController;
using Samples = std::vector<std::pair<int64_t, uint64_t>>;

Samples Of(const Controller::Series<uint64_t>& series) {
  Samples samples;
  for (const auto& sample : series) samples.emplace_back(sample.time, sample.value);
  return samples;
}

Controller::Series<uint64_t> SeriesOf(const Samples& samples) {
  Controller::Series<uint64_t> series;
  for (const auto& [time, value] : samples) series.push_back({time, value});
  return series;
}

// The points of a chart list as (time, value), in list order.
Samples Points(const BencodedList& list) {
  Samples points;
  for (size_t i = 0; i < list.GetCount(); ++i) {
    const BencodedDict& point = list.ElementAt(i)->AsDict();
    points.emplace_back(point.GetInt64("time", -1),
                        static_cast<uint64_t>(point.GetInt64("value", -1)));
  }
  return points;
}

TEST(SessionStatSeriesTest, AppendingKeepsFlatRunsShortAndTheLastMinute) {
  struct Case {
    const char* name;
    Samples before;
    std::vector<std::pair<int64_t, uint64_t>> appended;
    int64_t now;
    Samples after;
  };
  const Case cases[] = {
      {"a flat run keeps its ends", {}, {{100, 5}, {101, 5}, {102, 5}}, 102, {{100, 5}, {102, 5}}},
      {"a new value in the second of a flat run's end moves the end back",
       {},
       {{100, 5}, {104, 5}, {104, 9}},
       104,
       {{100, 5}, {103, 5}, {104, 9}}},
      {"a new value one second after the sample before replaces it",
       {},
       {{103, 5}, {104, 5}, {104, 9}},
       104,
       {{103, 5}, {104, 9}}},
      {"a late sample is dropped", {{100, 5}}, {{99, 7}}, 100, {{100, 5}}},
      {"samples over a minute old go while more than two remain",
       {{130, 1}, {150, 2}, {160, 3}, {170, 4}, {180, 5}},
       {{200, 6}},
       200,
       {{150, 2}, {160, 3}, {170, 4}, {180, 5}, {200, 6}}},
      {"the last two stay however old",
       {{10, 1}, {20, 2}},
       {{200, 3}},
       200,
       {{10, 1}, {20, 2}, {200, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Controller::Series<uint64_t> series = SeriesOf(c.before);
    for (const auto& [time, value] : c.appended) {
      Controller::AppendSample(series, time, value, c.now);
    }
    EXPECT_EQ(Of(series), c.after);
  }
}

TEST(SessionStatSeriesTest, ChartsRunNewestFirstWithTheValueAtFromInterpolated) {
  struct Case {
    const char* name;
    int64_t from;
    int64_t to;
    Samples points;
  };
  const Controller::Series<uint64_t> series = SeriesOf({{90, 10}, {110, 30}});
  const Case cases[] = {
      {"from between two samples", 100, 0, {{110, 30}, {100, 20}}},
      {"from past every sample", 200, 0, {}},
      {"to before every sample", 0, 50, {}},
      {"the whole series", 0, 120, {{110, 30}, {90, 10}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BencEntity list(BENC_LIST);
    Controller::SerializeDataToBencoding(series, list.AsList(), c.from, c.to, 120);
    EXPECT_EQ(Points(list.AsList()), c.points);
  }
  // Falling values interpolate from the lower one upward too.
  BencEntity list(BENC_LIST);
  Controller::SerializeDataToBencoding(SeriesOf({{90, 30}, {110, 10}}), list.AsList(), 95, 0, 120);
  EXPECT_EQ(Points(list.AsList()), (Samples{{110, 10}, {95, 25}}));
}

TEST(SessionStatSeriesTest, AveragesOverTheWindowEndingAtTheNewestSample) {
  constexpr int64_t kNow = 1000;
  struct Case {
    const char* name;
    Samples samples;
    int64_t window;
    uint64_t average;
    bool asserts;
  };
  const Case cases[] = {
      {"a flat value", {{kNow - 10, 7}, {kNow - 1, 7}}, 5, 7, false},
      {"leading slots before the only sample count 0", {{kNow - 2, 10}}, 5, 2, false},
      {"a window of 0", {{kNow - 2, 10}}, 0, 0, true},
      {"an empty series", {}, 5, 0, false},
      {"the newest value when the window starts after it",
       {{kNow - 2, 10}, {kNow, 4}},
       1,
       4,
       false},
      // Above 60 the window is taken as 60: 10 in the last of 60 slots.
      {"a window of 61", {{kNow - 2, 60}}, 61, 1, true},
      {"a window of a billion returns at once", {{kNow - 2, 60}}, 1000000000, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    EXPECT_EQ(Controller::GetAverageStats(SeriesOf(c.samples), c.window, kNow), c.average);
    EXPECT_EQ(capture.Contains("assert failed"), c.asserts);
  }
}

// A controller with inputs of the test's own, at a fixed core time.
class SessionStatControllerTest : public testing::Test {
 protected:
  static constexpr int64_t kNow = 1700000000;

  SessionStatControllerTest() : controller_(MakeInputs()) { CoreClock::wallTime.store(kNow); }

  Controller::Inputs MakeInputs() {
    Controller::Inputs inputs;
    inputs.isStarted = [] { return true; };
    inputs.isShuttingDown = [] { return false; };
    inputs.rates = [this] { return rates_; };
    inputs.cpuLoad = [] { return 42u; };
    inputs.processMemory = [] { return uint64_t{1} << 30; };
    inputs.transfers = [this] { return transfers_; };
    inputs.driveFigures = [this] { return drives_; };
    inputs.driveType = [](int64_t) -> std::optional<int32_t> { return 1; };
    inputs.findDrive = [](uint64_t) { return DiskInfo(); };
    inputs.trafficTotals = [this] { return totals_; };
    inputs.collectStats = [this] { return collect_; };
    inputs.showServiceDrive = [this] { return showService_; };
    // No refresh from the tick: the refresh wants the core thread.
    inputs.diskListInterval = [] { return std::numeric_limits<int64_t>::max() / 2; };
    return inputs;
  }
  void Tick() {
    controller_.SecondsTick();
    CoreClock::wallTime.fetch_add(1);
  }
  Samples Chart(uint32_t kind) {
    BencEntity list(BENC_LIST);
    controller_.GetChartData(kind, list.AsList(), 0, 0);
    return Points(list.AsList());
  }
  std::vector<int64_t> ListedDrives() {
    BencEntity list(BENC_LIST);
    controller_.GetDisksInfo(list.AsList());
    std::vector<int64_t> ids;
    for (size_t i = 0; i < list.AsList().GetCount(); ++i) {
      ids.push_back(list.AsList().ElementAt(i)->AsDict().GetInt64("id", 0));
    }
    return ids;
  }

  std::pair<uint64_t, uint64_t> rates_{1000, 500};
  std::pair<uint64_t, uint64_t> totals_{0, 0};
  std::vector<BaseTransfer*> transfers_;
  std::vector<Controller::DriveFigures> drives_;
  bool collect_ = true;
  bool showService_ = false;
  Controller controller_;
};

TEST_F(SessionStatControllerTest, WithoutCollectStatsEverySeriesAndTheDriveListEmpty) {
  drives_ = {{3, 0.5, 1, 2, 3, 4}};
  Tick();
  Tick();
  ASSERT_FALSE(Chart(0).empty());
  ASSERT_EQ(ListedDrives(), std::vector<int64_t>{3});
  collect_ = false;
  Tick();
  for (uint32_t kind = 0; kind < 4; ++kind) {
    EXPECT_TRUE(Chart(kind).empty()) << kind;
    EXPECT_EQ(controller_.GetAverageStat(kind, 5), 0) << kind;
  }
  EXPECT_TRUE(ListedDrives().empty());
  EXPECT_TRUE(controller_.GetDisksAverageStats(5).empty());
}

TEST_F(SessionStatControllerTest, TheServicePoolIsListedOnlyWhenAskedButAlwaysAveraged) {
  drives_ = {{5, 0.25, 0, 0, 0, 0}, {Controller::kServiceDrive, 0.75, 2, 0, 0, 0}};
  Tick();
  EXPECT_EQ(ListedDrives(), std::vector<int64_t>{5});
  EXPECT_EQ(controller_.GetMaxDiskLoad(), 25);
  BencEntity chart(BENC_LIST);
  controller_.GetDiskChartData(0, Controller::kServiceDrive, chart.AsList(), 0, 0);
  EXPECT_TRUE(Points(chart.AsList()).empty());
  std::vector<int64_t> averaged;
  for (const auto& drive : controller_.GetDisksAverageStats(5)) averaged.push_back(drive.id);
  EXPECT_EQ(averaged, (std::vector<int64_t>{Controller::kServiceDrive, 5}));
  showService_ = true;
  EXPECT_EQ(ListedDrives(), (std::vector<int64_t>{Controller::kServiceDrive, 5}));
  EXPECT_EQ(controller_.GetMaxDiskLoad(), 75);
  controller_.GetDiskChartData(0, Controller::kServiceDrive, chart.AsList(), 0, 0);
  EXPECT_EQ(Points(chart.AsList()), (Samples{{kNow, 75}}));
}

TEST_F(SessionStatControllerTest, AFolderDownloadingOnlyThroughARelayIsWarnedOf) {
  ScopedCoreLock lock;
  TestTransfer folder(BaseTransfer::kSyncFolder, 77, 0);
  transfers_ = {&folder};
  const auto addPeer = [&](uint8_t seed, TRANSPORT transport) {
    uint8_t bytes[20] = {seed};
    bool announce = false;
    std::shared_ptr<SyncPeer> peer = folder.AddOrUpdatePeer(
        PeerID::FromBytes(bytes, sizeof bytes), std::nullopt,
        SockAddr::FromIPv4(0x7F000001, static_cast<uint16_t>(4000 + seed)), transport,
        PeerVersion(1, 0, 0), ByteVector(), SyncPeer::kStoredPeer, announce);
    peer->GetStats().bytesToDownload = 1000;
    peer->GetRateMeter().Add(800, 0);
    peer->GetRateMeter().Update();
    return peer;
  };
  const auto warnings = [&] {
    BencEntity list(BENC_LIST);
    controller_.GetPerformanceWarnings(list.AsList());
    return list;
  };
  Tick();
  EXPECT_EQ(warnings().AsList().GetCount(), 0u);

  const auto relayed = addPeer(1, TRANSPORT::PROXY);
  Tick();
  const BencEntity listed = warnings();
  ASSERT_EQ(listed.AsList().GetCount(), 1u);
  const BencodedDict& warning = listed.AsList().ElementAt(0)->AsDict();
  EXPECT_EQ(warning.GetInt64("code", 0), 1000000000027);
  const BencEntity* transfers = warning.Find("transfers");
  ASSERT_NE(transfers, nullptr);
  ASSERT_EQ(transfers->AsList().GetCount(), 1u);
  const BencodedDict& transfer = transfers->AsList().ElementAt(0)->AsDict();
  EXPECT_EQ(transfer.GetStringView("id"), "77");
  EXPECT_TRUE(transfer.GetBool("down", false));
  EXPECT_FALSE(transfer.GetBool("up", true));

  const auto direct = addPeer(2, TRANSPORT::TCP);
  Tick();
  EXPECT_EQ(warnings().AsList().GetCount(), 0u);
  folder.RemovePeer(relayed->GetPeerID());
  folder.RemovePeer(direct->GetPeerID());
}

TEST_F(SessionStatControllerTest, TheSessionSummaryAfterAResetShowsZeroesUntilTheNextTick) {
  totals_ = {500, 300};
  Tick();
  totals_ = {900, 400};
  controller_.ResetSessionStats();
  BencEntity summary(BENC_DICT);
  controller_.GetSessionStats(summary.AsDict());
  const auto pair = [&](const char* key) {
    const BencodedDict& inner = summary.AsDict().Find(key)->AsDict();
    return std::make_pair(inner.GetInt64("down", -1), inner.GetInt64("up", -1));
  };
  EXPECT_EQ(pair("max_speed"), std::make_pair(int64_t{0}, int64_t{0}));
  EXPECT_EQ(pair("transferred"), std::make_pair(int64_t{0}, int64_t{0}));
  EXPECT_EQ(pair("total_transferred"), std::make_pair(int64_t{900}, int64_t{400}));
  totals_ = {1000, 450};
  Tick();
  BencEntity later(BENC_DICT);
  controller_.GetSessionStats(later.AsDict());
  summary = std::move(later);
  EXPECT_EQ(pair("max_speed"), std::make_pair(int64_t{1000}, int64_t{500}));
  EXPECT_EQ(pair("transferred"), std::make_pair(int64_t{100}, int64_t{50}));
}

TEST_F(SessionStatControllerTest, GlobalAveragesAndKinds) {
  for (int second = 0; second < 5; ++second) Tick();
  CoreClock::wallTime.fetch_sub(1);
  EXPECT_EQ(controller_.GetAverageStat(0, 5), 42);
  EXPECT_EQ(controller_.GetAverageStat(1, 5), 1000);
  EXPECT_EQ(controller_.GetAverageStat(2, 5), 500);
  EXPECT_EQ(controller_.GetAverageStat(3, 5), int64_t{1} << 30);
  LogCapture capture;
  EXPECT_EQ(controller_.GetAverageStat(4, 5), 0);
  EXPECT_EQ(Chart(3).front(), (std::pair<int64_t, uint64_t>{kNow + 4, uint64_t{1} << 30}));
}

}  // namespace
