#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>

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

// The same search over the text of one such table (its heading line first).
std::optional<uid_t> FindPeerUid(std::string_view table, const SockAddr& local,
                                 const SockAddr& remote);

// The connection comes from this machine, from a process of the agent's own
// user (its effective user id) or of root.
bool IsOwnUser(const SockAddr& local, const SockAddr& remote);

}  // namespace SocketOwner
