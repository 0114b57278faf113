// qm-torrent-pair SOURCE FOLDER PIECE_SIZE
//
// Moves SOURCE into FOLDER/file.!sync between a sending and a downloading
// torrent of one process. FOLDER/meta holds the SHA-1 digests of SOURCE's
// pieces, one after the other; FOLDER/pieces the downloader's verified
// pieces as a bit field (lowest bit first), replaced atomically whenever the
// downloader records a piece, and read back at start: a run picks up where
// the last one was stopped or killed. FOLDER/requested gets one line per
// piece the downloader asks the sender for, as it asks, so that a run killed
// midway leaves what it requested. The downloader rechecks its download file
// against the recorded pieces before it trusts them, as an agent's torrent
// does. Exits 0 once every piece is present, 4 (the downloader's log lines
// on standard error) when the downloader fails.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/HashProvider.h"
#include "crypto/BaseHash.h"
#include "fs/DiskIO.h"
#include "fs/DiskIOCache.h"
#include "fs/SyncFileEntry.h"
#include "fs/TorrentHasher.h"
#include "fs/WorkerPool.h"
#include "fs/storage/SyncDb.h"
#include "logging/LogCategory.h"
#include "fs/util/AtomicSave.h"
#include "support/FakeFilesController.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"
#include "support/TorrentLink.h"
#include "torrent/FileStorage.h"
#include "torrent/TorrentFile.h"

namespace {

ByteVector PairSha1(const std::string& bytes) {
  std::unique_ptr<BaseHash> hash = Sha1Provider::Instance().CreatePieceHash();
  hash->Update(bytes.data(), bytes.size());
  ByteVector digest;
  digest.resize(hash->GetDigestSize());
  hash->Final(digest.data(), digest.size());
  return digest;
}

bool PairSave(const std::string& path, const void* data, size_t size) {
  AtomicSaveOptions options;
  options.write = [data, size](int descriptor) {
    return write(descriptor, data, size) == static_cast<ssize_t>(size) ? 0 : EIO;
  };
  return SaveAtomically(path, options);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: qm-torrent-pair SOURCE FOLDER PIECE_SIZE\n");
    return 2;
  }
  const std::string source = argv[1];
  const std::string folder = argv[2];
  const uint64_t pieceSize = strtoull(argv[3], nullptr, 10);
  const std::string content = ReadFileText(source);
  if (content.empty() || pieceSize == 0) return 2;
  CoreClock::Update();

  auto disk = std::make_shared<DiskIO>();
  auto workers = std::make_shared<WorkerPool>("pair", 2);
  const uint32_t diskQueue = disk->RegisterQueue([] {});
  workers->SetDefaultCompletionQueue(static_cast<int32_t>(workers->RegisterQueue([] {})));
  TorrentFile::Services services;
  services.disk_io = disk;
  services.drive_id = disk->CreateDriveId(2, false);
  services.workers = workers.get();
  services.disk_cache = std::make_shared<DiskIOCache>(64 << 20);
  services.hash_provider = &Sha1Provider::Instance();
  services.completion_queue = diskQueue;

  const uint64_t pieces = (content.size() + pieceSize - 1) / pieceSize;
  std::vector<ByteVector> hashes;
  ByteVector meta;
  for (uint64_t i = 0; i < pieces; ++i) {
    hashes.push_back(PairSha1(content.substr(i * pieceSize, pieceSize)));
    meta.insert(meta.end(), hashes.back().begin(), hashes.back().end());
  }
  if (!PairSave(folder + "/meta", meta.data(), meta.size())) return 3;
  const std::string recorded = ReadFileText(folder + "/pieces");
  // The downloader's entry in a folder of its own, for its recheck.
  const ScopedCoreLock core;
  FakeFilesController files;
  files.Install();
  SyncFileEntry* entry = files.AddFile("file", content.size(), 1700000000, 'h', false);
  // The entry's metadata waits in the folder database's queue, as the
  // indexer of the sending side leaves it: the downloader loads it at start.
  TorrentHasher hasher;
  ByteVector metadata;
  ByteVector fileHash;
  if (!hasher.Init(Sha1Provider::Instance(), content.size(), pieceSize, false) ||
      !hasher.HashRange(reinterpret_cast<const uint8_t*>(content.data()), content.size(), 0,
                        nullptr) ||
      !hasher.BuildInfoDict(metadata, fileHash)) {
    return 3;
  }
  entry->SetHash(fileHash, content.size(), static_cast<uint32_t>(pieces));
  files.Controller().database = std::make_unique<SyncDb>(folder + "/folder.db");
  files.Controller().StoreTorrentMetadata(fileHash, metadata);
  LogCapture log(LogCategory::kFiles);

  const auto make = [&](const std::string& path, const std::string& download, bool sender) {
    auto torrent = std::make_shared<TorrentFile>(path, ByteVector(), true);
    torrent->SetServices(services);
    TorrentFile::InitArgs args;
    args.full_path = path;
    args.download_path = download;
    args.file_size = content.size();
    args.piece_size = pieceSize;
    args.exists_on_disk = sender;
    args.present_count = sender ? pieces : 0;
    if (!sender && !recorded.empty()) {
      args.present_bits = ByteVector(recorded.data(), recorded.size());
      for (uint64_t i = 0; i < pieces; ++i) {
        args.present_count += (recorded[i >> 3] >> (i & 7)) & 1;
      }
      const ByteVector bits(recorded.data(), recorded.size());
      entry->UpdateHavePieces(static_cast<uint32_t>(args.present_count), &bits, files.Share(),
                              false, true);
    }
    if (!sender) {
      args.entry_hash = fileHash;
      torrent->Init(entry, files.Shared(), nullptr);
      torrent->SetHaveListener([folder](uint64_t, const std::vector<uint8_t>& bits) {
        PairSave(folder + "/pieces", bits.data(), bits.size());
      });
    }
    torrent->Init(args);
    if (sender) {
      for (uint64_t i = 0; i < pieces; ++i) torrent->GetPieceHashIndex().SetPiece(i, hashes[i], 0);
    }
    torrent->Start();
    return torrent;
  };
  auto a = make(source, source + ".!sync", true);
  auto b = make(folder + "/file", folder + "/file.!sync", false);
  TorrentLink::InFlight inFlight;
  auto link = std::make_shared<TorrentLink>(1, a.get(), &inFlight);
  link->Join(b.get());
  const int requested =
      open((folder + "/requested").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (requested == -1) return 3;
  size_t written = 0;
  std::vector<uint64_t> asked;
  // A finished download hands its file to the folder's post-download job,
  // which the folder here never runs: the download ends there.
  while ((b->GetHaveCount() < pieces || b->GetIoRefs() != 0) && !b->HasError() &&
         !b->IsDeleted()) {
    disk->DrainQueue(diskQueue);
    workers->DrainQueue(static_cast<uint32_t>(workers->GetDefaultCompletionQueue()));
    link->Pump();
    if (link->requestedPieces.size() != written) {
      std::string lines;
      for (uint64_t piece : link->requestedPieces) {
        if (std::find(asked.begin(), asked.end(), piece) != asked.end()) continue;
        asked.push_back(piece);
        lines += std::to_string(piece) + "\n";
      }
      written = link->requestedPieces.size();
      if (write(requested, lines.data(), lines.size()) != static_cast<ssize_t>(lines.size())) {
        return 3;
      }
    }
    std::this_thread::yield();
  }
  close(requested);
  const bool failed = b->HasError();
  if (failed) {
    fprintf(stderr, "downloader failed: %s\n", TorrentFile::FileErrorName(b->GetFileErrorCode()));
    for (const std::string& line : log.Lines()) fprintf(stderr, "%s\n", line.c_str());
  }
  link->Disconnect("done");
  // The folder drops the post-download job it holds, and with it the job's
  // reference to the downloader.
  files.Controller().Stop();
  for (auto& torrent : {a, b}) {
    torrent->Remove("done");
    while (torrent->GetIoRefs() != 0 || torrent->GetFileStorage()->HasOpenHandle()) {
      disk->DrainQueue(diskQueue);
      std::this_thread::yield();
    }
  }
  a.reset();
  b.reset();
  workers->Stop();
  disk->Stop();
  return failed ? 4 : 0;
}
