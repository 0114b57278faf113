// The controller's tree-hash task and its pipeline of remote entries, on
// the real worker and disk pools and the running core thread.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/BaseTask.h"
#include "core/FolderKey.h"
#include "core/PeerID.h"
#include "core/SyncPeer.h"
#include "core/SyncSecret.h"
#include "core/TransferSettings.h"
#include "fs/FileEntryIterators.h"
#include "fs/FilesControllerListener.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/jobs/BaseFileEntryJob.h"
#include "fs/posix/FSBridgeImpl.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "net/util/SockAddr.h"
#include "support/ControllerOnPools.h"
#include "support/LogCapture.h"
#include "support/RunTool.h"
#include "support/ScanFolderFixture.h"
#include "support/TempFolder.h"
#include "support/WaitFor.h"
#include "util/BencEntity.h"
#include "util/Bencoding.h"
#include "util/posix/PosixUtil.h"

namespace {

// What the controller tells its transfer of the remote side and the hash.
class RemoteListener : public FilesControllerListenerStub {
 public:
  void OnBadFileSignature(SyncFileEntry* file, const std::shared_ptr<SyncPeer>&) override {
    badSignatures.push_back(file->GetRelativePath());
  }
  void OnExclusiveMergeFinished() override { ++mergesFinished; }
  void OnTreeHashUpdated() override { ++treeHashUpdates; }

  std::vector<std::string> badSignatures;
  int mergesFinished = 0;
  int treeHashUpdates = 0;
};

class RemoteController;

// Stands in for the job that applies a remote entry: it waits while the
// gate is shut, and applies an entry the tree can take by placing a copy.
class RemoteEntryJobDouble : public BaseFileEntryJob {
 public:
  RemoteEntryJobDouble(RemoteController& controller, SyncFileEntry* entry,
                       std::shared_ptr<SyncPeer> peer);
  bool CanStart() override;
  int32_t GetFirstStep(SyncFilesController& controller) override;
  Task CoPerform(SyncFilesController&, CoUtil::Scheduler&) override { co_return; }
  Task CoComplete(SyncFilesController&, CoUtil::Scheduler&) override { co_return; }

 private:
  RemoteController& owner_;
};

class RemoteController : public SyncFilesController {
 public:
  std::unique_ptr<BaseEntryJob> MakeFileEntryJob(SyncFileEntry& entry,
                                                 const std::shared_ptr<SyncPeer>& peer) override {
    ++made;
    auto job = std::make_unique<RemoteEntryJobDouble>(*this, &entry, peer);
    maxLiveJobs = std::max(maxLiveJobs, liveEntryJobs);
    return job;
  }

  // Jobs wait while it is shut.
  std::atomic<bool> gate{true};
  // Off: jobs only count themselves.
  bool applyEntries = true;
  int made = 0;
  int started = 0;
  // The most file-entry jobs alive at once.
  int32_t maxLiveJobs = 0;
  std::vector<std::string> applied;
};

RemoteEntryJobDouble::RemoteEntryJobDouble(RemoteController& controller, SyncFileEntry* entry,
                                           std::shared_ptr<SyncPeer> peer)
    : BaseFileEntryJob(controller, entry, std::move(peer)), owner_(controller) {}

bool RemoteEntryJobDouble::CanStart() {
  return owner_.gate.load();
}

int32_t RemoteEntryJobDouble::GetFirstStep(SyncFilesController& controller) {
  ++owner_.started;
  if (!owner_.applyEntries) return SKIP;
  if (!HasRemoteEntry() || !CanInsertRemoteEntry(controller)) return SKIP;
  if (controller.GetTree().UpdateEntryCopy(GetRemoteEntry()) != nullptr) {
    owner_.applied.push_back(GetRemoteEntry().GetRelativePath());
  }
  return SKIP;
}

// A folder on disk with the controller above on pools, a signing key with
// hashing_algo 1 and the recording listener; initialised, first periodic
// scan done.
class RemoteFolder {
 public:
  RemoteFolder() {
    EXPECT_EQ(chmod(folder_.Path().c_str(), 0755), 0);
    root_ = RealPath(folder_.Path().c_str(), false);
    OnCore([this](RemoteController& c) {
      c.SetRootPath(root_);
      ShareContext& share = c.GetShare();
      share.bridge = std::make_shared<FSBridgeImpl>(root_);
      share.key = FolderKey::FromSecretString(SyncSecret::GenerateNew(), 1);
      share.settings = c.settings;
      c.InitEntryTrees(c.GetSharePtr(), '/');
      c.SetListener(&listener_);
      c.initialized = true;
      c.RegisterTasks();
    });
  }
  ~RemoteFolder() {
    EXPECT_TRUE(WaitRemoteIdle());
    OnCore([](RemoteController& c) { c.SetListener(nullptr); });
  }

  void OnCore(const std::function<void(RemoteController&)>& fn) {
    ASSERT_TRUE(pools_.OnCore([&] { fn(*controller_); }));
  }
  RemoteController& Controller() { return *controller_; }
  RemoteListener& Listener() { return listener_; }
  const std::string& Root() const { return root_; }

  // A detached entry of the folder at relative, signed by the key.
  std::unique_ptr<SyncFileEntry> MakeEntry(const std::string& relative, bool folder) {
    std::unique_ptr<SyncFileEntry> entry;
    OnCore([&](RemoteController& c) { entry = NewEntry(c, relative, folder, true); });
    return entry;
  }
  // Empty files prefix0, prefix1, ...; signed with sign.
  std::vector<std::unique_ptr<SyncFileEntry>> MakeEntries(const std::string& prefix, int count,
                                                          bool sign = true) {
    std::vector<std::unique_ptr<SyncFileEntry>> entries;
    OnCore([&](RemoteController& c) {
      for (int i = 0; i < count; ++i) {
        entries.push_back(NewEntry(c, prefix + std::to_string(i), false, sign));
      }
    });
    return entries;
  }
  void Deliver(std::vector<std::unique_ptr<SyncFileEntry>> entries,
               const std::shared_ptr<SyncPeer>& peer) {
    OnCore([&](RemoteController& c) { c.OnFilesFromRemote(std::move(entries), peer, SockAddr()); });
  }
  // Nothing queued, alive or being processed on the remote side.
  bool WaitRemoteIdle() {
    return WaitFor([this] {
      bool idle = false;
      pools_.OnCore([&] {
        const RemoteController& c = *controller_;
        idle = c.remoteFilesQueue.empty() && c.liveEntryJobs == 0 && !c.processingRemoteFiles;
      });
      return idle;
    });
  }

 private:
  static std::unique_ptr<SyncFileEntry> NewEntry(RemoteController& c, const std::string& relative,
                                                 bool folder, bool sign) {
    const ShareContext& share = c.GetShare();
    const PathVector path = PathVector::FromString(relative, '/');
    auto entry = folder ? std::make_unique<SyncFileEntry>(share, path, SyncFileEntry::kTypeFolder)
                        : std::make_unique<SyncFileEntry>(share, path, ByteVector(), 0, 0,
                                                          SyncFileEntry::kTypeEmpty);
    entry->SetOTime(7);
    entry->SetMTime(1700000000);
    if (sign) {
      EXPECT_TRUE(share.key->SignEntry(*entry, share, share.GetHashingMode(), false));
    }
    return entry;
  }
  static std::shared_ptr<RemoteController> MakeController(
      const std::shared_ptr<TransferSettings>& settingsRoot) {
    TransferSettings::RegisterDefaults(*settingsRoot);
    auto controller = std::make_shared<RemoteController>();
    controller->settings = std::make_shared<TransferSettings>(settingsRoot);
    controller->shareId = ByteVector("share-T", 7);
    controller->GetShare().logTag = ByteVector("T", 1);
    return controller;
  }

  TempFolder folder_;
  std::string root_;
  RemoteListener listener_;
  std::shared_ptr<TransferSettings> settingsRoot_ = std::make_shared<TransferSettings>(nullptr);
  std::shared_ptr<RemoteController> controller_ = MakeController(settingsRoot_);
  ControllerOnPools pools_{controller_};
};

std::shared_ptr<SyncPeer> MakePeer() {
  const std::string id(20, 'B');
  return std::make_shared<SyncPeer>(PeerID::FromBytes(id.data(), id.size()));
}

// ---- Remote entries

// One entry whose signature does not hold drops its whole batch: no job is
// made, and exactly that entry is reported.
TEST(SyncFilesControllerRemoteTest, ABadSignatureDropsTheWholeBatch) {
  RemoteFolder folder;
  std::vector<std::unique_ptr<SyncFileEntry>> entries = folder.MakeEntries("f", 100);
  entries[42]->SetMTime(1700000001);  // changed after signing
  LogCapture log(0xFFFFFFFF);
  folder.Deliver(std::move(entries), MakePeer());
  ASSERT_TRUE(folder.WaitRemoteIdle());
  folder.OnCore([](RemoteController& c) {
    EXPECT_EQ(c.made, 0);
    EXPECT_EQ(c.GetTree().GetEntryCount(), 1u);
  });
  folder.OnCore([&](RemoteController&) {
    EXPECT_EQ(folder.Listener().badSignatures, std::vector<std::string>{"f42"});
  });
  EXPECT_TRUE(log.Contains("FC[T]: failed to verify signature of remote file"));
  EXPECT_TRUE(log.Contains("FC[T]: got 100 files from remote"));
}

// A batch is checked in parts side by side: an entry whose signature does
// not hold drops the whole batch whichever part it lies in, and every such
// entry is reported, in the batch's order; a batch of many parts that
// verifies is applied in its order.
TEST(SyncFilesControllerRemoteTest, EveryPartOfABatchIsChecked) {
  const struct {
    int count;
    std::vector<int> bad;
  } cases[] = {
      {300, {200}},
      {1000, {0, 500, 999}},
      {1000, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    RemoteFolder folder;
    std::vector<std::unique_ptr<SyncFileEntry>> entries = folder.MakeEntries("f", c.count);
    std::vector<std::string> bad;
    std::vector<std::string> all;
    for (int i = 0; i < c.count; ++i) all.push_back("f" + std::to_string(i));
    for (const int i : c.bad) {
      entries[i]->SetMTime(1700000001);  // changed after signing
      bad.push_back("f" + std::to_string(i));
    }
    folder.Deliver(std::move(entries), MakePeer());
    ASSERT_TRUE(folder.WaitRemoteIdle());
    folder.OnCore([&](RemoteController& c2) {
      EXPECT_EQ(folder.Listener().badSignatures, bad);
      EXPECT_EQ(c2.applied, bad.empty() ? all : std::vector<std::string>{});
    });
  }
}

// With transfer_job_sign_files at its default 0, a folder whose secret can
// sign still takes only what the read-write key signed. What a peer holding
// the read-only secret can send, a new file unsigned, a deletion and a move
// of a signed entry (changed after the signing), is refused and reported,
// the tree unchanged, with one line for the three batches; a signed entry
// is taken.
TEST(SyncFilesControllerRemoteTest, OnlyTheReadWriteKeysChangesAreTaken) {
  RemoteFolder folder;
  folder.OnCore([](RemoteController& c) { c.GetShare().signFiles = 0; });
  folder.Deliver(folder.MakeEntries("kept", 1), MakePeer());
  ASSERT_TRUE(folder.WaitRemoteIdle());
  LogCapture log(0xFFFFFFFF);
  std::unique_ptr<SyncFileEntry> deleted = folder.MakeEntry("kept0", false);
  std::unique_ptr<SyncFileEntry> moved = folder.MakeEntry("kept0", false);
  folder.OnCore([&](RemoteController& c) {
    deleted->MarkDeletedLocally(c.GetShare());
    deleted->SetOTime(8);
    moved->GetRootDescriptor()->path = PathVector::FromString("moved", '/');
  });
  std::vector<std::unique_ptr<SyncFileEntry>> batches[3];
  batches[0] = folder.MakeEntries("new", 1, false);
  batches[1].push_back(std::move(deleted));
  batches[2].push_back(std::move(moved));
  for (auto& batch : batches) folder.Deliver(std::move(batch), MakePeer());
  ASSERT_TRUE(folder.WaitRemoteIdle());
  folder.OnCore([&](RemoteController& c) {
    EXPECT_EQ(c.applied, std::vector<std::string>{"kept0"});
    EXPECT_EQ(folder.Listener().badSignatures,
              (std::vector<std::string>{"new0", "kept0", "moved"}));
    const SyncFileEntry* kept = c.GetRootEntry()->GetChildren().Find("kept0");
    ASSERT_NE(kept, nullptr);
    EXPECT_TRUE(kept->IsCreated(false));
    EXPECT_EQ(c.GetRootEntry()->GetChildren().Find("moved"), nullptr);
  });
  EXPECT_EQ(log.CountContaining("refused changes not signed with the folder's read-write key"), 1u);
  EXPECT_TRUE(
      log.Contains("FC[T]: [4242] refused changes not signed with the folder's "
                   "read-write key: \"new0\" and 0 more since the last such line"));
  folder.Deliver(folder.MakeEntries("signed", 1), MakePeer());
  ASSERT_TRUE(folder.WaitRemoteIdle());
  folder.OnCore([](RemoteController& c) {
    EXPECT_EQ(c.applied, (std::vector<std::string>{"kept0", "signed0"}));
  });
}

// A batch that verifies is applied entry by entry, and a later batch waits
// behind one whose check has not completed.
TEST(SyncFilesControllerRemoteTest, AVerifiedBatchIsAppliedInOrder) {
  RemoteFolder folder;
  folder.Deliver(folder.MakeEntries("a", 3), MakePeer());
  folder.Deliver(folder.MakeEntries("b", 2), MakePeer());
  ASSERT_TRUE(folder.WaitRemoteIdle());
  folder.OnCore([](RemoteController& c) {
    EXPECT_EQ(c.applied, (std::vector<std::string>{"a0", "a1", "a2", "b0", "b1"}));
    EXPECT_EQ(c.GetPendingRemoteEntryCount(), 0u);
    EXPECT_TRUE(c.IsRemoteQueueIdle());
  });
  folder.OnCore([&](RemoteController&) {
    EXPECT_TRUE(folder.Listener().badSignatures.empty());
    EXPECT_GE(folder.Listener().mergesFinished, 1);
  });
}

// Two batches of 15,000: the first is taken whole, the second waits until
// at most 9,999 jobs live, so no more than one batch stands above 10,000.
TEST(SyncFilesControllerRemoteTest, TwoLargeBatchesKeepOneBatchAboveTheBound) {
  RemoteFolder folder;
  folder.OnCore([](RemoteController& c) {
    // A read-only folder of the oldest secrets, which have no key pair,
    // checks nothing while its setting asks for nothing: every entry counts
    // as verified.
    ShareContext& share = c.GetShare();
    share.key = FolderKey::Create("RQRSTUVWXYZ234567ABCDEFGHIJKLMNOP", 1);
    ASSERT_NE(share.key, nullptr);
    share.signFiles = 0;
    c.gate = false;
    c.applyEntries = false;
  });
  const std::shared_ptr<SyncPeer> peer = MakePeer();
  folder.Deliver(folder.MakeEntries("x", 15000, false), peer);
  folder.Deliver(folder.MakeEntries("y", 15000, false), peer);
  ASSERT_TRUE(WaitFor([&] {
    bool taken = false;
    folder.OnCore([&](RemoteController& c) {
      taken = c.made == 15000 && c.remoteFilesQueue.size() == 1 && c.remoteFilesQueue[0]->ready;
    });
    return taken;
  }));
  folder.OnCore([](RemoteController& c) {
    EXPECT_EQ(c.liveEntryJobs, 15000);
    EXPECT_EQ(c.GetPendingRemoteEntryCount(), 30000u);
    EXPECT_FALSE(c.IsRemoteQueueIdle());
    c.gate = true;
    c.QueueEntryJob(nullptr);
  });
  ASSERT_TRUE(folder.WaitRemoteIdle());
  folder.OnCore([](RemoteController& c) {
    EXPECT_EQ(c.made, 30000);
    EXPECT_LE(c.maxLiveJobs, 9999 + 15000);
    EXPECT_GT(c.maxLiveJobs, 15000 - 1);
    EXPECT_EQ(c.started, 30000);
  });
}

// Entries whose folder has not arrived wait in the merge tree, go on when
// it arrives, and what never finds its folder is flushed once the merge is
// over, with the peer asked for a full merge.
TEST(SyncFilesControllerRemoteTest, TheMergeTreeRestoresAndFlushes) {
  RemoteFolder folder;
  LogCapture log(0xFFFFFFFF);
  const std::shared_ptr<SyncPeer> peer = MakePeer();
  std::vector<std::unique_ptr<SyncFileEntry>> children;
  children.push_back(folder.MakeEntry("p/a", false));
  children.push_back(folder.MakeEntry("p/b", false));
  children.push_back(folder.MakeEntry("q/x", false));
  folder.Deliver(std::move(children), peer);
  ASSERT_TRUE(folder.WaitRemoteIdle());
  folder.OnCore([](RemoteController& c) {
    EXPECT_TRUE(c.applied.empty());
    EXPECT_EQ(c.GetMergeTree()->GetEntryCount(), 4u);
    // Parked entries keep downloads waiting, unless merging may not block them.
    EXPECT_FALSE(c.IsRemoteQueueIdle());
    ASSERT_TRUE(c.settings->SetValueFromText(TransferSettings::kMergeBlocksDownloads, "false"));
    EXPECT_TRUE(c.IsRemoteQueueIdle());
    ASSERT_TRUE(c.settings->SetValueFromText(TransferSettings::kMergeBlocksDownloads, "true"));
  });
  EXPECT_TRUE(log.Contains(
      "FC[T]: cannot insert entry from remote for path \"p/a\" for now, will try again later"));

  std::vector<std::unique_ptr<SyncFileEntry>> parent;
  parent.push_back(folder.MakeEntry("p", true));
  folder.Deliver(std::move(parent), peer);
  ASSERT_TRUE(folder.WaitRemoteIdle());
  folder.OnCore([&](RemoteController& c) {
    EXPECT_EQ(c.applied, (std::vector<std::string>{"p", "p/a", "p/b"}));
    EXPECT_EQ(c.GetMergeTree()->GetEntryCount(), 2u);
    EXPECT_FALSE(peer->IsFullMergeRequired());
    peer->SetFellBackToFullMerge(true);
    c.OnMergeFinished();
  });
  EXPECT_TRUE(
      log.Contains("FC[T]: last merge was a fallback from fast to full, need to recalc "
                   "fast merge list"));
  EXPECT_TRUE(log.Contains("FC[T]: restored 2 items from merge tree, 1 remaining"));
  EXPECT_TRUE(log.Contains("FC[T]: flushing merge tree with 1 remaining files"));
  folder.OnCore([&](RemoteController& c) {
    EXPECT_EQ(c.GetMergeTree()->GetEntryCount(), 1u);
    EXPECT_TRUE(c.GetMergeTree()->GetRoot().GetChildren().IsEmpty());
    EXPECT_EQ(c.GetMergeTree()->GetRoot().GetName(), c.GetFolderRootPath());
    EXPECT_TRUE(peer->IsFullMergeRequired());
    EXPECT_TRUE(c.IsRemoteQueueIdle());
    EXPECT_EQ(c.currentMergePeer, nullptr);
  });
}

// Batches that arrive before the folder is loaded or once it is stopping
// are dropped with a log line, and the peer is asked for a full merge.
TEST(SyncFilesControllerRemoteTest, BatchesOutsideTheControllersLifeAreDropped) {
  struct Case {
    const char* name;
    bool initialized;
    bool stopped;
    const char* state;
  };
  const Case cases[] = {
      {"before initialisation", false, false, "not initialized"},
      {"while shutting down", true, true, "shutting down"},
  };
  for (const Case& c : cases) {
    RemoteFolder folder;
    const std::shared_ptr<SyncPeer> peer = MakePeer();
    std::vector<std::unique_ptr<SyncFileEntry>> entries = folder.MakeEntries("f", 2);
    folder.OnCore([&](RemoteController& controller) {
      controller.initialized = c.initialized;
      if (c.stopped) controller.Shutdown();
    });
    LogCapture log(0xFFFFFFFF);
    folder.Deliver(std::move(entries), peer);
    folder.OnCore([&](RemoteController& controller) {
      EXPECT_TRUE(controller.remoteFilesQueue.empty()) << c.name;
      EXPECT_FALSE(controller.mergeInProgress) << c.name;
      EXPECT_EQ(controller.made, 0) << c.name;
    });
    EXPECT_TRUE(log.Contains(std::string("FC[T]: dropped 2 files from remote")) &&
                log.Contains(std::string("folder is ") + c.state))
        << c.name;
    EXPECT_TRUE(peer->IsFullMergeRequired()) << c.name;
  }
}

// ---- Tree hash

// The bencoded main dictionary of every entry of the tree, as "<path> <hex>"
// lines, parents before children.
std::string DumpMainDicts(SyncFilesController& c) {
  std::string text;
  for (SyncFileEntry::d_iterator walk(c.GetRootEntry()); walk.Current() != nullptr; walk.Next()) {
    const SyncFileEntry* entry = walk.Current();
    BencEntity dict(BENC_DICT);
    entry->WriteMainDict(dict, c.GetShare());
    ByteVector bytes;
    Bencoding::SerializeTo(bytes, dict);
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (uint8_t byte : bytes) {
      hex += kDigits[byte >> 4];
      hex += kDigits[byte & 15];
    }
    text += entry->GetRelativePath() + " " + hex + "\n";
  }
  return text;
}

// The tree hash of 11 entries as python3 works it out with hashlib: a leaf
// is its own digest, a folder the digest of its own digest and its
// children's digest, children in byte order with a proper prefix first, the
// folder's hash the root's children digest, empty for an empty root.
const char kTreeHashScript[] = R"(
import hashlib, sys
own, children = {}, {'': []}
for line in open(sys.argv[1], encoding='utf-8', errors='surrogateescape').read().split('\n'):
    if not line: continue
    path, hexdict = line.rsplit(' ', 1)
    own[path] = hashlib.sha1(bytes.fromhex(hexdict)).digest()
    children.setdefault(path, [])
    parent = path.rsplit('/', 1)[0] if '/' in path else ''
    children[parent].append(path)
def name(p): return p.rsplit('/', 1)[-1].encode('utf-8', 'surrogateescape')
def value(p):
    if not children[p]: return own[p]
    return hashlib.sha1(own[p] + kids(p)).digest()
def kids(p):
    return hashlib.sha1(b''.join(value(c) for c in sorted(children[p], key=name))).digest()
print(kids('').hex() if children[''] else '')
)";

std::string PythonTreeHash(const TempFolder& temp, const std::string& dump) {
  const std::string script = temp.Write("treehash.py", kTreeHashScript);
  const std::string input = temp.Write("entries.txt", dump);
  const ToolResult result = RunTool({"python3", script, input});
  EXPECT_EQ(result.exitCode, 0);
  std::string out = result.output;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The hash the task logged last ("" when it logged none).
std::string LoggedHash(const LogCapture& log) {
  const std::string prefix = "FC[T]: end calculating tree hash - ";
  std::string hash = "none";
  for (const std::string& line : log.Lines()) {
    const size_t at = line.find(prefix);
    if (at != std::string::npos) hash = Lower(line.substr(at + prefix.size()));
  }
  return hash;
}

// Runs the task now and waits for the end of its computation.
void RunTreeHash(RemoteFolder& folder, const LogCapture& log) {
  const auto ends = [&log] {
    size_t count = 0;
    for (const std::string& line : log.Lines()) {
      if (line.find("FC[T]: end calculating tree hash") != std::string::npos) ++count;
    }
    return count;
  };
  const size_t before = ends();
  folder.OnCore([](RemoteController& c) { c.treeHashTask->ForceRun("test"); });
  ASSERT_TRUE(WaitFor([&] { return ends() > before; }));
  folder.OnCore([](RemoteController&) {});
}

int Updates(RemoteFolder& folder) {
  int count = 0;
  folder.OnCore([&](RemoteController&) { count = folder.Listener().treeHashUpdates; });
  return count;
}

TEST(SyncFilesControllerTreeHashTest, TheHashFollowsTheRulesOfTheTree) {
  RemoteFolder folder;
  TempFolder temp;
  LogCapture log(0xFFFFFFFF);
  RunTreeHash(folder, log);
  EXPECT_EQ(LoggedHash(log), "");
  EXPECT_EQ(PythonTreeHash(temp, ""), "");
  EXPECT_EQ(Updates(folder), 0);

  // Upper case before lower, '_' between them, a proper prefix first, a
  // name above 0x7F last.
  const char* const paths[] = {"b", "B",   "_",     "ab",         "ab c", "abc",
                               "d", "d/x", "d/x/1", "d/\xc3\xa4", "d/a"};
  folder.OnCore([&](RemoteController& c) {
    ASSERT_EQ(c.GetShare().GetHashingMode(), 1);
    for (const char* path : paths) {
      const PathVector vector = PathVector::FromString(path, '/');
      const bool isFolder = std::string(path) == "d" || std::string(path) == "d/x";
      const SyncFileEntry detached =
          isFolder
              ? SyncFileEntry(c.GetShare(), vector, SyncFileEntry::kTypeFolder)
              : SyncFileEntry(c.GetShare(), vector, ByteVector(), 0, 0, SyncFileEntry::kTypeEmpty);
      SyncFileEntry* added = c.GetTree().InsertEntryCopy(detached);
      ASSERT_NE(added, nullptr) << path;
      added->SetOTime(5);
      added->SetMTime(1700000000);
    }
  });
  std::string dump;
  folder.OnCore([&](RemoteController& c) { dump = DumpMainDicts(c); });
  RunTreeHash(folder, log);
  const std::string expected = PythonTreeHash(temp, dump);
  EXPECT_EQ(expected.size(), 40u);
  EXPECT_EQ(LoggedHash(log), expected);
  EXPECT_EQ(Updates(folder), 1);

  // A change of one deep entry changes the hash the same way.
  folder.OnCore([&](RemoteController& c) {
    SyncFileEntry* entry = c.FindEntry("d/x/1");
    ASSERT_NE(entry, nullptr);
    entry->SetMTime(1700000100);
    dump = DumpMainDicts(c);
  });
  RunTreeHash(folder, log);
  EXPECT_EQ(LoggedHash(log), PythonTreeHash(temp, dump));
  EXPECT_EQ(Updates(folder), 2);

  // Computed again over the same tree: no notice.
  folder.OnCore([](RemoteController& c) { c.FindEntry("b")->MarkTreeHashStale(); });
  RunTreeHash(folder, log);
  EXPECT_EQ(Updates(folder), 2);
}

// The task waits while remote work is pending and while the first
// periodic scan has not finished, and says why.
TEST(SyncFilesControllerTreeHashTest, TheTaskIsPostponedWhileWorkIsPending) {
  RemoteFolder folder;
  struct Case {
    const char* reason;
    std::function<void(RemoteController&)> set;
    std::function<void(RemoteController&)> clear;
  };
  const Case cases[] = {
      {"postponed, processing remote files", [](RemoteController& c) { ++c.liveEntryJobs; },
       [](RemoteController& c) { --c.liveEntryJobs; }},
      {"postponed, processing remote files",
       [](RemoteController& c) {
         c.GetMergeTree()->InsertEntryCopy(SyncFileEntry(
             c.GetShare(), PathVector::FromString("m/n", '/'), SyncFileEntry::kTypeFolder));
       },
       [](RemoteController& c) { c.ResetMergeTree(); }},
      {"postponed, initial scan", [](RemoteController& c) { c.initialPeriodic = true; },
       [](RemoteController& c) { c.initialPeriodic = false; }},
  };
  for (const Case& item : cases) {
    LogCapture log(0xFFFFFFFF);
    folder.OnCore([&](RemoteController& c) {
      item.set(c);
      c.treeHashTask->ForceRun("test");
    });
    ASSERT_TRUE(WaitFor([&] {
      bool armed = false;
      folder.OnCore([&](RemoteController& c) {
        armed = !c.treeHashTask->IsRunning() && c.treeHashTask->IsArmed();
      });
      return armed;
    }));
    folder.OnCore([&](RemoteController& c) {
      EXPECT_EQ(c.treeHashTask->GetReason(), item.reason);
      c.treeHashTask->Cancel();
      item.clear(c);
    });
    EXPECT_FALSE(log.Contains("FC[T]: start calculating tree hash")) << item.reason;
  }
}

// A save while the hash is being calculated does not arm the task again:
// the calculation under way takes the stale entries, and a second run would
// only log the same hash once more. A change after it ended is armed by the
// next save.
TEST(SyncFilesControllerTreeHashTest, ASaveDuringTheCalculationDoesNotArmItAgain) {
  RemoteFolder folder;
  LogCapture log(0xFFFFFFFF);
  folder.OnCore([](RemoteController& c) {
    ASSERT_NE(c.GetTree().InsertEntryCopy(SyncFileEntry(
                  c.GetShare(), PathVector::FromString("f", '/'), SyncFileEntry::kTypeFolder)),
              nullptr);
    c.treeHashTask->ForceRun("test");
    c.treeHashTask->OnRunRequest();
    ASSERT_TRUE(c.treeHashTask->IsRunning());
    c.SaveFiles(false, true);
    EXPECT_FALSE(c.treeHashTask->IsArmed());
  });
  ASSERT_TRUE(WaitFor([&] {
    bool done = false;
    folder.OnCore([&](RemoteController& c) { done = !c.treeHashTask->IsRunning(); });
    return done;
  }));
  folder.OnCore([](RemoteController& c) {
    EXPECT_TRUE(c.GetTree().GetRoot().IsTreeHashCurrent());
    c.SaveFiles(false, true);
    EXPECT_FALSE(c.treeHashTask->IsArmed());
    ASSERT_NE(c.GetTree().InsertEntryCopy(SyncFileEntry(
                  c.GetShare(), PathVector::FromString("g", '/'), SyncFileEntry::kTypeFolder)),
              nullptr);
    c.SaveFiles(false, true);
    EXPECT_TRUE(c.treeHashTask->IsArmed());
    EXPECT_EQ(c.treeHashTask->GetReason(), "new files");
    c.treeHashTask->Cancel();
  });
  size_t ends = 0;
  for (const std::string& line : log.Lines()) {
    ends += line.find("FC[T]: end calculating tree hash - ") != std::string::npos;
  }
  EXPECT_EQ(ends, 1u);
}

// merge_full_availability on: no task, the tree hashes when read; off
// again: a task once more.
TEST(SyncFilesControllerTreeHashTest, FullAvailabilityMergingHashesOnDemand) {
  RemoteFolder folder;
  folder.OnCore([](RemoteController& c) {
    ASSERT_TRUE(c.settings->SetValueFromText(TransferSettings::kMergeFullAvailability, "true"));
    EXPECT_EQ(c.treeHashTask, nullptr);
    SyncFileEntry* added = c.GetTree().InsertEntryCopy(
        SyncFileEntry(c.GetShare(), PathVector::FromString("f", '/'), SyncFileEntry::kTypeFolder));
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(c.GetTree().CalcEntryTreeHash(false).size(), 20u);
    EXPECT_TRUE(c.GetTree().GetRoot().IsTreeHashCurrent());
    ASSERT_TRUE(c.settings->SetValueFromText(TransferSettings::kMergeFullAvailability, "false"));
    EXPECT_NE(c.treeHashTask, nullptr);
  });
}

}  // namespace

namespace {

// Counts the tree-hash notices; read on the core thread.
class HashListener : public FilesControllerListenerStub {
 public:
  void OnTreeHashUpdated() override { ++updates; }
  int updates = 0;
};

size_t CountLines(const LogCapture& log, const std::string& text) {
  size_t count = 0;
  for (const std::string& line : log.Lines()) {
    if (line.find(text) != std::string::npos) ++count;
  }
  return count;
}

// A rescan of a folder that did not change leaves the hash as it was: the
// next computation sends no notice.
TEST(SyncFilesControllerTreeHashTest, ARescanOfAnUnchangedFolderSendsNoNotice) {
  HashListener listener;
  ScanFolderFixture fixture;
  ASSERT_EQ(mkdir(fixture.Path("sub").c_str(), 0755), 0);
  fixture.AddEntry("sub", true);
  fixture.AddEntry("sub/a", false);
  fixture.AddEntry("b", false);
  LogCapture log(0xFFFFFFFF);
  const auto computeHash = [&] {
    const size_t before = CountLines(log, "FC[T]: end calculating tree hash");
    fixture.OnCore([](SyncFilesController& c) { c.treeHashTask->ForceRun("test"); });
    ASSERT_TRUE(
        WaitFor([&] { return CountLines(log, "FC[T]: end calculating tree hash") > before; }));
  };
  fixture.OnCore([&](SyncFilesController& c) {
    c.SetListener(&listener);
    c.RegisterTasks();
  });
  computeHash();
  fixture.RunScan();
  fixture.RunScan();
  computeHash();
  int updates = 0;
  fixture.OnCore([&](SyncFilesController& c) {
    updates = listener.updates;
    c.SetListener(nullptr);
  });
  EXPECT_EQ(updates, 1);
  EXPECT_EQ(CountLines(log, "FC[T]: finished periodic scan"), 2u);
}

// A task whose run-request turn, once per pass of the core loop, runs a
// function of the test's: it sees every pause of a run that yields at each
// step, however long the test's own thread waits for its turn.
class PassHook final : public BaseTask {
 public:
  explicit PassHook(std::function<void()> onPass) : onPass_(std::move(onPass)) {}
  void OnTick() override {}
  void OnRunRequest() override { onPass_(); }

 private:
  std::function<void()> onPass_;
};

// A run during which an entry it already hashed changes ends with the
// marker (0x01 and zeros) as the folder's hash; the next run gives the hash
// of the changed tree.
TEST(SyncFilesControllerTreeHashTest, ATreeChangedDuringTheRunGivesTheMarker) {
  RemoteFolder folder;
  TempFolder temp;
  folder.OnCore([](RemoteController& c) {
    for (int i = 0; i < 3000; ++i) {
      const PathVector path =
          PathVector::FromString("d" + std::to_string(i % 30) + "/f" + std::to_string(i), '/');
      SyncFileEntry detached(c.GetShare(), path, ByteVector(), 0, 0, SyncFileEntry::kTypeEmpty);
      detached.SetMTime(1700000000);
      ASSERT_NE(c.GetTree().InsertEntryCopy(detached), nullptr);
    }
  });
  LogCapture log(0xFFFFFFFF);
  RunTreeHash(folder, log);
  bool changedDuringRun = false;
  std::unique_ptr<PassHook> hook;
  folder.OnCore([&](RemoteController& c) {
    // Work for the run in the folder it hashes last ("d9").
    c.FindEntry("d9/f9")->SetMTime(1700000100);
    hook = std::make_unique<PassHook>([&changedDuringRun, &c] {
      // Past the start of the walk: the root took its mark. The folder
      // hashed first ("d0") is done by now: a change there leaves its stale
      // mark behind the run.
      if (changedDuringRun || !c.GetTree().IsHashCalcRunning() ||
          c.GetTree().GetRoot().NeedsChildrenTreeHashRecalc())
        return;
      c.FindEntry("d0/f30")->SetMTime(1700000001);
      changedDuringRun = true;
    });
  });
  RunTreeHash(folder, log);
  folder.OnCore([&](RemoteController&) { hook.reset(); });
  ASSERT_TRUE(changedDuringRun);
  EXPECT_EQ(LoggedHash(log), "01" + std::string(38, '0'));
  std::string dump;
  folder.OnCore([&](RemoteController& c) { dump = DumpMainDicts(c); });
  RunTreeHash(folder, log);
  EXPECT_EQ(LoggedHash(log), PythonTreeHash(temp, dump));
}

// Setting changes reach what owns them: leaving always-full merging
// rebuilds the fast merge list, fs_enable_meta is copied to the share.
TEST(SyncFilesControllerTreeHashTest, SettingChangesReachTheirOwners) {
  RemoteFolder folder;
  LogCapture log(0xFFFFFFFF);
  folder.OnCore([](RemoteController& c) {
    ASSERT_TRUE(c.settings->SetValueFromText(TransferSettings::kMergeFull, "1"));
    ASSERT_TRUE(c.settings->SetValueFromText(TransferSettings::kMergeFull, "0"));
    ASSERT_TRUE(c.settings->SetValueFromText(TransferSettings::kFsEnableMeta, "false"));
    EXPECT_FALSE(c.GetShare().metadataEnabled);
    ASSERT_TRUE(c.settings->SetValueFromText(TransferSettings::kFsEnableMeta, "true"));
    EXPECT_TRUE(c.GetShare().metadataEnabled);
  });
  EXPECT_EQ(CountLines(log,
                       "FC[T]: switching merge from always full to 0, need to recalc fast "
                       "merge list"),
            1u);
}

}  // namespace
