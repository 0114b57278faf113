/*
 * The tests follow a transfer from creation through pausing, stopping, key changes and removal to
 * its destruction, and check a few static helpers. Most use a fixture whose transfer is
 * initialised, holds a fresh key and reports to a recorder, so a test acts on the transfer and
 * then compares the recorded events and the captured log lines. The recorded list is not cleared
 * between steps, so an expected list covers everything since SetUp. Pause and stop reasons are
 * numbers that are held until the matching call takes them away.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/SyncCoreListener.h"
#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/FolderKey.h"
#include "core/RunContext.h"
#include "core/TransferError.h"
#include "core/TransferSettings.h"
#include "logging/LogCategory.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"
#include "transfer/BaseTransfer.h"
#include "util/BencEntity.h"

namespace {

// Records the transfer events it is told, as "<event> <value>".
class EventRecorder final : public SyncCoreListener {
 public:
  // The flag is kept in the text because it differs between pauses: the tests expect "paused 0"
  // after Pause(2) and "paused 1" after Pause(1).
  void OnTransferPaused(BaseTransfer*, bool flag) override {
    events.push_back(std::string("paused ") + (flag ? "1" : "0"));
  }
  void OnTransferResumed(BaseTransfer*, bool flag) override {
    events.push_back(std::string("resumed ") + (flag ? "1" : "0"));
  }
  void OnTransferPathChanged(BaseTransfer*, int reason) override {
    events.push_back("path " + std::to_string(reason));
  }
  void OnTransferRemoved(BaseTransfer*) override { events.push_back("removed"); }
  std::vector<std::string> events;
};

// Counts matching lines, not matches: a line that holds the text twice still adds one.
size_t CountLines(const LogCapture& log, const std::string& text) {
  size_t count = 0;
  for (const std::string& line : log.Lines()) count += line.find(text) != std::string::npos;
  return count;
}

class BaseTransferLifecycleTest : public testing::Test {
 protected:
  void SetUp() override {
    UpdateCachedClocks();
    // The listener is added before Init, so the exact lists the tests expect also show that Init
    // and SetFolderKey fire none of the recorded events.
    ASSERT_TRUE(transfer_.AddListener({&recorder_, "EventRecorder"}));
    ASSERT_TRUE(transfer_.Init(nullptr, nullptr, 0, nullptr, BaseTransfer::MCInfo{}));
    transfer_.SetFolderKey(key_);
  }
  // The transfer was given the recorder's plain address, so the recorder is taken off before
  // either is destroyed.
  void TearDown() override { transfer_.RemoveListener(&recorder_); }

  // The closing "]: " matters to the counts: with the tag in front, "paused: user request" does
  // not match inside a line that says "unpaused: user request".
  std::string Tag() const { return "SF[" + key_->GetTag() + "]: "; }

  ScopedCoreLock lock_;
  std::shared_ptr<RunContext> runContext_ = std::make_shared<RunContext>();
  // Kept beside the key so that a test can build a second key object for the same share.
  const Secrets::String secret_ = SyncSecret::GenerateNew();
  std::shared_ptr<FolderKey> key_ = FolderKey::FromSecretString(secret_, 2);
  EventRecorder recorder_;
  BaseTransfer transfer_{BaseTransfer::kSyncFolder, runContext_};
};

TEST_F(BaseTransferLifecycleTest, ANewTransferRunsWithAFolderIdAndItsCreationSettingsFixed) {
  EXPECT_FALSE(transfer_.IsStopped());
  EXPECT_FALSE(transfer_.IsPaused());
  EXPECT_NE(transfer_.transferId, 0u);
  EXPECT_NE(transfer_.GetTransferSize(), nullptr);
  // A setting fixed at creation keeps the value of then, read-only here.
  ASSERT_TRUE(transfer_.settings->Has(TransferSettings::kIgnoreSymlinks));
  EXPECT_TRUE(transfer_.settings->Find(TransferSettings::kIgnoreSymlinks)->IsReadOnly());
  const bool before = transfer_.settings->GetBool(TransferSettings::kIgnoreSymlinks);
  BencEntity changed;
  // The inverse of the current value, so the write is a real change whatever the default is.
  changed.SetBool(!before);
  EXPECT_FALSE(transfer_.settings->SetValue(TransferSettings::kIgnoreSymlinks, &changed, nullptr));
  EXPECT_TRUE(
      runContext_->settings->SetValue(TransferSettings::kIgnoreSymlinks, &changed, nullptr));
  // The parent now holds the opposite value, so this reads the transfer's own copy and not the
  // inherited one.
  EXPECT_EQ(transfer_.settings->GetBool(TransferSettings::kIgnoreSymlinks), before);
  // Other settings still follow the parent.
  EXPECT_FALSE(transfer_.settings->Has(TransferSettings::kFolderRescanInterval));
}

TEST_F(BaseTransferLifecycleTest, WithoutAKeyNoShareIsCreated) {
  // A separate transfer, because SetUp has already initialised the fixture's own and given it a
  // key.
  BaseTransfer other(BaseTransfer::kSyncFolder, runContext_);
  EXPECT_FALSE(other.InitWithKey(nullptr, nullptr, nullptr, 0, nullptr, BaseTransfer::MCInfo{}));
  EXPECT_EQ(other.folderState->GetLastErrorInfo().sync_error, SE_SM_INVALID_SECRET);
  EXPECT_TRUE(other.IsStopped());
}

// A second pause with the same reasons (merge_while_paused off) changes
// nothing; the last reason's removal resumes once.
TEST_F(BaseTransferLifecycleTest, PausingTwiceFiresAndLogsOnce) {
  LogCapture log(LogCategory::kCore);
  transfer_.Pause(2, "user request");
  transfer_.Pause(2, "user request");
  EXPECT_EQ(recorder_.events, (std::vector<std::string>{"paused 0"}));
  EXPECT_EQ(CountLines(log, Tag() + "paused: user request"), 1u);
  EXPECT_TRUE(transfer_.IsPaused());
  EXPECT_TRUE(transfer_.IsStopped()) << "a pause without merging stops the transfer";

  transfer_.Unpause(2, "user request");
  transfer_.Unpause(2, "user request");
  EXPECT_EQ(recorder_.events, (std::vector<std::string>{"paused 0", "resumed 0"}));
  EXPECT_EQ(CountLines(log, Tag() + "unpaused: user request"), 1u);
  EXPECT_FALSE(transfer_.IsPaused());
  EXPECT_FALSE(transfer_.IsStopped());
}

TEST_F(BaseTransferLifecycleTest, ASecondPauseReasonKeepsTheTransferPausedUntilBothAreGone) {
  transfer_.Pause(1, "agent");
  transfer_.Pause(4, "tag");
  // Reason 4 is still held, so the transfer stays paused. The list at the end shows that neither
  // this call nor the second Pause fired an event.
  transfer_.Unpause(1, "agent");
  EXPECT_TRUE(transfer_.IsPaused());
  EXPECT_TRUE(transfer_.IsStopped());
  transfer_.Unpause(4, "tag");
  EXPECT_FALSE(transfer_.IsStopped());
  // Resuming while another reason holds tells nobody.
  EXPECT_EQ(recorder_.events, (std::vector<std::string>{"paused 1", "resumed 0"}));
}

TEST_F(BaseTransferLifecycleTest, StopAndStartAreLoggedAndAStartOfARunningTransferIsNot) {
  LogCapture log(LogCategory::kCore);
  transfer_.Start(1, false);
  EXPECT_EQ(CountLines(log, Tag() + "Start synchronization"), 0u);
  // Records reason 1, which the Start(1) below takes away again; that Start therefore changes
  // something and is logged, unlike the first.
  transfer_.Stop(1, false, false);
  EXPECT_TRUE(transfer_.IsStopped());
  EXPECT_EQ(CountLines(log, Tag() + "Stop synchronization"), 1u);
  transfer_.Start(1, false);
  EXPECT_FALSE(transfer_.IsStopped());
  EXPECT_EQ(CountLines(log, Tag() + "Start synchronization"), 1u);
  // Keeping the reasons stops the work without recording a reason.
  transfer_.Stop(4, true, false);
  // IsStopped goes by the recorded reasons, so it stays false after this Stop.
  EXPECT_FALSE(transfer_.IsStopped());
}

// A key of another share is refused and logged: the transfer keeps its key
// and its listeners hear nothing. A key of the same share replaces the
// current one only when it changes what this side may do.
TEST_F(BaseTransferLifecycleTest, UpdateFolderKeyRefusesAKeyOfAnotherShare) {
  LogCapture log(LogCategory::kCore);
  // A newly generated secret gives a different share id, which is what the refusal rests on.
  const std::shared_ptr<FolderKey> other =
      FolderKey::FromSecretString(SyncSecret::GenerateNew(), 2);
  transfer_.UpdateFolderKey(other);
  EXPECT_EQ(transfer_.folderKey, key_);
  EXPECT_EQ(transfer_.shareId, key_->GetShareId());
  EXPECT_TRUE(recorder_.events.empty());
  EXPECT_EQ(CountLines(log, Tag() + "refused a folder key of another share"), 1u);

  // Equal in content to key_ but a separate object. Comparing shared pointers compares addresses,
  // so the check below can tell whether the key was swapped.
  const std::shared_ptr<FolderKey> same = FolderKey::FromSecretString(secret_, 2);
  ASSERT_EQ(same->GetShareId(), key_->GetShareId());
  transfer_.UpdateFolderKey(same);
  EXPECT_EQ(transfer_.folderKey, key_) << "same capability, valid secret: nothing changes";
  EXPECT_TRUE(recorder_.events.empty());

  // The derived secret keeps the share id but can do less, so this key passes the share check and
  // also counts as a change.
  const std::shared_ptr<FolderKey> readOnly =
      FolderKey::FromSecretString(key_->GetSecret()->DeriveReadOnly(), 2);
  ASSERT_EQ(readOnly->GetShareId(), key_->GetShareId());
  transfer_.UpdateFolderKey(readOnly);
  EXPECT_EQ(transfer_.folderKey, readOnly);
  // The one event after three calls: the refused key and the equal key added nothing.
  EXPECT_EQ(recorder_.events, (std::vector<std::string>{"path 3"}));
}

TEST_F(BaseTransferLifecycleTest, LocalSyncFixesTheTunnelsAndSwitchesDiscoveryOff) {
  LogCapture log(LogCategory::kCore);
  transfer_.EnableLocalSync();
  EXPECT_TRUE(transfer_.localSync);
  EXPECT_EQ(transfer_.settings->GetString(TransferSettings::kTunnelProtocols), "inproc");
  EXPECT_EQ(transfer_.settings->GetInt(TransferSettings::kFolderDefaultsLanDiscoveryMode), 0);
  EXPECT_FALSE(transfer_.settings->GetBool(TransferSettings::kFolderDefaultsUseTracker));
  EXPECT_FALSE(transfer_.settings->GetBool(TransferSettings::kFolderDefaultsUseRelay));
  // Read-only, so a later SetValue can't point the local transfer at other tunnels.
  EXPECT_TRUE(transfer_.settings->Find(TransferSettings::kTunnelProtocols)->IsReadOnly());
  EXPECT_EQ(CountLines(log, Tag() + "enabled local sync mode"), 1u);
}

TEST_F(BaseTransferLifecycleTest, RemovalWithoutAControllerFiresTheEventOnly) {
  // The fixture attaches no files controller. Remove still succeeds, and the transfer object stays
  // valid, so TearDown can take the listener off afterwards.
  EXPECT_TRUE(transfer_.Remove(true));
  EXPECT_EQ(recorder_.events, (std::vector<std::string>{"removed"}));
}

// A folder state held past its transfer's end finds no transfer: a late
// report is dropped instead of reaching freed memory.
TEST(BaseTransferDestruction, AFolderStateThatOutlivesItsTransferTellsNobody) {
  UpdateCachedClocks();
  // Both are declared outside the block so that they outlast the transfer: one shares ownership of
  // its folder state, the other only watches its token.
  std::shared_ptr<FolderState> kept;
  std::weak_ptr<BaseTransfer*> token;
  {
    BaseTransfer transfer(BaseTransfer::kSyncFolder);
    kept = transfer.folderState;
    token = transfer.GetSelfToken();
    // An empty weak pointer also counts as expired, so this first shows that the token was live;
    // only then does the later check prove that the transfer's end expired it.
    EXPECT_FALSE(token.expired());
  }
  EXPECT_TRUE(token.expired());
  kept->HandleTransferError(std::make_shared<TransferCriticalError>(3, SE_FS_NO_FOLDER, "late"));
  // The report left no trace even in the folder state itself, which is still alive through this
  // pointer.
  EXPECT_EQ(kept->GetLastError(), nullptr);
}

TEST(BaseTransferIdentity, TypeNamesStartIdAndFolderIdText) {
  // The three known types, then one value past each end of the range: 3 and -1 both give
  // "invalid".
  const std::pair<int32_t, const char*> names[] = {
      {0, "folder"}, {1, "transfer"}, {2, "workflow"}, {3, "invalid"}, {-1, "invalid"}};
  for (const auto& [type, name] : names) {
    std::string text;
    BaseTransfer::TransferTypeToString(text, type);
    EXPECT_EQ(text, name) << type;
  }
  BaseTransfer transfer(BaseTransfer::kTransferJob);
  transfer.SetStartId(7);
  // Only a positive id is taken: 7 is stored, then 0 and -3 leave it as it is.
  transfer.SetStartId(0);
  transfer.SetStartId(-3);
  EXPECT_EQ(transfer.mcInfo.startId, 7u);
  // Without a key the text is empty; once a key is set, it is that key's hex id.
  EXPECT_EQ(transfer.GetFolderIdString(), "");
  transfer.SetFolderKey(FolderKey::FromSecretString(SyncSecret::GenerateNew(), 2));
  EXPECT_EQ(transfer.GetFolderIdString(), transfer.folderKey->GetHexID());
}

TEST(BaseTransferFolderPath, ExistingWritableOrCreatableFoldersPass) {
  TempFolder temp;
  const std::string file = temp.Path() + "/file";
  // The file has to exist for the last case: it stands where a folder would be needed, so nothing
  // can be created below it. Without it, "/file/below" would be one more creatable path, like
  // "/new/deeper", where both levels are absent and the check still passes.
  ASSERT_TRUE(WriteFileText(file, "x"));
  const std::pair<std::string, SYNC_ERROR> cases[] = {
      {temp.Path(), SE_NO_ERROR},
      {temp.Path() + "/new/deeper", SE_NO_ERROR},
      {file + "/below", SE_FS_NO_PERMISSIONS},
  };
  for (const auto& [path, code] : cases) {
    EXPECT_EQ(BaseTransfer::CheckFolderPath(path), code) << path;
  }
}

}  // namespace
