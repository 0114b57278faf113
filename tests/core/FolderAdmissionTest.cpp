#include "core/FolderAdmission.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/FolderKey.h"
#include "core/FolderParams.h"
#include "core/PeerID.h"
#include "core/RunContext.h"
#include "core/SyncError.h"
#include "core/SyncSecret.h"
#include "core/TransferError.h"
#include "core/TransferRegistry.h"
#include "fs/SyncFilesController.h"
#include "support/TempFolder.h"
#include "transfer/BaseTransfer.h"

namespace {

// A folder whose initialisation may report an error.
class InitFolder : public BaseTransfer {
 public:
  InitFolder() : BaseTransfer(kSyncFolder) {}
  void InitFromParams(FolderParams& params, ListenerList<SyncCoreListener*>& coreListeners,
                      const std::shared_ptr<DiskIO>& diskIO) override {
    BaseTransfer::InitFromParams(params, coreListeners, diskIO);
    if (initError.IsError()) {
      // An error is stamped with the core's wall clock, which start-up sets.
      UpdateCachedClocks();
      folderState->HandleTransferError(
          std::make_shared<TransferError>(1, initError.sync_error, initError.message));
    }
  }
  ErrorInfo initError;
};

// An admission over a registry of its own, without a core manager: what it
// registers, announces and marks dirty is counted.
class FolderAdmissionTest : public testing::Test {
 protected:
  ~FolderAdmissionTest() override {
    for (BaseTransfer* transfer : registry_.TakeAll()) delete transfer;
  }

  // A registered folder at name with the secret, a files controller and
  // its key.
  BaseTransfer* Existing(const std::string& name, const std::string& secret) {
    auto* folder = new InitFolder;
    folder->folderPath = temp_ / name;
    folder->folderKey = FolderKey::FromSecretString(Secrets::String(secret), 1);
    folder->shareId = folder->folderKey->GetShareId();
    folder->filesController = std::make_shared<SyncFilesController>();
    folder->filesController->kind = kFolderModeReadWrite;
    registry_.AddSyncFolder(folder);
    return folder;
  }
  FolderParams Description(const std::string& name, const std::string& secret) const {
    FolderParams params;
    params.path = temp_ / name;
    params.secret = Secrets::String(secret);
    params.mode = kFolderModeReadWrite;
    return params;
  }

  TempFolder temp_;
  ScopedCoreLock coreLock_;
  int announced_ = 0;
  int dirtyMarks_ = 0;
  TransferRegistry registry_{[this](BaseTransfer*) { ++announced_; }, [](BaseTransfer*) {}};
  std::shared_ptr<RunContext> runContext_ = std::make_shared<RunContext>();
  std::shared_ptr<DiskIO> diskIO_;
  std::shared_ptr<ScriptLauncher> scriptLauncher_;
  FolderAdmission admission_{registry_, runContext_, diskIO_, scriptLauncher_,
                             [this] { ++dirtyMarks_; }};
};

TEST_F(FolderAdmissionTest, ASecretIsComparedAgainOnceItHasBecomeAKey) {
  const std::string secret = SyncSecret::GenerateNew().Text();
  Existing("a", secret);
  const int announcedBefore = announced_;

  // Without a key the description is no folder's secret yet, so the first
  // check lets it through; made into a key, it is the existing folder's.
  FolderParams params = Description("b", secret);
  EXPECT_FALSE(admission_.CheckFolderConflicts(nullptr, params).IsError());
  InitFolder folder;
  const ErrorInfo result = admission_.AddFolderWithSecret(&folder, params, nullptr);
  EXPECT_EQ(result.sync_error, SE_SM_DUPLICATE_FOLDER) << result.Format(false);
  EXPECT_EQ(registry_.GetSyncFolders().size(), 1u);
  EXPECT_EQ(announced_, announcedBefore);
  EXPECT_EQ(dirtyMarks_, 0);
}

TEST_F(FolderAdmissionTest, OnlyARegisteredFolderMarksTheStateDirty) {
  // The folder reports an error from its initialisation: kept by the caller.
  InitFolder failing;
  failing.initError = ErrorInfo(SE_SM_INVALID_SECRET);
  FolderParams first = Description("a", "");
  EXPECT_TRUE(admission_.AddFolderWithSecret(&failing, first, nullptr).IsError());
  EXPECT_TRUE(registry_.GetAll().empty());
  EXPECT_EQ(dirtyMarks_, 0);

  // A fresh secret: admitted, registered as a sync folder, marked once.
  auto* folder = new InitFolder;
  FolderParams second = Description("b", "");
  const ErrorInfo result = admission_.AddFolderWithSecret(folder, second, nullptr);
  ASSERT_FALSE(result.IsError()) << result.Format(false);
  EXPECT_TRUE(second.secretGenerated);
  EXPECT_EQ(registry_.GetSyncFolders(), std::vector<BaseTransfer*>{folder});
  EXPECT_EQ(announced_, 1);
  EXPECT_EQ(dirtyMarks_, 1);
}

// An admitted folder's key carries the agent's own id, which its peers check
// the tunnels against (an unset id equals every other unset one); a caller
// that keeps the key's id keeps it.
TEST_F(FolderAdmissionTest, AnAdmittedFolderSpeaksWithTheAgentsId) {
  const PeerID agent = PeerID::NewRandom();
  const PeerID before = PeerID::GetCurrent();
  PeerID::SetCurrent(agent);
  struct Case {
    bool keep;
    const char* name;
  };
  for (const Case c : {Case{false, "stamped"}, Case{true, "kept"}}) {
    SCOPED_TRACE(c.name);
    auto* folder = new InitFolder;
    FolderParams params = Description(c.name, SyncSecret::GenerateNew().Text());
    params.key = FolderKey::FromSecretString(params.secret, 2);
    ASSERT_TRUE(params.key);
    const PeerID own = PeerID::NewRandom();
    params.key->SetPeerID(own);
    params.keepKeyPeerId = c.keep;
    const ErrorInfo result = admission_.AddFolderWithKey(folder, params, nullptr);
    ASSERT_FALSE(result.IsError()) << result.Format(false);
    EXPECT_EQ(folder->folderKey->GetPeerIDOrEmpty(), c.keep ? own : agent);
  }
  PeerID::SetCurrent(before);
}

TEST_F(FolderAdmissionTest, ACloudPathOfNoKnownProviderIsRefused) {
  for (const char* path : {"cloud:/xx/bucket", "cloud:/S3/bucket"}) {
    FolderParams params;
    params.path = path;
    params.mode = kFolderModeReadWrite;
    ErrorInfo error;
    EXPECT_EQ(admission_.AddFolder(params, error, nullptr), nullptr) << path;
    EXPECT_EQ(error.sync_error, SE_FS_MALFORMED_CLOUD_PATH) << path;
  }
  EXPECT_TRUE(registry_.GetAll().empty());
  EXPECT_EQ(dirtyMarks_, 0);
}

}  // namespace
