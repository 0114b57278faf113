#include "net/VirtualSocketDataPipe.h"

void VirtualSocketDataPipe::SetState(DataPipe*, State state, const DataPipeError& error) {
  DataPipe* lower = GetLower();
  if (state != kClosing) {
    if (GetState() >= state) return;
    SetStateValue(state);
    MutableError().AssignIfUnset(error);
    if (lower != nullptr) lower->SetState(this, state, error);
    return;
  }
  if (lower != nullptr) lower->SetState(this, kClosing, error);
  if (GetState() >= kClosing) return;
  SetStateValue(kClosing);
  MutableError().AssignIfUnset(error);
  DropQueuedSends(GetPool(), this);
  DisarmForClosing();
  if (lower != nullptr) {
    lower->SetState(this, kClosing, error);
    return;
  }
  RunInNetworkThread([this] { DataPipeOnState(nullptr, kClosed, DataPipeError()); });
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
