#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "crypto/Sha1.h"
#include "net/DataPipeMessageThread.h"
#include "net/ServiceConnectionManager.h"
#include "support/RunningProgram.h"
#include "support/TempFolder.h"

// A pool for TCP pipe tests: the service manager's pass with a 10-ms wait, so
// that the 50-ms flush runs on time without wake-ups, and the largest number
// of bytes that one dispatch of socket readiness handed to the chains above
// (TcpTestTop counts them).
class TcpTestPool final : public ServiceConnectionManager {
 public:
  TcpTestPool() : ServiceConnectionManager("TcpTestPool", 0) {}
  ~TcpTestPool() override;

  void RunLoop() override;
  // Stops the thread once no pipe of the pool is left (or after a minute).
  void StopWhenEmpty();

  size_t MaxBytesPerDispatch() const { return maxPerDispatch_.load(); }
  void AddReceived(size_t bytes) { dispatchBytes_ += bytes; }

 private:
  size_t dispatchBytes_ = 0;  // network thread
  std::atomic<size_t> maxPerDispatch_{0};
};

// The owner's thread of a test chain is the test's own: the pipe's deletion
// is refused, so it happens on the network thread.
class TcpTestConfig final : public DataPipeMessageThreadConfig {
 public:
  bool PostFunction(std::function<void()>&& /*function*/) override { return false; }
  bool IsRunning() override { return true; }
  bool IsOwnThread() override { return true; }
};

// Whether a test chain's top is gone, for a test that holds its pointer
// while the chain may close and delete it (the config refuses the deletion's
// post, so the top goes at its closed report). The top marks it gone under
// mutex as that report begins and keeps mutex until it is deleted: a test
// that finds it not gone under mutex may use the top until it lets go.
struct TcpTestTopWatch {
  std::mutex mutex;
  bool gone = false;  // under mutex
  std::string error;  // under mutex: the chain's first error, once gone
};

// The top of a test chain: consumes and hashes every byte it receives and
// records the states and the first error that reach it. Everything it
// records can be read from the test's thread.
class TcpTestTop final : public DataPipeMessageThread {
 public:
  TcpTestTop(TcpTestPool* pool, TcpTestConfig& config, bool* deleted = nullptr);
  // Over a pipe of another kind of pool (no dispatch counts).
  TcpTestTop(ConnectionPool* pool, TcpTestConfig& config);
  ~TcpTestTop() override;

  void DataPipeOnDataStart(DataPipe* lower, std::span<uint8_t>* received,
                           SocketPipe::WriteContinue* next) override;
  State DataPipeOnState(DataPipe* reporter, State state, const DataPipeError& error) override;

  uint64_t ReceivedBytes() const { return received_.load(); }
  // The hex SHA-1 of what was received so far (the digest restarts).
  std::string TakeDigest();
  bool Reached(State state) const { return highest_.load() >= state; }
  std::vector<State> States();
  std::string ErrorText();
  // Set before the top is bound: the watch learns when it goes.
  void SetWatch(std::shared_ptr<TcpTestTopWatch> watch) { watch_ = std::move(watch); }

 private:
  TcpTestPool* pool_;
  bool* deleted_;
  std::shared_ptr<TcpTestTopWatch> watch_;
  std::atomic<uint64_t> received_{0};
  std::atomic<int> highest_{kInitial};
  std::mutex mutex_;
  Sha1 hash_;                  // under mutex_
  std::vector<State> states_;  // under mutex_
  std::string error_;          // under mutex_
};

// The hex digest of what hash took; the hash starts again.
std::string TcpTestHexDigest(Sha1& hash);
// A port free a moment ago for TCP and UDP on every address, that no port-0
// bind or outgoing connection of this machine takes later and that this
// process was never given before.
uint16_t TcpTestFreePort();
// The port a peer program printed as the first line of its output file; 0
// until it has.
uint16_t TcpTestReadPort(const std::string& path);
// Whether a connect to 127.0.0.1:port succeeds within a minute.
bool TcpTestWaitForListener(uint16_t port);

// A python3 peer on a loopback port: it listens, prints the port, accepts one
// connection as c (socket, struct and time imported) and runs afterAccept;
// what it prints after the port is read back by line.
class PythonTcpPeer {
 public:
  explicit PythonTcpPeer(const std::string& afterAccept);
  // The port once printed (0 when the peer did not start within a minute).
  uint16_t WaitForPort();
  // Line index of what the peer printed after the port, empty when absent.
  std::string OutputLine(size_t index) const;

 private:
  TempFolder folder_;
  RunningProgram program_;
};
