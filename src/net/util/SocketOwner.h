#pragma once

#include <sys/types.h>

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "net/util/SockAddr.h"

// Who holds the other end of a TCP connection made on this machine: the user
// id the kernel gives for the peer's socket (asked through sock_diag, else
// read from /proc/net/tcp and /proc/net/tcp6; both of the calling process's
// network namespace). The peer's
// socket is the entry whose own address is the connection's remote one and
// whose remote address is the connection's local one. Only an open
// (established) socket has an owner: a closed one is listed as root's, so
// one in any other state, or one the kernel does not list, is nobody's. A
// caller asks while its own end is open, at accept, and keeps the answer.
namespace SocketOwner {

// The user id of the socket of the connection's other end; none when the
// remote address is not a loopback one, or no such socket is open.
std::optional<uid_t> LoopbackPeerUid(const SockAddr& local, const SockAddr& remote);

// The same for any address of this machine's loopback range (127.0.0.0/8,
// ::1): whose process the other end is, for counting what it does, never
// for a right of the agent's own user.
std::optional<uid_t> MachinePeerUid(const SockAddr& local, const SockAddr& remote);

// Both ends of a connection, as seen from this end.
struct Ends {
  SockAddr local;
  SockAddr remote;
};

// MachinePeerUid of each connection, in order. Where the kernel does not
// answer for them, the tables are read once for all: a caller that accepts
// several connections asks for them together, after it has taken them all,
// so that a flood of connects costs one read of the machine's connections
// per batch rather than one per connection.
std::vector<std::optional<uid_t>> MachinePeerUids(std::span<const Ends> connections);

// The same search over the text of one such table (its heading line first).
std::optional<uid_t> FindPeerUid(std::string_view table, const SockAddr& local,
                                 const SockAddr& remote);

// The connection comes from this machine, from a process of the agent's own
// user (its effective user id) or of root.
bool IsOwnUser(const SockAddr& local, const SockAddr& remote);

}  // namespace SocketOwner
