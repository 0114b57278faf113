#pragma once

#include "net/DataPipe.h"

// The bottom pipe of a chain that runs inside another connection (a virtual
// socket of a tunnel or of a relay link). Its multiplexor creates, starts,
// feeds and closes it; an error the multiplexor reports closes its lower side
// at once and climbs to the pipes above as an error. Every state change goes
// down to the multiplexor, which detaches a socket that goes past ready; a
// closing socket without a multiplexor reports its own closed.
//
// Threads: the pool's network thread.
class VirtualSocketDataPipe : public TerminalDataPipe {
 public:
  using TerminalDataPipe::TerminalDataPipe;
  ~VirtualSocketDataPipe() override = default;

  // The multiplexor starts the virtual connection itself.
  void StartNT() override {}
  // A second closing does nothing.
  void SetState(DataPipe* caller, State state, const DataPipeError& error) override;
  State DataPipeOnState(DataPipe* reporter, State state, const DataPipeError& error) override;
  using TerminalDataPipe::OnDataConsumed;
  // The socket is where its chain's payload arrives: the bytes go up again
  // as if just received, into the pending read buffer or the pipe above.
  void OnDataConsumed(std::span<uint8_t> bytes) override;
};
