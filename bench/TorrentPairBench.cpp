// 1 GiB moved between two torrents over 127.0.0.1: a seeding one with the
// file on disk and a downloading one, joined by a pair of peer wire
// connections on TCP (no encryption), every piece hashed on arrival. Timed
// from the connection's start to the last piece verified. The benchmark's
// thread is the core thread of both torrents: it runs the sockets' core
// queue, drains the disk and worker queues, ticks the torrents and takes the
// request issuer's released bytes. Run by bench/torrent-pair-vs-socat, which
// compares it with socat copying the file over loopback into a file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "BenchCoreQueue.h"
#include "BenchLoopback.h"
#include "BenchRatio.h"
#include "core/HashProvider.h"
#include "core/PeerVersion.h"
#include "core/SyncPeer.h"
#include "crypto/BaseHash.h"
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
#include "torrent/TorrentFile.h"

namespace {

// Data is written, hashed and counted in whole pieces, so kTotal is rounded down to a multiple of
// this; 1 GiB gives 1024 pieces.
constexpr uint64_t kPieceSize = uint64_t{1} << 20;
// 1 GiB (QM_BENCH_SCALE divides it), whole pieces.
const uint64_t kTotal =
    BenchRatio::Scaled(uint64_t{1} << 30, 4 * kPieceSize) / kPieceSize * kPieceSize;

// The file's bytes: one multiply-add per word.
void PairBenchWriteFile(const std::string& path, std::vector<ByteVector>& hashes) {
  const int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::vector<uint32_t> piece(kPieceSize / 4);
  uint32_t seed = 12345;
  for (uint64_t at = 0; at < kTotal; at += kPieceSize) {
    // The generator runs on from one piece to the next, wrapping modulo 2^32, so the pieces differ
    // and each has a digest of its own.
    for (uint32_t& word : piece) word = seed = seed * 1664525 + 1013904223;
    std::unique_ptr<BaseHash> hash = Sha1Provider::Instance().CreatePieceHash();
    hash->Update(reinterpret_cast<const char*>(piece.data()), kPieceSize);
    ByteVector digest;
    digest.resize(hash->GetDigestSize());
    hash->Final(digest.data(), digest.size());
    // Kept in piece order: Make hands hashes[i] to the torrent as the digest of piece i.
    hashes.push_back(digest);
    // The digest is already taken, so a short write would leave a file that doesn't match its
    // hashes. A failed open ends here too, as write on -1 returns -1.
    if (write(descriptor, piece.data(), kPieceSize) != static_cast<ssize_t>(kPieceSize)) abort();
  }
  close(descriptor);
}

// The disk, workers and cache shared by both torrents. Their completions pile up in two queues
// until the benchmark's thread calls Drain.
struct PairBenchEngine {
  PairBenchEngine() {
    // The callbacks are empty because nobody sleeps on these queues: the benchmark's loops poll
    // them.
    diskQueue = disk->RegisterQueue([] {});
    workerQueue = workers->RegisterQueue([] {});
    workers->SetDefaultCompletionQueue(static_cast<int32_t>(workerQueue));
    driveId = disk->CreateDriveId(2, false);
  }
  // Both torrents must be removed and drained before this, since nothing drains the queues
  // afterwards.
  ~PairBenchEngine() {
    workers->Stop();
    disk->Stop();
  }

  std::shared_ptr<TorrentFile> Make(const std::string& path, bool seed,
                                    const std::vector<ByteVector>& hashes) {
    auto torrent = std::make_shared<TorrentFile>(path, ByteVector(), true);
    TorrentFile::Services services;
    services.disk_io = disk;
    services.drive_id = driveId;
    // A raw pointer, unlike the shared disk and cache, so the engine has to outlive its torrents;
    // the benchmark declares it before them.
    services.workers = workers.get();
    services.disk_cache = cache;
    services.hash_provider = &Sha1Provider::Instance();
    services.completion_queue = diskQueue;
    torrent->SetServices(services);
    TorrentFile::InitArgs args;
    args.full_path = path;
    args.download_path = path + ".!sync";
    args.file_size = kTotal;
    args.piece_size = kPieceSize;
    args.exists_on_disk = seed;
    // The seed starts with every piece (1024 for 1 GiB) and the download with none, so all the
    // data has to cross the connection.
    args.present_count = seed ? kTotal / kPieceSize : 0;
    torrent->Init(args);
    for (uint64_t i = 0; i < hashes.size(); ++i) {
      torrent->GetPieceHashIndex().SetPiece(i, hashes[i], 0);
    }
    // Both torrents present the same 20-byte info hash and the same path, though their local files
    // are "a" and "b".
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
  std::shared_ptr<WorkerPool> workers = std::make_shared<WorkerPool>("pair-bench", 2);
  // 256 << 20 is 268435456 and fits an int; from 2048 up the shift would need a wider type.
  std::shared_ptr<DiskIOCache> cache = std::make_shared<DiskIOCache>(256 << 20);
  uint32_t diskQueue = 0;
  uint32_t workerQueue = 0;
  int64_t driveId = 0;
};

void BM_TorrentPair(benchmark::State& state) {
  char folder[] = "/tmp/qm-torrent-pair-bench-XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string source = std::string(folder) + "/a";
  const std::string target = std::string(folder) + "/b";
  std::vector<ByteVector> hashes;
  PairBenchWriteFile(source, hashes);
  NetQuota::Instance().Start();
  TCPSocketManager sending(1);
  TCPSocketManager receiving(2);
  sending.StartThreads();
  receiving.StartThreads();
  // Waiting for both managers here keeps the start of their threads out of the timed part.
  BenchLoopback::WaitUntilRuns(sending);
  BenchLoopback::WaitUntilRuns(receiving);
  uint16_t port = 0;
  const int listen = BenchLoopback::Listen(port);
  bool complete = false;
  for (auto _ : state) {
    state.PauseTiming();
    BenchCoreQueue core;
    PairBenchEngine engine;
    std::shared_ptr<TorrentFile> seed = engine.Make(source, true, hashes);
    // A partial file left by an earlier iteration would give the download a head start.
    unlink((target + ".!sync").c_str());
    std::shared_ptr<TorrentFile> download = engine.Make(target, false, hashes);
    const uint8_t seedId[20] = {1};
    const uint8_t downloadId[20] = {2};
    // Each SyncPeer stands for the far end of one connection: the download's outgoing connection
    // talks to seedPeer, the seed's incoming one to downloadPeer.
    auto seedPeer = std::make_shared<SyncPeer>(PeerID::FromBytes(seedId, sizeof(seedId)));
    auto downloadPeer =
        std::make_shared<SyncPeer>(PeerID::FromBytes(downloadId, sizeof(downloadId)));
    seedPeer->SetPeerVersion(PeerVersion(0x03000000));
    downloadPeer->SetPeerVersion(PeerVersion(0x03000000));
    const Quota::Links links = NetQuota::Instance().GetLinks();
    state.ResumeTiming();

    auto outgoing = std::make_shared<PeerConnection>(nullptr, seedPeer);
    outgoing->SetPeer(seedPeer);
    outgoing->AttachToTorrent(download.get());
    auto* socket = new PeerConnection::Socket(&receiving, false, core);
    socket->BindWithNext(new TcpSocketPipe(&receiving, SockAddr(0x7F000001u, port), links, false));
    outgoing->AttachOutgoingSocket(PeerConnection::WrapSocket(socket));
    socket->StackInitialized();
    // The connecting side is set going first because this same thread then accepts it. The flags
    // apply to the accepted descriptor, not to the listening one.
    const int accepted = accept4(listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    auto* acceptedSocket = new PeerConnection::Socket(&sending, true, core);
    acceptedSocket->BindWithNextMT(
        new TcpSocketPipe(&sending, SockAddr(0x7F000001u, 0), links, false, TcpSocket(accepted)));
    acceptedSocket->StackInitialized();
    auto incoming = std::make_shared<PeerConnection>(nullptr, downloadPeer);
    // The outgoing connection is attached to its torrent directly, while the incoming one finds
    // its torrent through this callback, which answers with the seed whatever is asked. It
    // captures seed by reference, so the connection must be gone before that variable is.
    incoming->SetTorrentFinder(
        [&seed](const std::string&, const TorrentLoginRequisites&, uint32_t) {
          return PeerConnection::TorrentLookup{seed.get(), SE_NO_ERROR};
        });
    incoming->AttachIncomingSocket(downloadPeer, PeerConnection::WrapSocket(acceptedSocket));
    // Starting at the present makes the torrents tick as soon as the clock moves on, then about
    // once a second: a tick at 0.001 s sets the next for after 1.001 s.
    auto tick = std::chrono::steady_clock::now();
    const auto deadline = tick + std::chrono::seconds(60);
    // Having every piece is not enough: the loop also waits for the download's outstanding I/O. It
    // spins without sleeping, so no sleep is added to the measured time.
    while (download->GetHaveCount() != download->GetPieceCount() || download->GetIoRefs() != 0) {
      core.RunAll();
      engine.Drain();
      // The seed's connection serves the downloading agent: its issuer.
      downloadPeer->GetRequestIssuer()->ProcessReleasedBytes();
      const auto now = std::chrono::steady_clock::now();
      if (now > tick) {
        tick = now + std::chrono::seconds(1);
        seed->OnTick();
        download->OnTick();
      }
      // A stalled transfer ends after 60 seconds instead of hanging; complete then stays false if
      // pieces are lacking, and the benchmark reports an error.
      if (now > deadline || download->HasError()) break;
    }
    state.PauseTiming();
    complete = download->GetHaveCount() == download->GetPieceCount();
    if (!complete) {
      // The figures up to the reason describe the downloading side; the issuer's pair, queued and
      // in flight, belongs to the serving side.
      fprintf(stderr,
              "have %llu/%llu, pending %zu, bytes %llu, limit %llu, flags %d, reason \"%s\", "
              "issuer %llu/%llu\n",
              (unsigned long long)download->GetHaveCount(),
              (unsigned long long)download->GetPieceCount(), outgoing->GetPendingRequests().size(),
              (unsigned long long)outgoing->GetPendingBytes(),
              (unsigned long long)outgoing->GetByteLimit(), outgoing->GetFlags(),
              outgoing->GetDisconnectReason().c_str(),
              (unsigned long long)downloadPeer->GetRequestIssuer()->QueuedBytes(),
              (unsigned long long)downloadPeer->GetRequestIssuer()->InFlightBytes());
    }
    outgoing->Disconnect("bench over", SE_NO_ERROR);
    incoming->Disconnect("bench over", SE_NO_ERROR);
    outgoing.reset();
    incoming.reset();
    // The sockets were given core, a local of this iteration, so every pipe must be gone before it
    // is destroyed. The queue is kept running meanwhile for work the closing puts there.
    while (sending.PipeCount() != 0 || receiving.PipeCount() != 0) {
      core.RunAll();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (const auto& torrent : {seed, download}) {
      torrent->Remove("bench over");
      // Disk completions are delivered only by Drain, so waiting without it could last forever.
      // Both conditions must clear before the engine stops its threads.
      while (torrent->GetIoRefs() != 0 || torrent->GetFileStorage()->HasOpenHandle()) {
        engine.Drain();
        std::this_thread::yield();
      }
    }
    state.ResumeTiming();
  }
  if (!complete) state.SkipWithError("the download did not complete");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  close(listen);
  sending.Stop();
  receiving.Stop();
  NetQuota::Instance().Stop();
  // rmdir removes only an empty folder, so the files go first.
  unlink(source.c_str());
  unlink((target + ".!sync").c_str());
  rmdir(folder);
}

// Wall time is used because sockets, disk and hashing work on other threads, whose CPU time the
// benchmark thread's own clock would miss.
BENCHMARK(BM_TorrentPair)->Iterations(1)->UseRealTime();

}  // namespace
