// A folder's lock server taking 100,000 opens of distinct files from four
// peers, in "locks" requests of 1,000 files each (bencoded beforehand, parsed
// in the timing as the agent parses what arrives), then a "get_nodes" walk of
// the whole tree from the root; and the console's listing of those locks
// sorted by path as CSV in pages of 10,000. bench/shared-locks-vs-sqlite3
// runs it against the sqlite3 command line and sort.
//
// QM_LOCKS_FILES sets the number of files (a multiple of 1,000);
// QM_LOCKS_CSV names a file that receives the listing's CSV lines.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/HashProvider.h"
#include "core/PeerID.h"
#include "core/entity-query/shared-locks/LocksQuery.h"
#include "orx/actions/MCActionGetSharedLocksList.h"
#include "orx/actions/MCActionTables.h"
#include "shared-locks/SLNode.h"
#include "shared-locks/SharedLocksHost.h"
#include "shared-locks/SharedLocksServer.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"

namespace {

constexpr int kFilesPerRequest = 1000;
// Peers of their own addresses, each well inside what one peer may hold.
constexpr int kPeers = 8;

int FileCount() {
  const char* text = std::getenv("QM_LOCKS_FILES");
  const int count = text != nullptr ? std::atoi(text) : 100000;
  return count < kFilesPerRequest ? kFilesPerRequest : count / kFilesPerRequest * kFilesPerRequest;
}

// A folder that has no entries, writers only, and no pools: the time is the
// server's own.
class BenchLocksHost final : public SharedLocksHost {
 public:
  const ByteVector& GetLogTag() const override { return tag_; }
  const HashProvider& GetHashProvider() const override { return Sha2Provider::Instance(); }
  const PeerID& GetOwnPeerID() const override { return own_; }
  bool VerifyWriteProof(const ByteVector&, uint64_t, const ByteVector&) const override {
    return true;
  }
  std::optional<SLFileVersion> FindLocalVersion(const PathVector&) const override {
    return std::nullopt;
  }
  void OnLockOpened(const PathVector&, const SLOpenRecord&,
                    const std::shared_ptr<SLResolvedUser>&) override {}
  void OnLockClosed(const PathVector&) override {}
  void OnLockRevoked(const PathVector&, uint64_t, bool) override {}
  void SetAccessRaceError(const PathVector&, bool) override {}
  bool RunOnWorker(std::function<void()>) override { return false; }
  CorePoster MakeCorePoster() override {
    return [](std::function<void()> task) { task(); };
  }
  std::string FindPeerName(uint64_t) const override { return "peer"; }
  PeerID FindPeerID(uint64_t) const override { return PeerID(); }
  std::string GetDeviceName() const override { return "bench"; }

 private:
  ByteVector tag_ = ByteVector("BNCH", 4);
  PeerID own_;
};

SharedLocksServer::Caller PeerCaller(int peer) {
  SharedLocksServer::Caller caller;
  caller.connection = static_cast<uint64_t>(peer + 1);
  caller.owner = static_cast<uint64_t>(peer + 1) << 56;
  caller.address = "10.0.0." + std::to_string(peer + 1);
  return caller;
}

void Send(SharedLocksServer& server, int peer, const std::string& bytes) {
  const BencEntity request = BencEntity::Parse(bytes.data(), bytes.size());
  server.OnMessage(PeerCaller(peer), request.AsDict(), [](const BencodedDict&) {});
}

// Every peer proves it writes, as a read-write peer does before its opens.
void ProveAll(SharedLocksServer& server) {
  for (int peer = 0; peer < kPeers; ++peer) {
    Send(server, peer, "d1:c11:proof_noncee");
    Send(server, peer, "d1:c5:prove5:proof1:xe");
  }
}

std::string Text(const std::string& s) {
  return std::to_string(s.size()) + ":" + s;
}

// Folder i's name and its files' names, each sorted as bencoding wants.
std::string FolderName(int folder) {
  char name[32];
  std::snprintf(name, sizeof(name), "d%05d", folder);
  return name;
}
std::string FileName(int file) {
  char name[32];
  std::snprintf(name, sizeof(name), "f%04d.doc", file);
  return name;
}
uint32_t AccessOf(int folder, int file) {
  return (folder + file) % 2 == 0 ? 1 : 2;
}

// One "locks" request per folder: a thousand opens of one peer.
std::vector<std::string> MakeRequests(int files) {
  std::vector<std::string> requests;
  for (int folder = 0; folder < files / kFilesPerRequest; ++folder) {
    std::string tree;
    for (int file = 0; file < kFilesPerRequest; ++file) {
      tree += Text(FileName(file)) + "d1:ai" + std::to_string(AccessOf(folder, file)) +
              "e1:si7ee";
    }
    requests.push_back("d1:c5:locks1:nd" + Text(FolderName(folder)) + "d1:nd" + tree +
                       "eee13:startup_tokeni5ee");
  }
  return requests;
}

void Feed(SharedLocksServer& server, const std::vector<std::string>& requests) {
  ProveAll(server);
  for (size_t i = 0; i < requests.size(); ++i) {
    Send(server, static_cast<int>(i % kPeers), requests[i]);
  }
}

// Every node's children from the root down, as a peer comparing its copy
// asks; returns the number of entries seen.
size_t Walk(SharedLocksServer& server) {
  size_t seen = 0;
  std::vector<std::string> pending{""};
  while (!pending.empty()) {
    const std::string path = std::move(pending.back());
    pending.pop_back();
    const std::string bytes = "d1:c9:get_nodes1:p" + Text(path) + "e";
    const BencEntity request = BencEntity::Parse(bytes.data(), bytes.size());
    server.OnMessage(PeerCaller(0), request.AsDict(), [&](const BencodedDict& reply) {
      const BencEntity* nodes = reply.Find("n");
      if (nodes == nullptr || !nodes->IsDict()) return;
      for (const auto& [name, node] : nodes->GetMapUnchecked()) {
        ++seen;
        // Folders carry no open list of their own.
        if (node.AsDict().Find("l") == nullptr) {
          pending.push_back(path.empty() ? name : path + "/" + name);
        }
      }
    });
  }
  return seen;
}

void BM_SharedLocksOpensAndWalk(benchmark::State& state) {
  const int files = FileCount();
  const std::vector<std::string> requests = MakeRequests(files);
  size_t seen = 0;
  for (auto _ : state) {
    BenchLocksHost host;
    std::shared_ptr<SharedLocksServer> server = SharedLocksServer::Create(host);
    Feed(*server, requests);
    seen = Walk(*server);
    state.PauseTiming();
    server->Detach();
    server.reset();
    state.ResumeTiming();
  }
  state.counters["entries"] = static_cast<double>(seen);
  state.counters["files"] = files;
}
BENCHMARK(BM_SharedLocksOpensAndWalk)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_SharedLocksListCsv(benchmark::State& state) {
  const int files = FileCount();
  BenchLocksHost host;
  std::shared_ptr<SharedLocksServer> server = SharedLocksServer::Create(host);
  Feed(*server, MakeRequests(files));
  const std::shared_ptr<const LockOwnerDirectory> owners = LockOwnerDirectory::Snapshot(*server);
  std::string csv;
  size_t lines = 0;
  for (auto _ : state) {
    csv.clear();
    lines = 0;
    sharedlocks::LockEntriesCache::Instance().Reset();
    sharedlocks::LockListParams params;
    params.presenter = std::make_unique<sharedlocks::EnumLockEntriesAsFlatList>();
    params.sortOrder = {{FindLockSorter("path"), false}};
    params.query = LocksQuery::Create(nullptr, 0, true);
    params.server = server;
    params.maxEntries = 10000;
    params.maxCacheAge = 1000000;
    sharedlocks::Generator listing(std::move(params));
    sharedlocks::EnumLockEntriesAsFlatList presenter;
    for (;;) {
      std::optional<sharedlocks::LockListPage> page = listing.NextPage(*owners);
      if (!page || !page->errorText.empty()) break;
      const std::string text = presenter.FormatCsv(page->content.AsDict().Find("lockedFiles"));
      // Each page's lines without its header.
      const size_t body = text.find('\n');
      if (body != std::string::npos) {
        csv.append(text, body + 1, std::string::npos);
        csv += '\n';
      }
      lines += page->content.AsDict().Find("lockedFiles")->GetVectorUnchecked().size();
      if (!page->hasMore) break;
    }
  }
  state.counters["lines"] = static_cast<double>(lines);
  if (const char* path = std::getenv("QM_LOCKS_CSV")) {
    if (FILE* out = std::fopen(path, "wb")) {
      std::fwrite(csv.data(), 1, csv.size(), out);
      std::fclose(out);
    }
  }
  server->Detach();
}
BENCHMARK(BM_SharedLocksListCsv)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
