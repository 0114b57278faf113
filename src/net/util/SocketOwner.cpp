#include "net/util/SocketOwner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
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

// The kernel's state number of an open (established) TCP socket, in
// sock_diag answers and in the tables' "st" column. A socket in any other
// state may have lost its owner: the kernel lists a closed one (TIME_WAIT,
// or orphaned once its process let it go) as uid 0.
constexpr uint8_t kEstablished = 1;

// What the kernel's look-up found.
enum class Lookup { kOpen, kNotOpen, kUnanswered };

// The kernel's own look-up of the one socket whose own address is own and
// whose peer is peer (sock_diag, a hash look-up), where reading the tables
// walks every connection of the machine: several milliseconds each with
// many. kOpen with its owner's uid; kNotOpen for no such socket or one in
// another state; kUnanswered when the kernel has no sock_diag.
Lookup AskKernel(const SockAddr& own, const SockAddr& peer, uid_t* uid) {
  inet_diag_req_v2 request = {};
  const bool v4 = own.IsV4Mapped() && peer.IsV4Mapped();
  request.sdiag_family = v4 ? AF_INET : AF_INET6;
  request.sdiag_protocol = IPPROTO_TCP;
  request.idiag_states = ~0U;
  request.id.idiag_sport = htons(own.GetPort());
  request.id.idiag_dport = htons(peer.GetPort());
  memcpy(request.id.idiag_src, v4 ? own.GetAddress() + 12 : own.GetAddress(), v4 ? 4 : 16);
  memcpy(request.id.idiag_dst, v4 ? peer.GetAddress() + 12 : peer.GetAddress(), v4 ? 4 : 16);
  request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } message = {};
  message.header.nlmsg_len = sizeof(message);
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.body = request;

  const int descriptor = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (descriptor < 0) return Lookup::kUnanswered;
  // The kernel answers at once; the bound only keeps a broken one from
  // holding the caller.
  const timeval limit = {1, 0};
  setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  Lookup result = Lookup::kUnanswered;
  alignas(nlmsghdr) uint8_t answer[8192];
  if (send(descriptor, &message, sizeof(message), 0) == static_cast<ssize_t>(sizeof(message))) {
    const ssize_t got = recv(descriptor, answer, sizeof(answer), 0);
    const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
    if (got >= static_cast<ssize_t>(sizeof(nlmsghdr)) &&
        NLMSG_OK(header, static_cast<size_t>(got))) {
      if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
          header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
        result = found->idiag_state == kEstablished ? Lookup::kOpen : Lookup::kNotOpen;
        *uid = static_cast<uid_t>(found->idiag_uid);
      } else if (header->nlmsg_type == NLMSG_ERROR &&
                 header->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) &&
                 static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error == -ENOENT) {
        // The kernel knows no such socket: nothing to look for in the tables.
        result = Lookup::kNotOpen;
      }
    }
  }
  close(descriptor);
  return result;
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
      // The one entry of that connection: its owner counts only while open.
      uint8_t number = 0;
      if (state.size() != 2 || !HexToBytes(&number, state.c_str(), 2, true) ||
          number != kEstablished) {
        return std::nullopt;
      }
      return static_cast<uid_t>(uid);
    }
    lineStart = lineEnd;
  }
  return std::nullopt;
}

std::optional<uid_t> MachinePeerUid(const SockAddr& local, const SockAddr& remote) {
  const SockAddr address = remote.IsV4Mapped() ? remote.ToV4() : remote;
  const bool loopbackRange = address.GetFamily() == SockAddr::kFamilyIPv4
                                 ? (address.GetIPv4() >> 24) == 127
                                 : address.IsLoopback();
  if (!loopbackRange) return std::nullopt;
  // The other end's socket has the remote address as its own.
  uid_t uid = 0;
  switch (AskKernel(remote, local, &uid)) {
    case Lookup::kOpen:
      return uid;
    case Lookup::kNotOpen:
      return std::nullopt;
    case Lookup::kUnanswered:
      break;
  }
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::optional<uid_t> owner = FindPeerUid(ReadTable(path), local, remote);
    if (owner) return owner;
  }
  return std::nullopt;
}

std::optional<uid_t> LoopbackPeerUid(const SockAddr& local, const SockAddr& remote) {
  if (!remote.IsLoopback()) return std::nullopt;
  return MachinePeerUid(local, remote);
}

bool IsOwnUser(const SockAddr& local, const SockAddr& remote) {
  const std::optional<uid_t> uid = LoopbackPeerUid(local, remote);
  return uid && (*uid == 0 || *uid == geteuid());
}

}  // namespace SocketOwner
