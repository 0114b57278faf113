#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "util/QuotaBucket.h"
#include "util/QuotaEntry.h"

namespace {

using Quota::Bucket;
using Quota::ConnectionClass;
using Quota::Entry;
using Quota::TransportKind;

// A limiter meets a case when its busy connections, each sending all it may
// after every tick, send at least 99% of what the rate allows over the time
// the ticks measured, and never more.
constexpr double kShortfallAllowed = 0.01;

struct Case {
  const char* name;
  float rate;
  size_t connections;
  size_t idle;  // of the connections, how many send nothing
  double tickSeconds;
  int ticks;
};

// What a plain token bucket does: every tick, each connection may send the
// whole part of rate x dt / n. It loses what the truncation cuts off (a
// sub-byte share is lost every tick, so a low rate or many connections send
// nothing at all), it leaves the share of an idle connection unused instead
// of handing it to the busy ones, and on its first tick it has no previous
// tick to measure from, so it grants a whole tick (or all the time since it
// was made) at once.
uint64_t PlainBucketBytes(const Case& c) {
  const auto perTick = static_cast<uint64_t>(c.rate * c.tickSeconds / c.connections);
  return perTick * (c.connections - c.idle) * c.ticks;
}

uint64_t OurBytes(const Case& c) {
  int64_t now = 0;
  Bucket bucket([&] { return now; });
  std::vector<Entry*> entries;
  for (size_t i = 0; i < c.connections; ++i) {
    entries.push_back(bucket.Register(ConnectionClass::kRemote, TransportKind::kTcp));
  }
  uint64_t sent = 0;
  for (int tick = 0; tick < c.ticks; ++tick) {
    bucket.TickPrecise(c.rate, Bucket::kNoLimit);
    now += std::llround(c.tickSeconds * 1e9);
    for (size_t i = c.idle; i < entries.size(); ++i) {
      const uint64_t available = entries[i]->Available();
      entries[i]->Consume(available);
      sent += available;
    }
  }
  for (Entry* entry : entries) bucket.Unregister(entry, TransportKind::kTcp);
  return sent;
}

// The time the ticks measured: 10 ms for the first, one tick for each other.
double AllowedBytes(const Case& c) {
  return c.rate * (0.01 + c.tickSeconds * (c.ticks - 1));
}

bool Meets(const Case& c, uint64_t sent) {
  const double allowed = AllowedBytes(c);
  return static_cast<double>(sent) <= allowed &&
         static_cast<double>(sent) >= allowed * (1 - kShortfallAllowed);
}

TEST(QuotaPlainBucketComparison, OurGrantsMeetTheCasesAPlainTokenBucketMisses) {
  const Case cases[] = {
      {"10 B/s: half a byte per tick", 10, 1, 0, 0.05, 201},
      {"1000 B/s over 60 connections: 0.83 B each per tick", 1000, 60, 0, 0.05, 201},
      {"37 B/s over 2 connections: 0.93 B each per tick", 37, 2, 0, 0.05, 401},
      {"one of two connections idle", 100000, 2, 1, 0.05, 201},
      {"three of four connections idle", 100000, 4, 3, 0.05, 201},
      {"the first tick alone", 100000, 2, 0, 0.05, 1},
  };
  for (const Case& c : cases) {
    const uint64_t ours = OurBytes(c);
    const uint64_t plain = PlainBucketBytes(c);
    EXPECT_TRUE(Meets(c, ours)) << c.name << ": " << ours << " of " << AllowedBytes(c);
    EXPECT_FALSE(Meets(c, plain)) << c.name << ": " << plain << " of " << AllowedBytes(c);
  }
}

}  // namespace
