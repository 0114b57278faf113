// 100 "files" messages of 1,000 entry-shaped dictionaries each (about 20 MB
// of bencoding) from one peer message connection to another over an
// in-process pipe pair, to a 4.1.1 peer: encode, deflate, frame, cut,
// inflate, parse. Run by bench/peermsg-vs-gzip, which compares it with
// `gzip -6 -c | gzip -dc` on the same bencoded bytes (written to the file
// named by QM_PEERMSG_BYTES when it is set).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchCoreQueue.h"
#include "BenchQuota.h"
#include "BenchRatio.h"
#include "core/PeerMessageConnection.h"
#include "core/PeerVersion.h"
#include "core/RunContext.h"
#include "core/SyncPeer.h"
#include "net/ConnectionFactory.h"
#include "net/InProcPipe.h"
#include "net/InProcPool.h"
#include "net/NetQuota.h"
#include "net/TunnelCheckConnection.h"
#include "transfer/BaseTransfer.h"
#include "util/BencodedDict.h"
#include "util/BencodedList.h"
#include "util/Bencoding.h"

namespace {

// 100 (QM_BENCH_SCALE divides it).
const int kMessages = static_cast<int>(BenchRatio::Scaled(100));
constexpr int kEntriesPerMessage = 1000;

// The benchmark's thread plays the core thread: it runs what is posted;
// timers are not kept.
class PeerMsgBenchCore : public BenchCoreQueue {
 public:
  // Drops the timer it is handed, so no timeout or periodic work scheduled through this core ever
  // fires during the run.
  void AddTimer(std::shared_ptr<ThreadTimer>) override {}
  // Runs what is queued; yields the thread when nothing was.
  void RunAllOrYield() {
    if (!RunAll()) std::this_thread::yield();
  }
};

// Its tunnel to any peer is a fresh in-process pair; the incoming end's
// socket waits in incoming for the benchmark to adopt.
class PeerMsgBenchTransfer : public BaseTransfer {
 public:
  PeerMsgBenchTransfer(InProcPool* pool, PeerMsgBenchCore* core, PeerID own, SockAddr target)
      : BaseTransfer(kSyncFolder), pool_(pool), core_(core), own_(own), target_(target) {}
  // Builds both ends in one call: the factory's stack goes on the outgoing pipe, then a second
  // socket goes on the incoming one. The benchmark's incoming handler must have set incomingEnd by
  // the time that second socket is bound, so it has to run during the calls before it.
  bool ConnectTunnelForPeer(SyncPeer*, TunnelSocketFactory factory, TunnelCommand) override {
    DataPipe* top = factory(pool_, *core_);
    InProcPipe* outgoing = pool_->Connect(std::make_shared<RunContext>(), own_, target_);
    top->BindWithNext(outgoing);
    top->StackInitialized();
    auto* socket = new PeerMessageConnection::Socket(pool_, *core_);
    socket->BindWithNext(incomingEnd);
    socket->StackInitialized();
    incoming = PeerMessageConnection::WrapSocket(socket);
    return true;
  }
  InProcPipe* incomingEnd = nullptr;
  PeerMessageConnection::SocketPtr incoming;

 private:
  // Borrowed, like the core: both must outlive this object.
  InProcPool* pool_;
  PeerMsgBenchCore* core_;
  PeerID own_;
  SockAddr target_;
};

class PeerMsgBenchCounter : public PeerMessageConnectionCallback {
 public:
  bool OnPeerMessage(PeerMessageConnection*, BencodedDict& message) override {
    // Looks for the key of the entry list, not the "m" value, so messages without such a list are
    // not counted.
    if (message.Find("files") != nullptr) ++received;
    return true;
  }
  int received = 0;
};

std::vector<BencEntity> PeerMsgBenchMessages() {
  std::vector<BencEntity> messages;
  for (int m = 0; m < kMessages; ++m) {
    BencEntity message(BENC_DICT);
    message.AsDict().InsertString("m", "files");
    BencodedList& files = message.AsDict().InsertList("files")->AsList();
    for (int e = 0; e < kEntriesPerMessage; ++e) {
      // Unique over the whole run: message 2, entry 5 gives 2005 and the path
      // projects/folder65/file-2005.dat.
      const int n = m * kEntriesPerMessage + e;
      BencodedDict* entry = files.AppendDict();
      entry->InsertString("path", "projects/folder" + std::to_string(n % 97) + "/file-" +
                                      std::to_string(n) + ".dat");
      // Wraps below 100,000,000: entry 20000 gives 158,380,000 and so 58,380,000.
      entry->InsertInt64("size", int64_t{n} * 7919 % 100000000);
      entry->InsertInt64("time", 1700000000 + n);
      entry->InsertInt64("otime", 1800000000000LL + n * 13);
      std::string hash(20, '\0');
      // Each byte is 17 above the one before, modulo 256. Entry 2005 starts with 0xCB, 0xDC. Only
      // the low byte of n matters, so hashes repeat every 256 entries, which affects how well the
      // stream deflates.
      for (size_t i = 0; i < hash.size(); ++i)
        hash[i] = static_cast<char>((n * 31 + i * 17) & 0xFF);
      entry->InsertString("hash", hash);
      // Three owners in rotation, each one byte value repeated 20 times.
      entry->InsertString("owner", std::string(20, static_cast<char>(0x20 + n % 3)));
      entry->InsertInt("attr", 0644);
      entry->InsertInt("flags", n % 4);
      entry->InsertInt("pieces", 1 + n % 8);
    }
    messages.push_back(std::move(message));
  }
  return messages;
}

void BM_PeerMessages(benchmark::State& state) {
  // Built ahead of the timed loop, so making the entries costs the measurement nothing.
  const std::vector<BencEntity> messages = PeerMsgBenchMessages();
  if (const char* path = std::getenv("QM_PEERMSG_BYTES")) {
    FILE* out = std::fopen(path, "wb");
    for (const BencEntity& message : messages) {
      // Messages are written back to back with no separator, also outside the timed loop.
      const ByteVector bytes = Bencoding::Serialize(message);
      std::fwrite(bytes.data(), 1, bytes.size(), out);
    }
    std::fclose(out);
  }
  ConnectionFactory::SetNetworkStarted(true);
  InProcPool* pool = ConnectionFactory::GetInProcPool();
  uint8_t a[20] = {0x20, 1};
  uint8_t b[20] = {0x20, 2};
  const PeerID own = PeerID::FromBytes(a, 20);
  const PeerID other = PeerID::FromBytes(b, 20);
  pool->Listen(own);
  const SockAddr target = pool->Listen(other).address;
  BenchQuotaTicker quota;
  PeerMsgBenchCore core;
  PeerMsgBenchTransfer transfer(pool, &core, own, target);
  // Holds transfer by reference, so it is cleared below before transfer goes out of scope.
  TunnelCheckConnection::SetIncomingHandlerForTests(
      [&transfer](std::shared_ptr<RunContext>, DataPipe* pipe, bool, const PeerID&) {
        transfer.incomingEnd = static_cast<InProcPipe*>(pipe);
      });
  // The receiving end as the sender sees it. It carries the transfer, through which the sender's
  // tunnel is made; local, the sender as the receiver sees it, needs none because its socket is
  // handed over ready-made.
  auto remote = SyncPeer::Create(nullptr, other, &transfer, SyncPeer::kStoredPeer, nullptr);
  auto local = SyncPeer::Create(nullptr, own, nullptr, SyncPeer::kStoredPeer, nullptr);
  remote->SetPeerVersion(PeerVersion(4, 1, 1));
  local->SetPeerVersion(PeerVersion(4, 1, 1));
  for (auto _ : state) {
    // Declared before the connections that point to them, so they are destroyed after them; fresh
    // counters also start each iteration at zero.
    PeerMsgBenchCounter sent;
    PeerMsgBenchCounter counter;
    bool up = false;
    auto sender = std::make_shared<PeerMessageConnection>(remote, &sent, "bench out");
    sender->Connect([&up](PeerMessageConnection*) { up = true; });
    auto receiver = std::make_shared<PeerMessageConnection>(local, &counter, "bench in");
    // Takes the socket that ConnectTunnelForPeer left behind, so the tunnel must already have been
    // made inside Connect, even if up is only set later by the loop below.
    receiver->AttachIncoming(std::move(transfer.incoming));
    while (!up) core.RunAllOrYield();
    for (const BencEntity& message : messages) sender->Send(message.AsDict());
    while (counter.received < kMessages) core.RunAllOrYield();
    // Closing and draining are timed too; waiting for the pool to empty lets a further iteration
    // start without leftover pipes.
    sender->Close();
    receiver->Close();
    while (pool->PipeCount() != 0) core.RunAllOrYield();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kMessages);
  remote->Detach();
  TunnelCheckConnection::SetIncomingHandlerForTests(nullptr);
  ConnectionFactory::DestroyInProcPool();
  ConnectionFactory::SetNetworkStarted(false);
}

// One iteration is the full set of messages, and rates are taken from wall time instead of this
// thread's CPU time.
BENCHMARK(BM_PeerMessages)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
