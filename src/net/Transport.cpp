#include "net/Transport.h"

#include "logging/Log.h"
#include "util/string/StringUtil.h"

namespace {

constexpr const char* kTransportNames[] = {"PROXY", "TCP",    "uTP",        "uTP2",
                                           "uTP3",  "INPROC", "PROXY_UTP3", "UNKNOWN"};
constexpr uint32_t kTransportCount = sizeof(kTransportNames) / sizeof(kTransportNames[0]);

}  // namespace

const char* TransportToString(TRANSPORT transport) {
  const auto value = static_cast<uint32_t>(transport);
  if (value >= kTransportCount) return "UNKNOWN";
  return kTransportNames[value];
}

TRANSPORT TransportFromName(const std::string& name) {
  for (uint32_t value = 0; value < kTransportCount; ++value) {
    if (CompareNoCase(name.c_str(), kTransportNames[value]) == 0)
      return static_cast<TRANSPORT>(value);
  }
  LogDebug(LogCategory::kNetwork | LogCategory::kDetail29, "Unsupported tunnel protocol: %s",
           name.c_str());
  return TRANSPORT::UNKNOWN;
}
