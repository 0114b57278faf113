/*
 * Drives the torrent session by hand: its per-second tick, the external address, the port
 * mappings, the shutdown, and the start, suspension and stop of the network. The session is static
 * and outlives each test, so the fixtures set its state, plug in recording port mappers and undo
 * this afterwards. Both mappers append to one list of calls, which shows their order as well. Time
 * is simulated by calling Tick or moving the core clock, and coroutines advance only when a test
 * resumes them.
 */
#include "torrent/TorrentSession.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "../support/LogCapture.h"
#include "core/CoreClock.h"
#include "core/MainLoopCommand.h"
#include "core/SettingsRecords.h"
#include "core/TransferSettings.h"
#include "logging/LogCategory.h"
#include "net/ConnectionFactory.h"
#include "net/ConnectionPool.h"
#include "net/mapping/NatPmp.h"
#include "net/NetQuota.h"
#include "net/Network.h"
#include "net/ServiceConnectionManager.h"
#include "net/mapping/Upnp.h"
#include "net/util/NetworkInterfaces.h"
#include "statistics/Stat.h"
#include "util/TimeBase.h"

namespace {

// A global because the tick poster is a plain function with no object to count in.
int postedTicks = 0;

bool CountTick() {
  ++postedTicks;
  return true;
}

// Port mappers that record what the session asks of them.
class RecordingUpnp : public Upnp {
 public:
  SockAddr LocalMappingAddress() override { return local; }
  // Port 0 is recorded like any other; it is how the session asks for a mapping to be dropped.
  void MapPort(const SockAddr& address, uint16_t port, bool tcpOnly) override {
    calls.push_back("upnp " + address.AddressToString() + " " + std::to_string(port) +
                    (tcpOnly ? " tcp" : ""));
  }
  int32_t InProgress() const override { return busy; }
  // Keeps the completion so that a test decides when the removal is answered: at once, later by
  // calling removal, or not at all.
  void CloseAndRemoveMappings(std::function<void()> completion) override {
    calls.push_back("upnp remove");
    removal = std::move(completion);
    if (answerAtOnce) removal();
  }

  bool answerAtOnce = false;

  SockAddr local = SockAddr(0x0A000002u, 0);
  int32_t busy = 0;
  std::function<void()> removal;
  std::vector<std::string> calls;
};

// Writes into the list that calls points to, so a fixture has to set that pointer before the
// session makes a request.
class RecordingNatPmp : public NatPmp {
 public:
  void MapPort(const SockAddr& address, uint16_t port) override {
    calls->push_back("natpmp " + address.AddressToString() + " " + std::to_string(port));
  }
  bool IsActive() const override { return active; }
  // The service thread's steps.
  void Refresh() override { steps.fetch_add(1); }

  bool active = false;
  std::vector<std::string>* calls = nullptr;
  // Atomic because Refresh runs on the service thread while the test reads the count from its own.
  std::atomic<int> steps{0};
};

// A running session listening on port 4321, with recording mappers.
class TorrentSessionTest : public ::testing::Test {
 protected:
  TorrentSessionTest() {
    natPmp_.calls = &upnp_.calls;
    TorrentSession::UsePortMappers(&upnp_, &natPmp_);
    TorrentSession::SetListenAddress(SockAddr(0u, 4321), 4321);
    TorrentSession::SetNetworkState(TorrentSession::kRunning);
    TorrentSession::SetShuttingDown(false);
    SetMainLoopTickPoster(CountTick);
    // Each test starts from a session whose UPnP is off and seen off.
    SetUseUpnp(false);
    // The session acts on a change of the setting only in a tick. This one lets it notice that
    // UPnP is off and throws away the calls that causes; postedTicks is reset afterwards because
    // the tick itself posts one.
    TickAndTake(1);
    postedTicks = 0;
  }
  ~TorrentSessionTest() override {
    SetMainLoopTickPoster(nullptr);
    TorrentSession::GetSettings().useUpnp.store(true);
    TorrentSession::SetShuttingDown(false);
    TorrentSession::SetNetworkState(TorrentSession::kStopped);
    TorrentSession::SetListenAddress(SockAddr(), 0);
    // The mappers are members of the fixture and are destroyed after this body, so the session
    // must let go of its pointers to them here.
    TorrentSession::UsePortMappers(nullptr, nullptr);
    TorrentSession::UseShutdownPause(nullptr);
  }
  // seconds ticks; the mappers' calls since the last look.
  std::vector<std::string> TickAndTake(int seconds) {
    // Each tick gets the next second, starting from 101, and the count carries on over several
    // calls within a test.
    for (int i = 0; i < seconds; ++i) TorrentSession::Tick(++second_);
    std::vector<std::string> calls;
    // Swapping with an empty list also clears the record, so each look sees only the calls since
    // the one before.
    calls.swap(upnp_.calls);
    return calls;
  }
  void SetUseUpnp(bool on) { TorrentSession::GetSettings().useUpnp.store(on); }

  RecordingUpnp upnp_;
  RecordingNatPmp natPmp_;
  int64_t second_ = 100;
};

TEST_F(TorrentSessionTest, TheSecondsWorkRunsOnlyWhileRunningAndNoShutdownBegan) {
  const struct {
    TorrentSession::NetworkState state;
    bool shuttingDown;
    int ticks;
  } kCases[] = {
      {TorrentSession::kRunning, false, 1},
      {TorrentSession::kRunning, true, 0},
      {TorrentSession::kSuspended, false, 0},
      {TorrentSession::kStopped, false, 0},
  };
  SetUseUpnp(true);
  for (const auto& check : kCases) {
    SCOPED_TRACE(testing::Message() << check.state << " " << check.shuttingDown);
    TorrentSession::SetNetworkState(check.state);
    TorrentSession::SetShuttingDown(check.shuttingDown);
    postedTicks = 0;
    const std::vector<std::string> calls = TickAndTake(1);
    EXPECT_EQ(postedTicks, check.ticks);
    // The running second maps the port turned on; the others touch no mapper.
    EXPECT_EQ(calls.empty(), check.ticks == 0);
  }
}

// The steps build on one another and cannot be reordered: what is kept after a row is the starting
// point of the next. The same second address is refused as a guess and later accepted when it is
// authoritative.
TEST(TorrentSessionExternalAddressTest, ReportsAreKeptAsTheirSourceAndTheAddressAllow) {
  // One sequence: each report, then the address kept and whether confirmed.
  const struct {
    const char* address;
    bool authoritative;
    const char* kept;
    bool confirmed;
  } kSteps[] = {
      {"203.0.113.5", true, "203.0.113.5", true},
      // A guess does not replace what the gateway confirmed.
      {"198.51.100.7", false, "203.0.113.5", true},
      // Private, unset and IPv6 addresses are no external IPv4 address.
      {"192.168.1.1", true, "203.0.113.5", true},
      {"10.1.2.3", true, "203.0.113.5", true},
      {"0.0.0.0", true, "203.0.113.5", true},
      {"2001:db8::1", true, "203.0.113.5", true},
      // The gateway's new word replaces its old one.
      {"198.51.100.7", true, "198.51.100.7", true},
  };
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.address);
    TorrentSession::ReportExternalAddress(SockAddr::Parse(step.address), step.authoritative);
    bool confirmed = false;
    EXPECT_EQ(TorrentSession::GetExternalAddress(&confirmed).AddressToString(), step.kept);
    EXPECT_EQ(confirmed, step.confirmed);
  }
}

TEST_F(TorrentSessionTest, UpnpMapsThePortAtOnceRemapsEvery1200SecondsAndUnmapsWhenTurnedOff) {
  SetUseUpnp(true);
  EXPECT_EQ(TickAndTake(1),
            (std::vector<std::string>{"upnp 10.0.0.2 4321", "natpmp 10.0.0.2 4321"}));
  // The first mapping starts the count, so 1199 further ticks stay quiet and the 1200th maps
  // again. Only UPnP is asked then; NAT-PMP was asked just at the start.
  EXPECT_EQ(TickAndTake(1199), std::vector<std::string>{});
  EXPECT_EQ(TickAndTake(1), std::vector<std::string>{"upnp 10.0.0.2 4321"});
  // An operation in progress holds the count.
  upnp_.busy = 1;
  // The 2000 ticks neither remap nor count, which is why a full 1200 are needed once the operation
  // has ended.
  EXPECT_EQ(TickAndTake(2000), std::vector<std::string>{});
  upnp_.busy = 0;
  EXPECT_EQ(TickAndTake(1199), std::vector<std::string>{});
  EXPECT_EQ(TickAndTake(1), std::vector<std::string>{"upnp 10.0.0.2 4321"});

  // Off: port 0 at once, through NAT-PMP too while it is not active; then
  // nothing more.
  SetUseUpnp(false);
  EXPECT_EQ(TickAndTake(1), (std::vector<std::string>{"upnp 10.0.0.2 0", "natpmp 10.0.0.2 0"}));
  EXPECT_EQ(TickAndTake(3000), std::vector<std::string>{});
  // With NAT-PMP active, turning UPnP on asks only the UPnP mapper, now with the TCP-only wish
  // passed along.
  natPmp_.active = true;
  SetUseUpnp(true);
  TorrentSession::GetSettings().upnpTcpOnly.store(true);
  EXPECT_EQ(TickAndTake(1), std::vector<std::string>{"upnp 10.0.0.2 4321 tcp"});
  TorrentSession::GetSettings().upnpTcpOnly.store(false);
}

TEST_F(TorrentSessionTest, ANewLocalAddressRemapsAtTheNextSecondAndSaysSo) {
  SetUseUpnp(true);
  // Maps the old address and empties the record, leaving the 1200-second remap far off, so the
  // call seen below can only come from the changed address.
  TickAndTake(5);
  LogCapture capture(LogCategory::kPortMapping | LogCategory::kDetail28);
  upnp_.local = SockAddr(0x0A000003u, 0);
  EXPECT_EQ(TickAndTake(1), std::vector<std::string>{"upnp 10.0.0.3 4321"});
  EXPECT_TRUE(capture.Contains("Changing IP address from 10.0.0.2 to 10.0.0.3"));
  // One change gives one remap; the new address is remembered and the following ticks are quiet.
  EXPECT_EQ(TickAndTake(100), std::vector<std::string>{});
}

TEST_F(TorrentSessionTest,
       TheShutdownWaitEndsAtThePollAfterTheMappingsAreRemovedOrAfterTenSeconds) {
  struct Case {
    bool answerAtOnce;
    int answerAtPause;  // -1: never
    int pauses;
    bool gaveUp;
  };
  // The removal is answered before the first poll, during the third pause, or never. In the last
  // case the wait gives up after 200 pauses, which over ten seconds makes 50 ms each.
  for (const Case c :
       {Case{true, -1, 0, false}, Case{false, 3, 3, false}, Case{false, -1, 200, true}}) {
    SCOPED_TRACE(testing::Message() << c.answerAtOnce << " " << c.answerAtPause);
    TorrentSession::SetShuttingDown(false);
    TorrentSession::SetNetworkState(TorrentSession::kStopped);
    upnp_.answerAtOnce = c.answerAtOnce;
    int pauses = 0;
    TorrentSession::UseShutdownPause([&] {
      // The answer arrives inside a pause, so the wait notices it at the poll that follows and the
      // count stays at 3.
      if (++pauses == c.answerAtPause) upnp_.removal();
    });
    LogCapture capture(0xFFFFFFFFu);
    CoUtil::Scheduler scheduler;
    auto wait = TorrentSession::ShutdownAndWait(scheduler);
    // Each call resumes the innermost suspended coroutine; a false result means nothing is left to
    // run and the shutdown has finished.
    while (wait.ResumeInnermost()) {
    }
    EXPECT_EQ(pauses, c.pauses);
    EXPECT_EQ(upnp_.calls, std::vector<std::string>{"upnp remove"});
    upnp_.calls.clear();
    EXPECT_EQ(capture.Contains("port mappings not removed after 10 s"), c.gaveUp);
    EXPECT_TRUE(capture.Contains("Torrent session shutdown: done waiting"));
    EXPECT_FALSE(TorrentSession::IsShuttingDown());
  }
}

// With a request pending the result is 4, still waiting, at 0 and 5 seconds after the shutdown
// event, and 0 at 7 seconds. Without a pending request it is 0 straight away.
TEST_F(TorrentSessionTest, TheShutdownWaitsForUsageStatisticsRequestsUpToFiveSecondsAfterTheShutdownEvent) {
  // Answering the removal at once takes the port mappings out of the picture, so the results
  // depend on the statistics requests alone.
  upnp_.answerAtOnce = true;
  Stat& stat = Stat::Instance();
  const int64_t now = GetMonotonicSeconds();
  struct Case {
    int32_t pending;
    int64_t quietFor;
    int32_t result;
  };
  for (const Case c : {Case{1, 0, 4}, Case{1, 5, 4}, Case{1, 7, 0}, Case{0, 0, 0}}) {
    SCOPED_TRACE(testing::Message() << c.pending << " " << c.quietFor);
    TorrentSession::SetShuttingDown(false);
    stat.pendingRequests.store(c.pending);
    stat.shutdownTime.store(now - c.quietFor);
    EXPECT_EQ(TorrentSession::VrShutdown(), c.result);
  }
  // Stat is a singleton, so values left here would reach later tests.
  stat.pendingRequests.store(0);
  stat.shutdownTime.store(0);
}

// A started network (its pools and quota thread) under a session driven by
// hand, with the mappers recording.
class TorrentSessionPoolsTest : public ::testing::Test {
 protected:
  TorrentSessionPoolsTest() : settings_(std::make_shared<TransferSettings>(nullptr)) {
    TransferSettings::RegisterDefaults(*settings_);
    TorrentSession::UsePortMappers(&upnp_, &natPmp_);
    natPmp_.calls = &upnp_.calls;
    TorrentSession::SetNetworkState(TorrentSession::kStopped);
    // A fixed start for the core clock. The suspension's 30 seconds are measured on it, so they
    // pass only when a test moves it.
    CoreClock::seconds.store(5000);
  }
  ~TorrentSessionPoolsTest() override {
    // The pipes are given back first because AllPools is empty after a stop, and the stored
    // pointers are not to be used beyond that point.
    for (ConnectionPool* pool : busy_) pool->RemovePipe();
    TorrentSession::Coroutine stop = TorrentSession::StopNetwork(scheduler_);
    Drive(stop);
    TorrentSession::UsePortMappers(nullptr, nullptr);
    NetworkInterfaces::Reset();
  }
  // Resumes task until it completes, steps run out or 10 s have passed;
  // whether it completed.
  static bool Drive(TorrentSession::Coroutine& task, int64_t steps = INT64_MAX) {
    const uint64_t deadline = GetMonotonicMilliseconds64() + 10000;
    for (int64_t i = 0; i < steps && GetMonotonicMilliseconds64() < deadline; ++i) {
      if (task.IsDone() || !task.ResumeInnermost()) return true;
    }
    return task.IsDone();
  }
  // Starting alone leaves the session stopped; only resuming makes it run. A failed ASSERT here
  // leaves this helper but not the test that called it.
  void Run() {
    ASSERT_EQ(TorrentSession::StartNetwork(*settings_), TorrentSession::kStopped);
    ASSERT_EQ(TorrentSession::ResumeNetwork(*settings_), TorrentSession::kRunning);
  }
  // A pool with a pipe does not count as idle. The list remembers each one added, so that it is
  // removed exactly once, by Idle or by the destructor.
  void Busy(ConnectionPool* pool) {
    pool->AddPipe();
    busy_.push_back(pool);
  }
  void Idle() {
    for (ConnectionPool* pool : busy_) pool->RemovePipe();
    busy_.clear();
  }
  static std::vector<bool> Running() {
    std::vector<bool> running;
    for (ConnectionPool* pool : ConnectionFactory::AllPools()) running.push_back(pool->IsRunning());
    return running;
  }

  std::shared_ptr<TransferSettings> settings_;
  RecordingUpnp upnp_;
  RecordingNatPmp natPmp_;
  CoUtil::Scheduler scheduler_;
  std::vector<ConnectionPool*> busy_;
};

TEST_F(TorrentSessionPoolsTest, ASuspensionPausesEveryPoolAndWaitsUpTo30CoreSecondsForThemToIdle) {
  // Both rounds begin with Run, which needs a stopped network, so each round ends by stopping it.
  for (const bool goesIdle : {true, false}) {
    SCOPED_TRACE(goesIdle);
    Run();
    const std::vector<bool> allRunning(ConnectionFactory::AllPools().size(), true);
    ASSERT_GE(allRunning.size(), 2u);
    EXPECT_EQ(Running(), allRunning);
    Busy(Net::GetTcpPool(0));
    LogCapture capture(0xFFFFFFFFu);
    TorrentSession::Coroutine suspension = TorrentSession::SuspendNetwork(scheduler_);
    // A busy pool holds the suspension.
    EXPECT_FALSE(Drive(suspension, 300));
    EXPECT_EQ(Running(), std::vector<bool>(allRunning.size(), false));
    EXPECT_EQ(TorrentSession::GetNetworkState(), TorrentSession::kSuspended);
    if (goesIdle) {
      // At 29 seconds the limit is not reached, so only the idle pools can end the wait and no
      // warning is logged. At 30 with the pool still busy, the limit itself ends it, with the
      // warning.
      CoreClock::seconds.fetch_add(29);
      Idle();
    } else {
      CoreClock::seconds.fetch_add(30);
    }
    EXPECT_TRUE(Drive(suspension));
    EXPECT_EQ(capture.Contains("connection pools not idle after 30 s"), !goesIdle);
    // Resuming lets the pools open connections again.
    EXPECT_EQ(TorrentSession::ResumeNetwork(*settings_), TorrentSession::kRunning);
    EXPECT_EQ(Running(), allRunning);
    // Gives back the pipe in the round where the pool stayed busy; in the other round the list is
    // already empty and this does nothing.
    Idle();
    TorrentSession::Coroutine stop = TorrentSession::StopNetwork(scheduler_);
    EXPECT_TRUE(Drive(stop));
    EXPECT_FALSE(Net::IsStarted());
    EXPECT_TRUE(ConnectionFactory::AllPools().empty());
  }
}

TEST_F(TorrentSessionPoolsTest, AShutdownSendsTheNatPmpDeletionsAtOnceWhenAPortIsMapped) {
  Run();
  upnp_.answerAtOnce = true;
  ServiceConnectionManager* service = Net::GetServiceConnectionManager();
  ASSERT_NE(service, nullptr);
  // The per-second tick no longer runs: the shutdown itself has the step
  // run that sends the deletions of MapPort with port 0.
  for (const uint16_t mapped : {uint16_t{0}, uint16_t{41000}}) {
    SCOPED_TRACE(mapped);
    TorrentSession::SetShuttingDown(false);
    natPmp_.mappedTcpPort.store(mapped);
    natPmp_.steps.store(0);
    upnp_.calls.clear();
    EXPECT_EQ(TorrentSession::VrShutdown(), 0);
    // Waits for an empty task on the service thread, so that a step requested by the shutdown has
    // its turn there before the counter is read.
    service->WaitThreadTask([] {});
    const size_t unmaps = mapped != 0 ? 1 : 0;
    ASSERT_EQ(upnp_.calls.size(), unmaps + 1);
    if (unmaps != 0) {
      // Compares the last two characters, the space included, so that a port merely ending in 0
      // does not pass.
      EXPECT_EQ(upnp_.calls.front().substr(upnp_.calls.front().size() - 2), " 0");
    }
    EXPECT_EQ(upnp_.calls.back(), "upnp remove");
    EXPECT_EQ(natPmp_.steps.load(), static_cast<int>(unmaps));
  }
  natPmp_.mappedTcpPort.store(0);
  TorrentSession::SetShuttingDown(false);
}

TEST_F(TorrentSessionPoolsTest, NewBandwidthLimitsCompleteOnlyAfterAWholeQuotaPeriod) {
  Run();
  NetQuota& quota = NetQuota::Instance();
  ASSERT_TRUE(quota.IsRunning());
  const uint64_t before = quota.GetPeriod();
  TorrentSession::Coroutine applied = TorrentSession::ApplyBandwidthLimits(scheduler_);
  EXPECT_TRUE(Drive(applied));
  // Two advances are needed for one whole period. If the limits change in the middle of period 7,
  // reaching 8 ends only a partial period; reaching 9 shows that 8 ran from start to end under the
  // new limits.
  EXPECT_GE(quota.GetPeriod(), before + 2);
  // Without a quota thread there is no period to wait for.
  quota.Stop();
  TorrentSession::Coroutine apply = TorrentSession::ApplyBandwidthLimits(scheduler_);
  // Three resumes must be enough, which a wait for a period that never comes would not manage.
  EXPECT_TRUE(Drive(apply, 3));
}

// Settings count in units of 1024 bytes, so 100 becomes 102400 and 7 becomes 7168. A rate of 0
// means no limit and gives the unlimited mode even when local peers are to be limited; that flag
// changes the mode only in a direction that has a limit.
TEST(TorrentSessionQuotaTest, RateSettingsBecomeQuotaLimitsInBytesPerSecond) {
  CoreSettingsRecord& settings = CoreSettings();
  const int32_t savedUp = settings.max_ul_rate.load();
  const int32_t savedDown = settings.max_dl_rate.load();
  const bool savedLocal = settings.rate_limit_local_peers.load();
  struct Case {
    int32_t up, down;
    bool local;
    uint32_t upLimit, downLimit;
    uint8_t upMode, downMode;
  };
  const Case cases[] = {
      {100, 0, false, 102400, NetQuota::kNoLimit, 0, NetQuota::kModeUnlimited},
      {0, 7, true, NetQuota::kNoLimit, 7168, NetQuota::kModeUnlimited, NetQuota::kModeWithLocal},
  };
  for (const Case& c : cases) {
    settings.max_ul_rate.store(c.up);
    settings.max_dl_rate.store(c.down);
    settings.rate_limit_local_peers.store(c.local);
    TorrentSession::SetNetQuotaLimits();
    const NetQuota& quota = NetQuota::Instance();
    EXPECT_EQ(quota.GetUploadLimit(), c.upLimit);
    EXPECT_EQ(quota.GetDownloadLimit(), c.downLimit);
    EXPECT_EQ(quota.GetUploadMode(), c.upMode);
    EXPECT_EQ(quota.GetDownloadMode(), c.downMode);
  }
  // The settings are global, so the saved values go back, and the last call passes them on to the
  // quota as well. The checks above are not fatal, so this is reached even if one fails.
  settings.max_ul_rate.store(savedUp);
  settings.max_dl_rate.store(savedDown);
  settings.rate_limit_local_peers.store(savedLocal);
  TorrentSession::SetNetQuotaLimits();
}

}  // namespace
