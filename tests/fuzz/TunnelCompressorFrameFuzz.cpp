// A tunnel compressor fed a peer's byte stream in two pieces: frame headers,
// payload lengths, zlib streams and plain packets must take any input
// without a crash, and everything queued must drain.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/RunContext.h"
#include "fs/WorkerPool.h"
#include "net/ConnectionPool.h"
#include "net/TunnelCompressor.h"

namespace {

class FuzzTop : public DataPipe {
 public:
  using DataPipe::DataPipe;
  void DataPipeOnDataStart(DataPipe*, std::span<uint8_t>* received,
                           SocketPipe::WriteContinue*) override {
    *received = std::span<uint8_t>();
  }
};

class FuzzBottom : public TerminalDataPipe {
 public:
  using TerminalDataPipe::TerminalDataPipe;
  bool Flush() override { return true; }
  bool Write(PacketSpan&& span) override {
    span.owner.Release();
    return true;
  }
  void Receive(const uint8_t* data, size_t size) {
    ByteVector copy(data, size);
    DeliverReceived(std::span<uint8_t>(copy.data(), copy.size()));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto workers = [] {
    auto pool = std::make_shared<WorkerPool>("workers", 2);
    pool->SetDefaultCompletionQueue(static_cast<int32_t>(pool->RegisterQueue([] {})));
    return pool;
  }();
  static const auto context = [] {
    auto made = std::make_shared<RunContext>();
    made->workers = workers;
    return made;
  }();
  ConnectionPool pool("InProcPool", 0, false, 100);
  auto* top = new FuzzTop(&pool);
  auto* compressor = new TunnelCompressor(&pool, context);
  auto* bottom = new FuzzBottom(&pool);
  top->BindWithNext(compressor);
  compressor->BindWithNext(bottom);
  bottom->DataPipe::DataPipeOnState(nullptr, DataPipe::kConnected, DataPipeError());
  const size_t split = size == 0 ? 0 : data[0] % (size + 1);
  bottom->Receive(data, split);
  pool.RunPostedFunctions();
  bottom->Receive(data + split, size - split);
  while (compressor->HasPendingWrites()) pool.RunPostedFunctions();
  // The closed report climbs from the bottom, deleting each pipe.
  top->Close();
  while (pool.HasPostedFunctions()) pool.RunPostedFunctions();
  return 0;
}
