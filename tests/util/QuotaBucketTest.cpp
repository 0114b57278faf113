#include "util/QuotaBucket.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "util/QuotaConnection.h"
#include "util/QuotaEntry.h"
#include "util/QuotaTransfer.h"

namespace {

using Quota::Bucket;
using Quota::Connection;
using Quota::ConnectionClass;
using Quota::Direction;
using Quota::Entry;
using Quota::Links;
using Quota::Transfer;
using Quota::TransportKind;

constexpr float kNoLimit = Bucket::kNoLimit;
constexpr double kTick = 0.05;

// A bucket on a clock that moves only when the test says so.
class QuotaBucketTest : public ::testing::Test {
 protected:
  ~QuotaBucketTest() override {
    for (Entry* entry : entries_) bucket_.Unregister(entry, TransportKind::kTcp);
  }

  std::vector<Entry*> Register(size_t count, ConnectionClass connectionClass) {
    std::vector<Entry*> registered;
    for (size_t i = 0; i < count; ++i) {
      registered.push_back(bucket_.Register(connectionClass, TransportKind::kTcp));
      entries_.push_back(registered.back());
    }
    return registered;
  }

  void Advance(double seconds) { now_ += std::llround(seconds * 1e9); }
  void TickPrecise(double seconds, float rateLimit, float hardLimit) {
    Advance(seconds);
    bucket_.TickPrecise(rateLimit, hardLimit);
  }
  void TickAveraged(double seconds, float rateLimit, float hardLimit) {
    Advance(seconds);
    bucket_.TickAveraged(rateLimit, hardLimit);
  }

  // Any start value: the first tick measures 10 ms whatever the clock says.
  int64_t now_ = 7654321987;
  Bucket bucket_{[this] { return now_; }};
  Links links_{&bucket_, nullptr};
  std::vector<Entry*> entries_;
};

void ConsumeAll(const std::vector<Entry*>& entries) {
  for (Entry* entry : entries) entry->Consume(entry->Available());
}

TEST_F(QuotaBucketTest, TwoLimitedConnectionsAreEachGuaranteedHalfTheRate) {
  const std::vector<Entry*> pair = Register(2, ConnectionClass::kRemote);
  for (const Entry* entry : pair) EXPECT_EQ(entry->Available(), 0u) << "nothing before a tick";
  TickPrecise(0, 100000, kNoLimit);
  for (const Entry* entry : pair) EXPECT_EQ(entry->Guaranteed(), 500u) << "first tick: 0.01 s";
  TickPrecise(kTick, 100000, kNoLimit);
  for (const Entry* entry : pair) EXPECT_EQ(entry->Guaranteed(), 2500u);
}

TEST_F(QuotaBucketTest, TheFirstTickCountsTenMillisecondsWhateverTheClockSays) {
  struct Case {
    int64_t start;
    float rateLimit;
    size_t connections;
    uint64_t guaranteed;
  };
  const Case cases[] = {{0, 100000, 2, 500},
                        {1, 100000, 1, 1000},
                        {86400000000000, 40000, 4, 100},
                        {INT64_MAX / 2, 1000000, 5, 2000}};
  for (const Case& c : cases) {
    Bucket bucket([&] { return c.start; });
    std::vector<Entry*> entries;
    for (size_t i = 0; i < c.connections; ++i) {
      entries.push_back(bucket.Register(ConnectionClass::kRemote, TransportKind::kTcp));
    }
    bucket.TickPrecise(c.rateLimit, kNoLimit);
    for (const Entry* entry : entries) EXPECT_EQ(entry->Guaranteed(), c.guaranteed) << c.start;
    for (Entry* entry : entries) bucket.Unregister(entry, TransportKind::kTcp);
  }
}

TEST_F(QuotaBucketTest, TheModeDecidesWhichClassesShareTheRateLimit) {
  // One remote, one local and one exempt connection; every connection has its
  // share of the hard limit, the limited ones the smaller of that and their
  // share of the rate limit.
  struct Case {
    bool enabled;
    bool limitLocal;
    float rateLimit;
    float hardLimit;
    uint64_t remote;
    uint64_t local;
    uint64_t exempt;
  };
  const Case cases[] = {
      {true, true, 60000, 300000, 1500, 1500, 5000},     // remote and local limited
      {true, false, 60000, 300000, 3000, 5000, 5000},    // remote only
      {false, false, 60000, 300000, 5000, 5000, 5000},   // nobody: no rate limit applies
      {false, true, 60000, 300000, 5000, 5000, 5000},    // disabled wins over limit-local
      {true, true, 60000, 30000, 500, 500, 500},         // the hard limit is the smaller share
      {true, true, kNoLimit, 300000, 5000, 5000, 5000},  // no rate limit
  };
  const Entry* remote = Register(1, ConnectionClass::kRemote)[0];
  const Entry* local = Register(1, ConnectionClass::kLocal)[0];
  const Entry* exempt = Register(1, ConnectionClass::kExempt)[0];
  TickPrecise(0, 60000, 300000);
  for (const Case& c : cases) {
    bucket_.SetMode(c.enabled, c.limitLocal);
    TickPrecise(kTick, c.rateLimit, c.hardLimit);
    SCOPED_TRACE(testing::Message()
                 << c.enabled << c.limitLocal << " " << c.rateLimit << " " << c.hardLimit);
    EXPECT_EQ(remote->Guaranteed(), c.remote);
    EXPECT_EQ(local->Guaranteed(), c.local);
    EXPECT_EQ(exempt->Guaranteed(), c.exempt);
  }
}

TEST_F(QuotaBucketTest, UnusedSharesGoToTheBusyConnectionsInProportionToTheirUse) {
  const std::vector<Entry*> entries = Register(3, ConnectionClass::kRemote);
  Entry* idle = entries[0];
  Entry* busy = entries[1];
  Entry* light = entries[2];
  TickPrecise(0, 100000, kNoLimit);
  ASSERT_EQ(busy->Guaranteed(), 333u);
  busy->Consume(333);
  light->Consume(100);
  TickPrecise(kTick, 100000, kNoLimit);
  EXPECT_EQ(idle->Extra(), 0u);
  // Left unused: 333.33 (idle) + 0.33 (busy) + 233.33 (light) over 433 bytes used.
  const double leftover = 1000.0 / 3 * 3 - 433;
  EXPECT_NEAR(static_cast<double>(busy->Extra()), leftover * 333 / 433, 1.0);
  EXPECT_NEAR(static_cast<double>(light->Extra()), leftover * 100 / 433, 1.0);
  for (const Entry* entry : entries) EXPECT_EQ(entry->Guaranteed(), 1666u);
}

TEST_F(QuotaBucketTest, WhenNobodyUsedAnythingTheLeftoversAreSplitEvenly) {
  const std::vector<Entry*> pair = Register(2, ConnectionClass::kRemote);
  TickPrecise(0, 100000, kNoLimit);
  TickPrecise(kTick, 100000, kNoLimit);
  for (const Entry* entry : pair) {
    EXPECT_EQ(entry->Guaranteed(), 2500u);
    EXPECT_EQ(entry->Extra(), 500u) << "the two first-tick shares, split";
  }
}

TEST_F(QuotaBucketTest, ConsumingTakesTheExtraGrantFirstAndNeverGoesBelowZero) {
  const std::vector<Entry*> pair = Register(2, ConnectionClass::kRemote);
  Entry* entry = pair[0];
  TickPrecise(0, 100000, kNoLimit);
  TickPrecise(kTick, 100000, kNoLimit);
  struct Step {
    uint64_t bytes;
    uint64_t guaranteed;
    uint64_t extra;
  };
  const Step steps[] = {{300, 2500, 200}, {1000, 1700, 0}, {5000, 0, 0}, {7, 0, 0}};
  uint64_t total = 0;
  for (const Step& step : steps) {
    entry->Consume(step.bytes);
    total += step.bytes;
    EXPECT_EQ(entry->Guaranteed(), step.guaranteed) << step.bytes;
    EXPECT_EQ(entry->Extra(), step.extra) << step.bytes;
    EXPECT_EQ(entry->Total(), total);
  }
  // Everything written counts, granted or not.
  TickPrecise(kTick, 100000, kNoLimit);
  EXPECT_EQ(bucket_.TotalBytes(), total);
}

TEST_F(QuotaBucketTest, ASubByteShareIsCarriedUntilItMakesAWholeByte) {
  // 10 B/s in 50 ms ticks is half a byte per tick; the first tick gives 0.1.
  const std::vector<Entry*> one = Register(1, ConnectionClass::kRemote);
  const uint64_t expected[] = {0, 0, 1, 0, 1, 0, 1, 0, 1};
  uint64_t sent = 0;
  for (size_t tick = 0; tick < std::size(expected); ++tick) {
    TickPrecise(tick == 0 ? 0 : kTick, 10, kNoLimit);
    EXPECT_EQ(one[0]->Available(), expected[tick]) << tick;
    sent += one[0]->Available();
    ConsumeAll(one);
  }
  EXPECT_EQ(sent, 4u);
}

TEST_F(QuotaBucketTest, AnUnlimitedRequestMakesTheConnectionExemptAtTheNextTick) {
  const std::vector<Entry*> pair = Register(2, ConnectionClass::kRemote);
  Entry* freed = pair[0];
  Entry* other = pair[1];
  TickPrecise(0, 10000, 1000000);
  ConsumeAll(pair);
  TickPrecise(kTick, 10000, 1000000);
  EXPECT_EQ(freed->Guaranteed(), 250u);
  ConsumeAll(pair);

  bucket_.Request(nullptr, freed, false);
  EXPECT_EQ(freed->Class(), ConnectionClass::kRemote);
  TickPrecise(kTick, 10000, 1000000);
  EXPECT_EQ(freed->Class(), ConnectionClass::kExempt);
  EXPECT_EQ(freed->Guaranteed(), 25000u) << "its share of the hard limit only";
  EXPECT_EQ(other->Guaranteed(), 500u) << "the rate limit is all its own now";
}

TEST_F(QuotaBucketTest, BytesSentBeforeTheBindingAreCreditedToTheOwner) {
  Transfer transfer(links_);
  {
    Connection connection(links_, ConnectionClass::kRemote, TransportKind::kTcp);
    TickPrecise(0, 100000, kNoLimit);
    ASSERT_EQ(connection.Available(Direction::kUpload), 1000u);
    EXPECT_EQ(connection.Available(Direction::kDownload), Connection::kUnlimited);
    connection.Consume(Direction::kUpload, 300);
    TickPrecise(kTick, 100000, kNoLimit);
    connection.Request(&transfer, true);
    EXPECT_EQ(bucket_.GetOwnerBytes(&transfer), 0u);
    TickPrecise(kTick, 100000, kNoLimit);
    EXPECT_EQ(bucket_.GetOwnerBytes(&transfer), 300u);
    connection.Consume(Direction::kUpload, 200);
  }
  // The last bytes of a connection count when it leaves.
  TickPrecise(kTick, 100000, kNoLimit);
  EXPECT_EQ(bucket_.GetOwnerBytes(&transfer), 500u);
  EXPECT_EQ(bucket_.GetOwnerBytes(nullptr), 0u);
  const Quota::TransferBytes bytes = Quota::GetTransferBytes(links_, &transfer);
  EXPECT_EQ(bytes.upload, 500u);
  EXPECT_EQ(bytes.download, 0u);
  EXPECT_EQ(bucket_.ResetTotalBytes(), 500u);
  EXPECT_EQ(bucket_.TotalBytes(), 0u);
}

TEST_F(QuotaBucketTest, AReleasedOwnerIsForgottenOnceNothingReferencesItsRecord) {
  // The key stays a valid address after the owner is gone.
  std::optional<Transfer> transfer;
  transfer.emplace(links_);
  const Transfer* key = &*transfer;
  auto bound = std::make_unique<Connection>(links_, ConnectionClass::kRemote, TransportKind::kTcp);
  bound->Request(key, true);
  TickPrecise(0, 100000, kNoLimit);
  bound->Consume(Direction::kUpload, 100);
  TickPrecise(kTick, 100000, kNoLimit);

  // A request whose connection leaves before the next tick is dropped, and
  // gives its reference back.
  {
    Connection brief(links_, ConnectionClass::kRemote, TransportKind::kTcp);
    brief.Request(key, true);
  }
  transfer.reset();
  TickPrecise(kTick, 100000, kNoLimit);
  Transfer second(links_);
  EXPECT_EQ(bucket_.GetOwnerBytes(key), 100u) << "still bound to a connection";

  bound.reset();
  TickPrecise(kTick, 100000, kNoLimit);
  Transfer third(links_);
  EXPECT_EQ(bucket_.GetOwnerBytes(key), 0u) << "removed by the clean-up";
  EXPECT_EQ(bucket_.TotalBytes(), 100u);
}

TEST_F(QuotaBucketTest, ConnectionsWithoutBucketsAreNeverLimited) {
  Connection connection(Links{}, ConnectionClass::kRemote, TransportKind::kUtp);
  connection.Request(nullptr, true);
  connection.Consume(Direction::kUpload, 123456);
  EXPECT_EQ(connection.Available(Direction::kUpload), Connection::kUnlimited);
  EXPECT_EQ(connection.Available(Direction::kDownload), Connection::kUnlimited);
}

TEST_F(QuotaBucketTest, ManyConnectionsShareEvenlyAndAllBytesAreCounted) {
  // More entries than the pool's first chunks hold.
  constexpr size_t kConnections = 1000;
  std::vector<std::unique_ptr<Connection>> connections;
  for (size_t i = 0; i < kConnections; ++i) {
    connections.push_back(
        std::make_unique<Connection>(links_, ConnectionClass::kRemote, TransportKind::kTcp));
  }
  TickPrecise(0, 1000000, kNoLimit);
  TickPrecise(kTick, 1000000, kNoLimit);
  uint64_t sent = 0;
  for (const auto& connection : connections) {
    ASSERT_GE(connection->Available(Direction::kUpload), 50u);
    connection->Consume(Direction::kUpload, 50);
    sent += 50;
  }
  connections.clear();
  TickPrecise(kTick, 1000000, kNoLimit);
  EXPECT_EQ(bucket_.TotalBytes(), sent);
}

TEST_F(QuotaBucketTest, AveragedTicksGiveNoExtraInTheFirstPeriodOverTheLimit) {
  const std::vector<Entry*> entries = Register(3, ConnectionClass::kRemote);
  Entry* busy = entries[0];
  TickAveraged(0, 100000, kNoLimit);
  // Three seconds fill the history at up to the limit.
  for (int tick = 0; tick < 60; ++tick) {
    busy->Consume(busy->Available());
    TickAveraged(kTick, 100000, kNoLimit);
    ASSERT_GT(busy->Extra(), 0u) << "below the limit the leftovers are handed out; tick " << tick;
  }
  // The limit drops under the average.
  busy->Consume(busy->Available());
  TickAveraged(kTick, 20000, kNoLimit);
  for (const Entry* entry : entries) EXPECT_EQ(entry->Extra(), 0u);
  EXPECT_EQ(busy->Guaranteed(), 333u);
  busy->Consume(busy->Available());
  TickAveraged(kTick, 20000, kNoLimit);
  EXPECT_EQ(entries[1]->Extra(), 0u);
  EXPECT_NEAR(static_cast<double>(busy->Extra()), 2 * 333.33 + 0.33, 1.0)
      << "the idle shares, from the second period over the limit on";
}

TEST_F(QuotaBucketTest, AveragedTicksBelowTheLimitScaleTheLeftoversByTheRoomLeft) {
  struct Case {
    uint64_t firstTickBytes;
    uint64_t extra;
  };
  // Idle: no measured rate, so the factor is the rate limit, held to 20:
  // 2 x 500 unused x 20 / 2. Busy with 500 of 500 bytes in 50 ms: 10,000
  // B/s measured against 100,000, so the idle 500 bytes count 10 times / 2.
  const Case cases[] = {{0, 10000}, {500, 2500}};
  for (const Case& c : cases) {
    Bucket bucket([this] { return now_; });
    Entry* first = bucket.Register(ConnectionClass::kRemote, TransportKind::kTcp);
    Entry* second = bucket.Register(ConnectionClass::kRemote, TransportKind::kTcp);
    bucket.TickAveraged(100000, kNoLimit);
    first->Consume(c.firstTickBytes);
    Advance(kTick);
    bucket.TickAveraged(100000, kNoLimit);
    EXPECT_EQ(first->Extra(), c.extra) << c.firstTickBytes;
    EXPECT_EQ(second->Extra(), c.extra) << c.firstTickBytes;
    EXPECT_EQ(first->Guaranteed(), 2500u);
    bucket.Unregister(first, TransportKind::kTcp);
    bucket.Unregister(second, TransportKind::kTcp);
  }
}

TEST(QuotaUnderLimitScale, StaysWithinAHundredthAndTwenty) {
  struct Case {
    float rateLimit;
    float hardLimit;
    float limitedRate;
    float totalRate;
    float scale;
  };
  const Case cases[] = {
      {100000, kNoLimit, 0, 0, 20},           // no traffic
      {100000, kNoLimit, 0.5f, 0.5f, 20},     // below one byte per second counts as none
      {100000, kNoLimit, 10000, 10000, 10},   // room for ten times as much
      {100000, 200000, 50000, 400000, 0.5f},  // the hard limit leaves less room
      {100000, kNoLimit, 1e9f, 1e9f, 0.01f},  // far over
      {0, 50000, 0, 1e7f, 0.01f},             // rate limit off, hard limit far over
      {-1, 50000, 0, 25000, 2},               // a negative rate limit is off too
      {100000, 0, 0, 0, 0.01f},               // a hard limit of 0 leaves no room
      {100000, kNoLimit, 1e-30f, 1e30f, 0.01f},
  };
  for (const Case& c : cases) {
    EXPECT_FLOAT_EQ(Quota::UnderLimitScale(c.rateLimit, c.hardLimit, c.limitedRate, c.totalRate),
                    c.scale)
        << c.rateLimit << " " << c.hardLimit << " " << c.limitedRate << " " << c.totalRate;
  }
}

TEST(QuotaUdpShare, CountsOnlyReliableUdpConnectionsByTheirClass) {
  struct Case {
    bool enabled;
    bool limitLocal;
    bool exemptOne;  // one remote uTP connection asks for no limit
    uint32_t limitedCount;
    int32_t share;     // of rates 300,000 over all and 150,000 over the limited
    bool tooLowAt700;  // 58,333 B/s per connection
    bool tooLowAt600;  // 50,000 B/s per connection
  };
  const Case cases[] = {
      {true, true, false, 3, 600, true, false},      // 150,000 / 3 limited
      {true, false, false, 2, 900, false, false},    // 150,000 / 2 remote
      {false, false, false, 0, 1200, false, false},  // 300,000 / 3 in all
      {true, true, true, 2, 900, false, false},      // the exempt one no longer counts as limited
      {true, false, true, 1, 1200, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.enabled << c.limitLocal << c.exemptOne);
    Bucket bucket([] { return int64_t{0}; });
    const Links links{&bucket, nullptr};
    Connection remoteUtp(links, ConnectionClass::kRemote, TransportKind::kUtp);
    Connection remoteProxy(links, ConnectionClass::kRemote, TransportKind::kProxyOverUtp3);
    Connection localUtp3(links, ConnectionClass::kLocal, TransportKind::kUtp3);
    Connection remoteTcp(links, ConnectionClass::kRemote, TransportKind::kTcp);
    Connection pipe(links, ConnectionClass::kExempt, TransportKind::kInProcess);
    remoteTcp.Request(nullptr, false);
    if (c.exemptOne) remoteUtp.Request(nullptr, false);
    bucket.SetMode(c.enabled, c.limitLocal);
    EXPECT_EQ(bucket.LimitedUdpCount(), c.limitedCount);
    EXPECT_EQ(bucket.UdpShare(300000, 150000), c.share);
    const Quota::UdpShareCheck at700 = bucket.IsUdpShareTooLow(300000, 150000, 700);
    EXPECT_EQ(at700.tooLow, c.tooLowAt700);
    EXPECT_NEAR(at700.minimumRate, 58333.33f, 0.01f);
    EXPECT_EQ(bucket.IsUdpShareTooLow(300000, 150000, 600).tooLow, c.tooLowAt600);
  }
}

TEST(QuotaUdpShare, AnExemptedConnectionLeavingBeforeTheTickKeepsTheCountsRight) {
  Bucket bucket([] { return int64_t{0}; });
  const Links links{&bucket, nullptr};
  Connection stays(links, ConnectionClass::kRemote, TransportKind::kUtp2);
  {
    Connection leaves(links, ConnectionClass::kRemote, TransportKind::kUtp2);
    leaves.Request(nullptr, false);
    EXPECT_EQ(bucket.LimitedUdpCount(), 1u);
  }
  EXPECT_EQ(bucket.LimitedUdpCount(), 1u);
  // One connection left in all: the share over all is rate a itself.
  EXPECT_EQ(bucket.UdpShare(125000, 1e9f), 1500);
  bucket.TickPrecise(1000, kNoLimit);
  EXPECT_EQ(bucket.LimitedUdpCount(), 1u);
}

TEST(QuotaUdpShare, WithoutUdpConnectionsTheShareIsTheWholeRate) {
  Bucket bucket([] { return int64_t{0}; });
  EXPECT_EQ(bucket.LimitedUdpCount(), 0u);
  EXPECT_EQ(bucket.UdpShare(250000, 1), 3000);
  EXPECT_EQ(bucket.UdpShare(0, 0), 0);
  EXPECT_EQ(bucket.UdpShare(1e30f, 1e30f), INT32_MAX);
  EXPECT_FALSE(bucket.IsUdpShareTooLow(0, 0, 1000).tooLow);
}

}  // namespace
