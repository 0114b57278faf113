// The texts of socket error numbers in network reports.
#include "net/Network.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

namespace {

TEST(SocketErrorToStringTest, OwnWordsForMisleadingNumbersAndTheSystemsTextOtherwise) {
  EXPECT_EQ(Net::SocketErrorToString(0), nullptr);
  // The system's texts of these would mislead in a network report ("File too
  // large" for a datagram, a bare "Operation not permitted" for a firewall).
  for (const int error : {EPERM, EFBIG, ECONNABORTED, ETIMEDOUT, Net::kPolicyRefusedError}) {
    SCOPED_TRACE(error);
    const char* text = Net::SocketErrorToString(error);
    ASSERT_NE(text, nullptr);
    EXPECT_GT(std::strlen(text), 10u);
  }
  EXPECT_STREQ(Net::SocketErrorToString(ECONNABORTED), "Connection aborted by the local system");
  EXPECT_STREQ(Net::SocketErrorToString(ECONNREFUSED), "Connection refused");
  EXPECT_STREQ(Net::SocketErrorToString(EADDRINUSE), "Address already in use");
  EXPECT_STREQ(Net::SocketErrorToString(ECONNRESET), "Connection reset by peer");
}

TEST(SocketErrorToStringTest, EachThreadKeepsItsOwnText) {
  const char* mine = Net::SocketErrorToString(ECONNREFUSED);
  std::string theirs;
  std::thread other([&] { theirs = Net::SocketErrorToString(ECONNRESET); });
  other.join();
  EXPECT_STREQ(mine, "Connection refused");
  EXPECT_EQ(theirs, "Connection reset by peer");
}

}  // namespace
