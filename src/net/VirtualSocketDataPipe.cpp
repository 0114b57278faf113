/*
 * Passes state changes down to the multiplexor and errors up to the pipes above, and hands
 * received bytes back up the chain. An error from below becomes a closing for the lower side and
 * an error for the upper one.
 */
#include "net/VirtualSocketDataPipe.h"

void VirtualSocketDataPipe::SetState(DataPipe*, State state, const DataPipeError& error) {
  if (GetState() >= state) return;
  SetStateValue(state);
  MutableError().AssignIfUnset(error);
  if (state == kClosing) {
    DropQueuedSends(GetPool(), this);
    DisarmForClosing();
  }
  // The multiplexor detaches a socket that goes past ready.
  if (DataPipe* lower = GetLower(); lower != nullptr) lower->SetState(this, state, error);
  // The lower pipe is read again, since the call above may have detached it; with none left, this
  // pipe has to report closed itself.
  if (state == kClosing && GetLower() == nullptr) {
    RunInNetworkThread([this] { DataPipeOnState(nullptr, kClosed, DataPipeError()); });
  }
}

DataPipe::State VirtualSocketDataPipe::DataPipeOnState(DataPipe* reporter, State state,
                                                       const DataPipeError& error) {
  if (state != kError) return DataPipe::DataPipeOnState(reporter, state, error);
  if (DataPipe* lower = GetLower(); lower != nullptr) lower->SetState(this, kClosing, error);
  const State old = GetState();
  if (old > kReady) return old;
  SetStateValue(kError);
  MutableError().AssignIfUnset(error);
  if (GetUpper() != nullptr) GetUpper()->DataPipeOnState(this, kError, GetError());
  return old;
}

void VirtualSocketDataPipe::OnDataConsumed(std::span<uint8_t> bytes) {
  if (!bytes.empty()) DeliverReceived(bytes);
}
