#include "net/util/SocketOwner.h"

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "util/ParseUtil.h"

namespace SocketOwner {
namespace {

// An address field "HHHHHHHH:PPPP" (IPv4) or 32 hex digits and the port
// (IPv6): the address as 32-bit words each written as a number of the
// kernel's memory order, the port as a number.
bool ParseEndpoint(std::string_view field, uint8_t (&address)[SockAddr::kAddressSize],
                   uint16_t& port) {
  const size_t colon = field.find(':');
  if (colon == std::string_view::npos || (colon != 8 && colon != 32)) return false;
  const size_t wordCount = colon / 8;
  uint8_t words[16] = {};
  for (size_t word = 0; word < wordCount; ++word) {
    uint8_t digits[4];
    if (!HexToBytes(digits, std::string(field.substr(word * 8, 8)).c_str(), 8, true)) {
      return false;
    }
    const uint32_t value = static_cast<uint32_t>(digits[0]) << 24 |
                           static_cast<uint32_t>(digits[1]) << 16 |
                           static_cast<uint32_t>(digits[2]) << 8 | digits[3];
    memcpy(words + word * 4, &value, 4);
  }
  uint8_t portDigits[2];
  if (!HexToBytes(portDigits, std::string(field.substr(colon + 1)).c_str(), 4, true)) {
    return false;
  }
  memset(address, 0, sizeof(address));
  if (wordCount == 1) {
    address[10] = 0xFF;
    address[11] = 0xFF;
    memcpy(address + 12, words, 4);
  } else {
    memcpy(address, words, 16);
  }
  port = static_cast<uint16_t>(portDigits[0] << 8 | portDigits[1]);
  return true;
}

bool SameEndpoint(std::string_view field, const SockAddr& address) {
  uint8_t bytes[SockAddr::kAddressSize];
  uint16_t port = 0;
  return ParseEndpoint(field, bytes, port) && port == address.GetPort() &&
         memcmp(bytes, address.GetAddress(), SockAddr::kAddressSize) == 0;
}

std::string ReadTable(const char* path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::optional<uid_t> FindPeerUid(std::string_view table, const SockAddr& local,
                                 const SockAddr& remote) {
  // The heading line names the columns; each entry is "sl: local remote st
  // queues timer retransmits uid ...".
  size_t lineStart = table.find('\n');
  while (lineStart != std::string_view::npos && lineStart + 1 < table.size()) {
    const size_t lineEnd = table.find('\n', lineStart + 1);
    std::istringstream line(std::string(
        table.substr(lineStart + 1, lineEnd == std::string_view::npos ? std::string_view::npos
                                                                      : lineEnd - lineStart - 1)));
    std::string slot, own, other, state, queues, timer, retransmits;
    long long uid = -1;
    if (line >> slot >> own >> other >> state >> queues >> timer >> retransmits >> uid &&
        uid >= 0 && SameEndpoint(own, remote) && SameEndpoint(other, local)) {
      return static_cast<uid_t>(uid);
    }
    lineStart = lineEnd;
  }
  return std::nullopt;
}

std::optional<uid_t> LoopbackPeerUid(const SockAddr& local, const SockAddr& remote) {
  if (!remote.IsLoopback()) return std::nullopt;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::optional<uid_t> uid = FindPeerUid(ReadTable(path), local, remote);
    if (uid) return uid;
  }
  return std::nullopt;
}

bool IsOwnUser(const SockAddr& local, const SockAddr& remote) {
  const std::optional<uid_t> uid = LoopbackPeerUid(local, remote);
  return uid && (*uid == 0 || *uid == geteuid());
}

}  // namespace SocketOwner
