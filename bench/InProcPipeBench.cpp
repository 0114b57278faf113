// 1 GiB through an in-process pipe pair: a pipe on the pool's thread writes
// it in writes of the benchmark's argument, a sink above the other end takes
// every span it is offered. Run by bench/inproc-vs-dd, which compares it with
// dd through a shell pipe.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "BenchQuota.h"
#include "BenchRatio.h"
#include "core/RunContext.h"
#include "net/ConnectionFactory.h"
#include "net/InProcPipe.h"
#include "net/InProcPool.h"
#include "net/NetQuota.h"
#include "net/TunnelCheckConnection.h"

namespace {

// 1 GiB (QM_BENCH_SCALE divides it).
const uint64_t kTotal = BenchRatio::Scaled(uint64_t{1} << 30, uint64_t{1} << 20);
constexpr uint64_t kBatchBytes = 1 << 20;

class Sink : public DataPipe {
 public:
  using DataPipe::DataPipe;
  void DataPipeOnDataStart(DataPipe*, std::span<uint8_t>* received,
                           SocketPipe::WriteContinue*) override {
    bytes += received->size();
    *received = std::span<uint8_t>();
    if (bytes >= kTotal && !done) {
      done = true;
      finished.set_value();
    }
  }
  uint64_t bytes = 0;
  bool done = false;
  std::promise<void> finished;
};

// Writes one batch and posts the next, so that what is queued stays small.
void WriteBatch(InProcPool* pool, DataPipe* writer, const std::vector<uint8_t>* chunk,
                uint64_t left) {
  for (uint64_t batch = 0; batch < kBatchBytes && left > 0; batch += chunk->size()) {
    writer->GetLower()->Write(std::span<const uint8_t>(*chunk));
    left -= chunk->size();
  }
  if (left > 0) {
    pool->RunInNetworkThread([=] { WriteBatch(pool, writer, chunk, left); });
  }
}

void BM_InProcPipe(benchmark::State& state) {
  ConnectionFactory::SetNetworkStarted(true);
  InProcPool* pool = ConnectionFactory::GetInProcPool();
  InProcPipe* incoming = nullptr;
  TunnelCheckConnection::SetIncomingHandlerForTests(
      [&incoming](std::shared_ptr<RunContext>, DataPipe* pipe, bool, const PeerID&) {
        incoming = static_cast<InProcPipe*>(pipe);
      });
  uint8_t a[20] = {0x20, 1};
  uint8_t b[20] = {0x20, 2};
  const PeerID own = PeerID::FromBytes(a, 20);
  pool->Listen(own);
  const SockAddr target = pool->Listen(PeerID::FromBytes(b, 20)).address;
  BenchQuotaTicker ticker;
  const std::vector<uint8_t> chunk(static_cast<size_t>(state.range(0)), 0);
  for (auto _ : state) {
    InProcPipe* outgoing = pool->Connect(std::make_shared<RunContext>(), own, target);
    auto* writer = new DataPipe(pool);
    auto* sink = new Sink(pool);
    writer->BindWithNext(outgoing);
    sink->BindWithNext(incoming);
    sink->StackInitialized();
    writer->StackInitialized();
    std::future<void> finished = sink->finished.get_future();
    pool->RunInNetworkThread([=, &chunk] { WriteBatch(pool, writer, &chunk, kTotal); });
    finished.wait();
    writer->DeletePipePtr();
    sink->DeletePipePtr();
    while (pool->PipeCount() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  TunnelCheckConnection::SetIncomingHandlerForTests(nullptr);
  ConnectionFactory::DestroyInProcPool();
  ConnectionFactory::SetNetworkStarted(false);
}

BENCHMARK(BM_InProcPipe)->Arg(65536)->Arg(1024)->Iterations(1)->UseRealTime();

}  // namespace
