#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// The kernel's tables read once for the connections waiting to be taken
// (accepted) at a listener's port, where the kernel does not answer for
// each connection itself: each of those it counts, taken after the read,
// is found in it. A listener that takes them in passes reads once a pass,
// so that a flood of connects costs one read of the machine's connections
// a pass, and takes no more than the read counted, so that it holds no
// connection before it knows whose it is.
class WaitingCallers {
 public:
  // Read now; none when the kernel answers for each connection.
  static std::optional<WaitingCallers> ReadIfUnanswered(uint16_t port);
  // The same read from the kernel's socket diagnostics, where it answers
  // for each connection: one dump of the sockets at the port serves every
  // connection waiting there, where asking for each costs its accept first.
  // None where it does not answer, or its answer breaks off.
  static std::optional<WaitingCallers> ReadAnswered(uint16_t port);

  // The connections the read found waiting to be taken.
  size_t Count() const { return waiting_; }
  // MachinePeerUid from the read; one it did not list (it came after) is
  // asked as MachinePeerUid asks.
  std::optional<uid_t> PeerUid(const SockAddr& local, const SockAddr& remote) const;
  // Each connection the read found waiting: the caller's address and the
  // owner of its socket as the read listed it (none when not open).
  struct Caller {
    SockAddr remote;
    std::optional<uid_t> uid;
  };
  std::vector<Caller> Waiting() const;

 private:
  // One socket as either source lists it: its own end, its other end, the
  // kernel's state number, its owner and its socket file (0 for none).
  void Note(const SockAddr& own, const SockAddr& other, uint32_t state, uid_t uid, long long inode,
            uint16_t port);

  size_t waiting_ = 0;
  // The waiting connections' ends, as the listener's side lists them: its
  // own address, then the caller's.
  std::vector<std::pair<SockAddr, SockAddr>> waitingEnds_;
  // The sockets whose remote end is the port, by both ends: the
  // owner of each open one.
  std::map<std::string, std::optional<uid_t>> callers_;
};

// The connections waiting to be taken at a listening socket (0 when it
// cannot be told): asked without walking the machine's connections.
size_t WaitingAt(int listener);

// The same search over the text of one such table (its heading line first).
std::optional<uid_t> FindPeerUid(std::string_view table, const SockAddr& local,
                                 const SockAddr& remote);

// The connection comes from this machine, from a process of the agent's own
// user (its effective user id) or of root.
bool IsOwnUser(const SockAddr& local, const SockAddr& remote);

}  // namespace SocketOwner
