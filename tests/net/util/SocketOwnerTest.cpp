#include "net/util/SocketOwner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace {

SockAddr V4(const char* text, uint16_t port) {
  bool ok = false;
  SockAddr address = SockAddr::Parse(text, &ok);
  EXPECT_TRUE(ok) << text;
  address.SetPort(port);
  return address;
}

// Both ends of one connection, 127.0.0.1:3840 (the agent, uid 0) and
// 127.0.0.1:51000 (a client of uid 65534), a listener, and the same pair
// over IPv6 loopback and over an IPv4-mapped IPv6 socket.
constexpr const char* kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
    "timeout inode\n"
    "   0: 0100007F:0F00 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        "
    "0 1001 1 0000000000000000 100 0 0 10 0\n"
    "   1: 0100007F:0F00 0100007F:C738 01 00000000:00000000 00:00000000 00000000     0        "
    "0 1002 1 0000000000000000 20 4 30 10 -1\n"
    "   2: 0100007F:C738 0100007F:0F00 01 00000000:00000000 00:00000000 00000000 65534        "
    "0 1003 1 0000000000000000 20 4 30 10 -1\n"
    // Closed clients the kernel lists as root's: TIME_WAIT and FIN_WAIT2.
    "   3: 0100007F:C739 0100007F:0F00 06 00000000:00000000 03:00000000 00000000     0        "
    "0 0 3 0000000000000000\n"
    "   4: 0100007F:C73A 0100007F:0F00 05 00000000:00000000 00:00000000 00000000     0        "
    "0 0 1 0000000000000000 20 4 30 10 -1\n";
constexpr const char* kTcp6 =
    "  sl  local_address                         remote_address                        st "
    "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000001000000:C739 00000000000000000000000001000000:0F00 01 "
    "00000000:00000000 00:00000000 00000000  1000        0 2001 1 0000000000000000 20 4 0 10 -1\n"
    "   1: 0000000000000000FFFF00000100007F:C73A 0000000000000000FFFF00000100007F:0F00 01 "
    "00000000:00000000 00:00000000 00000000  1001        0 2002 1 0000000000000000 20 4 0 10 -1\n";

TEST(SocketOwnerTest, FindsTheUserOfTheConnectionsOtherEnd) {
  const SockAddr agent = V4("127.0.0.1", 3840);
  struct Case {
    const char* table;
    SockAddr local;
    SockAddr remote;
    int uid;  // -1: none
  } cases[] = {
      // The client's own entry, not the agent's end of the same connection.
      {kTcp, agent, V4("127.0.0.1", 51000), 65534},
      // The agent's end seen from the other side is the agent's entry.
      {kTcp, V4("127.0.0.1", 51000), agent, 0},
      // No connection from that port; the listener's row matches nothing.
      {kTcp, agent, V4("127.0.0.1", 51003), -1},
      {kTcp, agent, V4("0.0.0.0", 0), -1},
      // A socket no longer open has no owner, least of all root.
      {kTcp, agent, V4("127.0.0.1", 51001), -1},
      {kTcp, agent, V4("127.0.0.1", 51002), -1},
      {kTcp6, V4("::1", 3840), V4("::1", 51001), 1000},
      // An IPv4-mapped socket's entry matches the IPv4 address.
      {kTcp6, agent, V4("127.0.0.1", 51002), 1001},
      // A heading without entries, and lines that do not read.
      {"  sl  local_address rem_address\n", agent, V4("127.0.0.1", 51000), -1},
      {"head\n   0: 0100007F:C738 0100007F:0F00 01\n   1: zz:C738 0100007F:0F00 01 0 0 0 7\n",
       agent, V4("127.0.0.1", 51000), -1},
  };
  for (const Case& c : cases) {
    const std::optional<uid_t> uid = SocketOwner::FindPeerUid(c.table, c.local, c.remote);
    if (c.uid < 0) {
      EXPECT_FALSE(uid.has_value()) << c.remote.ToString();
    } else {
      EXPECT_EQ(uid, std::optional<uid_t>(static_cast<uid_t>(c.uid))) << c.remote.ToString();
    }
  }
}

// Real loopback connections, IPv4 (from 127.0.0.1 and from another address
// of 127/8), IPv6 and an IPv4 client of a dual-stack listener (seen at mapped
// addresses): the accepting end finds the connecting process's own user, as
// the kernel's tables list it, until the client half-closes its end.
TEST(SocketOwnerTest, ARealConnectionIsOwnedByThisProcesssUser) {
  struct Case {
    int listenFamily;
    int clientFamily;
    const char* from;
  };
  for (const Case& c : {Case{AF_INET, AF_INET, nullptr}, Case{AF_INET, AF_INET, "127.0.0.2"},
                        Case{AF_INET6, AF_INET6, nullptr}, Case{AF_INET6, AF_INET, nullptr}}) {
    SCOPED_TRACE(std::to_string(c.listenFamily) + "/" + std::to_string(c.clientFamily) + " " +
                 (c.from != nullptr ? c.from : ""));
    const int listener = socket(c.listenFamily, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_storage bound{};
    socklen_t length = 0;
    if (c.listenFamily == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&bound);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof(sockaddr_in);
    } else {
      const int dual = 0;
      setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &dual, sizeof(dual));
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&bound);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = c.clientFamily == AF_INET6 ? in6addr_loopback : in6addr_any;
      length = sizeof(sockaddr_in6);
    }
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&bound), length), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length), 0);
    const uint16_t port =
        ntohs(c.listenFamily == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                        : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
    const int client = socket(c.clientFamily, SOCK_STREAM, 0);
    if (c.from != nullptr) {
      sockaddr_in source{};
      source.sin_family = AF_INET;
      inet_pton(AF_INET, c.from, &source.sin_addr);
      ASSERT_EQ(bind(client, reinterpret_cast<sockaddr*>(&source), sizeof(source)), 0);
    }
    sockaddr_storage target{};
    if (c.clientFamily == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&target);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      v4->sin_port = htons(port);
      length = sizeof(sockaddr_in);
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&target);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_loopback;
      v6->sin6_port = htons(port);
      length = sizeof(sockaddr_in6);
    }
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&target), length), 0);
    // Before it is taken, one read of the port's sockets finds it waiting,
    // with its owner.
    const std::optional<SocketOwner::WaitingCallers> before =
        SocketOwner::WaitingCallers::ReadAnswered(port);
    ASSERT_TRUE(before.has_value());
    EXPECT_EQ(before->Count(), 1u);
    const std::vector<SocketOwner::WaitingCallers::Caller> waiting = before->Waiting();
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0].uid, std::optional<uid_t>(geteuid()));
    sockaddr_storage remoteAddress{};
    length = sizeof(remoteAddress);
    const int accepted = accept(listener, reinterpret_cast<sockaddr*>(&remoteAddress), &length);
    ASSERT_GE(accepted, 0);
    sockaddr_storage localAddress{};
    length = sizeof(localAddress);
    ASSERT_EQ(getsockname(accepted, reinterpret_cast<sockaddr*>(&localAddress), &length), 0);
    const SockAddr local = SockAddr::FromSockaddr(localAddress);
    const SockAddr remote = SockAddr::FromSockaddr(remoteAddress);
    EXPECT_EQ(SocketOwner::LoopbackPeerUid(local, remote), std::optional<uid_t>(geteuid()));
    EXPECT_TRUE(SocketOwner::IsOwnUser(local, remote));
    // The read lists IPv4 ends at their mapped addresses.
    const auto unmapped = [](const SockAddr& address) {
      return address.IsV4Mapped() ? address.ToV4() : address;
    };
    EXPECT_TRUE(unmapped(waiting[0].remote) == unmapped(remote)) << waiting[0].remote.ToString();
    // Taken, it waits no more, and the same read knows whose it is.
    const std::optional<SocketOwner::WaitingCallers> taken =
        SocketOwner::WaitingCallers::ReadAnswered(port);
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->Count(), 0u);
    EXPECT_EQ(taken->PeerUid(local, remote), std::optional<uid_t>(geteuid()));
    // Not a loopback client: never looked up.
    EXPECT_FALSE(SocketOwner::LoopbackPeerUid(local, V4("192.0.2.1", remote.GetPort())));
    // No such connection: nobody.
    SockAddr stranger = remote;
    stranger.SetPort(1);
    EXPECT_FALSE(SocketOwner::LoopbackPeerUid(local, stranger));
    // A request half-closed before it is read: the client's socket no
    // longer open (FIN_WAIT2) is nobody's, and so is it gone (TIME_WAIT once
    // this end closes too), never root's.
    ASSERT_EQ(shutdown(client, SHUT_WR), 0);
    EXPECT_FALSE(SocketOwner::LoopbackPeerUid(local, remote));
    const std::optional<SocketOwner::WaitingCallers> halfClosed =
        SocketOwner::WaitingCallers::ReadAnswered(port);
    ASSERT_TRUE(halfClosed.has_value());
    EXPECT_FALSE(halfClosed->PeerUid(local, remote).has_value());
    EXPECT_FALSE(SocketOwner::IsOwnUser(local, remote));
    close(client);
    EXPECT_FALSE(SocketOwner::LoopbackPeerUid(local, remote));
    EXPECT_FALSE(SocketOwner::IsOwnUser(local, remote));
    close(accepted);
    EXPECT_FALSE(SocketOwner::IsOwnUser(local, remote));
    close(listener);
  }
}

}  // namespace
