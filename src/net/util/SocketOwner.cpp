#include "net/util/SocketOwner.h"

#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace SocketOwner {
namespace {

// The value of hex digits (at most 8), or false when one is not a digit.
bool HexValue(std::string_view digits, uint32_t* value) {
  if (digits.empty() || digits.size() > 8) return false;
  uint32_t result = 0;
  for (const char c : digits) {
    uint32_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint32_t>(c - '0');
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<uint32_t>(c - 'A' + 10);
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<uint32_t>(c - 'a' + 10);
    } else {
      return false;
    }
    result = result << 4 | digit;
  }
  *value = result;
  return true;
}

// An address and port as the tables and SockAddr hold them (IPv4 mapped).
struct Endpoint {
  uint8_t address[SockAddr::kAddressSize] = {};
  uint16_t port = 0;

  bool operator==(const Endpoint& other) const {
    return port == other.port && memcmp(address, other.address, sizeof(address)) == 0;
  }
  bool operator<(const Endpoint& other) const {
    const int order = memcmp(address, other.address, sizeof(address));
    return order != 0 ? order < 0 : port < other.port;
  }
  static Endpoint Of(const SockAddr& address) {
    Endpoint endpoint;
    memcpy(endpoint.address, address.GetAddress(), sizeof(endpoint.address));
    endpoint.port = address.GetPort();
    return endpoint;
  }
};

// An address field "HHHHHHHH:PPPP" (IPv4) or 32 hex digits and the port
// (IPv6): the address as 32-bit words each written as a number of the
// kernel's memory order, the port as a number.
bool ParseEndpoint(std::string_view field, Endpoint* endpoint) {
  const size_t colon = field.find(':');
  if (colon == std::string_view::npos || (colon != 8 && colon != 32)) return false;
  const size_t wordCount = colon / 8;
  uint8_t words[16] = {};
  for (size_t word = 0; word < wordCount; ++word) {
    uint32_t value = 0;
    if (!HexValue(field.substr(word * 8, 8), &value)) return false;
    memcpy(words + word * 4, &value, 4);
  }
  const std::string_view portDigits = field.substr(colon + 1);
  uint32_t port = 0;
  if (portDigits.size() != 4 || !HexValue(portDigits, &port)) return false;
  memset(endpoint->address, 0, sizeof(endpoint->address));
  if (wordCount == 1) {
    endpoint->address[10] = 0xFF;
    endpoint->address[11] = 0xFF;
    memcpy(endpoint->address + 12, words, 4);
  } else {
    memcpy(endpoint->address, words, 16);
  }
  endpoint->port = static_cast<uint16_t>(port);
  return true;
}

// The kernel's state number of an open (established) TCP socket, in
// sock_diag answers and in the tables' "st" column. A socket in any other
// state may have lost its owner: the kernel lists a closed one (TIME_WAIT,
// or orphaned once its process let it go) as uid 0.
constexpr uint8_t kEstablished = 1;
// CLOSE_WAIT: closed by the other end, not yet by this one.
constexpr uint8_t kClosedByPeer = 8;
// The states of a socket closed by its own end and not yet gone.
constexpr uint8_t kFinWait1 = 4;
constexpr uint8_t kFinWait2 = 5;
constexpr uint8_t kLastAck = 9;
constexpr uint8_t kClosing = 11;
constexpr uint8_t kListening = 10;

// Both ends of a connection, as seen from this end.
struct Ends {
  SockAddr local;
  SockAddr remote;
};

// What the kernel's look-up found.
enum class Lookup { kOpen, kNotOpen, kUnanswered };

// One request to the kernel's socket diagnostics.
struct DiagMessage {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

DiagMessage MakeDiagMessage(const inet_diag_req_v2& body, uint16_t flags) {
  DiagMessage message = {};
  message.header.nlmsg_len = sizeof(message);
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = flags;
  message.body = body;
  return message;
}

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
  const DiagMessage message = MakeDiagMessage(request, NLM_F_REQUEST);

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

// The whole text of a table. Read in as few reads as it takes: the kernel
// walks its sockets afresh at each read, and one that moves between two
// reads may be missed.
std::string ReadTable(const char* path) {
  std::string text;
  const int descriptor = open(path, O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return text;
  size_t used = 0;
  text.resize(1 << 20);
  for (;;) {
    if (used == text.size()) text.resize(text.size() * 2);
    const ssize_t got = read(descriptor, text.data() + used, text.size() - used);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    used += static_cast<size_t>(got);
  }
  close(descriptor);
  text.resize(used);
  return text;
}

// The fields of an entry: "sl: local remote st queues timer retransmits
// uid timeout inode ...". False for a line that does not read so, or, with
// openOnly, an entry in another state: most of a busy machine's table may
// be connections closed a moment ago, passed over at their state. inode:
// -1 where the line ends before it.
struct Entry {
  std::string_view own;
  std::string_view other;
  uint32_t state = 0;
  bool open = false;
  long long uid = -1;
  long long inode = -1;
};

bool ReadDecimal(std::string_view digits, long long* value) {
  long long result = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9' || result > (1LL << 40)) return false;
    result = result * 10 + (c - '0');
  }
  *value = result;
  return !digits.empty();
}

bool ReadEntry(std::string_view line, bool openOnly, Entry* entry) {
  std::string_view fields[10];
  size_t count = 0;
  size_t at = 0;
  for (; count < 10; ++count) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    const size_t from = at;
    while (at < line.size() && line[at] != ' ' && line[at] != '\t') ++at;
    if (at == from) break;
    fields[count] = line.substr(from, at - from);
    if (count == 3) {
      uint32_t state = 0;
      if (fields[3].size() != 2 || !HexValue(fields[3], &state)) return false;
      entry->state = state;
      entry->open = state == kEstablished;
      if (openOnly && !entry->open) return false;
    }
  }
  if (count < 8 || !ReadDecimal(fields[7], &entry->uid)) return false;
  if (count < 10 || !ReadDecimal(fields[9], &entry->inode)) entry->inode = -1;
  entry->own = fields[1];
  entry->other = fields[2];
  return true;
}

// Each line of a /proc/net table after its heading.
template <typename Visit>
void ForEachTableLine(std::string_view table, const Visit& visit) {
  size_t lineStart = table.find('\n');
  while (lineStart != std::string_view::npos && lineStart + 1 < table.size()) {
    const size_t lineEnd = table.find('\n', lineStart + 1);
    visit(table.substr(lineStart + 1, lineEnd == std::string_view::npos ? std::string_view::npos
                                                                        : lineEnd - lineStart - 1));
    lineStart = lineEnd;
  }
}

// Finds in one table the socket of the other end of each connection not
// yet found: the open entry whose own address is the connection's remote
// one and whose remote address is its local one (a socket in any other
// state has no owner, and none shares an open one's two ends). byRemote:
// the indexes of the connections to look for, by their remote end.
void SearchTable(std::string_view table, std::span<const Ends> connections,
                 const std::multimap<Endpoint, size_t>& byRemote,
                 std::vector<std::optional<uid_t>>& owners) {
  ForEachTableLine(table, [&](std::string_view line) {
    Entry entry;
    Endpoint ownEnd;
    if (!ReadEntry(line, true, &entry) || !ParseEndpoint(entry.own, &ownEnd)) return;
    const auto [first, last] = byRemote.equal_range(ownEnd);
    if (first == last) return;
    Endpoint otherEnd;
    if (!ParseEndpoint(entry.other, &otherEnd)) return;
    for (auto it = first; it != last; ++it) {
      const size_t index = it->second;
      if (!owners[index] && Endpoint::Of(connections[index].local) == otherEnd) {
        owners[index] = static_cast<uid_t>(entry.uid);
      }
    }
  });
}

bool InLoopbackRange(const SockAddr& remote) {
  const SockAddr address = remote.IsV4Mapped() ? remote.ToV4() : remote;
  return address.GetFamily() == SockAddr::kFamilyIPv4 ? (address.GetIPv4() >> 24) == 127
                                                      : address.IsLoopback();
}

// A connection's two ends as one key.
std::string KeyOf(const Endpoint& own, const Endpoint& other) {
  std::string key(2 * (SockAddr::kAddressSize + 2), '\0');
  memcpy(key.data(), own.address, SockAddr::kAddressSize);
  memcpy(key.data() + SockAddr::kAddressSize, &own.port, 2);
  memcpy(key.data() + SockAddr::kAddressSize + 2, other.address, SockAddr::kAddressSize);
  memcpy(key.data() + 2 * SockAddr::kAddressSize + 2, &other.port, 2);
  return key;
}

bool KernelAnswers() {
  const int descriptor = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (descriptor < 0) return false;
  close(descriptor);
  return true;
}

// Sockets one read lists at most: past them it is given up, and each
// connection is asked for alone.
constexpr size_t kMostListed = 1 << 18;

// Each TCP socket of both families whose own or remote port is port, from
// one netlink socket: a dump walks the kernel's table of connections once
// and sends only those. False where the kernel has no socket diagnostics,
// or an answer broke off or passed kMostListed.
template <typename Visit>
bool DumpPort(uint16_t port, const Visit& visit) {
  const int descriptor = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (descriptor < 0) return false;
  const timeval limit = {1, 0};
  setsockopt(descriptor, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  bool complete = true;
  size_t listed = 0;
  uint8_t answer[16384];
  for (const uint8_t family : {uint8_t{AF_INET}, uint8_t{AF_INET6}}) {
    for (const bool ownPort : {true, false}) {
      if (!complete) break;
      inet_diag_req_v2 request = {};
      request.sdiag_family = family;
      request.sdiag_protocol = IPPROTO_TCP;
      // Of the port's own end those waiting to be taken and those held; of
      // callers those not yet gone, so that connections closed a moment
      // ago (TIME_WAIT), however many, are never sent.
      request.idiag_states = ownPort ? 1U << kEstablished | 1U << kClosedByPeer
                                     : 1U << kEstablished | 1U << kClosedByPeer | 1U << kFinWait1 |
                                           1U << kFinWait2 | 1U << kLastAck | 1U << kClosing;
      (ownPort ? request.id.idiag_sport : request.id.idiag_dport) = htons(port);
      const DiagMessage message = MakeDiagMessage(request, NLM_F_REQUEST | NLM_F_DUMP);
      if (send(descriptor, &message, sizeof(message), 0) != static_cast<ssize_t>(sizeof(message))) {
        complete = false;
        break;
      }
      for (bool done = false; !done && complete;) {
        const ssize_t got = recv(descriptor, answer, sizeof(answer), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
          complete = false;
          break;
        }
        const size_t size = static_cast<size_t>(got);
        for (size_t at = 0; at + sizeof(nlmsghdr) <= size && !done && complete;) {
          nlmsghdr header;
          memcpy(&header, answer + at, sizeof(header));
          if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > size - at) {
            complete = false;
          } else if (header.nlmsg_type == NLMSG_DONE) {
            done = true;
          } else if (header.nlmsg_type == NLMSG_ERROR || ++listed > kMostListed) {
            complete = false;
          } else if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY &&
                     header.nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            inet_diag_msg found;
            memcpy(&found, answer + at + NLMSG_HDRLEN, sizeof(found));
            // The kernel may not filter a dump by port; what it sends is
            // looked at all the same.
            const uint16_t own = ntohs(found.id.idiag_sport);
            const uint16_t other = ntohs(found.id.idiag_dport);
            if ((found.idiag_family == AF_INET || found.idiag_family == AF_INET6) &&
                (ownPort ? own == port : other == port && own != port)) {
              visit(found);
            }
          }
          at += NLMSG_ALIGN(header.nlmsg_len);
        }
      }
    }
  }
  close(descriptor);
  return complete;
}

// MachinePeerUid of each connection, in order.
std::vector<std::optional<uid_t>> MachinePeerUids(std::span<const Ends> connections) {
  std::vector<std::optional<uid_t>> owners(connections.size());
  std::multimap<Endpoint, size_t> byRemote;
  for (size_t index = 0; index < connections.size(); ++index) {
    const Ends& connection = connections[index];
    if (!InLoopbackRange(connection.remote)) continue;
    // The other end's socket has the remote address as its own.
    uid_t uid = 0;
    switch (AskKernel(connection.remote, connection.local, &uid)) {
      case Lookup::kOpen:
        owners[index] = uid;
        break;
      case Lookup::kNotOpen:
        break;
      case Lookup::kUnanswered:
        byRemote.emplace(Endpoint::Of(connection.remote), index);
        break;
    }
  }
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    if (byRemote.empty()) break;
    SearchTable(ReadTable(path), connections, byRemote, owners);
    std::erase_if(byRemote,
                  [&owners](const auto& item) { return owners[item.second].has_value(); });
  }
  return owners;
}

}  // namespace

std::optional<uid_t> FindPeerUid(std::string_view table, const SockAddr& local,
                                 const SockAddr& remote) {
  const Ends connection[] = {{local, remote}};
  const std::multimap<Endpoint, size_t> byRemote = {{Endpoint::Of(remote), 0}};
  std::vector<std::optional<uid_t>> owners(1);
  SearchTable(table, connection, byRemote, owners);
  return owners[0];
}

void WaitingCallers::Note(const SockAddr& own, const SockAddr& other, uint32_t state, uid_t uid,
                          long long inode, uint16_t port) {
  const bool open = state == kEstablished;
  // A connection waiting to be taken has no socket file yet; one closed by
  // its caller since (CLOSE_WAIT) still waits.
  if (own.GetPort() == port && inode == 0 && (open || state == kClosedByPeer)) {
    ++waiting_;
    waitingEnds_.emplace_back(own, other);
  }
  if (other.GetPort() == port) {
    callers_.emplace(KeyOf(Endpoint::Of(own), Endpoint::Of(other)),
                     open ? std::optional<uid_t>(uid) : std::nullopt);
  }
}

std::optional<WaitingCallers> WaitingCallers::ReadIfUnanswered(uint16_t port) {
  if (KernelAnswers()) return std::nullopt;
  WaitingCallers read;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    const std::string table = ReadTable(path);
    ForEachTableLine(table, [&](std::string_view line) {
      Entry entry;
      Endpoint own, other;
      if (!ReadEntry(line, false, &entry) || !ParseEndpoint(entry.own, &own) ||
          !ParseEndpoint(entry.other, &other)) {
        return;
      }
      read.Note(SockAddr(own.address, own.port), SockAddr(other.address, other.port), entry.state,
                static_cast<uid_t>(entry.uid), entry.inode, port);
    });
  }
  return read;
}

std::optional<WaitingCallers> WaitingCallers::ReadAnswered(uint16_t port) {
  WaitingCallers read;
  const bool complete = DumpPort(port, [&](const inet_diag_msg& found) {
    const bool v4 = found.idiag_family == AF_INET;
    Endpoint own, other;
    if (v4) {
      for (Endpoint* end : {&own, &other}) {
        end->address[10] = 0xFF;
        end->address[11] = 0xFF;
      }
    }
    const size_t at = v4 ? 12 : 0;
    memcpy(own.address + at, found.id.idiag_src, v4 ? 4 : 16);
    memcpy(other.address + at, found.id.idiag_dst, v4 ? 4 : 16);
    read.Note(SockAddr(own.address, ntohs(found.id.idiag_sport)),
              SockAddr(other.address, ntohs(found.id.idiag_dport)), found.idiag_state,
              static_cast<uid_t>(found.idiag_uid), static_cast<long long>(found.idiag_inode), port);
  });
  if (!complete) return std::nullopt;
  return read;
}

std::optional<uid_t> WaitingCallers::PeerUid(const SockAddr& local, const SockAddr& remote) const {
  if (!InLoopbackRange(remote)) return std::nullopt;
  // The other end's socket has the remote address as its own.
  const auto found = callers_.find(KeyOf(Endpoint::Of(remote), Endpoint::Of(local)));
  if (found != callers_.end()) return found->second;
  return MachinePeerUid(local, remote);
}

std::vector<WaitingCallers::Caller> WaitingCallers::Waiting() const {
  std::vector<Caller> waiting;
  waiting.reserve(waitingEnds_.size());
  for (const auto& [local, remote] : waitingEnds_) {
    // Owned only from this machine's loopback range, as PeerUid answers.
    const auto found = InLoopbackRange(remote)
                           ? callers_.find(KeyOf(Endpoint::Of(remote), Endpoint::Of(local)))
                           : callers_.end();
    waiting.push_back({remote, found != callers_.end() ? found->second : std::optional<uid_t>()});
  }
  return waiting;
}

size_t WaitingAt(int listener) {
  tcp_info info = {};
  socklen_t size = sizeof(info);
  // A listening socket's count of unacknowledged segments is its queue of
  // connections waiting to be taken.
  if (getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
      info.tcpi_state != kListening) {
    return 0;
  }
  return info.tcpi_unacked;
}

std::optional<uid_t> MachinePeerUid(const SockAddr& local, const SockAddr& remote) {
  const Ends connection[] = {{local, remote}};
  return MachinePeerUids(connection)[0];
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
