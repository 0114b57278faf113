/*
 * Checks both directions of the transport name mapping: value to name over the whole range and one
 * step outside it at either end, and name to value without regard to case.
 */
#include "net/Transport.h"

#include <gtest/gtest.h>

#include "support/LogCapture.h"

namespace {

TEST(Transport, NamesByValue) {
  const char* const kNames[] = {"PROXY", "TCP",    "uTP",        "uTP2",
                                "uTP3",  "INPROC", "PROXY_UTP3", "UNKNOWN"};
  for (int32_t value = 0; value < 8; ++value) {
    EXPECT_STREQ(TransportToString(static_cast<TRANSPORT>(value)), kNames[value]);
  }
  EXPECT_STREQ(TransportToString(static_cast<TRANSPORT>(8)), "UNKNOWN");
  EXPECT_STREQ(TransportToString(static_cast<TRANSPORT>(-1)), "UNKNOWN");
}

TEST(Transport, ParseIgnoresCaseAndLogsAnUnknownName) {
  // Must exist before the first lookup, so that the absence check after the loop covers each known
  // name.
  LogCapture log(0xFFFFFFFFu);
  const struct {
    const char* name;
    TRANSPORT transport;
  } kCases[] = {{"uTP3", TRANSPORT::uTP3},    {"UTP3", TRANSPORT::uTP3},
                {"utp3", TRANSPORT::uTP3},    {"tcp", TRANSPORT::TCP},
                {"Proxy", TRANSPORT::PROXY},  {"proxy_utp3", TRANSPORT::PROXY_UTP3},
                {"InProc", TRANSPORT::INPROC}};
  for (const auto& c : kCases) EXPECT_EQ(TransportFromName(c.name), c.transport) << c.name;
  EXPECT_FALSE(log.Contains("Unsupported tunnel protocol"));

  EXPECT_EQ(TransportFromName("udp"), TRANSPORT::UNKNOWN);
  EXPECT_TRUE(log.Contains("Unsupported tunnel protocol: udp"));
  // A known name with one character appended is no match, so comparing only a prefix would fail
  // here.
  EXPECT_EQ(TransportFromName("utp33"), TRANSPORT::UNKNOWN);
  EXPECT_EQ(TransportFromName(""), TRANSPORT::UNKNOWN);
}

}  // namespace
