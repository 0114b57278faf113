#pragma once

#include <utility>

#include "net/DataPipePktReader.h"

// A packet reader that hands each packet and state change to a listener on
// the core thread, in the order the network thread queued them. Without a
// listener a packet stays queued, first in line, until one is set and the
// next delivery runs.
//
// Threads: SetListener, CloseMT and the listener's calls on the config's
// thread (the core thread); the listener is never read elsewhere.
template <typename T>
class PipeConnection : public DataPipePktReader<T> {
 public:
  class ConnectionListener {
   public:
    virtual void PipeConnectionOnState(PipeConnection* connection, DataPipe::State state,
                                       const DataPipeError& error) = 0;
    virtual void PipeConnectionOnPacket(PipeConnection* connection, T&& packet) = 0;

   protected:
    ~ConnectionListener() = default;
  };

  using DataPipePktReader<T>::DataPipePktReader;

  // A new listener has heard no state yet.
  void SetListener(ConnectionListener* listener) {
    listener_ = listener;
    heard_ = kNoStateHeard;
  }
  ConnectionListener* GetListener() const { return listener_; }

  // The listener is cleared first: nothing reaches it afterwards.
  void CloseMT(DataPipe* upper) override {
    listener_ = nullptr;
    DataPipePktReader<T>::CloseMT(upper);
  }

 protected:
  bool OnPacketMT(T& packet) override {
    if (listener_ == nullptr) return false;
    listener_->PipeConnectionOnPacket(this, std::move(packet));
    return true;
  }
  // A listener hears each state once, also when it is delivered again for
  // a listener that came late.
  void OnStateMT(DataPipe::State state, const DataPipeError& error) override {
    if (listener_ == nullptr || state == heard_) return;
    heard_ = state;
    listener_->PipeConnectionOnState(this, state, error);
  }

 private:
  static constexpr int kNoStateHeard = -1;

  ConnectionListener* listener_ = nullptr;
  int heard_ = kNoStateHeard;
};
