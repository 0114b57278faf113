#pragma once

#include <mutex>
#include <span>
#include <string>

#include "net/ConnectionPool.h"
#include "net/DataPipe.h"

// The far end of a test's connection as bytes: keeps what arrives and writes
// what the test gives it, on the pool's network thread. Any thread.
class RawPipeEnd : public DataPipe {
 public:
  using DataPipe::DataPipe;
  void DataPipeOnDataStart(DataPipe*, std::span<uint8_t>* received,
                           SocketPipe::WriteContinue*) override {
    std::lock_guard<std::mutex> hold(lock_);
    bytes_.append(received->begin(), received->end());
    *received = std::span<uint8_t>();
  }
  std::string Bytes() {
    std::lock_guard<std::mutex> hold(lock_);
    return bytes_;
  }
  void Send(std::string bytes) {
    GetPool()->RunInNetworkThread([this, bytes = std::move(bytes)] {
      Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()),
                                     bytes.size()));
    });
  }

 private:
  std::mutex lock_;
  std::string bytes_;
};
