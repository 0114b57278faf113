/*
 * Checks how transfer settings become the UDP manager's configuration: the values taken by
 * default, the ones pulled back into range, and the parsing of the extra port list. The tests
 * build a settings node from key and text pairs, pass it with a fixed memory size to
 * ReadUdpManagerSettings and compare the struct that comes back. A LogCapture made before the read
 * collects its lines, so the wording and the number of messages are pinned along with the values.
 * The port list parser is also called directly, to see its error text.
 */
#include "net/UDPSocketManagerSettings.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/TransferSettings.h"
#include "support/LogCapture.h"

namespace {

using UdpSettingValues = std::vector<std::pair<TransferSettings::Key, const char*>>;

// The registered defaults sit in a parent node and the case's values in a child made over it, so a
// key the case leaves out reads its default. A text its key refuses is reported by that text, and
// the remaining pairs are still set.
std::shared_ptr<TransferSettings> UdpSettingsWith(const UdpSettingValues& values) {
  auto defaults = std::make_shared<TransferSettings>(nullptr);
  TransferSettings::RegisterDefaults(*defaults);
  auto agent = std::make_shared<TransferSettings>(defaults);
  for (const auto& [key, text] : values) EXPECT_TRUE(agent->SetValueFromText(key, text)) << text;
  return agent;
}

constexpr uint64_t kUdpSettingsMemory = 8ULL << 30;

TEST(UdpManagerSettingsTest, DefaultsFillBothConfigurations) {
  LogCapture capture;
  const UdpManagerSettings read =
      ReadUdpManagerSettings(*UdpSettingsWith({}), kUdpSettingsMemory);
  const Utp3::SocketConfig& socket = read.socketConfig;
  EXPECT_EQ(socket.initialRecvBufPkts, 100u);
  EXPECT_EQ(socket.maxRecvBufPkts, 200000u);
  EXPECT_EQ(socket.maxRecvBytes, 1048576u);
  EXPECT_EQ(socket.nagleDelayMax, 3000u);
  // Neither period set: five times the largest expected round trip.
  EXPECT_EQ(socket.rttTrackPeriod, 20000u);
  EXPECT_EQ(socket.rttSamplePeriod, 2000u);
  // Integer division keeps whole packets: 1300000 / 1500 = 866, and the remaining 1000 bytes are
  // dropped.
  EXPECT_EQ(socket.speedLimitPackets, 1300000u / 1500);
  // The division comes first and loses its remainder: 8589934592 / 100 = 85899345, times 5 is
  // 429496725. Multiplying first would give 429496729 and fail the comparison.
  EXPECT_EQ(socket.memoryLimit, static_cast<int64_t>(kUdpSettingsMemory / 100 * 5));
  const Utp3::ContextConfig& context = read.contextConfig;
  EXPECT_EQ(context.maxSendThreads, 2);
  EXPECT_EQ(context.maxRecvThreads, 2);
  EXPECT_EQ(context.maxPacketSizeWithHeaders, 1500);
  EXPECT_EQ(context.expectedSendDuration, 1000);
  // The track period of 20000 above is five times 4000; this field holds the same round trip in
  // units a thousand times finer.
  EXPECT_EQ(context.maxExpectedRtt, 4000000);
  EXPECT_FALSE(context.multiport);
  EXPECT_EQ(read.foreignQueueCapacity, 3601u);
  // Datagrams go in batches unless the setting turns them off.
  EXPECT_TRUE(read.mmsg);
  // Defaults need no correction, so a "UDP: " line here means that a default fell outside its own
  // range.
  EXPECT_EQ(capture.CountContaining("UDP: "), 0u);

  // Either period set: both are taken as they stand, in milliseconds.
  const UdpManagerSettings periods = ReadUdpManagerSettings(
      *UdpSettingsWith({{TransferSettings::kNetUtp3RttSamplePeriodUsec, "700"}}),
      kUdpSettingsMemory);
  EXPECT_EQ(periods.socketConfig.rttSamplePeriod, 700u);
  // The case sets only the sample period, yet this one moves from the derived 20000 to 5000.
  EXPECT_EQ(periods.socketConfig.rttTrackPeriod, 5000u);
}

// Values the narrow fields or a division cannot take are held in range and
// logged; the socket-read threads are at least the send threads.
TEST(UdpManagerSettingsTest, ThreadCountsAndFactorsAreHeldInRange) {
  // The numbers are those expected after correction, and lines must name every "UDP: " message of
  // the read, since the total is compared too.
  struct Case {
    const char* name;
    UdpSettingValues values;
    int send;
    int receive;
    int speedPerWorker;
    int bufferFactor;
    std::vector<std::string> lines;
  };
  // Expected only when readers are fewer than senders: with both settings at 0, both counts become
  // 1 and nothing is raised.
  auto raised = [](int n) {
    return "UDP: _utp3.contextConfig.maxRecvThreads increased to " + std::to_string(n) +
           " to match _utp3.contextConfig.maxSendThreads due to port reuse; packet loss may "
           "happen otherwise";
  };
  // Range correction runs before the readers are matched to the senders. For 256, whose low byte
  // is 0, the send count becomes 10 first, and the readers then go from 2 to 10, not to 256.
  const Case cases[] = {
      {"four send threads raise the readers",
       {{TransferSettings::kNetUtp3MaxSendThreads, "4"}},
       4, 4, 200, 3, {raised(4)}},
      {"256 send threads would wrap to 0",
       {{TransferSettings::kNetUtp3MaxSendThreads, "256"}},
       10, 10, 200, 3,
       {"UDP: net.utp3.max_send_threads=256 out of range, using 10", raised(10)}},
      {"no send thread",
       {{TransferSettings::kNetUtp3MaxSendThreads, "0"},
        {TransferSettings::kNetUtp3MaxSocketThreads, "0"}},
       1, 1, 200, 3,
       {"UDP: net.utp3.max_send_threads=0 out of range, using 1",
        "UDP: net.utp3.max_socket_threads=0 out of range, using 1"}},
      {"factors of 0 would divide by zero",
       {{TransferSettings::kNetUtp3SpeedPerWorker, "0"},
        {TransferSettings::kNetUtp3MmsgBufferFactor, "0"}},
       2, 2, 1, 1,
       {"UDP: net.utp3.speed_per_worker=0 out of range, using 1",
        "UDP: net.utp3.mmsg_buffer_factor=0 out of range, using 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    const UdpManagerSettings read =
        ReadUdpManagerSettings(*UdpSettingsWith(c.values), kUdpSettingsMemory);
    EXPECT_EQ(read.contextConfig.maxSendThreads, c.send);
    EXPECT_EQ(read.contextConfig.maxRecvThreads, c.receive);
    EXPECT_EQ(read.contextConfig.speedPerWorker, c.speedPerWorker);
    EXPECT_EQ(read.contextConfig.mmsgBufferFactor, c.bufferFactor);
    for (const std::string& line : c.lines) EXPECT_EQ(capture.CountContaining(line), 1u) << line;
    // Catches an unexpected extra message, which the loop over the listed lines would miss.
    EXPECT_EQ(capture.CountContaining("UDP: "), c.lines.size());
  }
}

TEST(UdpManagerSettingsTest, MultiportListParsesOrTurnsMultiportOff) {
  struct Case {
    const char* text;
    bool parsed;
    std::vector<uint16_t> ports;
    const char* error;
  };
  // "x" is no number and the twenty-digit value overflows, so both fail inside std::stoul and
  // carry its name as the error. 65536 converts, but like 0 it lies outside 1 to 65535 and gets
  // the parser's own text.
  const Case cases[] = {
      {"", true, {}, ""},
      {"6000 6001", true, {6000, 6001}, ""},
      {"6000;6001,6002", true, {6000, 6001, 6002}, ""},
      {"6000, 6001", true, {6000, 6001}, ""},
      {"6000;x", false, {}, "stoul"},
      {"0", false, {}, "invalid port value"},
      {"65536", false, {}, "invalid port value"},
      {"99999999999999999999", false, {}, "stoul"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<uint16_t> ports;
    std::string error;
    EXPECT_EQ(ParseUdpPortList(c.text, ports, error), c.parsed);
    // After a failure only the error is checked; callers should not count on what ports holds
    // then.
    if (c.parsed) {
      EXPECT_EQ(ports, c.ports);
    } else {
      EXPECT_EQ(error, c.error);
    }
  }

  LogCapture capture;
  const UdpManagerSettings bad = ReadUdpManagerSettings(
      *UdpSettingsWith({{TransferSettings::kNetUtp3Multiport, "true"},
                        {TransferSettings::kNetUtp3MultiportPorts, "6000;x"}}),
      kUdpSettingsMemory);
  EXPECT_FALSE(bad.contextConfig.multiport);
  // The 6000 ahead of the bad entry is dropped as well: a list counts whole or not at all.
  EXPECT_TRUE(bad.ports.empty());
  EXPECT_TRUE(capture.Contains(
      "UDP: Failed to parse port list=6000;x, error=stoul, multiport feature OFF"));

  const UdpManagerSettings good = ReadUdpManagerSettings(
      *UdpSettingsWith({{TransferSettings::kNetUtp3Multiport, "true"},
                        {TransferSettings::kNetUtp3MultiportPorts, "6000 6001"}}),
      kUdpSettingsMemory);
  EXPECT_TRUE(good.contextConfig.multiport);
  EXPECT_EQ(good.ports, (std::vector<uint16_t>{6000, 6001}));
  // Multiport off: the list is not read.
  EXPECT_TRUE(ReadUdpManagerSettings(
                  *UdpSettingsWith({{TransferSettings::kNetUtp3MultiportPorts, "6000;x"}}),
                  kUdpSettingsMemory)
                  .ports.empty());
}

}  // namespace
