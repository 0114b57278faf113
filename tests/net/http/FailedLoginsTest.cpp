#include "net/http/FailedLogins.h"

#include <gtest/gtest.h>

#include <string>

#include "logging/LogCategory.h"
#include "net/http/Server.h"
#include "net/util/SockAddr.h"
#include "support/LogCapture.h"

namespace {

using namespace HttpServer::FailedLogins;

// Past the table's size, new parties share one slowed bucket: turning
// through more parties than the table holds gains no unslowed guess, and a
// party already in the table keeps its own wait.
TEST(FailedLoginsTest, PartiesPastTheTablesSizeShareOneSlowedBucket) {
  const SockAddr remote = SockAddr::Parse("192.0.2.1");
  // Far past any failure of other tests in this process: the table drops
  // theirs as it fills, and holds only these.
  const uint64_t now = uint64_t{1} << 50;
  for (size_t i = 0; i < kMaxBlocks; ++i) Fail("filler " + std::to_string(i), remote, now);
  EXPECT_TRUE(IsWaiting("filler 0", now));
  EXPECT_FALSE(IsWaiting("new party 1", now));
  Fail("new party 1", remote, now);
  // The parties the table has no place for wait together once they failed;
  // a newcomer that never guessed wrong is checked meanwhile.
  EXPECT_TRUE(IsWaiting("new party 1", now));
  EXPECT_FALSE(IsWaiting("new party 2", now + 10));
  Fail("new party 2", remote, now + 10);
  EXPECT_TRUE(IsWaiting("new party 1", now + 20));
  EXPECT_TRUE(IsWaiting("new party 2", now + 20));
  EXPECT_FALSE(IsWaiting("new party 2", now + 10 + 2 * kFirstDelayMs));
  // A right password of one of them forgets neither the bucket nor another,
  // and that one is checked again at once.
  Fail("new party 3", remote, now + 10 + 2 * kFirstDelayMs);
  Succeed("new party 2");
  EXPECT_TRUE(IsWaiting("new party 3", now + 20 + 2 * kFirstDelayMs));
  EXPECT_TRUE(IsWaiting("new party 1", now + 20 + 2 * kFirstDelayMs));
  EXPECT_FALSE(IsWaiting("new party 2", now + 20 + 2 * kFirstDelayMs));
  EXPECT_FALSE(IsWaiting("new party 4", now + 20 + 2 * kFirstDelayMs));
  // The parties in the table are their own, and the table keeps them.
  EXPECT_TRUE(IsWaiting("filler 1", now + 10));
  EXPECT_FALSE(IsWaiting("filler 1", now + kFirstDelayMs));
  // A user of this machine never shares the bucket: the other machines'
  // guesses, however many they are, slow no local holder, and its own
  // guesses slow it alone.
  const std::string local = PartyOf(SockAddr::Parse("127.0.0.1"), 65534);
  const std::string other = PartyOf(SockAddr::Parse("127.0.0.2"), 12345);
  Fail("new party 5", remote, now + kFirstDelayMs + 20);
  EXPECT_FALSE(IsWaiting(local, now + kFirstDelayMs + 30));
  Fail(other, SockAddr::Parse("127.0.0.2"), now + kFirstDelayMs + 30);
  EXPECT_TRUE(IsWaiting(other, now + kFirstDelayMs + 40));
  EXPECT_FALSE(IsWaiting(local, now + kFirstDelayMs + 40));
  Succeed(other);
  for (size_t i = 0; i < kMaxBlocks; ++i) Succeed("filler " + std::to_string(i));
}

// However many parties fail, their lines come a few a second in all: a
// party's line held back is counted in the next one written, and a party's
// own failures after its line wait for its next, a minute on.
TEST(FailedLoginsTest, ManyPartiesLinesComeAFewASecondWithTheCountOfThoseHeldBack) {
  LogCapture log(LogCategory::kNetwork);
  // Past every other test's times, so that the table drops theirs.
  const uint64_t now = uint64_t{1} << 51;
  const SockAddr remote = SockAddr::Parse("192.0.2.9");
  constexpr size_t kParties = 100;
  for (size_t i = 0; i < kParties; ++i) Fail("guesser " + std::to_string(i), remote, now);
  constexpr size_t kLines = HttpServer::Server::kCallerLinesASecond;
  EXPECT_EQ(log.CountContaining("Bad username/password"), kLines);
  EXPECT_EQ(log.CountContaining("failures"), 0u);
  Fail("guesser 0", remote, now + 999);
  EXPECT_EQ(log.CountContaining("Bad username/password"), kLines);
  Fail("guesser " + std::to_string(kParties), remote, now + 1000);
  EXPECT_TRUE(log.Contains("HTTP: IP 192.0.2.9: Bad username/password, 1 failures from guesser " +
                           std::to_string(kParties) + " (" + std::to_string(kParties - kLines) +
                           " more failures held back since the last such line)"));
  EXPECT_EQ(log.CountContaining("Bad username/password"), kLines + 1);
  for (size_t i = 0; i <= kParties; ++i) Succeed("guesser " + std::to_string(i));
}

// On this machine the party is the calling socket's user, whichever
// loopback address it calls from; elsewhere the address block.
TEST(FailedLoginsTest, APartyIsTheMachinesUserElseTheAddressBlock) {
  EXPECT_EQ(PartyOf(SockAddr::Parse("127.0.0.2"), 65534), "user 65534");
  EXPECT_EQ(PartyOf(SockAddr::Parse("127.0.0.2"), std::nullopt), "loopback");
  EXPECT_EQ(PartyOf(SockAddr::Parse("192.0.2.7"), std::nullopt), "192.0.2.7");
  EXPECT_EQ(PartyOf(SockAddr::Parse("2001:db8::1"), std::nullopt), "2001:db8::/64");
}

}  // namespace
