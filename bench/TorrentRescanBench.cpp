// The rescan of an old version on disk against a new version's pieces: the
// torrent of the new version (its piece hashes and rolling checksums taken
// from QM_RESCAN_NEW) rescans QM_RESCAN_OLD in place, finding moved pieces
// with the rolling checksum and copying them into its download file. Timed
// from the start of the rescan to the state after it. The benchmark's thread
// is the core thread. Run by bench/torrent-rescan-vs-rdiff, which makes the
// two files and compares the rescan with rdiff's signature and delta.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "core/HashProvider.h"
#include "crypto/BaseHash.h"
#include "fs/DiskIO.h"
#include "fs/DiskIOCache.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/WorkerPool.h"
#include "torrent/FileStorage.h"
#include "torrent/TorrentFile.h"
#include "util/RollingChecksum.h"

namespace {

uint64_t RescanBenchSize(const char* path) {
  struct stat info {};
  return stat(path, &info) == 0 ? static_cast<uint64_t>(info.st_size) : 0;
}

void BM_TorrentRescan(benchmark::State& state) {
  const char* oldPath = getenv("QM_RESCAN_OLD");
  const char* newPath = getenv("QM_RESCAN_NEW");
  const char* pieceText = getenv("QM_RESCAN_PIECE");
  if (oldPath == nullptr || newPath == nullptr) {
    state.SkipWithError("QM_RESCAN_OLD and QM_RESCAN_NEW name the two versions");
    return;
  }
  const uint64_t pieceSize = pieceText != nullptr ? strtoull(pieceText, nullptr, 10) : 1 << 20;
  // The versions are read piece by piece: two of a gigabyte each in memory
  // beside their files on a tmpfs took a loaded machine's memory.
  const uint64_t newSize = RescanBenchSize(newPath);
  const uint64_t oldSize = RescanBenchSize(oldPath);
  const std::string download = std::string(newPath) + ".!sync";
  uint64_t found = 0;
  uint64_t pieces = 0;
  for (auto _ : state) {
    state.PauseTiming();
    unlink(download.c_str());
    auto disk = std::make_shared<DiskIO>();
    auto workers = std::make_shared<WorkerPool>("rescan", 2);
    const uint32_t queue = disk->RegisterQueue([] {});
    const uint32_t workerQueue = workers->RegisterQueue([] {});
    workers->SetDefaultCompletionQueue(static_cast<int32_t>(workerQueue));
    auto torrent = std::make_shared<TorrentFile>(oldPath, ByteVector(), true);
    TorrentFile::Services services;
    services.disk_io = disk;
    services.drive_id = disk->CreateDriveId(2, false);
    services.workers = workers.get();
    services.disk_cache = std::make_shared<DiskIOCache>(0);
    services.hash_provider = &Sha1Provider::Instance();
    services.completion_queue = queue;
    torrent->SetServices(services);
    torrent->GetSettings().prefer_net_over_disk_operations = false;
    ShareContext share;
    SyncFileEntry entry(share, PathVector::FromString("file", '/'), ByteVector(), 0, newSize,
                        SyncFileEntry::kTypeFile);
    PVInfo version;
    version.type = SyncFileEntry::kTypeFile;
    version.size = oldSize;
    entry.SetPVInfo(version, share);
    // The entry of the new version, which remembers the size of the one on
    // disk; it outlives the torrent.
    torrent->Init(&entry, nullptr, nullptr);
    TorrentFile::InitArgs args;
    args.full_path = oldPath;
    args.download_path = download;
    args.file_size = newSize;
    args.piece_size = pieceSize;
    torrent->Init(args);
    pieces = torrent->GetPieceCount();
    std::ifstream content(newPath, std::ios::binary);
    std::string piece(pieceSize, '\0');
    for (uint64_t i = 0; i < pieces; ++i) {
      const uint64_t length = std::min<uint64_t>(pieceSize, newSize - i * pieceSize);
      content.read(piece.data(), static_cast<std::streamsize>(length));
      const char* bytes = piece.data();
      std::unique_ptr<BaseHash> hash = Sha1Provider::Instance().CreatePieceHash();
      hash->Update(bytes, length);
      ByteVector digest;
      digest.resize(hash->GetDigestSize());
      hash->Final(digest.data(), digest.size());
      torrent->GetPieceHashIndex().SetPiece(i, std::move(digest),
                                            RollingChecksum(bytes, length).Digest().Value());
    }
    InitialRecheckJob::Result result;
    result.completed = true;
    result.file_exists = true;
    state.ResumeTiming();

    torrent->OnRecheckCompleted(std::move(result));
    while (torrent->GetState() < TorrentFile::DOWNLOAD || torrent->GetIoRefs() != 0) {
      disk->DrainQueue(queue);
      workers->DrainQueue(workerQueue);
      std::this_thread::yield();
    }

    state.PauseTiming();
    found = torrent->GetHaveCount();
    torrent->Remove("over");
    while (torrent->GetIoRefs() != 0 || torrent->GetFileStorage()->HasOpenHandle()) {
      disk->DrainQueue(queue);
      std::this_thread::yield();
    }
    torrent.reset();
    workers->Stop();
    disk->Stop();
    state.ResumeTiming();
  }
  unlink(download.c_str());
  state.counters["pieces"] = static_cast<double>(pieces);
  state.counters["found"] = static_cast<double>(found);
  state.SetBytesProcessed(static_cast<int64_t>(oldSize) * state.iterations());
}

}  // namespace

BENCHMARK(BM_TorrentRescan)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
