// Files moved whole by version 3 direct torrents between two agents of one
// process, joined by a pair of the in-process transport: the downloading
// side's sync peer opens the shared socket (command 11) through its transfer
// and routes each answer by its "f"; at the far end the seeding torrents read
// and hash their files, build their messages and answer the logins. Timed
// from the first torrent to the last verified download handed on (where the
// files controller's OnTorrentFinished takes over), with at most kWindow
// downloads under way. Run by bench/direct-v3-vs-sha1sum, which makes the
// files: QM_DIRECT_BENCH_FOLDER holds QM_DIRECT_BENCH_FILES files f<n> of
// QM_DIRECT_BENCH_SIZE bytes each.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchCoreQueue.h"
#include "core/FolderKey.h"
#include "core/PeerVersion.h"
#include "core/RunContext.h"
#include "core/SettingsRecords.h"
#include "core/SyncPeer.h"
#include "core/SyncSecret.h"
#include "core/TransferSettings.h"
#include "fs/DiskIO.h"
#include "fs/FullFileIndexer.h"
#include "fs/TorrentHasher.h"
#include "fs/WorkerPool.h"
#include "net/ConnectionFactory.h"
#include "net/InProcPipe.h"
#include "net/InProcPool.h"
#include "net/NetQuota.h"
#include "net/TunnelCheckConnection.h"
#include "torrent/DirectSendBudget.h"
#include "torrent/DirectTorrent.h"
#include "torrent/DirectTorrent_v3Socket.h"
#include "transfer/BaseTransfer.h"
#include "util/BencodedDict.h"
#include "util/posix/WholeFile.h"

namespace {

// Downloads under way at once: the memory limit of the direct torrents
// keeps a real agent to a few hundred MiB of messages too.
constexpr size_t kWindow = 64;

uint64_t DirectBenchEnv(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr ? std::strtoull(text, nullptr, 10) : fallback;
}

// "f<index>", the name the script gave the file.
std::string DirectBenchName(uint64_t index) {
  std::string name = "f";
  name.append(std::to_string(index));
  return name;
}

PeerID DirectBenchPeer(uint8_t last) {
  uint8_t bytes[20] = {0x42};
  bytes[19] = last;
  return PeerID::FromBytes(bytes, sizeof bytes);
}

// The seeding agent's end of the shared socket: each login is served by the
// seeding torrent of its "f".
class DirectBenchFarEnd : public PipeConnection<DirectTorrent_v3Packet>::ConnectionListener {
 public:
  void PipeConnectionOnState(PipeConnection<DirectTorrent_v3Packet>*, DataPipe::State,
                             const DataPipeError&) override {}
  void PipeConnectionOnPacket(PipeConnection<DirectTorrent_v3Packet>*,
                              DirectTorrent_v3Packet&& packet) override {
    if (!packet.is_login) return;
    bool ok = false;
    BencEntity login = BencodedDict::Parse(packet.bytes.data(), packet.bytes.size(), &ok);
    if (!ok || !login.IsDict()) return;
    const auto found = seeds.find(login.AsDict().GetString("f"));
    if (found == seeds.end()) return;
    found->second->OnIncomingConnection(peer, socket, SE_NO_ERROR, false);
  }

  std::map<std::string, std::shared_ptr<DirectTorrent>> seeds;
  std::shared_ptr<SyncPeer> peer;
  std::shared_ptr<DirectTorrent_v3Socket> socket;
};

// The downloading agent's transfer: its tunnel to the seeding agent is a
// pair of the in-process transport.
class DirectBenchTransfer : public BaseTransfer {
 public:
  DirectBenchTransfer(InProcPool* pool, BenchCoreQueue& core, DirectBenchFarEnd& far,
                      const PeerID& local, const SockAddr& target)
      : BaseTransfer(kSyncFolder),
        pool_(pool),
        core_(core),
        far_(far),
        local_(local),
        target_(target) {
    folderState->SetInitialState(false, false);
    TunnelCheckConnection::SetIncomingHandlerForTests(
        [this](std::shared_ptr<RunContext>, DataPipe* pipe, bool, const PeerID&) {
          incoming_ = static_cast<InProcPipe*>(pipe);
        });
  }
  ~DirectBenchTransfer() override { TunnelCheckConnection::SetIncomingHandlerForTests(nullptr); }

  bool ConnectTunnelForPeer(SyncPeer*, TunnelSocketFactory factory, TunnelCommand) override {
    DataPipe* top = factory(pool_, core_);
    if (top == nullptr) return true;
    incoming_ = nullptr;
    InProcPipe* outgoing = pool_->Connect(std::make_shared<RunContext>(), local_, target_);
    if (outgoing == nullptr || incoming_ == nullptr) return false;
    top->BindWithNext(outgoing);
    top->StackInitialized();
    const uint64_t maxFile = static_cast<uint64_t>(
        std::max<int64_t>(0, CoreSettings().direct_torrent_max_file_size.load()));
    auto* socket =
        new DirectTorrent_v3Socket(pool_, true, core_, DirectTorrent::MaxMessageLengthFor(maxFile));
    socket->BindWithNext(incoming_);
    socket->StackInitialized();
    far_.socket = DirectTorrent_v3Socket::Wrap(socket);
    socket->SetListener(&far_);
    socket->DeliverMTCallbacks(true);
    return true;
  }

 private:
  InProcPool* pool_;
  BenchCoreQueue& core_;
  DirectBenchFarEnd& far_;
  PeerID local_;
  SockAddr target_;
  InProcPipe* incoming_ = nullptr;
};

void BM_DirectTorrentV3(benchmark::State& state) {
  const char* folderText = std::getenv("QM_DIRECT_BENCH_FOLDER");
  const uint64_t count = DirectBenchEnv("QM_DIRECT_BENCH_FILES", 1000);
  const uint64_t size = DirectBenchEnv("QM_DIRECT_BENCH_SIZE", 1 << 20);
  if (folderText == nullptr) {
    state.SkipWithError("QM_DIRECT_BENCH_FOLDER names no folder");
    return;
  }
  const std::string folder = folderText;
  CoreSettings().direct_torrent_max_file_size.store(static_cast<int64_t>(size));
  auto settings = std::make_shared<TransferSettings>(nullptr);
  TransferSettings::RegisterDefaults(*settings);
  const uint64_t pieceSize = FullFileIndexer::CalcPieceSizeFromSettings(*settings, size);
  auto runContext = std::make_shared<RunContext>();
  const PeerID local = DirectBenchPeer(1);
  const PeerID remote = DirectBenchPeer(2);
  std::shared_ptr<FolderKey> key = FolderKey::FromSecretString(SyncSecret::GenerateNew(), 1);
  key->SetPeerID(local);
  // The entries' hashes, as the files' indexing left them: untimed.
  std::vector<ByteVector> hashes;
  for (uint64_t i = 0; i < count; ++i) {
    std::string content;
    if (ReadWholeFile(folder + "/" + DirectBenchName(i), size, content) != 0) {
      state.SkipWithError("a file could not be read");
      return;
    }
    TorrentHasher hasher;
    uint64_t hashed = 0;
    ByteVector metadata;
    ByteVector hash;
    if (!hasher.Init(runContext, *key, content.size(), pieceSize) ||
        !hasher.HashRange(reinterpret_cast<const uint8_t*>(content.data()), content.size(), 0,
                          &hashed) ||
        !hasher.BuildInfoDict(metadata, hash)) {
      state.SkipWithError("a file could not be hashed");
      return;
    }
    hashes.push_back(hash);
  }

  NetQuota::Instance().Start();
  ConnectionFactory::SetNetworkStarted(true);
  InProcPool* pool = ConnectionFactory::GetInProcPool();
  pool->Listen(local);
  const SockAddr target = pool->Listen(remote).address;
  uint64_t finishedCount = 0;
  for (auto _ : state) {
    state.PauseTiming();
    BenchCoreQueue core;
    // The seeding sides' send budget drains on the bench's core queue, as
    // the agent's does on its core thread (no other runs here).
    auto coreTarget = std::make_shared<std::atomic<BenchCoreQueue*>>(&core);
    auto budget = std::make_shared<DirectSendBudget>(
        DirectSendBudget::kAgentCap, [coreTarget](std::function<void()> function) {
          BenchCoreQueue* target = coreTarget->load();
          return target != nullptr && target->PostFunction(std::move(function));
        });
    auto workers = std::make_shared<WorkerPool>("direct-bench", 0);
    const uint32_t workerQueue = workers->RegisterQueue([] {});
    workers->SetDefaultCompletionQueue(static_cast<int32_t>(workerQueue));
    // The seeding sides read their files with disk jobs on the files' drive.
    auto disk = std::make_shared<DiskIO>();
    const uint32_t diskQueue = disk->RegisterQueue([] {});
    const int64_t driveId = disk->CreateDriveId(2, false);
    DirectBenchFarEnd far;
    far.peer = SyncPeer::Create(nullptr, local, nullptr, SyncPeer::kStoredPeer, nullptr);
    far.peer->SetPeerVersion(PeerVersion(4, 1, 0));
    auto transfer = std::make_unique<DirectBenchTransfer>(pool, core, far, local, target);
    transfer->settings = settings;
    bool announce = false;
    std::shared_ptr<SyncPeer> peer = transfer->AddOrUpdatePeer(
        remote, std::nullopt, SockAddr::FromIPv4(0x7F000001, 4000), TRANSPORT::TCP,
        PeerVersion(4, 1, 0), ByteVector(), SyncPeer::kStoredPeer, announce);
    std::deque<std::shared_ptr<DirectTorrent>> downloads;
    uint64_t finished = 0;
    uint64_t failed = 0;
    const auto make = [&](uint64_t index, bool seed) {
      auto torrent = std::make_shared<DirectTorrent_v3>(settings);
      DirectTorrent::Args args;
      args.relative_path = DirectBenchName(index);
      args.full_path = folder + "/" + args.relative_path;
      args.log_tag = ByteVector("B", 1);
      args.file_size = size;
      args.piece_size = pieceSize;
      args.entry_hash = hashes[index];
      args.is_seed_side = seed;
      args.hash_required = true;
      args.own_peer_id = seed ? remote : local;
      args.share_id = ByteVector("share", 5);
      args.run_context = runContext;
      args.folder_key = key;
      args.workers = workers.get();
      args.max_file_size = size;
      args.send_budget = budget;
      args.on_finished = [&finished](DirectTorrent&) { ++finished; };
      torrent->Configure(std::move(args));
      torrent->SetDiskPools(disk, driveId, static_cast<int32_t>(diskQueue));
      torrent->Start();
      return torrent;
    };
    state.ResumeTiming();

    uint64_t next = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (finished + failed < count && std::chrono::steady_clock::now() < deadline) {
      while (next < count && downloads.size() < kWindow) {
        far.seeds[DirectBenchName(next)] = make(next, true);
        std::shared_ptr<DirectTorrent> download = make(next, false);
        if (!download->ConnectPeer(peer)) ++failed;
        downloads.push_back(std::move(download));
        ++next;
      }
      const bool ran = core.RunAll();
      workers->DrainQueue(workerQueue);
      disk->DrainQueue(diskQueue);
      // Finished or failed downloads make room; their seeding sides go too.
      for (auto it = downloads.begin(); it != downloads.end();) {
        DirectTorrent& download = **it;
        const bool done = download.IsDeleted() || !download.GetStopReason().empty();
        if (!done) {
          ++it;
          continue;
        }
        if (download.GetState() != DirectTorrent::POST_DOWNLOAD_WORK) ++failed;
        download.Remove("bench");
        far.seeds.erase(download.GetRelativePath());
        it = downloads.erase(it);
      }
      if (!ran) std::this_thread::yield();
    }
    state.PauseTiming();
    finishedCount = finished;
    for (auto& torrent : downloads) torrent->Remove("bench over");
    downloads.clear();
    for (auto& [path, seed] : far.seeds) seed->Remove("bench over");
    far.seeds.clear();
    far.socket.reset();
    peer.reset();
    transfer->Shutdown();
    while (pool->PipeCount() != 0) {
      core.RunAll();
      workers->DrainQueue(workerQueue);
      disk->DrainQueue(diskQueue);
      std::this_thread::yield();
    }
    transfer.reset();
    far.peer.reset();
    coreTarget->store(nullptr);
    workers->Stop();
    disk->Stop();
    state.ResumeTiming();
  }
  if (finishedCount != count) {
    std::fprintf(stderr, "finished %llu of %llu\n", static_cast<unsigned long long>(finishedCount),
                 static_cast<unsigned long long>(count));
    state.SkipWithError("not every download finished");
  }
  state.counters["files"] = static_cast<double>(finishedCount);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * count));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * count * size));
  ConnectionFactory::DestroyInProcPool();
  ConnectionFactory::SetNetworkStarted(false);
  NetQuota::Instance().Stop();
}

BENCHMARK(BM_DirectTorrentV3)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
