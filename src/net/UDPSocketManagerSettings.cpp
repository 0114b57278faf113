/*
 * Builds one UdpManagerSettings value from the transfer settings and the machine's memory size.
 * Values outside their range are mostly pulled back to its nearest end and logged, so a bad
 * setting does not stop the read. ReadUdpManagerSettings runs the steps in a fixed order over the
 * same output object: the MTUs come first because the socket step divides by them, and the port
 * list comes after the context step because it needs the multiport flag and the receive thread
 * count. A port list that cannot be parsed turns multiport off instead of failing the whole read.
 */
#include "net/UDPSocketManagerSettings.h"

#include <algorithm>
#include <stdexcept>

#include "core/TransferSettings.h"
#include "core/TransferSettingsValue.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"

namespace {

using Keys = TransferSettings;

// The setting's value within low..high; a value outside is logged with the
// one used instead.
int32_t UdpHeldSetting(const TransferSettings& settings, uint64_t key, int32_t low, int32_t high) {
  // The callers' bounds also keep their narrowing casts lossless: a setting of 70000 held to
  // 1..65535 becomes 65535, where a bare cast to uint16_t would wrap it to 4464.
  const int32_t value = settings.GetInt(key);
  const int32_t held = std::clamp(value, low, high);
  if (held != value) {
    // Looked up only for the name in the log line, so a value in range costs no second search.
    const TransferSettings::BaseVal* setting = settings.Find(key);
    LogMessage(LogCategory::kNetwork, "UDP: %S=%d out of range, using %d",
               setting != nullptr ? setting->GetName().c_str() : "?", value, held);
  }
  return held;
}

// The bare tick count, with no bounds applied; callers set the lower bound and do any scaling
// themselves.
int64_t UdpDurationSetting(const TransferSettings& settings, uint64_t key) {
  return settings.GetDuration(key).count();
}

// Needs out.mtu4 and out.mtu6 already filled in, since the packet limit is divided by the smaller
// one.
void ReadSocketConfig(const TransferSettings& settings, uint64_t totalMemory,
                      UdpManagerSettings& out) {
  Utp3::SocketConfig& config = out.socketConfig;
  constexpr int32_t kMaxInt = INT32_MAX;
  config.initialRecvBufPkts =
      static_cast<uint32_t>(UdpHeldSetting(settings, Keys::kNetUtp3InitialRecvBufPkts, 1, kMaxInt));
  config.maxRecvBufPkts =
      static_cast<uint32_t>(UdpHeldSetting(settings, Keys::kNetUtp3MaxRecvBufPkts, 1, kMaxInt));
  config.initialSendBufPkts =
      static_cast<uint32_t>(UdpHeldSetting(settings, Keys::kNetUtp3InitialSendBufPkts, 1, kMaxInt));
  config.maxSendBufPkts =
      static_cast<uint32_t>(UdpHeldSetting(settings, Keys::kNetUtp3MaxSendBufPkts, 1, kMaxInt));
  config.dispatchQueueRun =
      static_cast<uint16_t>(UdpHeldSetting(settings, Keys::kNetUtp3DispatchQueueRun, 1, 65535));
  config.maxRecvBytes =
      static_cast<uint32_t>(UdpHeldSetting(settings, Keys::kNetUtp3MaxRecvBytes, 1, kMaxInt));
  // Milliseconds in the setting's unit, as it has always been read.
  config.nagleDelayMax =
      static_cast<uint64_t>(std::max<int64_t>(0, UdpDurationSetting(settings, Keys::kNetUtp3NagleDelayMax))) *
      1000;
  // An override of either period is enough to have both read from the settings; only with neither
  // set are they derived from the expected round trip.
  if (settings.HasOverride(Keys::kNetUtp3RttSamplePeriodUsec) ||
      settings.HasOverride(Keys::kNetUtp3RttTrackPeriodUsec)) {
    config.rttSamplePeriod = static_cast<uint64_t>(
        std::max<int64_t>(1, UdpDurationSetting(settings, Keys::kNetUtp3RttSamplePeriodUsec)));
    config.rttTrackPeriod = static_cast<uint64_t>(
        std::max<int64_t>(1, UdpDurationSetting(settings, Keys::kNetUtp3RttTrackPeriodUsec)));
  } else {
    // With an expected round trip of 100 the track period is 500 and the sample period 50. With 1
    // they are 5 and 1: 5 / 10 rounds down to 0, which the lower bound lifts.
    const int64_t track =
        5 * std::max<int64_t>(1, UdpDurationSetting(settings, Keys::kNetUtp3MaxExpectedRttMs));
    config.rttTrackPeriod = static_cast<uint64_t>(track);
    config.rttSamplePeriod = static_cast<uint64_t>(std::max<int64_t>(1, track / 10));
  }
  config.ackRepeatTimes =
      static_cast<uint8_t>(UdpHeldSetting(settings, Keys::kNetUtp3AckRepeatTimes, 0, 255));
  config.sendBufOverCwndFactor = settings.GetDouble(Keys::kNetUtp3SendBufOverCwndFactor);
  config.maxLossRate = settings.GetDouble(Keys::kNetUtp3MaxLossRate);
  config.maxSpeedDiff = settings.GetDouble(Keys::kNetUtp3MaxSpeedDiff);
  // Both MTUs were held to at least 576 before this call, so the division below cannot be by zero.
  // A negative limit counts as 0.
  const int32_t smallerMtu = std::min(out.mtu4, out.mtu6);
  config.speedLimitPackets =
      static_cast<uint32_t>(std::max(0, settings.GetInt(Keys::kNetSpeedHardLimitKbps)) / smallerMtu);
  const int32_t perSocket = UdpHeldSetting(settings, Keys::kNetUtp3MaxMemPerSocketPercent, 1, 100);
  // Dividing before multiplying keeps the product from exceeding totalMemory, so it cannot
  // overflow; the cost is rounding, e.g. 1050 bytes at 10 percent give 100, not 105.
  config.memoryLimit = static_cast<int64_t>(totalMemory / 100 * static_cast<uint64_t>(perSocket));
}

void ReadContextConfig(const TransferSettings& settings, UdpManagerSettings& out) {
  Utp3::ContextConfig& config = out.contextConfig;
  config.maxSendThreads = static_cast<uint8_t>(
      UdpHeldSetting(settings, Keys::kNetUtp3MaxSendThreads, 1, kUdpMaxSendThreads));
  // Half the sockets at most: multiport may add as many extra ones.
  config.maxRecvThreads = static_cast<uint8_t>(
      UdpHeldSetting(settings, Keys::kNetUtp3MaxSocketThreads, 1, kUdpMaxSockets / 2));
  config.speedPerWorker =
      static_cast<uint16_t>(UdpHeldSetting(settings, Keys::kNetUtp3SpeedPerWorker, 1, 65535));
  config.maxRecvmmsgPktsPerCall = static_cast<uint16_t>(
      UdpHeldSetting(settings, Keys::kNetUtp3MaxRecvmmsgPktsPerCall, 1, 65535));
  config.maxPacketSizeWithHeaders = static_cast<uint16_t>(
      UdpHeldSetting(settings, Keys::kNetUtp3MaxPacketSizeWithHeaders, 64, 65535));
  config.mmsgBufferFactor =
      static_cast<uint8_t>(UdpHeldSetting(settings, Keys::kNetUtp3MmsgBufferFactor, 1, 255));
  config.expectedSendDuration =
      std::max<int64_t>(0, UdpDurationSetting(settings, Keys::kNetUtp3ExpectedSendDuration)) * 1000;
  config.multiport = settings.GetBool(Keys::kNetUtp3Multiport);
  config.maxExpectedRtt =
      std::max<int64_t>(1, UdpDurationSetting(settings, Keys::kNetUtp3MaxExpectedRttMs)) * 1000;
}

// Leaves out.ports empty whenever multiport ends up off. An empty setting parses successfully, so
// multiport then stays on with no extra ports.
void ReadMultiportList(const TransferSettings& settings, UdpManagerSettings& out) {
  Utp3::ContextConfig& config = out.contextConfig;
  out.ports.clear();
  if (!config.multiport) return;
  const std::string text = settings.GetString(Keys::kNetUtp3MultiportPorts);
  std::string error;
  if (!ParseUdpPortList(text, out.ports, error)) {
    LogMessage(LogCategory::kNetwork,
               "UDP: Failed to parse port list=%S, error=%S, multiport feature OFF", text.c_str(),
               error.c_str());
    // The parser keeps the ports it read before the bad piece, so they have to be dropped here.
    out.ports.clear();
    config.multiport = false;
    return;
  }
  // The receive thread count was held to half of kUdpMaxSockets at most, so this difference is not
  // negative before the cast to size_t.
  const size_t room = static_cast<size_t>(kUdpMaxSockets - config.maxRecvThreads);
  if (out.ports.size() > room) {
    LogMessage(LogCategory::kNetwork, "UDP: multiport port list cut to %z ports", room);
    // Ports are kept in the order listed, so the ones cut are the last.
    out.ports.resize(room);
  }
}

}  // namespace

// Splits at spaces, semicolons and commas, keeping order and duplicates. On false, error is set
// and ports still holds what came before the bad piece.
bool ParseUdpPortList(const std::string& text, std::vector<uint16_t>& ports, std::string& error) {
  ports.clear();
  size_t start = 0;
  // The last piece ends at text.size(), which moves start one past it and ends the loop; an empty
  // text makes one pass with an empty piece and returns true.
  while (start <= text.size()) {
    size_t end = text.find_first_of(" ;,", start);
    if (end == std::string::npos) end = text.size();
    const std::string piece = text.substr(start, end - start);
    start = end + 1;
    // Runs of separators ("6000, 6001") leave empty pieces.
    if (piece.empty()) continue;
    unsigned long port = 0;
    try {
      // Throws when the piece does not start with a number or the number is too large for unsigned
      // long; both become a false return.
      port = std::stoul(piece);
    } catch (const std::exception& failure) {
      error = failure.what();
      return false;
    }
    // Also catches a minus sign, which stoul accepts by wrapping: "-1" arrives here as the largest
    // unsigned long.
    if (port < 1 || port > 65535) {
      error = "invalid port value";
      return false;
    }
    ports.push_back(static_cast<uint16_t>(port));
  }
  return true;
}

UdpManagerSettings ReadUdpManagerSettings(const TransferSettings& settings, uint64_t totalMemory) {
  UdpManagerSettings out;
  out.mtu4 = UdpHeldSetting(settings, Keys::kNetUdpIpv4Mtu, 576, 65535);
  out.mtu6 = UdpHeldSetting(settings, Keys::kNetUdpIpv6Mtu, 1280, 65535);
  out.mmsg = settings.GetBool(Keys::kNetEnableMmsg);
  out.utp3Enabled = settings.GetBool(Keys::kNetEnableUtp3);
  // The upper bound keeps the int arithmetic from overflowing: 1000000 gives 180000001, and a
  // factor of 10 gives 1801.
  out.foreignQueueCapacity = static_cast<uint32_t>(
      UdpHeldSetting(settings, Keys::kNetWorkerThreadLateFactor, 1, 1000000) * 180 + 1);
  ReadSocketConfig(settings, totalMemory, out);
  ReadContextConfig(settings, out);
  ReadMultiportList(settings, out);
  Utp3::ContextConfig& config = out.contextConfig;
  // Checked after both counts have been held to their own ranges, so the result has at least as
  // many receive threads as send threads: 4 send and 2 receive become 4 and 4.
  if (config.maxRecvThreads < config.maxSendThreads) {
    config.maxRecvThreads = config.maxSendThreads;
    LogMessage(LogCategory::kNetwork,
               "UDP: _utp3.contextConfig.maxRecvThreads increased to %d to match "
               "_utp3.contextConfig.maxSendThreads due to port reuse; packet loss may happen "
               "otherwise",
               static_cast<int>(config.maxRecvThreads));
  }
  return out;
}
