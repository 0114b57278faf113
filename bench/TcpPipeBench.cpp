// 4 GiB over 127.0.0.1 through TCP socket pipes: the benchmark's thread, as
// the core thread does, sends 64 KiB spans (AllocSendSpan, SendMT) from
// message-thread pipes on one TCP manager; each connection is accepted into a
// TCP socket pipe on a second TCP manager, under a sink that consumes every
// span it is offered. The argument is the number of such chains, which
// share the 4 GiB and the two managers. Run by bench/tcp-vs-iperf3, which
// compares it with iperf3 over loopback.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "BenchLoopback.h"
#include "BenchRatio.h"
#include "net/DataPipeMessageThread.h"
#include "net/NetQuota.h"
#include "net/TCPSocketManager.h"
#include "net/TcpSocket.h"
#include "net/TcpSocketPipe.h"
#include "net/util/ConfigAddress.h"

namespace {

// 4 GiB (QM_BENCH_SCALE divides it).
const uint64_t kTotal = BenchRatio::Scaled(uint64_t{4} << 30, uint64_t{16} << 20);
constexpr size_t kSpan = 65536;
// What one chain may have sent and not yet delivered: the write queue would
// otherwise take all 4 GiB at once.
constexpr uint64_t kWindow = uint64_t{16} << 20;

class TcpBenchSink : public DataPipe {
 public:
  using DataPipe::DataPipe;
  void DataPipeOnDataStart(DataPipe*, std::span<uint8_t>* received,
                           SocketPipe::WriteContinue*) override {
    bytes.fetch_add(received->size(), std::memory_order_relaxed);
    *received = std::span<uint8_t>();
  }
  std::atomic<uint64_t> bytes{0};
};

// The deletion of a message-thread pipe runs where it is posted: nothing of
// the benchmark's thread touches the pipe once it is released.
class TcpBenchConfig : public DataPipeMessageThreadConfig {
 public:
  bool PostFunction(std::function<void()>&& function) override {
    function();
    return true;
  }
};

struct TcpBenchChain {
  DataPipeMessageThread* sender = nullptr;
  TcpBenchSink* sink = nullptr;
  uint64_t sent = 0;
  uint64_t share = 0;
};

// One chain: the outgoing pipe connects, the connection is accepted here and
// becomes a TCP socket pipe on the receiving manager under a sink.
TcpBenchChain Connect(TCPSocketManager& sending, TCPSocketManager& receiving, int listener,
                      uint16_t port, TcpBenchConfig& config) {
  TcpBenchChain chain;
  const Quota::Links links = NetQuota::Instance().GetLinks();
  TcpSocketPipe* outgoing =
      MakeTcpSocketPipe(&sending, ConfigAddress("127.0.0.1", port), links, false);
  chain.sender = new DataPipeMessageThread(&sending, config);
  chain.sender->BindWithNext(outgoing);
  chain.sender->StackInitialized();
  const int accepted = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  TcpSocket socket(accepted);
  // What the agent's listening pipe gives its socket, and so every accepted
  // one: without it the receiver's buffer would grow as the system's
  // tuning likes, unlike the agent's.
  socket.SetNoDelay(1);
  socket.ApplyBufferSettings();
  auto* incoming =
      new TcpSocketPipe(&receiving, SockAddr(0x7F000001u, 0), links, false, std::move(socket));
  auto* sink = new TcpBenchSink(&receiving);
  // An accepted pipe is connected already.
  sink->BindWithNextMT(incoming);
  sink->StackInitialized();
  chain.sink = sink;
  // The state belongs to the sending manager's thread.
  for (bool connected = false; !connected;) {
    sending.WaitThreadTask([&] { connected = chain.sender->GetState() >= DataPipe::kConnected; });
  }
  return chain;
}

void BM_TcpPipe(benchmark::State& state) {
  NetQuota::Instance().Start();
  TCPSocketManager sending(1);
  TCPSocketManager receiving(2);
  sending.StartThreads();
  receiving.StartThreads();
  BenchLoopback::WaitUntilRuns(sending);
  BenchLoopback::WaitUntilRuns(receiving);
  uint16_t port = 0;
  const int listener = BenchLoopback::Listen(port);
  TcpBenchConfig config;
  const auto chains = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    std::vector<TcpBenchChain> open;
    state.PauseTiming();
    for (size_t i = 0; i < chains; ++i) {
      open.push_back(Connect(sending, receiving, listener, port, config));
      open.back().share = kTotal / chains;
    }
    state.ResumeTiming();
    for (bool done = false; !done;) {
      done = true;
      bool progress = false;
      for (TcpBenchChain& chain : open) {
        const uint64_t delivered = chain.sink->bytes.load(std::memory_order_relaxed);
        if (delivered < chain.share) done = false;
        if (chain.sent >= chain.share || chain.sent - delivered >= kWindow) continue;
        PacketSpan span = chain.sender->AllocSendSpan(kSpan, 0);
        if (span.data == nullptr) continue;
        chain.sender->SendMT(std::move(span));
        chain.sent += kSpan;
        progress = true;
      }
      if (!progress && !done) std::this_thread::yield();
    }
    state.PauseTiming();
    for (TcpBenchChain& chain : open) {
      chain.sender->DeletePipePtr();
      chain.sink->DeletePipePtr();
    }
    while (sending.PipeCount() != 0 || receiving.PipeCount() != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  close(listener);
  sending.Stop();
  receiving.Stop();
  NetQuota::Instance().Stop();
}

BENCHMARK(BM_TcpPipe)->Arg(1)->Arg(16)->Iterations(1)->UseRealTime();

}  // namespace
