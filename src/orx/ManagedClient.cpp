#include "orx/ManagedClient.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <mutex>
#include <optional>

#include "net/util/SockAddr.h"
#include "util/FormatArgs.h"
#include "util/IpAddressParse.h"

namespace {

struct CommandLineAddress {
  std::mutex mutex;
  std::string address;
  SockAddr external = SockAddr::Any(true);
};

CommandLineAddress& CommandLineAddressState() {
  static auto* state = new CommandLineAddress();
  return *state;
}

// A whole decimal port; 0 stands for none.
std::optional<uint16_t> ParsePort(std::string_view text) {
  uint32_t port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || port > 65535) {
    return std::nullopt;
  }
  return static_cast<uint16_t>(port);
}

// "a.b.c.d", "a.b.c.d:port", an IPv6 address alone, or "[v6]:port"; a port
// of 0 or none becomes defaultPort.
std::optional<SockAddr> ParseNumericAddress(std::string_view text, uint16_t defaultPort) {
  std::string_view address = text;
  std::optional<uint16_t> port = 0;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    address = text.substr(1, close - 1);
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) port = rest.front() == ':' ? ParsePort(rest.substr(1)) : std::nullopt;
  } else if (text.find(':') == text.rfind(':') && text.find(':') != std::string_view::npos) {
    address = text.substr(0, text.find(':'));
    port = ParsePort(text.substr(text.find(':') + 1));
  }
  if (!port) return std::nullopt;
  if (*port == 0) port = defaultPort;
  bool ok = false;
  const uint32_t ipv4 = ParseIPv4(address.size(), address.data(), &ok);
  if (ok) return SockAddr(ipv4, *port);
  const IPv6Bytes ipv6 = ParseIPv6(address.size(), address.data(), &ok);
  if (!ok) return std::nullopt;
  uint8_t bytes[SockAddr::kAddressSize];
  std::copy(ipv6.begin(), ipv6.end(), bytes);
  return SockAddr(bytes, *port);
}

}  // namespace

void ManagedClient::SetCommandLineAddress(const char* address) {
  std::string normal = address != nullptr ? NormalizeServerAddress(address) : std::string();
  CommandLineAddress& state = CommandLineAddressState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.address = std::move(normal);
}

std::string ManagedClient::GetCommandLineAddress() {
  CommandLineAddress& state = CommandLineAddressState();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.address;
}

void ManagedClient::SetExternalAddress(const SockAddr& address) {
  CommandLineAddress& state = CommandLineAddressState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.external = address;
}

SockAddr ManagedClient::GetExternalAddress() {
  CommandLineAddress& state = CommandLineAddressState();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.external;
}

std::string NormalizeServerAddress(std::string_view text) {
  std::string normal;
  if (text.empty()) return normal;
  const std::optional<SockAddr> address =
      ParseNumericAddress(text, ManagedClient::kDefaultServerPort);
  if (address) {
    FormatString(normal, "%A", &*address);
    return normal;
  }
  std::string_view host = text;
  int port = ManagedClient::kDefaultServerPort;
  const size_t colon = text.rfind(':');
  if (colon != std::string_view::npos) {
    if (const std::optional<uint16_t> given = ParsePort(text.substr(colon + 1))) {
      host = text.substr(0, colon);
      if (*given != 0) port = *given;
    }
  }
  const std::string hostText(host);
  FormatString(normal, "%s:%d", hostText.c_str(), port);
  return normal;
}
