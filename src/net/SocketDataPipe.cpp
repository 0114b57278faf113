/*
 * Joins a bottom pipe to its pool and takes it out again in two stages. SetState marks it closing
 * and stops its output; CompleteClose, handed to the network thread, then closes the pipe above
 * and unregisters this one.
 */
#include "net/SocketDataPipe.h"

#include "logging/Log.h"
#include "net/ConnectionPool.h"

void SocketDataPipe::StartNT() {
  StartSteps(true);
}

void SocketDataPipe::StartSteps(bool registerWithPoll) {
  if (GetLower() != nullptr) ASSERT_FATAL();
  SetStarted();
  ConnectionPool* pool = GetPool();
  if (pool->PollPipes().insert(this).second && registerWithPoll) pool->GetPoll().Add(this);
}

void SocketDataPipe::SetState(DataPipe* caller, State state, const DataPipeError& error) {
  if (GetLower() != nullptr) {
    DataPipe::SetState(caller, state, error);
    return;
  }
  if (state != kClosing) {
    // States only rise here; an equal or lower one is ignored together with its error.
    if (GetState() >= state) return;
    SetStateValue(state);
    MutableError().AssignIfUnset(error);
    return;
  }
  if (GetState() >= kClosing) ASSERT_FATAL();
  SetStateValue(kClosing);
  MutableError().AssignIfUnset(error);
  DropQueuedSends(GetPool(), this);
  DisarmForClosing();
  RunInNetworkThread([this] { CompleteClose(); });
}

void SocketDataPipe::CompleteClose() {
  if (DataPipe* upper = GetUpper(); upper != nullptr) {
    ClearUpper();
    upper->DataPipeOnState(nullptr, kClosed, DataPipeError());
  }
  ConnectionPool* pool = GetPool();
  // The poll and both sets hold plain pointers to this pipe, so they must let go before the final
  // kClosed, which ends its life.
  pool->GetPoll().Remove(this);
  pool->PollPipes().erase(this);
  pool->StreamPipes().erase(this);
  DataPipeOnState(nullptr, kClosed, DataPipeError());
}

void SocketDataPipe::SetAddresses(const SockAddr& local, const SockAddr& remote) {
  if (GetInfo() == nullptr) {
    SetInfo(std::make_shared<DataPipeInfo>(local, remote));
    return;
  }
  GetInfo()->SetAddresses(local, remote);
}
