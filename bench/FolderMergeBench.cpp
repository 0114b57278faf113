// The folder merge against `rsync -an`, which lists what it would copy
// between two trees without copying:
//
// - the first merge of 100,000 files in 1,000 folders (the folders are
//   entries too) into an empty peer,
//   from "get_root" to the merge's end (every message written and read as
//   bytes, the received entries handed over, not applied), against
//   `rsync -an --delete A/ B/` of the same tree into an empty folder: at no
//   more than 2 times its time;
// - a fast merge after 1,000 of the files changed, the first merge's entries
//   applied on the peer, against `rsync -an --delete` of the changed tree
//   onto the unchanged one, which still lists all 100,000: at no more than
//   half its time.
//
// Both sides by the wall clock, five rounds in turns (BenchRatio.h). Run by
// hand:
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQM_BUILD_BENCH=ON
//   cmake --build build/bench --target FolderMergeBench
//   build/bench/bench/FolderMergeBench --benchmark_filter=NONE
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "BenchRatio.h"
#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/FolderKey.h"
#include "core/PeerID.h"
#include "core/PeerVersion.h"
#include "core/SyncFolderMergeController.h"
#include "core/SyncPeer.h"
#include "core/SyncSecret.h"
#include "core/TransferSettings.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "fs/util/PathVector.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"
#include "util/Bencoding.h"

namespace {

constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 100;
constexpr int kChanged = 1000;

PeerID MergeBenchPeerId(uint8_t last) {
  uint8_t bytes[20] = {0x20, 0x4D, 0x42};
  bytes[19] = last;
  return PeerID::FromBytes(bytes, sizeof bytes);
}

std::string MergeBenchPath(int folder, int file) {
  char text[64];
  snprintf(text, sizeof text, "folder-%04d/file-%04d-%d.dat", folder, file, folder * 7 + file);
  return text;
}

// One agent of the folder: settings, a share whose key carries its peer id,
// the files controller and its main tree, the other agent's peer object.
struct MergeBenchSide {
  MergeBenchSide(const Secrets::String& secret, uint8_t own, uint8_t other) {
    TransferSettings::RegisterDefaults(*root);
    std::shared_ptr<FolderKey> key = FolderKey::FromSecretString(secret, 2);
    key->SetPeerID(MergeBenchPeerId(own));
    share->SetFolderKey(key, settings);
    share->logTag = ByteVector(own == 1 ? "A" : "B", 1);
    files = std::make_shared<SyncFilesController>(settings, share);
    files->RegisterTasks();
    peer = std::make_shared<SyncPeer>(MergeBenchPeerId(other));
    peer->SetPeerVersion(PeerVersion(4, 1, 0));
  }
  SyncFileEntryTree& Tree() { return files->GetTree(); }
  std::unique_ptr<SyncFolderMergeController> Make(bool isMaster) {
    return std::make_unique<SyncFolderMergeController>(settings, files, &Tree(), isMaster, share,
                                                       "/data/bench", false, ByteVector(), peer);
  }
  // A copy in the tree, published by its owner time.
  void Place(const SyncFileEntry& detached) {
    SyncFileEntry* entry = Tree().InsertEntryCopy(detached);
    if (entry == nullptr) abort();
    entry->SetFlag(2, SyncFileEntry::kNeedToRecalcTreeHash | SyncFileEntry::kNeedToRecalcPiecesHash,
                   false);
    entry->MarkTreeHashStale();
    Tree().UpdateOwnerTime(entry);
  }
  // A file of this agent's own at path with content's hash bytes; content
  // 0 makes a folder.
  void Put(const std::string& path, char content, int64_t time) {
    const PathVector components = PathVector::FromString(path, '/');
    SyncFileEntry detached =
        content == 0 ? SyncFileEntry(*share, components, SyncFileEntry::kTypeFolder)
                     : SyncFileEntry(*share, components,
                                     ByteVector(std::string(32, content).data(), 32), 1, 100,
                                     SyncFileEntry::kTypeFile);
    detached.SetOwner(0);
    detached.SetTime(time);
    detached.SetMTime(time);
    const std::vector<uint64_t>& owned = Tree().GetOwnerOtimes();
    detached.SetOTime(owned.empty() ? 1 : owned[0] + 1);
    Place(detached);
  }

  std::shared_ptr<TransferSettings> root = std::make_shared<TransferSettings>(nullptr);
  std::shared_ptr<TransferSettings> settings = std::make_shared<TransferSettings>(root);
  std::shared_ptr<ShareContext> share = std::make_shared<ShareContext>();
  std::shared_ptr<SyncFilesController> files;
  std::shared_ptr<SyncPeer> peer;
};

// The message as the peer reads it: written out and parsed back.
BencEntity MergeBenchWire(const BencEntity& message) {
  const ByteVector bytes = Bencoding::Serialize(message);
  bool parsed = false;
  BencEntity read = BencodedDict::Parse(bytes.data(), bytes.size(), &parsed);
  if (!parsed) abort();
  read.MakeOwned();
  return read;
}

// One whole merge that master opens; the entries each side receives are
// kept (received) or placed in its tree (apply). The count of entries
// received.
size_t MergeBenchRun(MergeBenchSide& master, MergeBenchSide& slave, bool apply) {
  std::unique_ptr<SyncFolderMergeController> sides[2] = {master.Make(true), slave.Make(false)};
  MergeBenchSide* owners[2] = {&master, &slave};
  BencEntity message(BENC_DICT);
  sides[0]->MakeInitialRequest(message.AsDict());
  size_t received = 0;
  size_t to = 1;
  for (int turn = 0; turn < 100000; ++turn) {
    auto request = std::make_shared<SyncFolderMergeController::Request>();
    request->message = MergeBenchWire(message);
    SyncFolderMergeController::Task task = sides[to]->ProcessRequest(request);
    while (!task.IsDone()) task.ResumeInnermost();
    std::vector<std::unique_ptr<SyncFileEntry>>& entries = sides[to]->ReceivedEntries();
    received += entries.size();
    if (apply) {
      for (const std::unique_ptr<SyncFileEntry>& entry : entries) owners[to]->Place(*entry);
    }
    entries.clear();
    if (request->response.AsDict().Find("m") == nullptr) break;
    message = std::move(request->response);
    to ^= 1;
    if (!request->keepGoing) {
      auto last = std::make_shared<SyncFolderMergeController::Request>();
      last->message = MergeBenchWire(message);
      SyncFolderMergeController::Task end = sides[to]->ProcessRequest(last);
      while (!end.IsDone()) end.ResumeInnermost();
      received += sides[to]->ReceivedEntries().size();
      sides[to]->ReceivedEntries().clear();
      break;
    }
  }
  return received;
}

// The tree on disk for rsync: empty files at the same paths.
void MergeBenchWriteTree(const std::string& root, int changedMtime) {
  for (int folder = 0; folder < kFolders; ++folder) {
    const std::string first = MergeBenchPath(folder, 0);
    std::filesystem::create_directories(root + "/" + first.substr(0, first.find('/')));
    for (int file = 0; file < kFilesPerFolder; ++file) {
      const std::string path = root + "/" + MergeBenchPath(folder, file);
      std::ofstream(path).put('x');
      const bool changed = changedMtime != 0 && (folder * kFilesPerFolder + file) % 100 == 0;
      const timeval times[2] = {{1700000000, 0}, {changed ? changedMtime : 1700000000, 0}};
      utimes(path.c_str(), times);
    }
  }
}

// Seconds of `rsync -an --delete from/ to/`; its listed lines in lines.
double MergeBenchRsync(const std::string& from, const std::string& to, size_t* lines) {
  const std::string command = "rsync -an --delete --out-format=%n " + from + "/ " + to + "/";
  const double start = BenchRatio::WallSeconds();
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return 0;
  size_t count = 0;
  char line[4096];
  while (fgets(line, sizeof line, pipe) != nullptr) ++count;
  const int status = pclose(pipe);
  const double elapsed = BenchRatio::WallSeconds() - start;
  if (lines != nullptr) *lines = count;
  return status == 0 ? elapsed : 0;
}

void MergeBenchChecks(BenchRatio::Checks& checks) {
  UpdateCachedClocks();
  ScopedCoreLock lock;
  const Secrets::String secret = SyncSecret::GenerateNew();
  const std::string work = std::filesystem::temp_directory_path() /
                           ("folder-merge-bench-" + std::to_string(getpid()));
  const std::string treeA = work + "/A";
  const std::string treeChanged = work + "/A2";
  const std::string empty = work + "/B";
  std::filesystem::create_directories(empty);
  MergeBenchWriteTree(treeA, 0);
  MergeBenchWriteTree(treeChanged, 1700000500);

  // The first merge: a fresh empty peer asks a full one each round.
  MergeBenchSide full(secret, 1, 2);
  for (int folder = 0; folder < kFolders; ++folder) {
    const std::string first = MergeBenchPath(folder, 0);
    full.Put(first.substr(0, first.find('/')), 0, 100);
    for (int file = 0; file < kFilesPerFolder; ++file) full.Put(MergeBenchPath(folder, file), 'f', 100);
  }
  full.Tree().CalcEntryTreeHash(true);
  size_t firstReceived = 0;
  size_t rsyncFirstLines = 0;
  const BenchRatio::Rounds first = BenchRatio::InTurns(
      BenchRatio::kRounds,
      [&] {
        MergeBenchSide into(secret, 2, 1);
        into.Tree().CalcEntryTreeHash(true);
        full.peer = std::make_shared<SyncPeer>(MergeBenchPeerId(2));
        full.peer->SetPeerVersion(PeerVersion(4, 1, 0));
        const double start = BenchRatio::WallSeconds();
        firstReceived = MergeBenchRun(into, full, false);
        return 1.0 / (BenchRatio::WallSeconds() - start);
      },
      [&] {
        const double seconds = MergeBenchRsync(treeA, empty, &rsyncFirstLines);
        return seconds > 0 ? 1.0 / seconds : 0;
      });
  printf("first merge: %zu entries received; rsync listed %zu lines\n", firstReceived,
         rsyncFirstLines);
  checks.Compare("first merge of 100,000 files (merges/s)", first, "1/s", 0.5);

  // The fast merge: the peer took the whole folder in, then 1,000 files
  // changed; each round changes another 1,000 of the same.
  MergeBenchSide peer(secret, 2, 1);
  full.peer = std::make_shared<SyncPeer>(MergeBenchPeerId(2));
  full.peer->SetPeerVersion(PeerVersion(4, 1, 0));
  const size_t taken = MergeBenchRun(peer, full, true);
  if (peer.Tree().CalcEntryTreeHash(true) != full.Tree().CalcEntryTreeHash(true)) {
    printf("entries: %u here, %u at the peer, %zu taken in\n", full.Tree().GetEntryCount(),
           peer.Tree().GetEntryCount(), taken);
    checks.Fail("fast merge", "the first merge did not make the trees equal");
    return;
  }
  size_t fastReceived = 0;
  size_t rsyncFastLines = 0;
  int round = 0;
  const BenchRatio::Rounds fast = BenchRatio::InTurns(
      BenchRatio::kRounds,
      [&] {
        ++round;
        for (int i = 0; i < kChanged; ++i) {
          const int index = i * (kFolders * kFilesPerFolder / kChanged);
          full.Put(MergeBenchPath(index / kFilesPerFolder, index % kFilesPerFolder),
                   static_cast<char>('g' + round), 200 + round);
        }
        full.Tree().CalcEntryTreeHash(true);
        peer.Tree().CalcEntryTreeHash(true);
        const double start = BenchRatio::WallSeconds();
        fastReceived = MergeBenchRun(peer, full, false);
        const double elapsed = BenchRatio::WallSeconds() - start;
        // The changes taken in, outside the time, for the next round.
        MergeBenchRun(peer, full, true);
        return 1.0 / elapsed;
      },
      [&] {
        const double seconds = MergeBenchRsync(treeChanged, treeA, &rsyncFastLines);
        return seconds > 0 ? 1.0 / seconds : 0;
      });
  printf("fast merge: %zu entries received; rsync listed %zu lines\n", fastReceived,
         rsyncFastLines);
  checks.Compare("fast merge after 1,000 changes (merges/s)", fast, "1/s", 2.0);
  std::filesystem::remove_all(work);
}

}  // namespace

int main(int argc, char** argv) { return BenchRatio::RunMain(argc, argv, MergeBenchChecks); }
