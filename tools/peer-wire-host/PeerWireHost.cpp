// qm-peer-wire-host FILE PIECE_SIZE PEER_VERSION
//
// One seeding torrent of FILE (its piece hashes and its metadata worked out
// at start) behind a listener on 127.0.0.1: every accepted TCP connection
// gets a PeerConnection::Socket straight on it (no tunnel, no encryption)
// and a peer wire connection of a sync peer of PEER_VERSION (hexadecimal),
// which serves the file under its name. A login for another name finds no
// torrent. Prints "port <n>" once listening and "closed <reason>" whenever a
// connection ends; runs until it is killed. The byte-level tests of the peer
// wire drive it from python3.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/CoreClock.h"
#include "core/HashProvider.h"
#include "core/PeerVersion.h"
#include "core/SettingsRecords.h"
#include "core/SyncMessageThread.h"
#include "core/SyncPeer.h"
#include "crypto/BaseHash.h"
#include "fs/DiskIO.h"
#include "fs/DiskIOCache.h"
#include "fs/WorkerPool.h"
#include "net/DataPipeMessageThread.h"
#include "net/TcpListenSocketPipe.h"
#include "support/RunningMessageThread.h"
#include "support/TcpTestChain.h"
#include "support/TempFolder.h"
#include "torrent/PeerConnection.h"
#include "torrent/PeerConnectionSocket.h"
#include "torrent/TorrentFile.h"

namespace {

ByteVector HostSha1(const std::string& bytes) {
  std::unique_ptr<BaseHash> hash = Sha1Provider::Instance().CreatePieceHash();
  hash->Update(bytes.data(), bytes.size());
  ByteVector digest;
  digest.resize(hash->GetDigestSize());
  hash->Final(digest.data(), digest.size());
  return digest;
}

std::string HostBencodeText(const std::string& text) {
  return std::to_string(text.size()) + ":" + text;
}

// Core thread only.
struct HostState {
  std::shared_ptr<TorrentFile> torrent;
  std::string name;
  uint32_t peerVersion = 0;
  std::vector<std::shared_ptr<PeerConnection>> connections;
  uint8_t nextTag = 1;
};

void HostAdopt(HostState& state, PeerConnection::Socket* socket) {
  uint8_t id[PeerID::kSize] = {};
  id[0] = 0x70;
  id[19] = state.nextTag++;
  auto peer = std::make_shared<SyncPeer>(PeerID::FromBytes(id, sizeof(id)));
  peer->SetName("wire-peer");
  peer->SetPeerVersion(PeerVersion(state.peerVersion));
  auto connection = std::make_shared<PeerConnection>(nullptr, peer);
  connection->SetTorrentFinder(
      [&state](const std::string& path, const TorrentLoginRequisites&, uint32_t) {
        PeerConnection::TorrentLookup found;
        if (path == state.name) {
          found.torrent = state.torrent.get();
        } else {
          found.code = SE_TORRENT_INIT_ERROR;
        }
        return found;
      });
  state.connections.push_back(connection);
  connection->AttachIncomingSocket(peer, PeerConnection::WrapSocket(socket));
}

void HostReportClosed(HostState& state) {
  for (auto it = state.connections.begin(); it != state.connections.end();) {
    if ((*it)->HasSocket()) {
      ++it;
      continue;
    }
    printf("closed %s\n", (*it)->GetDisconnectReason().c_str());
    fflush(stdout);
    it = state.connections.erase(it);
  }
}

// Every accepted pipe: a peer wire socket on it, handed to the core thread.
class HostListener final : public TcpListenSocketPipe {
 public:
  HostListener(ConnectionPool* pool, HostState& state)
      : TcpListenSocketPipe(pool, SockAddr(0x7F000001u, 0), true, false), state_(state) {}
  void OnAcceptedPipe(TcpSocketPipe* pipe) override {
    auto* socket =
        new PeerConnection::Socket(GetPool(), true, DataPipeMessageThreadConfig::Default());
    socket->BindWithNextNT(pipe);
    socket->StackInitialized();
    HostState& state = state_;
    if (!PostFunctionToMessageThread([&state, socket] { HostAdopt(state, socket); })) {
      socket->DeletePipePtr();
    }
  }

 private:
  HostState& state_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: qm-peer-wire-host FILE PIECE_SIZE PEER_VERSION\n");
    return 2;
  }
  const std::string path = argv[1];
  const uint64_t pieceSize = strtoull(argv[2], nullptr, 10);
  HostState state;
  state.peerVersion = static_cast<uint32_t>(strtoul(argv[3], nullptr, 16));
  state.name = path.substr(path.rfind('/') + 1);
  const std::string content = ReadFileText(path);
  if (content.empty() || pieceSize == 0) return 2;
  CoreClock::Update();
  // No settings store is loaded here: the defaults the peer wire reads.
  CoreSettings().pex.store(true);
  CoreSettings().max_torrent_metadata_size.store(128);

  RunningMessageThread core;
  auto disk = std::make_shared<DiskIO>();
  auto workers = std::make_shared<WorkerPool>("wire-host", 2);
  const uint32_t diskQueue = disk->RegisterQueue([] {});
  const uint32_t workerQueue = workers->RegisterQueue([] {});
  workers->SetDefaultCompletionQueue(static_cast<int32_t>(workerQueue));
  TorrentFile::Services services;
  services.disk_io = disk;
  services.drive_id = disk->CreateDriveId(2, false);
  services.workers = workers.get();
  services.disk_cache = std::make_shared<DiskIOCache>(64 << 20);
  services.hash_provider = &Sha1Provider::Instance();
  services.completion_queue = diskQueue;

  const uint64_t pieces = (content.size() + pieceSize - 1) / pieceSize;
  std::vector<ByteVector> hashes;
  std::string joined;
  for (uint64_t i = 0; i < pieces; ++i) {
    hashes.push_back(HostSha1(content.substr(i * pieceSize, pieceSize)));
    joined.append(reinterpret_cast<const char*>(hashes.back().data()), hashes.back().size());
  }
  // The metadata as the folder would keep it: "d4:info", the info value, "e".
  const std::string info = "d6:lengthi" + std::to_string(content.size()) + "e12:piece lengthi" +
                           std::to_string(pieceSize) + "e6:pieces" + HostBencodeText(joined) + "e";
  const std::string metadata = "d4:info" + info + "e";

  bool started = core.RunAndWait([&] {
    state.torrent = std::make_shared<TorrentFile>(path, ByteVector(), true);
    state.torrent->SetServices(services);
    TorrentFile::InitArgs args;
    args.full_path = path;
    args.download_path = path + ".!sync";
    args.file_size = content.size();
    args.piece_size = pieceSize;
    args.exists_on_disk = true;
    args.present_count = pieces;
    state.torrent->Init(args);
    for (uint64_t i = 0; i < pieces; ++i) {
      state.torrent->GetPieceHashIndex().SetPiece(i, hashes[i], 0);
    }
    state.torrent->SetMetadata(ByteVector(metadata.data(), metadata.size()), 7, info.size());
    state.torrent->SetLoginSource([&state](uint32_t) {
      TorrentLoginContent login;
      login.path = state.name;
      uint8_t own[PeerID::kSize] = {};
      own[0] = 0x71;
      login.ownPeerId = PeerID::FromBytes(own, sizeof(own));
      login.infoHash.resize(20);
      for (uint8_t& byte : login.infoHash) byte = 0x5A;
      return login;
    });
    state.torrent->Start();
  });
  if (!started) return 3;

  TcpTestPool pool;
  pool.StartThreads();
  auto* listener = new HostListener(&pool, state);
  if (listener->GetState() >= DataPipe::kError) return 4;
  listener->StackInitialized();
  printf("port %u\n", static_cast<unsigned>(listener->BoundAddress().GetPort()));
  fflush(stdout);
  for (;;) {
    core.RunAndWait([&] {
      CoreClock::Update();
      disk->DrainQueue(diskQueue);
      workers->DrainQueue(workerQueue);
      HostReportClosed(state);
    });
    usleep(2000);
  }
}
