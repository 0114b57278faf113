#pragma once

#include "net/DataPipe.h"
#include "net/NetPoll.h"

// The bottom pipe of a chain that owns a descriptor or a transport endpoint.
// Started, it joins its pool's poll and poll-pipe set; closing it drops what
// is queued for it and posts the close completion, which deletes every pipe
// above it first and then, once it has left the poll, the socket end itself.
//
// Threads: the pool's network thread; built on the core thread or by a
// listener on the network thread.
class SocketDataPipe : public TerminalDataPipe, public PollTarget {
 public:
  using TerminalDataPipe::TerminalDataPipe;
  ~SocketDataPipe() override = default;

  // Fatal with a lower pipe or when started twice.
  void StartNT() override;
  // Without a lower pipe the state stops here; closing twice is fatal.
  void SetState(DataPipe* caller, State state, const DataPipeError& error) override;

  // Records the connection's addresses in the chain's info record (making
  // one when the pipe has none); any-addresses are not stored.
  void SetAddresses(const SockAddr& local, const SockAddr& remote);

 protected:
  // The start's steps; an end without a descriptor joins the poll-pipe set
  // alone (the poll drops entries without a descriptor when it compacts).
  void StartSteps(bool registerWithPoll);

 private:
  void CompleteClose();
};
