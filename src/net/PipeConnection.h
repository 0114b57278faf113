#pragma once

#include <utility>

#include "net/DataPipePktReader.h"

// A packet reader whose packets and state changes go to a listener on the
// core thread. The listener is a plain pointer: it sets itself and clears
// itself (CloseMT) on the core thread, and nothing reaches it afterwards.
template <typename T>
class PipeConnection : public DataPipePktReader<T> {
 public:
  class ConnectionListener {
   public:
    virtual void PipeConnectionOnState(PipeConnection* connection, DataPipe::State state,
                                       const DataPipeError& error) = 0;
    // The listener owns packet from here on.
    virtual void PipeConnectionOnPacket(PipeConnection* connection, T&& packet) = 0;

   protected:
    ~ConnectionListener() = default;
  };

  using DataPipePktReader<T>::DataPipePktReader;

  ConnectionListener* GetListener() const { return listener_; }
  void SetListener(ConnectionListener* listener) { listener_ = listener; }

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
  void OnStateMT(DataPipe::State state, const DataPipeError& error) override {
    if (listener_ != nullptr) listener_->PipeConnectionOnState(this, state, error);
  }

 private:
  ConnectionListener* listener_ = nullptr;
};
