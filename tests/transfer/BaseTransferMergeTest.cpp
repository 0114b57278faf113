#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../support/HexBytes.h"
#include "../support/InProcPeerTunnel.h"
#include "../support/LogCapture.h"
#include "../support/PeerMessageRecorder.h"
#include "../support/RunProgram.h"
#include "../support/TransferEventRecorder.h"
#include "core/ConcurrentMergeController.h"
#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/CoreState.h"
#include "core/FilesAvailability.h"
#include "core/FolderKey.h"
#include "core/FolderState.h"
#include "core/FullFilesAvailability.h"
#include "core/PeerMessageConnection.h"
#include "core/ScheduledTask.h"
#include "core/SettingsRecords.h"
#include "core/SyncFolderMergeController.h"
#include "core/SyncManager.h"
#include "core/SyncMessageThread.h"
#include "core/SyncPeer.h"
#include "core/SyncSecret.h"
#include "core/TransferSettings.h"
#include "core/TransferWarningPeerTimeDiff.h"
#include "fs/FileEntryIterators.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "fs/storage/PeerIDStorage.h"
#include "fs/util/PathVector.h"
#include "logging/LogCategory.h"
#include "util/BencodedDict.h"
#include "util/Bencoding.h"
#include "util/string/HexText.h"

namespace {

PeerID TransferMergePeerId(uint8_t last) {
  uint8_t bytes[20] = {0x20, 0x54, 0x4D};
  bytes[18] = 0xB0;
  bytes[19] = last;
  return PeerID::FromBytes(bytes, sizeof bytes);
}

using TransferMergeFarEnd = PeerMessageRecorder;

// The peer's state task: counts its runs.
struct TransferMergeStateTask {
  bool Run() {
    ++runs;
    return true;
  }
  int runs = 0;
};

// A folder transfer with a files controller on an entry tree and one peer
// of the folder, reached through in-process pipes: the test plays the other
// agent at the pipes' far ends.
class BaseTransferMergeTest : public ::testing::Test, protected InProcPeerTunnel {
 protected:
  BaseTransferMergeTest()
      : InProcPeerTunnel(TransferMergePeerId(1), TransferMergePeerId(2)),
        log_(LogCategory::kMergeController | LogCategory::kNetwork | 0x80000000u) {
    SyncMessageThread::Instance().SetStopFlag(false);
    UpdateCachedClocks();
    TransferSettings::RegisterDefaults(*settings_);
    std::shared_ptr<FolderKey> key = FolderKey::FromSecretString(SyncSecret::GenerateNew(), 2);
    key->SetPeerID(local_);
    share_->SetFolderKey(key, settings_);
    share_->logTag = ByteVector("F", 1);
    // Merges wait while the folder indexes first; this one indexes nothing.
    EXPECT_TRUE(settings_->SetValueFromText(TransferSettings::kPrioritizeInitialIndexing, "false"));
    files_ = std::make_shared<SyncFilesController>(settings_, share_);
    files_->SetRootPath("/data/merge-folder");
    files_->InitEntryTrees(share_, '/');
    // Peers are answered only by a loaded files controller.
    files_->initialized = true;
    transfer_.settings = settings_;
    transfer_.filesController = files_;
    bool announce = false;
    peer_ = transfer_.AddOrUpdatePeer(remote_, std::nullopt, SockAddr::FromIPv4(0x7F000001, 4000),
                                      TRANSPORT::TCP, PeerVersion(4, 1, 0), ByteVector(),
                                      SyncPeer::kStoredPeer, announce);
  }
  ~BaseTransferMergeTest() override {
    for (const auto& connection : connections_) connection->Close();
    transfer_.Shutdown();
  }

  // A merge connection the other agent opened to the transfer; the test
  // writes on near and hears at far_.
  std::shared_ptr<PeerMessageConnection> Incoming(const std::shared_ptr<SyncPeer>& owner) {
    auto near = std::make_shared<PeerMessageConnection>(peer_, &far_, "other agent");
    bool up = false;
    EXPECT_TRUE(near->Connect([&up](PeerMessageConnection*) { up = true; }));
    EXPECT_TRUE(Until([&] { return up && incomingSocket_ != nullptr; }));
    auto incoming = std::make_shared<PeerMessageConnection>(owner, &transfer_, "incoming merge");
    incoming->AttachIncoming(std::move(incomingSocket_));
    connections_.push_back(near);
    connections_.push_back(incoming);
    near_ = near;
    return incoming;
  }
  void Say(const std::string& text) {
    bool parsed = false;
    BencEntity message = BencodedDict::Parse(text.data(), text.size(), &parsed);
    ASSERT_TRUE(parsed) << text;
    near_->Send(message.AsDict());
  }
  static std::string Name(const BencEntity& message) { return message.AsDict().GetString("m"); }
  // "SF[<folder tag>]" and, with the peer's short tag, " [B002]".
  std::string Sf(bool withPeer = true) const {
    const ByteVector& tag = transfer_.GetLogTag();
    return "SF[" + std::string(tag.begin(), tag.end()) + "]" + (withPeer ? " [B002]" : "");
  }
  void SayDict(const BencEntity& message) { near_->Send(message.AsDict()); }
  // The transfer opens its state sync to the peer and sends "get_root" as
  // the merge's master; the test answers at far_.
  std::shared_ptr<PeerMessageConnection> OpenStateSync() {
    auto connection = std::make_shared<PeerMessageConnection>(peer_, &transfer_, "state sync");
    peer_->StateSyncConnection() = connection;
    connections_.push_back(connection);
    EXPECT_TRUE(connection->Connect());
    EXPECT_TRUE(Until([&] { return incomingSocket_ != nullptr; }));
    auto far = std::make_shared<PeerMessageConnection>(nullptr, &far_, "other agent");
    far->AttachIncoming(std::move(incomingSocket_));
    connections_.push_back(far);
    near_ = far;
    // The transfer says who it is first; the merge's messages follow.
    EXPECT_TRUE(Until([&] { return far_.messages.size() >= 2; }));
    if (!far_.messages.empty() && Name(far_.messages[0]) == "id") {
      far_.messages.erase(far_.messages.begin());
    }
    return connection;
  }
  // The slave's "root" with the given tree hash.
  BencEntity Root(const ByteVector& hash) const {
    BencEntity root(BENC_DICT);
    root.AsDict().InsertString("m", "root");
    root.AsDict().InsertByteVector("hash", hash);
    root.AsDict().InsertInt64("time", CachedWallClockSeconds());
    return root;
  }
  const ByteVector& TreeHash() { return files_->GetTree().CalcEntryTreeHash(true); }
  // The slave's "have_pieces" with bits, holding the master's bits already
  // (so the master answers nothing).
  void SayHavePieces(const ByteVector& bits) {
    BencEntity havePieces(BENC_DICT);
    havePieces.AsDict().InsertString("m", "have_pieces");
    havePieces.AsDict().InsertByteVector("hash", ByteVector(std::string(32, 'p').data(), 32));
    havePieces.AsDict().InsertByteVector("bitlist", bits);
    havePieces.AsDict().InsertByteVector(
        "prev_hash", files_->GetTree().GetAvailabilityDigest(PeerVersion(4, 1, 0).Packed()));
    SayDict(havePieces);
  }

  // A file of three pieces that is not on disk here.
  SyncFileEntry* AddMissingFile(const std::string& name) {
    SyncFileEntry detached(*share_, PathVector::FromString(name, '/'),
                           ByteVector(std::string(20, 'c').data(), 20), 3, 3 * 16384,
                           SyncFileEntry::kTypeFile);
    detached.SetOwner(1);
    detached.SetOTime(7);
    detached.SetMTime(100);
    return files_->GetTree().InsertEntryCopy(detached);
  }
  void GiveStateTask() {
    peer_->stateSyncTask = std::make_shared<ScheduledTask>(
        600,
        std::make_unique<
            ScheduledTaskCallback<TransferMergeStateTask, &TransferMergeStateTask::Run>>(
            &stateTask_),
        "state sync");
  }
  std::string GetRoot() const {
    return "d16:force_full_mergei0e4:hash32:" + std::string(32, 'h') + "1:m8:get_root4:timei" +
           std::to_string(CachedWallClockSeconds()) + "ee";
  }

  ScopedCoreLock lock_;
  LogCapture log_;
  std::shared_ptr<TransferSettings> settings_ = std::make_shared<TransferSettings>(nullptr);
  std::shared_ptr<ShareContext> share_ = std::make_shared<ShareContext>();
  std::shared_ptr<SyncFilesController> files_;
  InProcTunnelTransfer transfer_{this};
  std::shared_ptr<SyncPeer> peer_;
  TransferMergeFarEnd far_;
  std::shared_ptr<PeerMessageConnection> near_;
  std::vector<std::shared_ptr<PeerMessageConnection>> connections_;
  TransferMergeStateTask stateTask_;
};

TEST_F(BaseTransferMergeTest, ASlaveMergeAnswersAndItsEndReachesThePeer) {
  const auto incoming = Incoming(peer_);
  Say(GetRoot());
  const bool gotRoot = Until([&] { return !far_.messages.empty(); });
  ASSERT_TRUE(gotRoot);
  EXPECT_EQ(Name(far_.messages[0]), "root");
  ASSERT_NE(transfer_.FindMerge(incoming.get()), nullptr);
  EXPECT_EQ(transfer_.GetMergeController().GetActiveCount(), 1u);
  EXPECT_FALSE(transfer_.IsIdle());

  // A message the merge does not know ends it with its code on the peer.
  Say("d1:m1:xe");
  ASSERT_TRUE(Until([&] { return transfer_.FindMerge(incoming.get()) == nullptr; }));
  EXPECT_EQ(peer_->GetLastError(), 1000000000301LL);
  EXPECT_EQ(peer_->GetLastErrorMessage(), "Invalid message got from remote.");
  EXPECT_TRUE(log_.Contains(Sf() +
                            ": New sync peer error found (code:1000000000301, msg:Invalid message "
                            "got from remote., oldCode:0)"));
  EXPECT_TRUE(log_.Contains(Sf() + ": State sync finished"));
  EXPECT_TRUE(transfer_.GetMergeController().IsIdle());
  // The other agent learns the end from the connection's close.
  EXPECT_TRUE(Until([&] { return far_.closes == 1; }));
}

TEST_F(BaseTransferMergeTest, APeerOfAnotherFolderMakesNoMerge) {
  // The same agent, but as a peer of another transfer.
  InProcTunnelTransfer other(this);
  const auto stranger =
      std::make_shared<SyncPeer>(nullptr, remote_, &other, SyncPeer::kStoredPeer, nullptr);
  for (const char* message : {"get_root", "files"}) {
    const auto incoming = Incoming(stranger);
    Say(message == std::string("files") ? "d5:filesle1:m5:filese" : GetRoot());
    ASSERT_TRUE(Until([&] { return incoming->GetCallback() == nullptr; })) << message;
    EXPECT_EQ(transfer_.FindMerge(incoming.get()), nullptr) << message;
    EXPECT_TRUE(transfer_.GetMergeController().IsIdle()) << message;
    EXPECT_TRUE(far_.messages.empty()) << message;
  }
  EXPECT_TRUE(log_.Contains(Sf(false) + ": merge request from an unknown peer, closing"));
  stranger->Detach();
}

TEST_F(BaseTransferMergeTest, DeclinedRequestsCloseTheConnection) {
  const struct {
    const char* name;
    TransferSettings::Key key;
    const char* value;
    const char* line;
  } cases[] = {
      {"merge disabled", TransferSettings::kMergeEnabled, "false",
       ": decline merge request, merge is disabled"},
      {"indexing first", TransferSettings::kPrioritizeInitialIndexing, "true",
       ": decline merge request due to initial indexing policy"},
  };
  // Indexing goes first always, whatever the scans do, once it is on.
  ASSERT_TRUE(
      settings_->SetValueFromText(TransferSettings::kPrioritizeInitialIndexingMode, "1073741824"));
  for (const auto& c : cases) {
    ASSERT_TRUE(settings_->SetValueFromText(c.key, c.value)) << c.name;
    const auto incoming = Incoming(peer_);
    Say(GetRoot());
    ASSERT_TRUE(Until([&] { return incoming->GetCallback() == nullptr; })) << c.name;
    EXPECT_TRUE(log_.Contains(Sf() + c.line)) << c.name;
    EXPECT_EQ(transfer_.FindMerge(incoming.get()), nullptr) << c.name;
    ASSERT_TRUE(settings_->SetValueFromText(
        c.key, c.key == TransferSettings::kMergeEnabled ? "true" : "false"));
  }
}

TEST_F(BaseTransferMergeTest, TheStateSyncConnectionOpensTheMergeAsMaster) {
  auto connection = std::make_shared<PeerMessageConnection>(peer_, &transfer_, "state sync");
  peer_->StateSyncConnection() = connection;
  connections_.push_back(connection);
  ASSERT_TRUE(connection->Connect());
  ASSERT_TRUE(Until([&] { return incomingSocket_ != nullptr; }));
  auto far = std::make_shared<PeerMessageConnection>(nullptr, &far_, "other agent");
  far->AttachIncoming(std::move(incomingSocket_));
  connections_.push_back(far);
  // This agent says who it is before the merge's first request.
  ASSERT_TRUE(Until([&] { return far_.messages.size() >= 2; }));
  EXPECT_EQ(Name(far_.messages[0]), "id");
  EXPECT_EQ(Name(far_.messages[1]), "get_root");
  SyncFolderMergeController* merge = transfer_.FindMerge(connection.get());
  ASSERT_NE(merge, nullptr);
  EXPECT_TRUE(merge->IsMaster());
  // The master's merge is not one the admission counts.
  EXPECT_EQ(transfer_.GetMergeController().GetActiveCount(), 0u);
}

TEST_F(BaseTransferMergeTest, EqualTreesTakeThePeersBitsAsItsFullAvailability) {
  ASSERT_TRUE(settings_->SetValueFromText(TransferSettings::kMergeFullAvailability, "true"));
  files_->GetTree().SetMergeFullAvailability(true);
  SyncFileEntry* file = AddMissingFile("f.bin");
  ASSERT_NE(file, nullptr);
  GiveStateTask();
  peer_->fullAvailabilityTime = CachedMonotonicSeconds() - 1000000;
  const ByteVector root = TreeHash();
  const auto connection = OpenStateSync();
  ASSERT_EQ(Name(far_.messages[0]), "get_root");

  SayDict(Root(root));
  ASSERT_TRUE(Until([&] { return far_.messages.size() == 2; }));
  ASSERT_EQ(Name(far_.messages[1]), "get_have_pieces");
  // The peer has none of the root and all of the file, seedable; it
  // already holds the master's bits, so the master answers nothing.
  const ByteVector bits = HexBytes("0201");
  SayHavePieces(bits);
  ASSERT_TRUE(Until([&] { return transfer_.FindMerge(connection.get()) == nullptr; }));

  FilesAvailability* availability = peer_->GetAvailability();
  ASSERT_NE(dynamic_cast<FullFilesAvailability*>(availability), nullptr);
  EXPECT_TRUE(availability->HasAllPieces(*file, true));
  EXPECT_TRUE(availability->IsSeedable(*file));
  EXPECT_EQ(availability->CountDownloadablePieces(*file, false, false), 3u);
  // The next merge offers the digest of the root hash and the bits.
  std::string digest;
  ASSERT_TRUE(
      RunProgram({"python3", "-c",
                  "import hashlib,sys;print(hashlib.new(sys.argv[1],bytes.fromhex(sys.argv[2]"
                  ")+bytes.fromhex(sys.argv[3])).hexdigest(),end='')",
                  peer_->StateHash(0).size() == 20 ? "sha1" : "sha256",
                  LowerHex(root.data(), root.size()), LowerHex(bits.data(), bits.size())},
                 digest));
  EXPECT_EQ(LowerHex(peer_->StateHash(0).data(), peer_->StateHash(0).size()), digest);
  EXPECT_EQ(peer_->StateHash(1), root);
  EXPECT_EQ(peer_->StateHash(2), root);
  EXPECT_TRUE(log_.Contains(Sf() + ": Parsing availability info AvailabilityInfoV4"));
  // The synchronisation completed: nothing is tried again.
  EXPECT_EQ(peer_->stateSyncTask->GetReason(), "");
}

// The peer's bits may say that it set a file aside as locked: with
// transfer_job_skip_locked_files this agent sets its own change of the file
// aside too.
TEST_F(BaseTransferMergeTest, APeersSkipMarkSetsTheLocalChangeAsideWhenTheFolderSkipsLockedFiles) {
  for (const bool skipLocked : {true, false}) {
    SCOPED_TRACE(skipLocked ? "skipping locked files" : "not skipping");
    ASSERT_TRUE(settings_->SetValueFromText(TransferSettings::kMergeFullAvailability, "true"));
    ASSERT_TRUE(settings_->SetValueFromText(TransferSettings::kTransferJobSkipLockedFiles,
                                            skipLocked ? "true" : "false"));
    files_->GetTree().SetMergeFullAvailability(true);
    SyncFileEntry* file = AddMissingFile(skipLocked ? "on.bin" : "off.bin");
    ASSERT_NE(file, nullptr);
    GiveStateTask();
    peer_->fullAvailabilityTime = CachedMonotonicSeconds() - 1000000;
    const ByteVector root = TreeHash();
    far_.messages.clear();
    const auto connection = OpenStateSync();
    ASSERT_EQ(Name(far_.messages[0]), "get_root");
    SayDict(Root(root));
    ASSERT_TRUE(Until([&] { return far_.messages.size() == 2; }));
    ASSERT_EQ(Name(far_.messages[1]), "get_have_pieces");
    // The root has none; the file has none and is marked set aside.
    ByteVector bits = HexBytes("02");
    for (SyncFileEntry::d_iterator it(&files_->GetTree().GetRoot()); it.Current() != nullptr;
         it.Next()) {
      bits.push_back(it.Current() == file ? 0x42 : 0x02);
    }
    SayHavePieces(bits);
    ASSERT_TRUE(Until([&] { return transfer_.FindMerge(connection.get()) == nullptr; }));
    EXPECT_TRUE(log_.Contains(Sf() + ": Parsing availability info AvailabilityInfoV4"));
    EXPECT_EQ(file->HasFlag(1, SyncFileEntry::kIgnoredModified), skipLocked);
  }
}

TEST_F(BaseTransferMergeTest, AMergeThatLeftWorkArmsThePeersStateTask) {
  const struct {
    const char* name;
    bool fullAvailability;
    bool equalRoots;
    // Empty: the slave closes after the master's first answer.
    const char* bits;
    bool armed;
  } cases[] = {
      {"equal roots, no full availability", false, true, "", false},
      {"equal roots, no have_pieces came", true, true, "", true},
      {"equal roots, a damaged record", true, true, "10", true},
      {"different roots", false, false, "", true},
  };
  SyncFileEntry* file = AddMissingFile("f.bin");
  ASSERT_NE(file, nullptr);
  for (const auto& c : cases) {
    ASSERT_TRUE(settings_->SetValueFromText(TransferSettings::kMergeFullAvailability,
                                            c.fullAvailability ? "true" : "false"));
    GiveStateTask();
    peer_->fullAvailabilityTime = CachedMonotonicSeconds() - 1000000;
    peer_->StateHash(0) = ByteVector("kept", 4);
    far_.messages.clear();
    const auto connection = OpenStateSync();
    SayDict(Root(c.equalRoots ? TreeHash() : ByteVector(std::string(32, 'o').data(), 32)));
    ASSERT_TRUE(Until([&] {
      return far_.messages.size() == 2 || transfer_.FindMerge(connection.get()) == nullptr;
    })) << c.name;
    if (*c.bits != '\0') {
      BencEntity havePieces(BENC_DICT);
      havePieces.AsDict().InsertString("m", "have_pieces");
      havePieces.AsDict().InsertByteVector("hash", ByteVector(std::string(32, 'p').data(), 32));
      havePieces.AsDict().InsertByteVector("bitlist", HexBytes(c.bits));
      havePieces.AsDict().InsertByteVector(
          "prev_hash", files_->GetTree().GetAvailabilityDigest(PeerVersion(4, 1, 0).Packed()));
      SayDict(havePieces);
    } else {
      near_->Close();
    }
    ASSERT_TRUE(Until([&] { return transfer_.FindMerge(connection.get()) == nullptr; })) << c.name;
    EXPECT_EQ(peer_->stateSyncTask->GetReason(),
              c.armed ? "FinishStateSync - sync not completed" : "")
        << c.name << ::testing::PrintToString(log_.Lines());
    // Bits that were not read whole do not replace what the peer holds.
    EXPECT_EQ(peer_->StateHash(0), ByteVector("kept", 4)) << c.name;
    connection->Close();
  }
  EXPECT_TRUE(log_.Contains(Sf() + ": Invalid have_pieces info for entry"));
}

TEST_F(BaseTransferMergeTest, TheAnsweringSideArmsNoStateTask) {
  GiveStateTask();
  const auto incoming = Incoming(peer_);
  Say("d4:hash32:" + std::string(32, 'h') + "1:m8:get_root4:timei" +
      std::to_string(CachedWallClockSeconds()) + "ee");
  ASSERT_TRUE(Until([&] { return !far_.messages.empty(); }));
  near_->Close();
  ASSERT_TRUE(Until([&] { return transfer_.FindMerge(incoming.get()) == nullptr; }));
  EXPECT_EQ(peer_->stateSyncTask->GetReason(), "");
}

// The agent's allowed clock difference is 600 seconds while it lives.
struct MergeClockLimit {
  MergeClockLimit() : saved(CoreSettings().sync_max_time_diff.exchange(600)) {}
  ~MergeClockLimit() { CoreSettings().sync_max_time_diff.store(saved); }
  int32_t saved;
};

// The peer events of the transfer.
class MergePeerEventRecorder : public TransferEventRecorder {
 public:
  void OnPeerError(BaseTransfer*, SyncPeer* peer) override {
    events.push_back("OnPeerError:" + std::to_string(peer->GetLastError()));
  }
};

TEST_F(BaseTransferMergeTest, APeersNewErrorIsAnnouncedAndItsClockWarningFollowsIt) {
  MergeClockLimit limit;
  MergePeerEventRecorder recorder;
  ASSERT_TRUE(transfer_.AddListener({&recorder, "recorder"}));
  auto clockWarnings = [&] {
    size_t count = 0;
    for (const auto& error : transfer_.folderState->GetErrorList()) {
      const auto* warning = dynamic_cast<const TransferWarningPeerTimeDiff*>(error.get());
      if (warning != nullptr && warning->GetPeer() == remote_) ++count;
    }
    return count;
  };
  // Each row is one merge the peer asks, its clock that many seconds behind.
  const struct {
    const char* name;
    int64_t behind;
    SYNC_ERROR error;
    std::vector<std::string> events;
    size_t warnings;
  } merges[] = {
      {"clock off", 5000, SE_MC_EXCESSIVE_TIME_DIFF, {"OnPeerError:1000000000300"}, 1},
      {"still off", 5000, SE_MC_EXCESSIVE_TIME_DIFF, {}, 1},
      {"clock right", 0, SE_NO_ERROR, {"OnPeerError:0"}, 0},
      {"clock right again", 0, SE_NO_ERROR, {}, 0},
  };
  for (const auto& merge : merges) {
    recorder.events.clear();
    const auto incoming = Incoming(peer_);
    Say("d4:hash32:" + std::string(32, 'h') + "1:m8:get_root4:timei" +
        std::to_string(CachedWallClockSeconds() - merge.behind) + "ee");
    // The slave answers "root" either way; the master ends the exchange.
    ASSERT_TRUE(Until([&] { return !far_.messages.empty(); })) << merge.name;
    near_->Close();
    ASSERT_TRUE(Until([&] { return transfer_.FindMerge(incoming.get()) == nullptr; }))
        << merge.name;
    far_.messages.clear();
    EXPECT_EQ(peer_->GetLastError(), merge.error) << merge.name;
    EXPECT_EQ(recorder.events, merge.events) << merge.name;
    EXPECT_EQ(clockWarnings(), merge.warnings) << merge.name;
  }
  transfer_.RemoveListener(&recorder);
}

TEST_F(BaseTransferMergeTest, TheAgentWideClockErrorKeepsTheFolderWarningAway) {
  MergeClockLimit limit;
  SyncManager* manager = SyncManager::Create();
  manager->GetCoreState().AddError(BaseCoreError::kError, SE_MC_EXCESSIVE_TIME_DIFF, "clock", 0, 0);
  ASSERT_TRUE(manager->GetCoreState().IsErrorActive(SE_MC_EXCESSIVE_TIME_DIFF, false));
  const auto incoming = Incoming(peer_);
  Say("d4:hash32:" + std::string(32, 'h') + "1:m8:get_root4:timei" +
      std::to_string(CachedWallClockSeconds() - 5000) + "ee");
  ASSERT_TRUE(Until([&] { return !far_.messages.empty(); }));
  near_->Close();
  ASSERT_TRUE(Until([&] { return transfer_.FindMerge(incoming.get()) == nullptr; }));
  EXPECT_EQ(peer_->GetLastError(), SE_MC_EXCESSIVE_TIME_DIFF);
  EXPECT_TRUE(transfer_.folderState->GetErrorList().empty());
  // No files controller may outlive the core manager.
  transfer_.filesController.reset();
  files_.reset();
  SyncManager::Destroy();
}

}  // namespace

namespace {

// The end of the merge that held the folder exclusively lets the peers'
// downloads start; the end of one that did not says nothing.
TEST_F(BaseTransferMergeTest, TheEndOfAnExclusiveMergeWakesThePeersDownloads) {
  LogCapture core(LogCategory::kCore);
  for (const bool exclusive : {false, true}) {
    SCOPED_TRACE(exclusive);
    core.Clear();
    far_.messages.clear();
    const auto incoming = Incoming(peer_);
    Say(GetRoot());
    ASSERT_TRUE(Until([&] { return !far_.messages.empty(); }));
    if (exclusive) {
      ASSERT_TRUE(transfer_.GetMergeController().TryTakeExclusive(incoming));
    }
    Say("d1:m1:xe");
    ASSERT_TRUE(Until([&] { return transfer_.FindMerge(incoming.get()) == nullptr; }));
    EXPECT_EQ(core.Contains(Sf(false) + ": finished exclusive merge, notifying peers"), exclusive);
  }
}

// The files controller's report that the merged entries are applied lets the
// peers' downloads start unless another exclusive merge holds the folder.
TEST_F(BaseTransferMergeTest, TheAppliedMergeWakesThePeersDownloadsUnlessAnotherMergeHoldsIt) {
  LogCapture core(LogCategory::kCore);
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held);
    core.Clear();
    const auto incoming = Incoming(peer_);
    if (held) {
      ASSERT_TRUE(transfer_.GetMergeController().TryTakeExclusive(incoming));
    }
    transfer_.OnExclusiveMergeFinished();
    EXPECT_EQ(core.Contains(Sf(false) + ": finished exclusive merge, notifying peers"), !held);
    if (held) transfer_.GetMergeController().FinishMerge(incoming);
  }
}

}  // namespace

namespace {

// A peer's "files" that arrives while another merge holds the folder is not
// taken now: its merge ends and its connection closes at once, though the
// merge's last answer went out (the peer would wait for one until its
// connection timed out), and once the other merge ends the peer's state task
// runs at once, so that the peer asks again then rather than at its next
// state interval.
TEST_F(BaseTransferMergeTest, AFilesMessageTurnedAwayByAnotherMergeIsAskedAgainWhenThatEnds) {
  // A peer of a version before the id tables, whose entries travel in
  // their bencoded form with their owner's id.
  bool announce = false;
  const std::shared_ptr<SyncPeer> older = transfer_.AddOrUpdatePeer(
      TransferMergePeerId(3), std::nullopt, SockAddr::FromIPv4(0x7F000001, 4001), TRANSPORT::TCP,
      PeerVersion(2, 6, 0), ByteVector(), SyncPeer::kStoredPeer, announce);
  older->stateSyncTask = std::make_shared<ScheduledTask>(
      600,
      std::make_unique<ScheduledTaskCallback<TransferMergeStateTask, &TransferMergeStateTask::Run>>(
          &stateTask_),
      "state sync");
  SyncFileEntry* file = AddMissingFile("f.bin");
  ASSERT_NE(file, nullptr);
  file->SetOwner(share_->peerIds->Add(TransferMergePeerId(3)).first);
  BencEntity entry(BENC_DICT);
  file->SerializeToBencode(entry, *share_);
  const auto incoming = Incoming(older);
  Say(GetRoot());
  ASSERT_TRUE(Until([&] { return !far_.messages.empty(); }));
  ASSERT_EQ(Name(far_.messages[0]), "root");
  ConcurrentMergeController& admission = transfer_.GetMergeController();
  const auto other = std::make_shared<PeerMessageConnection>(peer_, &transfer_, "other merge");
  ASSERT_TRUE(admission.TryTakeExclusive(other));
  BencEntity files(BENC_DICT);
  files.AsDict().InsertString("m", "files");
  files.AsDict().InsertList("files")->AsList().Append(std::move(entry));
  SayDict(files);
  ASSERT_TRUE(Until([&] { return transfer_.FindMerge(incoming.get()) == nullptr; }))
      << ::testing::PrintToString(log_.Lines());
  EXPECT_TRUE(log_.Contains(
      Sf(false) +
      " [B003]: got 'files' message when already doing exclusive merge with another peer"))
      << ::testing::PrintToString(log_.Lines());
  EXPECT_TRUE(Until([&] { return far_.closes == 1; }));
  EXPECT_EQ(far_.messages.size(), 1u);
  // The peer's task waits while the other merge holds the folder.
  EXPECT_NE(older->stateSyncTask->GetReason(), "a busy merge ended");
  admission.FinishMerge(other);
  transfer_.OnExclusiveMergeFinished();
  EXPECT_EQ(older->stateSyncTask->GetReason(), "a busy merge ended");
}

}  // namespace
