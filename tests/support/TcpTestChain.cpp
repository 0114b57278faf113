#include "support/TcpTestChain.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <utility>

#include "support/WaitFor.h"
#include "util/Random.h"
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

namespace {

// Whether port could be bound for family and type on its wildcard address
// now; a family this machine lacks counts as free.
bool TcpTestPortBindable(int family, int type, uint16_t port) {
  const int descriptor = socket(family, type | SOCK_CLOEXEC, 0);
  if (descriptor == -1) return errno == EAFNOSUPPORT;
  int bound = -1;
  if (family == AF_INET6) {
    const int on = 1;
    setsockopt(descriptor, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_any;
    bound = bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    bound = bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  }
  const bool free = bound == 0 || errno == EADDRNOTAVAIL || errno == EAFNOSUPPORT;
  close(descriptor);
  return free;
}

// The first and last port the kernel gives out on its own (to port-0 binds
// and to outgoing connections).
std::pair<uint32_t, uint32_t> TcpTestKernelPorts() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  uint32_t first = 0;
  uint32_t last = 0;
  if (!(in >> first >> last)) return {32768, 60999};
  return {first, last};
}

}  // namespace

uint16_t TcpTestFreePort() {
  // An agent listens on its port over TCP and UDP, IPv4 and IPv6, and takes
  // the next port when any is busy: a peer that knows only the port given
  // then never reaches it. A port the kernel hands out on its own (as the
  // test console's listener and every outgoing connection take theirs) may
  // be taken after this one was chosen, so ports come from below the fixed
  // ports the tests listen on and outside the kernel's range, each once.
  constexpr uint32_t kFirst = 20000;
  constexpr uint32_t kLast = 40999;
  static std::mutex mutex;
  static std::set<uint16_t> given;
  const auto [kernelFirst, kernelLast] = TcpTestKernelPorts();
  const std::lock_guard<std::mutex> lock(mutex);
  uint32_t start = 0;
  RandomBytes(&start, sizeof(start));
  for (uint32_t i = 0; i <= kLast - kFirst; ++i) {
    const auto port = static_cast<uint16_t>(kFirst + (start + i) % (kLast - kFirst + 1));
    if ((port >= kernelFirst && port <= kernelLast) || given.count(port) != 0) continue;
    if (!TcpTestPortBindable(AF_INET, SOCK_STREAM, port) ||
        !TcpTestPortBindable(AF_INET, SOCK_DGRAM, port) ||
        !TcpTestPortBindable(AF_INET6, SOCK_STREAM, port) ||
        !TcpTestPortBindable(AF_INET6, SOCK_DGRAM, port)) {
      continue;
    }
    given.insert(port);
    return port;
  }
  // A machine whose kernel range leaves no room: the kernel's own choice.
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
