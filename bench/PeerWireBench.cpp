// 1 GiB of 256 KiB VR_PIECE frames over 127.0.0.1 between two peer wire
// sockets: the sending one, on one TCP manager, writes each frame as its
// 13-byte header and the piece data straight from one buffer in memory; the
// receiving one, on a second TCP manager, reads the version 2 handshake and
// the frames into their piece buffers and hands them to a core thread of the
// benchmark's own, which drops them. Run by bench/peer-wire-vs-iperf3, which
// compares it with iperf3 over loopback.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "BenchLoopback.h"
#include "net/NetQuota.h"
#include "net/TCPSocketManager.h"
#include "net/TcpSocket.h"
#include "net/TcpSocketPipe.h"
#include "net/util/ConfigAddress.h"
#include "torrent/PeerConnectionSocket.h"
#include "util/BigEndian.h"

namespace {

constexpr uint64_t kTotal = uint64_t{1} << 30;
constexpr uint32_t kPiece = 262144;
// What may be sent and not yet delivered: the write queue would otherwise
// take the whole gigabyte at once.
constexpr uint64_t kWindow = uint64_t{32} << 20;

// The receiving socket's core thread: a queue that one thread runs.
class PeerBenchCore : public DataPipeMessageThreadConfig {
 public:
  PeerBenchCore() : thread_([this] { Run(); }) {}
  ~PeerBenchCore() override {
    {
      std::lock_guard<std::mutex> hold(lock_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  bool PostFunction(std::function<void()>&& function) override {
    {
      std::lock_guard<std::mutex> hold(lock_);
      queue_.push_back(std::move(function));
    }
    wake_.notify_one();
    return true;
  }
  bool IsRunning() override { return true; }
  bool IsOwnThread() override { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  void Run() {
    std::unique_lock<std::mutex> hold(lock_);
    while (!stop_ || !queue_.empty()) {
      if (queue_.empty()) {
        wake_.wait(hold);
        continue;
      }
      std::function<void()> function = std::move(queue_.front());
      queue_.pop_front();
      hold.unlock();
      function();
      hold.lock();
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  std::thread thread_;
};

// The sending socket's owner thread is the benchmark's: deletions run where
// they are posted.
class PeerBenchConfig : public DataPipeMessageThreadConfig {
 public:
  bool PostFunction(std::function<void()>&& function) override {
    function();
    return true;
  }
  bool IsRunning() override { return true; }
  bool IsOwnThread() override { return true; }
};

class PeerBenchListener : public PipeConnection<PeerConnData::IncomingPkt>::ConnectionListener {
 public:
  void PipeConnectionOnState(PipeConnection<PeerConnData::IncomingPkt>*, DataPipe::State state,
                             const DataPipeError&) override {
    if (state >= DataPipe::kError) failed.store(true);
  }
  void PipeConnectionOnPacket(PipeConnection<PeerConnData::IncomingPkt>*,
                              PeerConnData::IncomingPkt&& packet) override {
    bytes.fetch_add(packet.payloadLength, std::memory_order_relaxed);
  }
  std::atomic<uint64_t> bytes{0};
  std::atomic<bool> failed{false};
};

void BM_PeerWire(benchmark::State& state) {
  NetQuota::Instance().Start();
  TCPSocketManager sending(1);
  TCPSocketManager receiving(2);
  sending.StartThreads();
  receiving.StartThreads();
  BenchLoopback::WaitUntilRuns(sending);
  BenchLoopback::WaitUntilRuns(receiving);
  uint16_t port = 0;
  const int listen = BenchLoopback::Listen(port);
  PeerBenchConfig config;
  std::vector<uint8_t> data(kPiece, 0x5A);
  for (auto _ : state) {
    state.PauseTiming();
    auto core = std::make_unique<PeerBenchCore>();
    PeerBenchListener listener;
    const Quota::Links links = NetQuota::Instance().GetLinks();
    auto* sender = new PeerConnection::Socket(&sending, false, config);
    sender->BindWithNext(
        MakeTcpSocketPipe(&sending, ConfigAddress("127.0.0.1", port), links, false));
    sender->StackInitialized();
    const int accepted = accept4(listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    auto* receiver = new PeerConnection::Socket(&receiving, true, *core);
    receiver->SetListener(&listener);
    receiver->BindWithNextMT(
        new TcpSocketPipe(&receiving, SockAddr(0x7F000001u, 0), links, false, TcpSocket(accepted)));
    receiver->StackInitialized();
    for (bool connected = false; !connected;) {
      sending.WaitThreadTask([&] { connected = sender->GetState() >= DataPipe::kConnected; });
    }
    const char login[] = "d1:f3:a/be";
    PacketSpan handshake = sender->AllocSendSpan(PeerWire::kV2PrefixSize + sizeof(login) - 1, 40);
    PeerWire::WriteV2Prefix(handshake.data, sizeof(login) - 1);
    std::memcpy(handshake.data + PeerWire::kV2PrefixSize, login, sizeof(login) - 1);
    sender->SendMT(std::move(handshake));
    state.ResumeTiming();
    uint64_t sent = 0;
    uint32_t index = 0;
    while (listener.bytes.load(std::memory_order_relaxed) < kTotal && !listener.failed.load()) {
      if (sent >= kTotal || sent - listener.bytes.load(std::memory_order_relaxed) >= kWindow) {
        std::this_thread::yield();
        continue;
      }
      PacketSpan header = sender->AllocSendSpan(13, 40);
      PeerWire::WriteFrameHeader(header.data, PeerWire::VR_PIECE, 8 + kPiece);
      StoreBigEndian32(header.data + 5, index++);
      StoreBigEndian32(header.data + 9, 0);
      sender->SendMT(std::move(header));
      sender->SendMT(PacketSpan{data.data(), kPiece, Memory::ArenaSpan::Borrow(data.data())});
      sent += kPiece;
    }
    state.PauseTiming();
    if (listener.failed.load()) state.SkipWithError("the receiving socket failed");
    sender->DeletePipePtr();
    core->PostFunction([receiver] { receiver->DeletePipePtr(); });
    while (sending.PipeCount() != 0 || receiving.PipeCount() != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    core.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  close(listen);
  sending.Stop();
  receiving.Stop();
  NetQuota::Instance().Stop();
}

BENCHMARK(BM_PeerWire)->Iterations(1)->UseRealTime();

}  // namespace
