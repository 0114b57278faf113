#include "support/TcpTestChain.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "support/WaitFor.h"
#include "util/TimeBase.h"

TcpTestPool::~TcpTestPool() {
  StopWhenEmpty();
}

void TcpTestPool::RunLoop() {
  NetPoll& poll = GetPoll();
  while (!IsStopped()) {
    poll.Wait(10);
    if (IsStopped()) return;
    poll.CompactIfDirty();
    dispatchBytes_ = 0;
    poll.Dispatch();
    if (dispatchBytes_ > maxPerDispatch_.load()) maxPerDispatch_.store(dispatchBytes_);
    poll.ResetPendingWakes();
    if (HasPostedFunctions()) RunPostedFunctions();
    RunWrites();
    RunDeferredAction();
    RunTimers(GetMonotonicMicroseconds());
    CommitPendingChange();
  }
}

void TcpTestPool::StopWhenEmpty() {
  if (IsStopped()) return;
  WaitFor([this] { return PipeCount() == 0; });
  Stop();
}

TcpTestTop::TcpTestTop(TcpTestPool* pool, TcpTestConfig& config, bool* deleted)
    : DataPipeMessageThread(pool, config), pool_(pool), deleted_(deleted) {}

TcpTestTop::TcpTestTop(ConnectionPool* pool, TcpTestConfig& config)
    : DataPipeMessageThread(pool, config), pool_(nullptr), deleted_(nullptr) {}

TcpTestTop::~TcpTestTop() {
  if (deleted_ != nullptr) *deleted_ = true;
}

void TcpTestTop::DataPipeOnDataStart(DataPipe*, std::span<uint8_t>* received,
                                     SocketPipe::WriteContinue*) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    hash_.Update(received->data(), received->size());
  }
  received_ += received->size();
  if (pool_ != nullptr) pool_->AddReceived(received->size());
  *received = received->subspan(received->size());
}

DataPipe::State TcpTestTop::DataPipeOnState(DataPipe* reporter, State state,
                                            const DataPipeError& error) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (state > highest_.load()) states_.push_back(state);
    if (error_.empty() && error.code != SE_NO_ERROR) error_ = error.ToString();
  }
  // A state the test waits for is published once the pipe holds it, so
  // that a write the wait lets through meets the state it waited for; the
  // closed report may delete the pipe, so that one goes first.
  if (state >= kClosed) {
    if (state > highest_.load()) highest_.store(state);
    // Held until the top is deleted; the watch outlives the top.
    const std::shared_ptr<TcpTestTopWatch> watch = watch_;
    std::unique_lock<std::mutex> going;
    if (watch != nullptr) {
      going = std::unique_lock<std::mutex>(watch->mutex);
      watch->gone = true;
      watch->error = ErrorText();
    }
    return DataPipeMessageThread::DataPipeOnState(reporter, state, error);
  }
  const State old = DataPipeMessageThread::DataPipeOnState(reporter, state, error);
  if (state > highest_.load()) highest_.store(state);
  return old;
}

std::string TcpTestHexDigest(Sha1& hash) {
  unsigned char digest[Sha1::kDigestSize];
  hash.Final(digest, sizeof(digest));
  hash.Reset();
  std::string hex;
  char pair[3];
  for (unsigned char byte : digest) {
    std::snprintf(pair, sizeof(pair), "%02x", byte);
    hex += pair;
  }
  return hex;
}

std::string TcpTestTop::TakeDigest() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return TcpTestHexDigest(hash_);
}

std::vector<DataPipe::State> TcpTestTop::States() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return states_;
}

std::string TcpTestTop::ErrorText() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return error_;
}

namespace {

sockaddr_in TcpTestLoopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

uint16_t TcpTestFreePort() {
  const int descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = TcpTestLoopback(0);
  socklen_t length = sizeof(address);
  bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length);
  close(descriptor);
  return ntohs(address.sin_port);
}

bool TcpTestWaitForListener(uint16_t port) {
  return WaitFor([port] {
    const int descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = TcpTestLoopback(port);
    const bool connected =
        connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    close(descriptor);
    return connected;
  });
}

uint16_t TcpTestReadPort(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line) || in.eof()) return 0;
  return static_cast<uint16_t>(std::strtoul(line.c_str(), nullptr, 10));
}

PythonTcpPeer::PythonTcpPeer(const std::string& afterAccept)
    : program_({"python3", "-c",
                "import socket,struct,time\n"
                "s=socket.socket()\n"
                "s.bind(('127.0.0.1',0))\n"
                "s.listen()\n"
                "print(s.getsockname()[1],flush=True)\n"
                "c,_=s.accept()\n" +
                    afterAccept},
               folder_.Path(), folder_ / "peer.txt") {}

uint16_t PythonTcpPeer::WaitForPort() {
  uint16_t port = 0;
  if (!program_.Started()) return 0;
  WaitFor([&] { return (port = TcpTestReadPort(folder_ / "peer.txt")) != 0; });
  return port;
}

std::string PythonTcpPeer::OutputLine(size_t index) const {
  std::ifstream output(folder_ / "peer.txt");
  std::string line;
  std::getline(output, line);  // the port
  for (size_t i = 0; i <= index; ++i) {
    if (!std::getline(output, line)) return std::string();
  }
  return line;
}
