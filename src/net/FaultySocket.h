#pragma once

#include "net/SocketDataPipe.h"
#include "net/Transport.h"
#include "net/util/SockAddr.h"

// The socket end of a uTP connection asked of a UDP manager whose family has
// no UDP (or that does not listen yet): it fails with
// SE_NET_PROTOCOL_DISABLED as soon as it starts, so the connection attempt
// ends at once, and it never joins the poll.
//
// Threads: the network thread of its pool, construction on the caller's.
class FaultySocket final : public SocketDataPipe {
 public:
  FaultySocket(ConnectionPool* pool, const SockAddr& remote, TRANSPORT transport);
  ~FaultySocket() override = default;

  void StartNT() override;
  void OnPollEvents() override {}
  void SetPollEntry(pollfd*) override {}
  void ClearPollEntry() override {}
};
