/*
 * Puts one SyncManager through admission, registration, announcement, pruning and removal of
 * folders and transfer jobs, and compares the outcome with expected error codes, messages and
 * lists. The fixture holds the core lock and a temporary directory around the manager, and empties
 * the manager before destroying it. Folder tests turn small value records into registered folders
 * and FolderParams, then ask the manager for its verdict; job tests create, register or restore
 * jobs and look at their state. Table rows run one after another against the same manager, so what
 * a row leaves registered is visible to the rows after it.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "api/ListenerList.h"
#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/FolderKey.h"
#include "core/FolderParams.h"
#include "core/PendingTransferEvents.h"
#include "core/RunContext.h"
#include "core/SyncManager.h"
#include "core/SyncSecret.h"
#include "core/TransferError.h"
#include "core/TransferSettings.h"
#include "fs/SyncFilesController.h"
#include "fs/posix/FSBridgeImpl.h"
#include "support/HexBytes.h"
#include "support/JobRecord.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"
#include "transfer/ContinuousMasterTransferJob.h"
#include "transfer/MasterTransferJob.h"
#include "transfer/ScriptOnlyTransferJob.h"
#include "transfer/TransferJob.h"
#include "util/Base32.h"
#include "util/BencStreamWriter.h"
#include "util/BencodedDict.h"
#include "util/Bencoding.h"

namespace {

// A folder as the admission checks see one: its identity, files controller
// kind, selective flag and cluster; InitFromParams may report an error.
class FolderUnderTest : public BaseTransfer {
 public:
  FolderUnderTest() : BaseTransfer(kSyncFolder) {}
  bool IsClustered() const override { return clustered; }
  // Runs the base set-up first and then plants initError in the folder's state, so the adding code
  // meets a folder whose own initialisation failed. With initError left at its default the folder
  // behaves as a plain one.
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

  bool clustered = false;
  // Has to be set before the folder is handed to the manager, because InitFromParams reads it
  // during the add.
  ErrorInfo initError;
};

// A script job that starts out expired with a chosen expiration, so that pruning and batch tests
// need not run a job first. Each one gets a RunContext of its own, not the manager's.
class ExpiredJob : public ScriptOnlyTransferJob {
 public:
  explicit ExpiredJob(int64_t expiration) : ScriptOnlyTransferJob(std::make_shared<RunContext>()) {
    expiration_ = expiration;
    jobState = kJobStateExpired;
  }
};

// Reports itself as cloud storage whatever the path, and hands paths back unaltered, so the
// expected paths can be written down literally.
class CloudBridge : public FSBridgeImpl {
 public:
  bool IsCloud() const override { return true; }
  std::string GetCanonicalPath(const std::string& path, bool) const override { return path; }
};

// Records events for as long as the object lives. A test declares it before the action it wants to
// observe; as a local it is gone before the fixture's clean-up, so those removals find it
// unregistered.
class EventListener final : public SyncCoreListener {
 public:
  EventListener() { ListenerList<SyncCoreListener*>::Entry(this, "EventListener").Register(); }
  ~EventListener() { ListenerList<SyncCoreListener*>::Entry::Unregister(this); }
  // Pointers are kept in the order of the calls and compared by identity. They are not owned, and
  // an entry can outlast its transfer, so they must not be dereferenced once the transfer has been
  // removed.
  void OnTransferAdded(BaseTransfer* transfer) override { added.push_back(transfer); }
  void OnTransferJobRegistered(BaseTransfer* transfer) override { registered.push_back(transfer); }
  std::vector<BaseTransfer*> added;
  std::vector<BaseTransfer*> registered;
};

// What an existing folder is.
struct Existing {
  std::string path;
  std::string secret;
  // False leaves filesController null in Register, which is how a folder that is not loaded looks
  // to the checks.
  bool controller = true;
  // Ignored when controller is false. It is independent of the secret, so a row can give a folder
  // with a read-only secret the mobile backup kind.
  uint8_t controllerKind = kFolderModeReadWrite;
  bool selective = false;
  bool clustered = false;
};

// What the description adds to a plain read-write one with its own secret.
struct Description {
  std::string path;
  std::string secret;  // empty: the description has no key
  // Set apart from the secret: a row may pair a read-write secret with kFolderModeReadOnly, and
  // the check is then expected to treat the description as read-only.
  uint8_t mode = kFolderModeReadWrite;
  bool selective = false;
  // Params turns this into an entry of clusterInfo, whereas for an existing folder the flag
  // answers IsClustered() directly.
  bool clustered = false;
  // When false, sharing an identity with a folder that has no controller is no conflict. One
  // secret in two loaded folders still is: compare the rows "same share not checked" and "same
  // secret elsewhere".
  bool checkSharedIdentity = true;
};

class SyncManagerFoldersTest : public testing::Test {
 protected:
  SyncManagerFoldersTest() : manager_(SyncManager::Create()) {}
  // Transfers go first, while the manager still exists to remove them. Members are destroyed after
  // this body, so the lock and the temporary directory last through the whole clean-up.
  ~SyncManagerFoldersTest() override {
    RemoveAll();
    SyncManager::Destroy();
  }

  // Asks for the list again before each removal instead of iterating over it, since a removal
  // changes it. Pointers returned by Register are not to be used after this.
  void RemoveAll() {
    while (!manager_->GetAllTransfers().empty()) {
      manager_->RemoveTransfer(manager_->GetAllTransfers().front(), false);
    }
  }

  // Each call makes a new secret, so two calls in one row stand for two different shares. A test
  // that needs the same share twice stores the result.
  std::string ReadWriteSecret() { return SyncSecret::GenerateNew().Text(); }
  // Builds the text form by hand: 20 random bytes are 160 bits, which base32 writes as 32
  // characters, and the leading letter makes 33. The bytes come from the fixed seed of random_, so
  // they repeat from run to run.
  std::string ReadOnlySecret() { return "B" + EncodeBase32(RandomBytes(random_, 20)); }
  std::string Path(const std::string& name) const { return temp_ / name; }

  // Fills a folder in by hand and registers it directly, without AddFolder and its checks. Tests
  // can thus set up neighbours that admission would refuse, such as a read-only folder with
  // another folder inside it. The folder is given up to the manager; the returned pointer serves
  // until it is removed.
  FolderUnderTest* Register(const Existing& existing) {
    auto* folder = new FolderUnderTest;
    folder->folderPath = existing.path;
    // Takes what follows the last slash, so a path ending in /a/b gives "job b". This is the name
    // the conflict messages are expected to quote.
    folder->name = "job " + existing.path.substr(existing.path.rfind('/') + 1);
    folder->folderKey = FolderKey::FromSecretString(Secrets::String(existing.secret), 1);
    // The add path fills this in for the folders it admits; a folder registered directly has to
    // get it here, or a comparison of shares would have nothing to go by.
    folder->shareId = folder->folderKey->GetShareId();
    if (existing.controller) {
      folder->filesController = std::make_shared<SyncFilesController>();
      folder->filesController->kind = existing.controllerKind;
    }
    folder->selective = existing.selective;
    folder->clustered = existing.clustered;
    manager_->RegisterSyncFolder(folder);
    return folder;
  }

  // Sets the parsed key and leaves params.secret alone, so the conflict check is tested without
  // any parsing of secrets. A description without a secret leaves the key unset instead of
  // building one from nothing.
  static FolderParams Params(const Description& description) {
    FolderParams params;
    params.path = description.path;
    if (!description.secret.empty()) {
      params.key = FolderKey::FromSecretString(Secrets::String(description.secret), 1);
    }
    params.mode = description.mode;
    params.selective = description.selective;
    if (description.clustered) params.clusterInfo.AsDict().InsertInt("role", 1);
    params.checkSharedIdentity = description.checkSharedIdentity;
    return params;
  }

  // Rebuilds the complete message, the text of the code followed by the job's name, so a test
  // notices when the right code comes with the wrong folder.
  static std::string Conflict(SYNC_ERROR code, const std::string& job) {
    return std::string(SyncErrorToMessage(code)) + " Conflicting job: " + job;
  }

  TempFolder temp_;
  std::mt19937_64 random_{11};
  // Declared before manager_ on purpose: members are initialised in declaration order, so the lock
  // is already held when SyncManager::Create() runs.
  ScopedCoreLock coreLock_;
  SyncManager* manager_;
};

TEST_F(SyncManagerFoldersTest, ValidationChecksSecretPathAndCloudPath) {
  struct Case {
    std::string path;
    std::string secret;
    uint8_t mode;
    SYNC_ERROR code;
  };
  const std::string secret = ReadWriteSecret();
  const Case cases[] = {
      {Path("a"), "", kFolderModeReadWrite, SE_NO_ERROR},
      {Path("a"), secret, kFolderModeReadWrite, SE_NO_ERROR},
      {Path("a"), "not a secret", kFolderModeReadWrite, SE_SM_INVALID_SECRET},
      {"", "", kFolderModeVirtual, SE_NO_ERROR},
      {"", "", kFolderModeNoStorage, SE_NO_ERROR},
      {"", "", kFolderModeReadWrite, SE_FS_NO_FOLDER},
      {"", "", kFolderModeReadOnly, SE_FS_NO_FOLDER},
      {"cloud://s3/region/bucket", "", kFolderModeReadWrite, SE_NO_ERROR},
      {"cloud://s3/region/bucket/docs", "", kFolderModeReadWrite, SE_NO_ERROR},
      {"cloud://xx/region/bucket", "", kFolderModeReadWrite, SE_FS_MALFORMED_CLOUD_PATH},
      {"cloud:/", "", kFolderModeReadWrite, SE_FS_MALFORMED_CLOUD_PATH},
      {"cloud://s3/region", "", kFolderModeReadWrite, SE_FS_MALFORMED_CLOUD_PATH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " mode " + std::to_string(c.mode));
    LogCapture capture;
    FolderParams params;
    params.path = c.path;
    params.secret = Secrets::String(c.secret);
    params.mode = c.mode;
    auto bridge = std::make_shared<CloudBridge>();
    const ErrorInfo error = ValidateFolderParams(params, bridge, false);
    EXPECT_EQ(error.sync_error, c.code);
    EXPECT_EQ(error.message, "");
    // The bridge is stored in the params for refused rows too, whereas resolved becomes true just
    // for the rows that pass.
    EXPECT_EQ(params.storageBridge, bridge);
    EXPECT_EQ(params.resolved, c.code == SE_NO_ERROR);
  }
  // With true as the last argument the path is checked but not resolved: the double slash stays as
  // it is and resolved remains false.
  FolderParams unresolved;
  unresolved.path = Path("a//b");
  EXPECT_FALSE(ValidateFolderParams(unresolved, nullptr, true).IsError());
  EXPECT_FALSE(unresolved.resolved);
  EXPECT_EQ(unresolved.path, Path("a//b"));
}

// Each row registers its existing folders, asks about one description and expects a code together
// with the folder that is named. Rows that use the shared variable secret mean one and the same
// share; rows that call ReadWriteSecret() twice mean two unrelated ones.
TEST_F(SyncManagerFoldersTest, ConflictsWithExistingFoldersFollowModesKeysAndSelectiveSync) {
  const std::string a = Path("a");
  const std::string ab = Path("a/b");
  const std::string secret = ReadWriteSecret();
  struct Case {
    const char* name;
    std::vector<Existing> existing;
    Description description;
    SYNC_ERROR code;
    std::string job = std::string();  // the folder the conflict names
  };
  // Two plain read-write folders may nest. A selective or read-only side makes nesting a conflict,
  // and the code tells which way round it is: describing a/b inside an existing a gives the
  // PARENT_NESTED or FOLDER_INSIDE codes, describing a around an existing a/b gives CHILD_NESTED
  // or SYNC_FOLDER_INSIDE. A virtual, storage-less or mobile backup side is let through in the
  // rows that have one.
  const Case cases[] = {
      {"same path",
       {{a, ReadWriteSecret()}},
       {a, ReadWriteSecret()},
       SE_SM_DUPLICATE_FOLDER,
       "job a"},
      {"same path, virtual description",
       {{a, ReadWriteSecret()}},
       {.path = a, .secret = ReadWriteSecret(), .mode = kFolderModeVirtual},
       SE_NO_ERROR},
      {"same path, storage-less description",
       {{a, ReadWriteSecret()}},
       {.path = a, .secret = ReadWriteSecret(), .mode = kFolderModeNoStorage},
       SE_NO_ERROR},
      {"same path, virtual folder",
       {{.path = a, .secret = ReadWriteSecret(), .controllerKind = kFolderModeVirtual}},
       {a, ReadWriteSecret()},
       SE_NO_ERROR},
      // A folder not loaded (or whose secret no longer reads) keeps its path.
      {"same path, folder not loaded",
       {{.path = a, .secret = ReadWriteSecret(), .controller = false}},
       {a, ReadWriteSecret()},
       SE_SM_DUPLICATE_FOLDER,
       "job a"},
      {"inside a folder not loaded",
       {{.path = a, .secret = ReadOnlySecret(), .controller = false}},
       {ab, ReadWriteSecret()},
       SE_NO_ERROR},
      {"same path, clusters with other secrets",
       {{.path = a, .secret = ReadWriteSecret(), .clustered = true}},
       {.path = a, .secret = ReadWriteSecret(), .clustered = true},
       SE_NO_ERROR},
      {"same path, clusters with one secret",
       {{.path = a, .secret = secret, .clustered = true}},
       {.path = a, .secret = secret, .clustered = true, .checkSharedIdentity = false},
       SE_SM_DUPLICATE_FOLDER,
       "job a"},
      {"same path, clustered description only",
       {{a, ReadWriteSecret()}},
       {.path = a, .secret = ReadWriteSecret(), .clustered = true},
       SE_SM_DUPLICATE_FOLDER,
       "job a"},
      {"same secret elsewhere",
       {{a, secret}},
       {.path = Path("c"), .secret = secret, .checkSharedIdentity = false},
       SE_SM_DUPLICATE_FOLDER,
       "job a"},
      {"same share before the folder is loaded",
       {{.path = a, .secret = secret, .controller = false}},
       {Path("c"), secret},
       SE_SM_DUPLICATE_FOLDER,
       "job a"},
      {"same share not checked",
       {{.path = a, .secret = secret, .controller = false}},
       {.path = Path("c"), .secret = secret, .checkSharedIdentity = false},
       SE_NO_ERROR},
      // The fault mended: a description that has only a secret so far is not
      // the same secret as every folder.
      {"description without a key", {{Path("c"), ReadWriteSecret()}}, {a, ""}, SE_NO_ERROR},
      {"inside a read-write folder",
       {{a, ReadWriteSecret()}},
       {ab, ReadWriteSecret()},
       SE_NO_ERROR},
      {"selective, inside a read-write folder",
       {{a, ReadWriteSecret()}},
       {.path = ab, .secret = ReadWriteSecret(), .selective = true},
       SE_SM_PARENT_NESTED_FOLDER,
       "job a"},
      {"inside a selective read-write folder",
       {{.path = a, .secret = ReadWriteSecret(), .selective = true}},
       {ab, ReadWriteSecret()},
       SE_SM_PARENT_NESTED_FOLDER,
       "job a"},
      {"inside a read-only folder",
       {{a, ReadOnlySecret()}},
       {ab, ReadWriteSecret()},
       SE_SM_FOLDER_INSIDE_SYNC_FOLDER,
       "job a"},
      {"read-only, inside a read-write folder",
       {{a, ReadWriteSecret()}},
       {.path = ab, .secret = ReadWriteSecret(), .mode = kFolderModeReadOnly},
       SE_SM_FOLDER_INSIDE_SYNC_FOLDER,
       "job a"},
      {"around a read-write folder",
       {{ab, ReadWriteSecret()}},
       {a, ReadWriteSecret()},
       SE_NO_ERROR},
      {"selective, around a read-write folder",
       {{ab, ReadWriteSecret()}},
       {.path = a, .secret = ReadWriteSecret(), .selective = true},
       SE_SM_CHILD_NESTED_FOLDER,
       "job b"},
      {"around a read-only folder",
       {{ab, ReadOnlySecret()}},
       {a, ReadWriteSecret()},
       SE_SM_SYNC_FOLDER_INSIDE_FOLDER,
       "job b"},
      {"a name that only begins alike",
       {{a, ReadOnlySecret()}},
       {Path("ab"), ReadWriteSecret()},
       SE_NO_ERROR},
      {"inside a mobile backup",
       {{.path = a, .secret = ReadOnlySecret(), .controllerKind = kFolderModeMobileBackup}},
       {ab, ReadWriteSecret()},
       SE_NO_ERROR},
      {"a mobile backup inside",
       {{a, ReadOnlySecret()}},
       {.path = ab, .secret = ReadWriteSecret(), .mode = kFolderModeMobileBackup},
       SE_NO_ERROR},
      {"the first conflict in priority order",
       {{Path("a/b/c"), ReadOnlySecret()}, {a, ReadOnlySecret()}},
       {ab, ReadWriteSecret()},
       SE_SM_SYNC_FOLDER_INSIDE_FOLDER,
       "job c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t priority = 10;
    // Priorities count down from 10 in the order of the row. In the last row a/b/c gets 10 and a
    // gets 9; the description a/b would conflict with both, and the expected answer names job c,
    // the one with priority 10.
    for (const Existing& existing : c.existing) Register(existing)->SetPriority(priority--);
    FolderParams params = Params(c.description);
    const ErrorInfo error = manager_->CheckFolderConflicts(nullptr, params);
    EXPECT_EQ(error.sync_error, c.code);
    EXPECT_EQ(error.message, c.code == SE_NO_ERROR ? "" : Conflict(c.code, c.job));
    // These params did not pass through ValidateFolderParams first, so the conflict check has to
    // resolve them itself, and it is expected to do so for conflicting descriptions as well.
    EXPECT_TRUE(params.resolved);
    // The rows reuse the paths a and a/b, so a folder left over here would conflict with the next
    // row.
    RemoveAll();
  }
}

// The first argument is the folder to skip, which lets a folder be checked against a description
// of itself. The second call uses the same params without the skip and conflicts, so the first
// result is not due to the params.
TEST_F(SyncManagerFoldersTest, TheIgnoredFolderIsLeftOut) {
  FolderUnderTest* folder = Register({Path("a"), ReadWriteSecret()});
  FolderParams params = Params({Path("a"), ReadWriteSecret()});
  EXPECT_FALSE(manager_->CheckFolderConflicts(folder, params).IsError());
  EXPECT_TRUE(manager_->CheckFolderConflicts(nullptr, params).IsError());
}

// A source folder and its key make the description a local copy, so the common secret is no
// conflict and Path("ab") passes although its text begins like the source's path. Nesting is
// refused in both directions, even though the source is an unselective read-write folder that an
// ordinary read-write folder could lie inside or around.
TEST_F(SyncManagerFoldersTest, ALocalCopyStaysOutsideAndAroundItsSource) {
  FolderUnderTest* source = Register({Path("a"), ReadWriteSecret()});
  struct Case {
    std::string path;
    SYNC_ERROR code;
  };
  const Case cases[] = {
      {Path("a/b"), SE_SM_FOLDER_INSIDE_SYNC_FOLDER},
      {temp_.Path(), SE_SM_SYNC_FOLDER_INSIDE_FOLDER},
      {Path("ab"), SE_NO_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    FolderParams params;
    params.path = c.path;
    params.sourceFolder = source;
    params.key = source->folderKey;
    const ErrorInfo error = manager_->CheckFolderConflicts(nullptr, params);
    EXPECT_EQ(error.sync_error, c.code);
    // Unlike a conflict between ordinary folders, this one names no job.
    EXPECT_EQ(error.message, "");
  }
}

// The check joins the job's path with the name of its preferences folder and looks for another
// transfer rooted there. When no name is given the place is .sync below the job's path, and the
// trailing slash of the path must not spoil the match.
TEST_F(SyncManagerFoldersTest, AJobsPreferencesFolderMayNotBeAnotherTransfersFolder) {
  const std::string jobPath = Path("job");
  FolderUnderTest* other = Register({Path("other"), ReadWriteSecret()});
  // The read-only secret is what makes this job subject to the check; the same path with a
  // read-write secret is let through further down.
  ManagedClient::JobEntry job{"transfer", Secrets::String(ReadOnlySecret())};
  const ManagedClient::JobPathEntry path{ManagedClient::JobPathEntry::kPlain, jobPath + "/"};

  // Just the controller's root is moved below the job, while folderPath still names "other". The
  // match therefore has to come from the root.
  other->filesController->SetRootPath(jobPath + "/.sync");
  ErrorInfo error = manager_->CheckPrefsFolderConflict(job, path, "");
  EXPECT_EQ(error.sync_error, SE_SM_DUPLICATE_FOLDER);
  EXPECT_EQ(error.message, Conflict(SE_SM_DUPLICATE_FOLDER, "job other"));
  // The other folder still sits at .sync, so a job that keeps its preferences in prefs is not
  // affected.
  EXPECT_FALSE(manager_->CheckPrefsFolderConflict(job, path, "prefs").IsError());

  other->filesController->SetRootPath(jobPath + "/prefs");
  // With the root moved to prefs the check fires again. This is the baseline for the exemptions
  // that follow: each changes one thing about this call or the other folder and expects no error.
  EXPECT_TRUE(manager_->CheckPrefsFolderConflict(job, path, "prefs").IsError());
  // No check for script jobs, jobs that may write, and "%GETFILES%" paths.
  EXPECT_FALSE(
      manager_->CheckPrefsFolderConflict({"script", Secrets::String()}, path, "prefs").IsError());
  EXPECT_FALSE(manager_
                   ->CheckPrefsFolderConflict({"transfer", Secrets::String(ReadWriteSecret())},
                                              path, "prefs")
                   .IsError());
  EXPECT_FALSE(manager_
                   ->CheckPrefsFolderConflict(
                       job, {ManagedClient::JobPathEntry::kGetFiles, jobPath}, "prefs")
                   .IsError());
  // Virtual folders and cloud folders are not where the preferences go.
  other->filesController->kind = kFolderModeVirtual;
  EXPECT_FALSE(manager_->CheckPrefsFolderConflict(job, path, "prefs").IsError());
  // The kind goes back to read-write first, so that the cloud bridge alone accounts for the last
  // result.
  other->filesController->kind = kFolderModeReadWrite;
  other->storageBridge = std::make_shared<CloudBridge>();
  EXPECT_FALSE(manager_->CheckPrefsFolderConflict(job, path, "prefs").IsError());
}

// Each row fails for a different reason: the params, a conflict, the disk, the kind. In each case
// the result is null and the list still holds just the folder registered up front.
TEST_F(SyncManagerFoldersTest, AddFolderStopsAtTheFirstFailureAndLeavesNothingBehind) {
  Register({Path("a"), ReadWriteSecret()});
  // A path below a regular file. No directory can be made there, and the system answers ENOTDIR,
  // whose text and number 20 are part of the expected message.
  const std::string blocked = temp_.Write("file", "x") + "/b";
  // A folder's error is stamped with the core's wall clock, which start-up sets.
  UpdateCachedClocks();
  struct Case {
    const char* name;
    std::string path;
    uint32_t kind;
    SYNC_ERROR code;
    std::string message;
  };
  const Case cases[] = {
      {"no path", "", kFolderKindSync, SE_FS_NO_FOLDER, ""},
      {"the same folder twice", Path("a"), kFolderKindSync, SE_SM_DUPLICATE_FOLDER,
       Conflict(SE_SM_DUPLICATE_FOLDER, "job a")},
      {"a sync folder whose root cannot be made", blocked, kFolderKindSync, SE_FS_NO_FOLDER,
       "Failed to create root folder \"" + blocked + "\" - Not a directory(20)"},
      {"an unknown kind", Path("b"), 7, SE_SM_INVALID_FOLDER_TYPE, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    FolderParams params;
    params.path = c.path;
    params.kind = c.kind;
    ErrorInfo error;
    EXPECT_EQ(manager_->AddFolder(params, error, nullptr), nullptr);
    EXPECT_EQ(error.sync_error, c.code);
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(manager_->GetSyncFolders().size(), 1u);
  }
}

// A secret of nothing but blanks counts as none, so the add generates a read-write key and reports
// that through secretGenerated. The key is written back into params, where the second half of the
// test picks it up.
TEST_F(SyncManagerFoldersTest, AnEmptySecretGetsANewReadWriteKeyAndTheFolderIsRegistered) {
  EventListener listener;
  // A raw pointer, because a successful add hands the folder over to the manager. After a refused
  // add it stays with the caller, which is why the second folder below is deleted by hand.
  auto* folder = new FolderUnderTest;
  FolderParams params;
  // The trailing slash has to be gone from folderPath after the add.
  params.path = Path("a") + "/";
  params.secret = Secrets::String(" \t");
  ASSERT_FALSE(manager_->AddFolderWithSecret(folder, params, nullptr).IsError());
  EXPECT_TRUE(params.secretGenerated);
  ASSERT_TRUE(params.key);
  EXPECT_TRUE(params.key->GetSecret()->IsReadWrite());
  // 33 is the same length that ReadOnlySecret builds: one leading letter and 32 base32 characters
  // for 20 bytes.
  EXPECT_EQ(params.key->GetSecret()->GetSecretWithHost().size(), 33u);
  EXPECT_EQ(params.mode, kFolderModeReadWrite);
  EXPECT_EQ(manager_->GetSyncFolders(), std::vector<BaseTransfer*>{folder});
  EXPECT_EQ(folder->folderPath, Path("a"));
  EXPECT_EQ(folder->shareId, params.key->GetShareId());
  EXPECT_EQ(listener.added, std::vector<BaseTransfer*>{folder});
  EXPECT_EQ(listener.registered, std::vector<BaseTransfer*>{folder});
  // A core listener that was registered before the add becomes a listener of the new folder itself
  // as well.
  EXPECT_TRUE(folder->GetListeners().Contains(&listener));

  // A second folder with the same key is the same share.
  auto* again = new FolderUnderTest;
  FolderParams same;
  // The path differs from the first folder's, so the common key is the one reason left for the
  // refusal.
  same.path = Path("b");
  same.key = params.key;
  const ErrorInfo error = manager_->AddFolderWithKey(again, same, nullptr);
  delete again;
  EXPECT_EQ(error.sync_error, SE_SM_DUPLICATE_FOLDER);
  EXPECT_EQ(manager_->GetSyncFolders().size(), 1u);
}

// The rows leave params.mode alone, so what is read afterwards was decided by the secret: a
// read-only one switches it to kFolderModeReadOnly. After an invalid secret the mode is still
// read-write and no key has been set.
TEST_F(SyncManagerFoldersTest, TheSecretDecidesTheKeyTheModeAndTheHashing) {
  struct Case {
    const char* name;
    std::string secret;
    int32_t hashing;
    SYNC_ERROR code;
    uint8_t mode;
  };
  const Case cases[] = {
      {"read-write", ReadWriteSecret(), 1, SE_NO_ERROR, kFolderModeReadWrite},
      {"read-only", ReadOnlySecret(), 2, SE_NO_ERROR, kFolderModeReadOnly},
      {"no secret", "secret!", 1, SE_SM_INVALID_SECRET, kFolderModeReadWrite},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    // Owns the folder until the add has succeeded; release() then leaves it to the manager. On a
    // refused row the continue skips the release and the folder is deleted here.
    auto folder = std::make_unique<FolderUnderTest>();
    // Gives the folder a settings object of its own on top of the run context's, so one row's
    // hashing value does not reach the next. It has to be filled before the add, because the key
    // is made there with this value.
    folder->settings = std::make_shared<TransferSettings>(manager_->GetRunContext()->settings);
    ASSERT_TRUE(folder->settings->SetValueFromText(TransferSettings::kTransferJobHashingAlgo,
                                                   std::to_string(c.hashing).c_str()));
    FolderParams params;
    params.path = Path(c.name);
    params.secret = Secrets::String(c.secret);
    const ErrorInfo error = manager_->AddFolderWithSecret(folder.get(), params, nullptr);
    EXPECT_EQ(error.sync_error, c.code);
    EXPECT_EQ(params.mode, c.mode);
    if (error.IsError()) {
      EXPECT_FALSE(params.key);
      continue;
    }
    EXPECT_EQ(params.key->GetHashingAlgo(), c.hashing);
    folder.release();
  }
  // The two valid rows stay registered, each under a path of its own; the invalid one left
  // nothing.
  EXPECT_EQ(manager_->GetSyncFolders().size(), 2u);
}

// The params are in order, so the refusal comes from the error planted in InitFromParams, whose
// code and message are handed back unchanged. The folder can live on the stack because a refused
// add does not take it over.
TEST_F(SyncManagerFoldersTest, AFolderThatReportsAnErrorIsNotRegistered) {
  FolderUnderTest folder;
  folder.initError = ErrorInfo(SE_FS_NO_FOLDER, "gone");
  FolderParams params = Params({Path("a"), ReadWriteSecret()});
  const ErrorInfo error = manager_->AddFolderWithKey(&folder, params, nullptr);
  EXPECT_EQ(error.sync_error, SE_FS_NO_FOLDER);
  EXPECT_EQ(error.message, "gone");
  EXPECT_TRUE(manager_->GetAllTransfers().empty());
}

// The last argument carries settings under their stored names. The value is read back through the
// typed index on the folder's own settings, which shows that keep_expired_transfer_num and
// kKeepExpiredTransferNum are one setting.
TEST_F(SyncManagerFoldersTest, TheSettingsDictionaryReachesTheFolder) {
  auto* folder = new FolderUnderTest;
  folder->settings = std::make_shared<TransferSettings>(manager_->GetRunContext()->settings);
  BencEntity settings(BENC_DICT);
  settings.AsDict().InsertInt("keep_expired_transfer_num", 7);
  FolderParams params = Params({Path("a"), ReadWriteSecret()});
  ASSERT_FALSE(manager_->AddFolderWithKey(folder, params, &settings.AsDict()).IsError());
  EXPECT_EQ(folder->settings->GetInt(TransferSettings::kKeepExpiredTransferNum), 7);
}

// The refusal is a null result together with a code, and no half-made job may stay in the
// manager's list.
TEST_F(SyncManagerFoldersTest, ASlaveJobWithoutAKeyIsRefused) {
  UpdateCachedClocks();
  ErrorInfo error;
  EXPECT_EQ(manager_->CreateTransferJob(TransferJob::kSlave, nullptr, Path("a"), error, nullptr),
            nullptr);
  EXPECT_EQ(error.sync_error, SE_SM_INVALID_SECRET);
  EXPECT_TRUE(manager_->GetAllTransfers().empty());
}

// The job is created without a path, yet it has a files controller of a virtual kind from the
// start. It is registered at once, although it still waits for its commit.
TEST_F(SyncManagerFoldersTest, ANewMasterJobWaitsForItsCommitOverAVirtualTree) {
  UpdateCachedClocks();
  ErrorInfo error;
  BaseTransfer* job = manager_->CreateTransferJob(
      TransferJob::kMaster, FolderKey::FromSecretString(SyncSecret::GenerateNew(), 1), "", error,
      nullptr);
  ASSERT_NE(job, nullptr) << error.Format(true);
  const auto* master = static_cast<const MasterTransferJob*>(job);
  EXPECT_EQ(master->GetJobType(), TransferJob::kMaster);
  EXPECT_EQ(master->GetJobState(), TransferJob::kWaitingCommit);
  ASSERT_NE(master->filesController, nullptr);
  EXPECT_TRUE(master->filesController->IsVirtualKind());
  EXPECT_FALSE(master->filesController->continuousFileTransfer);
  // The test has not touched the settings, so the value 1 was put there by the creation of the
  // job.
  EXPECT_EQ(master->SettingsLevel().GetInt(TransferSettings::kOverwriteChanges), 1);
  EXPECT_EQ(manager_->GetTransferJobs(), std::vector<BaseTransfer*>{job});
  // Neither job nor master, which point to the same object, may be used after this.
  manager_->RemoveTransfer(job, false);
}

TEST_F(SyncManagerFoldersTest, AMasterJobWithoutAKeyIsRefused) {
  UpdateCachedClocks();
  for (const int32_t type : {TransferJob::kMaster, TransferJob::kContinuousMaster}) {
    SCOPED_TRACE(type);
    // Fresh for each type, so that the code of the first refusal cannot satisfy the check of the
    // second.
    ErrorInfo error;
    EXPECT_EQ(manager_->CreateTransferJob(type, nullptr, Path("a"), error, nullptr), nullptr);
    EXPECT_EQ(error.sync_error, SE_SM_INVALID_SECRET);
    EXPECT_TRUE(manager_->GetAllTransfers().empty());
  }
}

// A job's path gets the directory root's check that folders get: outside
// it a new job is refused and a stored one is kept in its error state,
// touching nothing there.
TEST_F(SyncManagerFoldersTest, AScriptJobsPathOutsideTheDirectoryRootIsRefused) {
  // Errors are stamped with the core's wall clock.
  UpdateCachedClocks();
  ASSERT_EQ(mkdir(Path("root").c_str(), 0700), 0);
  // This directory exists too, so the refusal cannot be put down to a missing parent; what counts
  // is that it lies outside root.
  ASSERT_EQ(mkdir(Path("elsewhere").c_str(), 0700), 0);
  ASSERT_TRUE(manager_->SetDirectoryRoot(Path("root")));
  // Makes a new key on each call, so that the second job is not refused for sharing the first
  // one's identity.
  const auto key = [] { return FolderKey::FromSecretString(SyncSecret::GenerateNew(), 1); };
  ErrorInfo error;
  BaseTransfer* inside = manager_->CreateTransferJob(TransferJob::kScriptOnly, key(),
                                                     Path("root/job"), error, nullptr);
  ASSERT_NE(inside, nullptr) << error.Format(true);
  EXPECT_EQ(manager_->GetTransferJobs(), std::vector<BaseTransfer*>{inside});
  EXPECT_EQ(manager_->CreateTransferJob(TransferJob::kScriptOnly, key(), Path("elsewhere/job"),
                                        error, nullptr),
            nullptr);
  EXPECT_EQ(error.sync_error, SE_FS_RESTRICTED_AREA);
  // The refusal has to come before anything is created for the job on disk.
  EXPECT_FALSE(std::filesystem::exists(Path("elsewhere/job/.sync")));

  // The stored record of a job that was moved outside.
  BencStreamWriter writer;
  // The record is taken from the accepted job and parsed back, then only its path is exchanged, so
  // the path is the one difference between the job that was let in and the one being restored.
  ASSERT_TRUE(inside->Serialize(writer));
  BencEntity record;
  const ByteVector bytes = writer.TakeBuffer();
  ASSERT_TRUE(
      Bencoding::ParseAll(reinterpret_cast<const char*>(bytes.data()), bytes.size(), record));
  record.MakeOwned();
  // The old entry goes first, so that the dictionary does not end up with two paths.
  record.AsDict().Delete("path");
  record.AsDict().InsertString("path", Path("elsewhere/stored"));
  const std::unique_ptr<TransferJob> restored = TransferJob::CreateFromRecord(
      manager_->GetRunContext(), record.AsDict(), true, nullptr, nullptr, error);
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->GetJobState(), TransferJob::kCriticalError);
  const auto* refused =
      static_cast<const TransferError*>(restored->folderState->GetLastError().get());
  // A job without a stored error would give a null pointer here, which has to be caught before the
  // reads that follow.
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->GetScope(), 7);
  EXPECT_EQ(refused->GetCode(), SE_FS_RESTRICTED_AREA);
  EXPECT_FALSE(std::filesystem::exists(Path("elsewhere/stored")));
}

// A master's sources get the same check: one outside is not added, and a
// stored job with one outside stays in its error state without its files.
TEST_F(SyncManagerFoldersTest, AMasterJobsSourceOutsideTheDirectoryRootIsRefused) {
  UpdateCachedClocks();
  ASSERT_EQ(mkdir(Path("root").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(Path("elsewhere").c_str(), 0700), 0);
  ASSERT_TRUE(manager_->SetDirectoryRoot(Path("root")));
  MasterTransferJob job(manager_->GetRunContext());
  ErrorInfo error;
  // The root directory itself counts as inside, so it may be a source.
  EXPECT_TRUE(job.AddFile(Path("root"), "in", false, &error)) << error.Format(true);
  EXPECT_FALSE(job.AddFile(Path("elsewhere"), "out", false, &error));
  EXPECT_EQ(error.sync_error, SE_FS_RESTRICTED_AREA);
  // The refused source must not have been appended: one entry, not two.
  EXPECT_EQ(job.GetPathList().entries.size(), 1u);

  for (const int32_t type : {TransferJob::kMaster, TransferJob::kContinuousMaster}) {
    SCOPED_TRACE(type);
    // The record says the job was working, so the critical error seen below is the restore's doing
    // and was not read back from the record.
    BencEntity record =
        MakeJobRecord(type, TransferJob::kWorking, SyncSecret::GenerateNew().Text());
    BencEntity entry(BENC_DICT);
    entry.AsDict().InsertString("path", Path("elsewhere"));
    entry.AsDict().InsertString("tree_path", "");
    BencEntity list(BENC_LIST);
    list.AsList().Append(std::move(entry));
    record.AsDict().Insert("path_list", std::move(list));
    const std::unique_ptr<TransferJob> restored = TransferJob::CreateFromRecord(
        manager_->GetRunContext(), record.AsDict(), true, nullptr, nullptr, error);
    ASSERT_TRUE(restored) << error.Format(true);
    EXPECT_EQ(restored->GetJobType(), type);
    EXPECT_EQ(restored->GetJobState(), TransferJob::kCriticalError);
    EXPECT_EQ(restored->folderState->GetErrorCodeOfScope(7), SE_FS_RESTRICTED_AREA);
    // No controller was built, so there is nothing through which the job could reach the files
    // outside.
    EXPECT_EQ(restored->filesController, nullptr);
    EXPECT_FALSE(std::filesystem::exists(Path("elsewhere/.sync")));
  }
}

// A new run takes file hashes over from the latest earlier expired run of
// its job: never a continuous job's, nor a later or unexpired run's.
TEST_F(SyncManagerFoldersTest, ANewMasterRunFindsTheLatestEarlierExpiredRunOfItsJob) {
  struct Run {
    int32_t type;
    int64_t jobId;
    int64_t runId;
    int32_t state;
  };
  // The eligible runs are deliberately out of order, 3, 7, 5: picking the first match would give 3
  // and the last match 5, while the right answer is 7.
  const Run runs[] = {
      {TransferJob::kMaster, 4, 3, TransferJob::kExpired},
      {TransferJob::kMaster, 4, 7, TransferJob::kExpired},
      {TransferJob::kMaster, 4, 5, TransferJob::kExpired},
      {TransferJob::kContinuousMaster, 4, 9, TransferJob::kExpired},
      {TransferJob::kMaster, 4, 8, TransferJob::kCompleted},
      {TransferJob::kMaster, 4, 12, TransferJob::kExpired},
      {TransferJob::kMaster, 5, 9, TransferJob::kExpired},
  };
  // Parallel to runs, so an index into the table also finds the job made from that row.
  std::vector<const MasterTransferJob*> registered;
  for (const Run& run : runs) {
    MasterTransferJob* job = run.type == TransferJob::kMaster
                                 ? new MasterTransferJob(manager_->GetRunContext())
                                 : new ContinuousMasterTransferJob(manager_->GetRunContext());
    job->mcInfo.jobId = run.jobId;
    job->mcInfo.jobRunId = run.runId;
    job->jobState = run.state;
    ASSERT_TRUE(manager_->RegisterTransferJob(job));
    registered.push_back(job);
  }
  MasterTransferJob next(manager_->GetRunContext());
  next.mcInfo.jobId = 4;
  next.mcInfo.jobRunId = 10;
  // For run 10 of job 4 the candidates are 3, 7 and 5, and 7 wins. The two runs numbered 9 drop
  // out, one as a continuous job and one as part of job 5; run 8 is completed but not expired, and
  // 12 is later than 10.
  EXPECT_EQ(next.FindPreviousRun(), registered[1]);
  next.mcInfo.jobRunId = 3;
  // Earlier means strictly earlier: for run 3 the registered run 3 does not count, and nothing
  // lies before it.
  EXPECT_EQ(next.FindPreviousRun(), nullptr);
}

TEST_F(SyncManagerFoldersTest, ABatchAnnouncesItsTransfersWhenItsLastHolderLetsGo) {
  EventListener listener;
  std::vector<BaseTransfer*> jobs;
  // While this holder lives, registered transfers are collected and not announced. Letting go of
  // the last holder announces them all.
  auto batch = manager_->JoinNewJobsEntriesEvents();
  for (int64_t i = 0; i < 4; ++i) {
    jobs.push_back(new ExpiredJob(i));
    ASSERT_TRUE(manager_->RegisterTransferJob(jobs.back()));
  }
  // Adding a transfer that is already registered is refused, and it must not lead to a second
  // announcement.
  EXPECT_FALSE(manager_->AddTransfer(jobs[0]));
  manager_->RemoveTransfer(jobs[1], false);
  EXPECT_TRUE(listener.added.empty());
  batch.reset();
  // Job 1 was removed before its announcement and drops out. The remaining order is 0, 3, 2, as if
  // the last of the four entries had moved into the gap.
  EXPECT_EQ(listener.added, (std::vector<BaseTransfer*>{jobs[0], jobs[3], jobs[2]}));

  // Without a batch each transfer is announced at once.
  auto* folder = Register({Path("a"), ReadWriteSecret()});
  EXPECT_EQ(listener.added.back(), folder);

  // A batch that is under way at shutdown is never announced.
  batch = manager_->JoinNewJobsEntriesEvents();
  Register({Path("b"), ReadWriteSecret()});
  // Has to happen while the batch is still held; the reset after it then finds nothing to
  // announce.
  manager_->DropPendingTransferAnnouncements();
  batch.reset();
  // Three from the first batch and folder a make four; folder b was dropped with its batch.
  EXPECT_EQ(listener.added.size(), 4u);
}

// The setting limits how many expired jobs stay. With 2, the expirations 50 and 40 survive and 30,
// 20 and 10 go; with 7 there are fewer expired jobs than the limit and all stay; 0 means no
// pruning, not that none are kept.
TEST_F(SyncManagerFoldersTest, PruningKeepsTheExpiredJobsThatExpiredLast) {
  for (int32_t keep : {0, 2, 7}) {
    SCOPED_TRACE(keep);
    // Set on the run context's shared settings, so the value lasts until the next round overwrites
    // it.
    ASSERT_TRUE(manager_->GetRunContext()->settings->SetValueFromText(
        TransferSettings::kKeepExpiredTransferNum, std::to_string(keep).c_str()));
    for (int64_t expiration : {50, 10, 40, 20, 30}) {
      manager_->RegisterTransferJob(new ExpiredJob(expiration));
    }
    // Has the earliest expiration of all and would be the first to go, but it is moved out of the
    // expired state. It therefore survives in each round and takes up none of the places that are
    // kept.
    auto* running = new ExpiredJob(5);
    running->jobState = 3;
    manager_->RegisterTransferJob(running);
    manager_->PruneExpiredTransferJobs();

    std::vector<int64_t> left;
    for (BaseTransfer* job : manager_->GetTransferJobs()) {
      left.push_back(static_cast<TransferJob*>(job)->GetExpiration());
    }
    // Only the set of survivors is tested, not the order in which the manager lists them.
    std::sort(left.begin(), left.end());
    const std::vector<int64_t> expected =
        keep == 2 ? std::vector<int64_t>{5, 40, 50} : std::vector<int64_t>{5, 10, 20, 30, 40, 50};
    EXPECT_EQ(left, expected);
    RemoveAll();
  }
}

// A local copy is recognised by two things together: the same share as the removed folder, and
// localSync. Folder c has the flag but another secret, so it has to stay when a is removed.
TEST_F(SyncManagerFoldersTest, RemovingAFolderRemovesItsLocalCopies) {
  const std::string secret = ReadWriteSecret();
  FolderUnderTest* folder = Register({Path("a"), secret});
  FolderUnderTest* firstCopy = Register({Path("b"), secret});
  firstCopy->localSync = true;
  FolderUnderTest* other = Register({Path("c"), ReadWriteSecret()});
  other->localSync = true;
  FolderUnderTest* secondCopy = Register({Path("d"), secret});
  secondCopy->localSync = true;

  // Removing a copy takes just that copy and leaves its source and sibling alone. The return value
  // lists the paths that were removed.
  EXPECT_EQ(manager_->RemoveFolderWithLocalCopies(secondCopy, false),
            std::vector<std::string>{Path("d")});
  EXPECT_EQ(manager_->GetSyncFolders().size(), 3u);
  // The earlier object has been given up with its removal, so a new folder is registered at d and
  // the pointer replaced before the source is removed.
  secondCopy = Register({Path("d"), secret});
  secondCopy->localSync = true;

  // The source comes first in the result and its copies follow.
  EXPECT_EQ(manager_->RemoveFolderWithLocalCopies(folder, true),
            (std::vector<std::string>{Path("a"), Path("b"), Path("d")}));
  EXPECT_EQ(manager_->GetSyncFolders(), std::vector<BaseTransfer*>{other});

  // Installed before the call so that it catches the message. A null folder is reported in the log
  // as a failed assert, but the call still returns, with an empty list.
  LogCapture capture;
  EXPECT_TRUE(manager_->RemoveFolderWithLocalCopies(nullptr, false).empty());
  EXPECT_TRUE(capture.Contains("assert failed"));
}

}  // namespace
