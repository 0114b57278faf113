// The slave job over a plain files controller whose jobs stay queued: the
// commit it waits for, what it counts as complete, the steps after the
// files, the tree-changed abort, the move's result, its record keys and its
// scripts' folder; and the file errors a job sets aside.
#include "transfer/SlaveTransferJob.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/ListenerList.h"
#include "api/SyncCoreListener.h"
#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/FolderKey.h"
#include "core/PeerID.h"
#include "core/PeerMessageConnection.h"
#include "core/PeerVersion.h"
#include "core/RunContext.h"
#include "core/SyncMessageThread.h"
#include "core/SyncPeer.h"
#include "core/SyncSecret.h"
#include "core/TransferSettings.h"
#include "fs/FileEntryFSError.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesControllerVirtual.h"
#include "fs/jobs/ApplyRootACLJob.h"
#include "fs/jobs/FileEntryJob.h"
#include "fs/storage/PeerIDStorage.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "logging/LogCategory.h"
#include "net/util/SockAddr.h"
#include "support/BencBuilders.h"
#include "support/FakeFilesController.h"
#include "support/InProcPeerTunnel.h"
#include "support/JobRecord.h"
#include "support/LogCapture.h"
#include "support/PeerMessageRecorder.h"
#include "support/ScopedEnv.h"
#include "support/TempFolder.h"
#include "util/BencStreamWriter.h"
#include "util/BencodedDict.h"
#include "util/CoUtil.h"

namespace {

class SlaveSkipListener : public SyncCoreListener {
 public:
  void OnFileSkipped(BaseTransfer*, const std::string& path, const std::string& reason) override {
    skipped.push_back(path + ": " + reason);
  }
  std::vector<std::string> skipped;
};

struct SlaveLock {
  SlaveLock() {
    SyncMessageThread::Instance().SetStopFlag(false);
    UpdateCachedClocks();
  }
  ScopedCoreLock lock;
};

class SlaveTransferJobTest : protected SlaveLock, public ::testing::Test {
 protected:
  SlaveTransferJobTest() : log_(LogCategory::kCore | LogCategory::kFiles) {
    job_.filesController = fake_.Shared();
    job_.folderKey = fake_.Share().key;
    fake_.Controller().SetListener(&job_);
    ListenerList<SyncCoreListener*>::Core().Add(
        ListenerList<SyncCoreListener*>::Entry(&skips_, "skips"));
    job_.AddCoreListeners();
  }
  ~SlaveTransferJobTest() override {
    ListenerList<SyncCoreListener*>::Core().Remove(&skips_);
    ListenerList<SyncCoreListener*>::Core().Compact();
    fake_.Controller().SetListener(nullptr);
    job_.filesController.reset();
  }

  std::string Tag() const {
    const ByteVector& tag = job_.GetLogTag();
    return "TRANSFER[" + std::string(reinterpret_cast<const char*>(tag.data()), tag.size()) + "]: ";
  }
  // The tree's hash as it is now (no commit entry yet).
  ByteVector TreeHash() {
    ByteVector hash;
    CoUtil::Scheduler scheduler;
    SyncFileEntryTree::HashTask task =
        fake_.Controller().GetTree().CalcTreeHashWithout(scheduler, nullptr, hash);
    while (task.ResumeInnermost()) {
    }
    return hash;
  }
  // The master's commit entry for the hash, replacing any earlier one.
  void CommitEntry(const ByteVector& hash, int64_t expiration) {
    const std::string payload = SyncFilesControllerVirtual::MakeCommitPayload(
        BencEntity(BENC_DICT), BencEntity(BENC_DICT), expiration, hash);
    fake_.Controller().CreateServiceEntry(payload, "transfer_job_commit", -1);
  }
  std::vector<std::string> States() const {
    std::vector<std::string> states;
    const std::string marker = "change state from \"";
    for (const std::string& line : log_.Lines()) {
      const size_t at = line.find(marker);
      if (at == std::string::npos) continue;
      const std::string rest = line.substr(at + marker.size());
      const size_t to = rest.find("\" to \"");
      states.push_back(rest.substr(to + 6, rest.size() - to - 7));
    }
    return states;
  }

  FakeFilesController fake_;
  LogCapture log_;
  SlaveSkipListener skips_;
  SlaveTransferJob job_{std::make_shared<RunContext>(), fake_.Folder().Path(), false};
};

// A commit whose tree hash is the tree's own (the commit entry left out)
// takes the job from WAITING_COMMIT through WORKING and, with every file on
// disk and no post-download script, to SEEDING in one check.
TEST_F(SlaveTransferJobTest, AMatchingCommitRunsTheJobToSeeding) {
  fake_.AddFolder("d");
  fake_.AddFile("d/a.txt", 10, 1700000000);
  fake_.AddFile("b.txt", 0, 1700000000);
  job_.SetJobState(TransferJob::kWaitingCommit);
  const ByteVector files = TreeHash();
  CommitEntry(files, 1800000000);
  log_.Clear();
  job_.CheckCompletion();
  EXPECT_EQ(States(), (std::vector<std::string>{"WORKING", "EXECUTING_POST_SCRIPT", "SEEDING"}));
  EXPECT_EQ(job_.GetExpiration(), 1800000000);
  EXPECT_EQ(job_.GetDesiredTreeHash(), files);
}

// Commits that do not match leave the job waiting but replace what it
// expects; only a later, different expected hash is logged.
TEST_F(SlaveTransferJobTest, ACommitThatDoesNotMatchIsRememberedAndTheJobWaits) {
  fake_.AddFile("a.txt", 10, 1700000000);
  job_.SetJobState(TransferJob::kWaitingCommit);
  const ByteVector first(std::string(20, 'x').data(), 20);
  const ByteVector second(std::string(20, 'y').data(), 20);
  const std::string updated = Tag() + "updated expected tree hash from ";
  struct Case {
    const char* name;
    const ByteVector* hash;
    int64_t expiration;
    bool logged;
  };
  const Case cases[] = {{"first commit", &first, 100, false},
                        {"same commit again", &first, 100, false},
                        {"a different commit", &second, 200, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommitEntry(*c.hash, c.expiration);
    log_.Clear();
    job_.CheckCompletion();
    EXPECT_EQ(job_.GetJobState(), TransferJob::kWaitingCommit);
    EXPECT_EQ(job_.GetDesiredTreeHash(), *c.hash);
    EXPECT_EQ(job_.GetExpiration(), c.expiration);
    bool found = false;
    for (const std::string& line : log_.Lines()) found = found || line.find(updated) != std::string::npos;
    EXPECT_EQ(found, c.logged);
  }
}

// In WORKING every entry must be on disk, but the job's service links and
// the root ACL link never hold it; an ordinary file with such a name does.
TEST_F(SlaveTransferJobTest, ServiceLinksNeverHoldCompletionButFilesOfTheirNamesDo) {
  fake_.AddFile("a.txt", 10, 1700000000);
  for (const char* name : {"transfer_job_prefs.!sync", "root_acl_entry"}) {
    fake_.Controller().CreateServiceEntry("{}", name, -1);
  }
  job_.SetJobState(TransferJob::kWorking);
  job_.CheckCompletion();
  EXPECT_EQ(job_.GetJobState(), TransferJob::kSeeding);

  fake_.AddFolder("sub");
  fake_.AddFile("sub/root_acl_entry", 10, 1700000000, 'h', false);
  job_.SetJobState(TransferJob::kWorking);
  job_.CheckCompletion();
  EXPECT_EQ(job_.GetJobState(), TransferJob::kWorking);
}

// Pre-move mode: complete files run the pre-move script (at once without a
// window, here empty), and its success starts the move on the controller.
TEST_F(SlaveTransferJobTest, InPreMoveModeTheFilesMoveAfterThePreMoveScript) {
  SlaveTransferJob preMove(std::make_shared<RunContext>(), fake_.Folder().Path(), true);
  preMove.filesController = fake_.Shared();
  preMove.folderKey = fake_.Share().key;
  fake_.AddFile("a.txt", 10, 1700000000);
  preMove.SetJobState(TransferJob::kWorking);
  log_.Clear();
  preMove.CheckCompletion();
  EXPECT_EQ(States(), (std::vector<std::string>{"EXECUTING_PRE_MOVE_SCRIPT", "MOVING"}));
  EXPECT_EQ(fake_.CountJobs("MoveTransferJobFilesToOriginalDestinationJob"), 1u);
  // Resumed again on the same controller (a restore does both): one move.
  preMove.MoveFilesToOrignalDestination();
  EXPECT_EQ(fake_.CountJobs("MoveTransferJobFilesToOriginalDestinationJob"), 1u);
  preMove.filesController.reset();
}

// A controller attached to a job restored in MOVING has its periodic scans
// switched off (a scan would index the destination while files move into
// it) and the move is queued on it once; in another state scans stay on.
TEST_F(SlaveTransferJobTest, AControllerLoadedInMovingScansNoMoreAndMovesOnce) {
  for (const int32_t state : {TransferJob::kMoving, TransferJob::kWorking}) {
    SCOPED_TRACE(TransferJob::StateName(state));
    FakeFilesController fake;
    fake.Set(TransferSettings::kFolderRescanInterval, "600");
    SlaveTransferJob restored(std::make_shared<RunContext>(), fake.Folder().Path(), true);
    restored.folderKey = fake.Share().key;
    restored.SetJobState(state);
    restored.filesController = fake.Shared();
    fake.Controller().SetListener(&restored);
    restored.OnFilesControllerInitialized(&fake.Controller());
    restored.MoveFilesToOrignalDestination();
    const bool moving = state == TransferJob::kMoving;
    EXPECT_EQ(fake.Controller().periodicEnabled, !moving);
    EXPECT_EQ(fake.CountJobs("MoveTransferJobFilesToOriginalDestinationJob"), moving ? 1u : 0u);
    fake.Controller().SetListener(nullptr);
    restored.filesController.reset();
  }
}

// A failed move waits transfer_pre_move_retry_interval seconds before it is
// tried again; with 0 the job ends in CRITICAL_ERROR with its finish time.
TEST_F(SlaveTransferJobTest, AFailedMoveIsRetriedAfterTheIntervalOrEndsTheJob) {
  SlaveTransferJob preMove(std::make_shared<RunContext>(), fake_.Folder().Path(), true);
  preMove.filesController = fake_.Shared();
  preMove.folderKey = fake_.Share().key;
  preMove.SetJobState(TransferJob::kMoving);
  preMove.MoveFilesToOrignalDestination();
  ASSERT_EQ(fake_.CountJobs("MoveTransferJobFilesToOriginalDestinationJob"), 1u);
  ASSERT_TRUE(preMove.settings);
  ASSERT_TRUE(preMove.settings->SetValueFromText(TransferSettings::kTransferPreMoveRetryInterval, "60"));
  const int64_t failedAt = CachedWallClockSeconds();
  preMove.OnMoveFinished(false);
  EXPECT_EQ(preMove.GetJobState(), TransferJob::kMoving);
  CoreClock::wallTime.store(failedAt + 59);
  preMove.SecondsTick();
  EXPECT_EQ(fake_.CountJobs("MoveTransferJobFilesToOriginalDestinationJob"), 1u);
  CoreClock::wallTime.store(failedAt + 60);
  preMove.SecondsTick();
  EXPECT_EQ(fake_.CountJobs("MoveTransferJobFilesToOriginalDestinationJob"), 2u);

  ASSERT_TRUE(preMove.settings->SetValueFromText(TransferSettings::kTransferPreMoveRetryInterval, "0"));
  preMove.OnMoveFinished(false);
  EXPECT_EQ(preMove.GetJobState(), TransferJob::kCriticalError);
  EXPECT_EQ(preMove.GetFinishTime(), failedAt + 60);
  preMove.filesController.reset();
  UpdateCachedClocks();
}

// A peer that sends entries.
std::shared_ptr<SyncPeer> SendingPeer() {
  auto peer = std::make_shared<SyncPeer>(PeerID::FromBytes(std::string(20, 'B').data(), 20));
  return peer;
}

// Each of the four notifications of a remote change of the tree sends a job
// that is under way or finished (states 2 to 14) back to waiting for a
// commit; ended ones and one still waiting stay. A replaced entry and the
// root ACL entry arrive through the files controller's own jobs, as a
// merge brings them.
TEST_F(SlaveTransferJobTest, ARemoteChangeAbortsOnlyAJobUnderWayOrCompleted) {
  fake_.Install();
  SyncFileEntry* file = fake_.AddFile("a.txt", 10, 1700000000);
  int64_t version = 0;
  // The peer's next version of path, newer than the tree's.
  const auto newer = [&](const std::string& path, uint32_t type) {
    ++version;
    const ShareContext& share = fake_.Share();
    const PathVector where = PathVector::FromString(path, '/');
    const std::string hash(20, static_cast<char>('a' + version % 20));
    SyncFileEntry entry = type == SyncFileEntry::kTypeFile
                              ? SyncFileEntry(share, where, ByteVector(hash.data(), hash.size()), 1,
                                              10 + static_cast<uint64_t>(version), type)
                              : SyncFileEntry(share, where, type);
    entry.SetMTime(1700000000 + version);
    entry.SetTime(CachedWallClockSeconds() + 1000 * version);
    entry.SetOTime(1000 + version);
    entry.SetOwnerPeerID(SendingPeer()->GetPeerID(), share);
    return entry;
  };
  // path: the entry whose peer's form the controller's job put in the tree.
  const struct {
    const char* what;
    const char* path;
    std::function<void()> notify;
  } notifications[] = {
      {"remote add", nullptr, [&] { job_.OnRemoteFileAdded(file); }},
      {"remote delete", nullptr, [&] { job_.OnRemoteFileDeleted(file); }},
      {"entry replaced", "a.txt",
       [&] {
         SyncFileEntry remote = newer("a.txt", SyncFileEntry::kTypeFile);
         FileEntryJob insert(fake_.Controller(), &remote, SendingPeer());
         insert.Insert(fake_.Controller());
         file = fake_.Find("a.txt");
       }},
      {"root ACL applied", "root_acl_entry",
       [&] {
         SyncFileEntry remote = newer("root_acl_entry", SyncFileEntry::kTypeSymlink);
         const ShareContext& share = fake_.Share();
         ASSERT_TRUE(share.key->SignEntry(remote, share, share.GetHashingMode(), false));
         ApplyRootACLJob apply(fake_.Controller(), &remote, SendingPeer());
         apply.GetFirstStep(fake_.Controller());
       }},
  };
  for (const auto& notification : notifications) {
    for (int32_t state = TransferJob::kInvalid; state <= TransferJob::kScriptAbortedOnShutdown;
         ++state) {
      SCOPED_TRACE(std::string(notification.what) + " in " + TransferJob::StateName(state));
      job_.SetJobState(state);
      log_.Clear();
      notification.notify();
      const bool underWay =
          state >= TransferJob::kExecutingPreScript && state <= TransferJob::kCompleted;
      EXPECT_EQ(job_.GetJobState(), underWay ? TransferJob::kWaitingCommit : state);
      EXPECT_EQ(log_.Contains(Tag() + "tree changed in state \"" + TransferJob::StateName(state) +
                              "\", aborting"),
                underWay);
      if (notification.path != nullptr) {
        const SyncFileEntry* merged = fake_.Find(notification.path);
        ASSERT_NE(merged, nullptr);
        EXPECT_EQ(merged->GetOTime(), static_cast<uint64_t>(1000 + version));
      }
    }
  }
  job_.SetJobState(TransferJob::kExecutingPostScript);
  job_.OnFilesFromRemote({}, nullptr);
  EXPECT_TRUE(
      log_.Contains(Tag() + "won't accept files from remote in state \"EXECUTING_POST_SCRIPT\""));
}

// The record: the job's own keys after every TransferJob key, no
// environment when none was set, and back again.
TEST_F(SlaveTransferJobTest, TheRecordEndsWithThePathTheExpectedHashAndPreMove) {
  BencStreamWriter writer;
  ASSERT_TRUE(job_.Serialize(writer));
  const std::vector<std::string> keys = DictKeysInOrder(writer.TakeBuffer());
  ASSERT_GE(keys.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(keys.end() - 3, keys.end()),
            (std::vector<std::string>{"path", "desired_tree_hash", "pre_move"}));
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 4),
            (std::vector<std::string>{"finish_time", "job_type", "job_state", "job_state_version"}));
  for (const std::string& key : keys) EXPECT_NE(key, "env_vars");
}

// Scripts run in the job's path; for cloud storage in TMPDIR, else /tmp.
TEST(SlaveTransferJobPathTest, ACloudJobsScriptsRunInTheTemporaryFolder) {
  SlaveLock lock;
  const auto context = std::make_shared<RunContext>();
  SlaveTransferJob local(context, "/data/dest", false);
  EXPECT_EQ(local.GetPath(), "/data/dest");
  SlaveTransferJob cloud(context, "cloud:s3/acct/bucket/dest", false);
  {
    ScopedEnv tmp("TMPDIR", "/var/tmp/jobs");
    EXPECT_EQ(cloud.GetPath(), "/var/tmp/jobs");
  }
  ScopedEnv unset("TMPDIR", nullptr);
  EXPECT_EQ(cloud.GetPath(), "/tmp");
}

// A job restored from a record whose key names no peer id has its files
// know this agent by the agent's own id from the start: with the empty one
// every agent of the job would take the others' versions for its own.
TEST(SlaveTransferJobRecordTest, AKeyWithoutAnIdGivesTheJobsFilesThisAgentsId) {
  SlaveLock lock;
  struct RestoredId {
    PeerID saved = PeerID::GetCurrent();
    ~RestoredId() { PeerID::SetCurrent(saved); }
  } restored;
  const std::string agent(20, 'S');
  PeerID::SetCurrent(PeerID::FromBytes(agent.data(), agent.size()));
  TempFolder destination;
  BencEntity record =
      MakeJobRecord(TransferJob::kSlave, TransferJob::kWaitingCommit, SyncSecret::GenerateNew().Text());
  record.AsDict().InsertString("path", destination.Path());
  ErrorInfo error;
  const std::unique_ptr<TransferJob> job = TransferJob::CreateFromRecord(
      std::make_shared<RunContext>(), record.AsDict(), true, nullptr, nullptr, error);
  ASSERT_TRUE(job) << error.Format(true);
  ASSERT_NE(job->filesController, nullptr);
  EXPECT_EQ(job->folderKey->GetPeerIDOrEmpty(), PeerID::GetCurrent());
  const PeerID* own = job->filesController->GetShare().peerIds->Get(0);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(*own, PeerID::GetCurrent());
  EXPECT_TRUE(job->filesController->GetShare().IsOwnIdKnown());
  job->Shutdown();
}

// With transfer_job_skip_locked_files on, a folder with a file-system error
// is set aside with everything created below it and reported once, with the
// reason its error kinds give.
TEST_F(SlaveTransferJobTest, AFolderWithAFileErrorIsSetAsideWithItsContentsOnce) {
  SyncFileEntry* folder = fake_.AddFolder("locked");
  SyncFileEntry* inside = fake_.AddFile("locked/a.txt", 10, 1700000000);
  fake_.Controller().AddEntryFSError(
      folder, SyncFileEntry::MakeFSError(1, fake_.Share(), ErrorInfo::FromSystemError(16)));
  job_.SkipFileOnError(folder, 1);
  EXPECT_TRUE(skips_.skipped.empty()) << "the setting is off";
  EXPECT_FALSE(folder->HasFlag(1, SyncFileEntry::kIgnoredModified));

  fake_.Set(TransferSettings::kTransferJobSkipLockedFiles, "true");
  job_.SkipFileOnError(folder, 1);
  job_.SkipFileOnError(folder, 1);
  EXPECT_EQ(skips_.skipped, std::vector<std::string>{folder->GetFullPath() +
                                                     ": File is opened by another application"});
  EXPECT_TRUE(folder->HasFlag(1, SyncFileEntry::kIgnoredModified));
  EXPECT_TRUE(inside->HasFlag(1, SyncFileEntry::kIgnoredModified));
}

PeerID SlaveAvailabilityPeerId(uint8_t last) {
  uint8_t bytes[20] = {0x53, 0x4C};
  bytes[19] = last;
  return PeerID::FromBytes(bytes, sizeof bytes);
}

// The slave as the callback of a connection a peer opened, through
// in-process pipes: the test speaks for the peer at the near end and hears
// the slave's answers at far_.
class SlaveAvailabilityTest : public ::testing::Test, protected InProcPeerTunnel {
 protected:
  SlaveAvailabilityTest()
      : InProcPeerTunnel(SlaveAvailabilityPeerId(1), SlaveAvailabilityPeerId(2)),
        log_(LogCategory::kCore) {
    SyncMessageThread::Instance().SetStopFlag(false);
    UpdateCachedClocks();
    job_.filesController = fake_.Shared();
    job_.folderKey = fake_.Share().key;
    fake_.Controller().SetListener(&job_);
    bool announce = false;
    peer_ = tunnelTransfer_.AddOrUpdatePeer(
        remote_, std::nullopt, SockAddr::FromIPv4(0x7F000001, 4000), TRANSPORT::TCP,
        PeerVersion(4, 1, 0), ByteVector(), SyncPeer::kStoredPeer, announce);
    near_ = std::make_shared<PeerMessageConnection>(peer_, &far_, "peer");
    bool up = false;
    EXPECT_TRUE(near_->Connect([&up](PeerMessageConnection*) { up = true; }));
    EXPECT_TRUE(Until([&] { return up && incomingSocket_ != nullptr; }));
    incoming_ = std::make_shared<PeerMessageConnection>(peer_, &job_, "incoming");
    incoming_->AttachIncoming(std::move(incomingSocket_));
  }
  ~SlaveAvailabilityTest() override {
    near_->Close();
    incoming_->Close();
    tunnelTransfer_.Shutdown();
    fake_.Controller().SetListener(nullptr);
    job_.filesController.reset();
  }

  ScopedCoreLock lock_;
  LogCapture log_;
  FakeFilesController fake_;
  SlaveTransferJob job_{std::make_shared<RunContext>(), fake_.Folder().Path(), false};
  InProcTunnelTransfer tunnelTransfer_{this};
  std::shared_ptr<SyncPeer> peer_;
  PeerMessageRecorder far_;
  std::shared_ptr<PeerMessageConnection> near_;
  std::shared_ptr<PeerMessageConnection> incoming_;
};

// "get_full_availability" is answered with the slave's own tree hash; the
// files' availability only when the asker's hash is the same, else the
// error (also when the asker names no hash).
TEST_F(SlaveAvailabilityTest, TheFullAvailabilityGoesOnlyToAPeerWithTheSameTree) {
  fake_.AddFile("a.txt", 10, 1700000000);
  const ByteVector local = fake_.Controller().GetTree().CalcEntryTreeHash(false);
  ASSERT_FALSE(local.empty());
  const ByteVector other(std::string(local.size(), 'x').data(), local.size());
  const struct {
    const char* what;
    const ByteVector* asked;
    bool answered;
  } cases[] = {{"no tree hash", nullptr, false},
               {"another tree hash", &other, false},
               {"the same tree hash", &local, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BencEntity request(BENC_DICT);
    request.AsDict().InsertString("m", "get_full_availability");
    if (c.asked != nullptr) request.AsDict().InsertByteVector("tree_hash", *c.asked);
    const size_t before = far_.messages.size();
    near_->Send(request.AsDict());
    ASSERT_TRUE(Until([&] { return far_.messages.size() > before; }));
    BencEntity& answer = far_.messages.back();
    EXPECT_EQ(answer.AsDict().GetString("m"), "full_availability");
    EXPECT_EQ(answer.AsDict().GetBytes("tree_hash"), local);
    EXPECT_EQ(answer.AsDict().Find("full_availability") != nullptr, c.answered);
    EXPECT_EQ(answer.AsDict().GetString("error"), c.answered ? "" : "Different tree hash");
  }
}

TEST(TransferJobSkipReasonTest, TheLastNamedKindDecidesElseEveryCodeInTurn) {
  struct Case {
    std::vector<uint32_t> kinds;
    const char* reason;
  };
  const Case cases[] = {
      {{1}, "File is opened by another application"},
      {{1, 7}, "File is opened by another application"},
      {{1, 5}, "Can't set modification time"},
      {{5, 1}, "Can't set modification time"},
      {{11, 4}, "Can't read ACL. There's no name associated with UID/GID"},
      {{6, 2}, "Filename contains unsupported characters"},
      {{7, 8}, "File error, code = 7File error, code = 8"},
  };
  for (const Case& c : cases) {
    std::vector<FileEntryFSError> records;
    for (uint32_t kind : c.kinds) {
      FileEntryFSError record;
      record.kind = kind;
      records.push_back(record);
    }
    EXPECT_EQ(TransferJob::SkipReason(records), c.reason);
  }
}

}  // namespace
