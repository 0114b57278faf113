// 1 GiB of 256 KiB VR_PIECE frames over 127.0.0.1 from one peer wire
// connection to another (TCP, no encryption): the seeding torrent's accepted
// connection, on one TCP manager, sends each frame from one buffer in memory
// through its message path; the downloading torrent's connection, on a second
// TCP manager, asks for nothing, so its dispatch on the core thread takes each
// frame as unrequested and drops it. The benchmark's thread is the core
// thread of both. Run by bench/peer-wire-vs-iperf3, which compares it with
// iperf3 over loopback.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchCoreQueue.h"
#include "BenchLoopback.h"
#include "BenchRatio.h"
#include "core/HashProvider.h"
#include "core/PeerVersion.h"
#include "core/SyncPeer.h"
#include "fs/DiskIO.h"
#include "fs/DiskIOCache.h"
#include "fs/WorkerPool.h"
#include "net/NetQuota.h"
#include "net/TCPSocketManager.h"
#include "net/TcpSocket.h"
#include "net/TcpSocketPipe.h"
#include "torrent/FileStorage.h"
#include "torrent/PeerConnection.h"
#include "torrent/PeerConnectionSocket.h"
#include "torrent/PeerWire.h"
#include "torrent/TorrentFile.h"
#include "util/BigEndian.h"

namespace {

constexpr uint32_t kPiece = 262144;
// 1 GiB (QM_BENCH_SCALE divides it), whole pieces.
const uint64_t kTotal = BenchRatio::Scaled(uint64_t{1} << 30, 4 * kPiece) / kPiece * kPiece;
// What may be sent and not yet delivered: the write queue would otherwise
// take the whole gigabyte at once.
constexpr uint64_t kWindow = uint64_t{32} << 20;

// The receiving connection, counting the piece bytes its dispatch was given.
class WireBenchReceiver : public PeerConnection {
 public:
  using PeerConnection::PeerConnection;
  void PipeConnectionOnPacket(PipeConnection<PeerConnData::IncomingPkt>* socket,
                              PeerConnData::IncomingPkt&& packet) override {
    if (packet.id == PeerWire::VR_PIECE) delivered += packet.payloadLength;
    PeerConnection::PipeConnectionOnPacket(socket, std::move(packet));
  }
  uint64_t delivered = 0;
};

struct WireBenchEngine {
  WireBenchEngine() {
    diskQueue = disk->RegisterQueue([] {});
    workerQueue = workers->RegisterQueue([] {});
    workers->SetDefaultCompletionQueue(static_cast<int32_t>(workerQueue));
    driveId = disk->CreateDriveId(2, false);
  }
  ~WireBenchEngine() {
    workers->Stop();
    disk->Stop();
  }

  std::shared_ptr<TorrentFile> Make(const std::string& path, bool seed) {
    auto torrent = std::make_shared<TorrentFile>(path, ByteVector(), true);
    TorrentFile::Services services;
    services.disk_io = disk;
    services.drive_id = driveId;
    services.workers = workers.get();
    services.disk_cache = cache;
    services.hash_provider = &Sha1Provider::Instance();
    services.completion_queue = diskQueue;
    torrent->SetServices(services);
    TorrentFile::InitArgs args;
    args.full_path = path;
    args.download_path = path + ".!sync";
    args.file_size = kTotal;
    args.piece_size = kPiece;
    args.exists_on_disk = seed;
    args.present_count = seed ? kTotal / kPiece : 0;
    torrent->Init(args);
    // Nothing is read or verified: any hash will do.
    const uint8_t digest[20] = {0x44};
    const ByteVector hash(digest, sizeof(digest));
    for (uint64_t i = 0; i < kTotal / kPiece; ++i)
      torrent->GetPieceHashIndex().SetPiece(i, hash, 0);
    torrent->SetLoginSource([](uint32_t) {
      TorrentLoginContent content;
      content.path = "file.bin";
      content.infoHash.assign(20, 0x33);
      content.requisites = TorrentLoginRequisites(content.infoHash);
      return content;
    });
    torrent->Start();
    return torrent;
  }

  void Drain() {
    disk->DrainQueue(diskQueue);
    workers->DrainQueue(workerQueue);
  }

  std::shared_ptr<DiskIO> disk = std::make_shared<DiskIO>();
  std::shared_ptr<WorkerPool> workers = std::make_shared<WorkerPool>("wire-bench", 2);
  std::shared_ptr<DiskIOCache> cache = std::make_shared<DiskIOCache>(16 << 20);
  uint32_t diskQueue = 0;
  uint32_t workerQueue = 0;
  int64_t driveId = 0;
};

void BM_PeerWire(benchmark::State& state) {
  char folder[] = "/tmp/qm-peer-wire-bench-XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  // The seed's file is sparse: the frames come from memory, never from it.
  const std::string source = std::string(folder) + "/a";
  const std::string target = std::string(folder) + "/b";
  const int descriptor = open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (descriptor < 0 || ftruncate(descriptor, static_cast<off_t>(kTotal)) != 0) abort();
  close(descriptor);
  NetQuota::Instance().Start();
  TCPSocketManager sending(1);
  TCPSocketManager receiving(2);
  sending.StartThreads();
  receiving.StartThreads();
  BenchLoopback::WaitUntilRuns(sending);
  BenchLoopback::WaitUntilRuns(receiving);
  uint16_t port = 0;
  const int listen = BenchLoopback::Listen(port);
  // The frame's payload: piece index, offset 0, the data.
  std::vector<uint8_t> payload(PeerWire::kPieceHeaderSize + kPiece, 0x5A);
  StoreBigEndian32(payload.data() + 4, 0);
  bool failed = false;
  for (auto _ : state) {
    state.PauseTiming();
    BenchCoreQueue core;
    WireBenchEngine engine;
    std::shared_ptr<TorrentFile> seed = engine.Make(source, true);
    std::shared_ptr<TorrentFile> download = engine.Make(target, false);
    const uint8_t seedId[20] = {1};
    const uint8_t downloadId[20] = {2};
    auto seedPeer = std::make_shared<SyncPeer>(PeerID::FromBytes(seedId, sizeof(seedId)));
    auto downloadPeer =
        std::make_shared<SyncPeer>(PeerID::FromBytes(downloadId, sizeof(downloadId)));
    seedPeer->SetPeerVersion(PeerVersion(0x03000000));
    downloadPeer->SetPeerVersion(PeerVersion(0x03000000));
    const Quota::Links links = NetQuota::Instance().GetLinks();

    auto receiver = std::make_shared<WireBenchReceiver>(nullptr, seedPeer);
    receiver->SetPeer(seedPeer);
    receiver->SetNoRequests();
    receiver->AttachToTorrent(download.get());
    auto* socket = new PeerConnection::Socket(&receiving, false, core);
    socket->BindWithNext(new TcpSocketPipe(&receiving, SockAddr(0x7F000001u, port), links, false));
    receiver->AttachOutgoingSocket(PeerConnection::WrapSocket(socket));
    socket->StackInitialized();
    const int accepted = accept4(listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    auto* acceptedSocket = new PeerConnection::Socket(&sending, true, core);
    acceptedSocket->BindWithNextMT(
        new TcpSocketPipe(&sending, SockAddr(0x7F000001u, 0), links, false, TcpSocket(accepted)));
    acceptedSocket->StackInitialized();
    auto sender = std::make_shared<PeerConnection>(nullptr, downloadPeer);
    sender->SetTorrentFinder([&seed](const std::string&, const TorrentLoginRequisites&, uint32_t) {
      return PeerConnection::TorrentLookup{seed.get(), SE_NO_ERROR};
    });
    sender->AttachIncomingSocket(downloadPeer, PeerConnection::WrapSocket(acceptedSocket));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!(sender->IsEstablished() && receiver->IsEstablished() && sender->IsAttached()) &&
           std::chrono::steady_clock::now() < deadline) {
      core.RunAll();
      engine.Drain();
    }
    // The start-up's messages are through before the clock runs.
    for (int turn = 0; turn < 100; ++turn) core.RunAll();
    state.ResumeTiming();

    uint64_t sent = 0;
    uint32_t index = 0;
    while (receiver->delivered < kTotal && receiver->IsAlive() && sender->IsAlive() &&
           std::chrono::steady_clock::now() < deadline + std::chrono::seconds(60)) {
      core.RunAll();
      while (sent < kTotal && sent - receiver->delivered < kWindow) {
        StoreBigEndian32(payload.data(), index++ % (kTotal / kPiece));
        sender->SendMessage(PeerWire::VR_PIECE, payload.data(), payload.size());
        sent += kPiece;
      }
    }
    state.PauseTiming();
    failed = failed || receiver->delivered < kTotal;
    if (failed) {
      fprintf(stderr,
              "delivered %llu of %llu (pieces %llu of %llu); receiver \"%s\", sender \"%s\"\n",
              static_cast<unsigned long long>(receiver->delivered),
              static_cast<unsigned long long>(kTotal),
              static_cast<unsigned long long>(download->GetPieceCount()),
              static_cast<unsigned long long>(download->GetPieceSize()),
              receiver->GetDisconnectReason().c_str(), sender->GetDisconnectReason().c_str());
    }
    receiver->Disconnect("bench over", SE_NO_ERROR);
    sender->Disconnect("bench over", SE_NO_ERROR);
    receiver.reset();
    sender.reset();
    while (sending.PipeCount() != 0 || receiving.PipeCount() != 0) {
      core.RunAll();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (const auto& torrent : {seed, download}) {
      torrent->Remove("bench over");
      while (torrent->GetIoRefs() != 0 || torrent->GetFileStorage()->HasOpenHandle()) {
        engine.Drain();
        std::this_thread::yield();
      }
    }
    state.ResumeTiming();
  }
  if (failed) state.SkipWithError("not every frame was delivered");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  close(listen);
  sending.Stop();
  receiving.Stop();
  NetQuota::Instance().Stop();
  unlink(source.c_str());
  unlink((target + ".!sync").c_str());
  rmdir(folder);
}

BENCHMARK(BM_PeerWire)->Iterations(1)->UseRealTime();

}  // namespace
