// A sync folder's own part: its root, the checks of an existing root, its
// record keys, its load from a record, its fixed settings and its status.
#include "transfer/SyncFolder.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/ListenerList.h"
#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/FolderKey.h"
#include "core/FolderParams.h"
#include "core/RunContext.h"
#include "core/SyncSecret.h"
#include "core/TransferError.h"
#include "core/TransferSettings.h"
#include "core/TransferSettingsValue.h"
#include "fs/FSBridge.h"
#include "net/KnownHosts.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"
#include "util/BencEntity.h"
#include "util/BencStreamWriter.h"
#include "util/BencodedDict.h"
#include "util/Bencoding.h"

namespace {

// The keys of a bencoded dictionary in the order they are written.
std::vector<std::string> KeysInOrder(const ByteVector& bytes) {
  std::vector<std::string> keys;
  const char* at = reinterpret_cast<const char*>(bytes.data()) + 1;
  const char* const end = reinterpret_cast<const char*>(bytes.data()) + bytes.size();
  while (at != nullptr && at < end && *at != 'e') {
    BencEntity key;
    BencEntity value;
    at = Bencoding::Parse(at, key, end);
    if (at == nullptr || !key.IsString()) return {};
    keys.push_back(key.GetString());
    at = Bencoding::Parse(at, value, end);
  }
  return keys;
}

// A folder whose known hosts the test reads.
class KnownHostsFolder : public SyncFolder {
 public:
  using SyncFolder::SyncFolder;
  const KnownHosts& Hosts() const { return *knownHosts_; }
};

class SyncFolderTest : public ::testing::Test {
 protected:
  // A folder's error is stamped with the core's wall clock, which start-up
  // sets.
  SyncFolderTest() { UpdateCachedClocks(); }

  std::unique_ptr<SyncFolder> NewFolder() const {
    auto folder = std::make_unique<SyncFolder>(runContext_);
    folder->storageBridge = FSBridge::CreateDefault(FSBridge::kLocal).Get();
    return folder;
  }
  static const TransferError* LastError(const SyncFolder& folder) {
    return static_cast<const TransferError*>(folder.folderState->GetLastError().get());
  }

  const std::shared_ptr<RunContext> runContext_ = std::make_shared<RunContext>();
  const Secrets::String readWrite_ = SyncSecret::GenerateNew();
  TempFolder temp_;
  ScopedCoreLock lock_;
};

TEST_F(SyncFolderTest, TheRootIsMadeWhenMissingAndAFailureIsReportedOnlyWhenAsked) {
  const std::string blocked = temp_.Write("file", "x") + "/root";
  ASSERT_EQ(mkdir((temp_ / "there").c_str(), 0755), 0);
  struct Case {
    const char* name;
    std::string path;
    bool report;
    bool result;
    bool existed;
  };
  const Case cases[] = {
      {"missing", temp_ / "new", true, true, false},
      {"there", temp_ / "there/", true, true, true},
      {"cannot be made, reported", blocked, true, false, false},
      {"cannot be made, passed over", blocked, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<SyncFolder> folder = NewFolder();
    folder->folderKey = FolderKey::FromSecretString(readWrite_, 1);
    LogCapture capture;
    std::string path = c.path;
    bool existed = !c.existed;
    EXPECT_EQ(folder->CreateRootFolder(path, c.report, existed), c.result);
    EXPECT_EQ(existed, c.existed);
    const TransferError* error = LastError(*folder);
    if (c.result) {
      EXPECT_EQ(error, nullptr);
      struct stat status {};
      EXPECT_EQ(stat(c.path.c_str(), &status) == 0 && S_ISDIR(status.st_mode), c.path != blocked);
      // The canonical form: no trailing separator.
      if (c.path != blocked) {
        EXPECT_NE(path.back(), '/') << path;
      }
      continue;
    }
    const std::string text =
        "Failed to create root folder \"" + blocked + "\" - Not a directory(20)";
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->GetScope(), 3);
    EXPECT_EQ(error->GetCode(), SE_FS_NO_FOLDER);
    EXPECT_EQ(error->GetDescription(), text);
    EXPECT_TRUE(capture.Contains("SF[" + folder->folderKey->GetTag() + "]: " + text));
  }
}

// An existing root must be empty unless the description accepts a full one;
// names beginning with "." do not count.
TEST_F(SyncFolderTest, AnExistingRootHoldingFilesIsRefusedByTheKeysAccess) {
  const std::string full = temp_ / "full";
  temp_.Write("full/file", "x");
  const Secrets::String readOnly = CreateSyncSecret(readWrite_)->DeriveReadOnly();
  struct Case {
    const char* name;
    Secrets::String secret;
    SYNC_ERROR code;
  };
  const Case cases[] = {
      {"read-write", readWrite_, SE_FS_FOLDER_NOT_EMPTY},
      {"read-only", readOnly, SE_FS_RO_FOLDER_NOT_EMPTY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<SyncFolder> folder = NewFolder();
    FolderParams params;
    params.path = full;
    params.key = FolderKey::FromSecretString(c.secret, 1);
    ListenerList<SyncCoreListener*> listeners;
    EXPECT_FALSE(folder->CreateFolder(params, listeners, nullptr));
    const TransferError* error = LastError(*folder);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->GetScope(), 6);
    EXPECT_EQ(error->GetCode(), c.code);
    EXPECT_EQ(folder->GetFilesControllerType(), kFolderModeReadWrite);
  }
}

TEST_F(SyncFolderTest, ARecordWithoutAPathIsNotLoaded) {
  for (const char* record : {"d4:pathi3ee", "d4:path0:e", "de"}) {
    SCOPED_TRACE(record);
    const std::unique_ptr<SyncFolder> folder = NewFolder();
    const BencEntity dict = BencodedDict::FromBytes(record, strlen(record));
    ListenerList<SyncCoreListener*> listeners;
    EXPECT_FALSE(folder->LoadFolder(dict.AsDict(), true, listeners, nullptr));
    const TransferError* error = LastError(*folder);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->GetScope(), 6);
    EXPECT_EQ(error->GetCode(), SE_FS_NO_FOLDER);
  }
}

// The folder's keys follow the transfer's, in their order; optional ones only
// when they hold something.
TEST_F(SyncFolderTest, TheRecordAddsTheFoldersKeysAfterTheTransfers) {
  const std::unique_ptr<SyncFolder> folder = NewFolder();
  folder->SetFolderKey(FolderKey::FromSecretString(readWrite_, 1));
  struct Case {
    const char* name;
    bool extras;
    std::vector<std::string> folderKeys;
  };
  const Case cases[] = {
      {"plain",
       false,
       {"path", "folder_type", "pretty_path", "last_modified", "selective_sync", "fc_type",
        "service_folder", "delete_pending"}},
      {"with user-interface data and a file policy",
       true,
       {"path", "folder_type", "pretty_path", "last_modified", "selective_sync", "fc_type",
        "folderExData", "service_folder", "delete_pending", "file_policy"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.extras) {
      folder->GetFolderUIData();
      BencEntity policy(BENC_DICT);
      policy.AsDict().InsertInt("rules", 1);
      folder->SetFilePolicy(policy);
    }
    BencStreamWriter writer;
    ASSERT_TRUE(folder->Serialize(writer));
    const std::vector<std::string> keys = KeysInOrder(writer.TakeBuffer());
    ASSERT_GE(keys.size(), c.folderKeys.size());
    EXPECT_EQ(keys[keys.size() - c.folderKeys.size() - 1], "cluster_info");
    EXPECT_EQ(std::vector<std::string>(keys.end() - c.folderKeys.size(), keys.end()), c.folderKeys);
  }
}

// sync.conf's known_hosts: each entry split at its last ':' outside
// brackets, the flag on while the list has entries, and the flag kept in the
// folder's record.
TEST_F(SyncFolderTest, TheConfiguredKnownHostsSetTheFlagThatTheRecordKeeps) {
  KnownHostsFolder folder(runContext_);
  folder.SetKnownHosts(
      {"127.0.0.1:3000", "no port", "host:4000:5", "[::1]:4000", "big:70000", "h:x"});
  EXPECT_EQ(folder.Hosts().GetHostStrings(),
            (std::vector<std::string>{"127.0.0.1:3000", "host:4000:5", "::1:4000"}));
  EXPECT_TRUE(folder.Hosts().IsUsed());

  const auto recordFlag = [](const SyncFolder& written) {
    BencStreamWriter writer;
    EXPECT_TRUE(written.Serialize(writer));
    const ByteVector bytes = writer.TakeBuffer();
    return BencodedDict::FromBytes(bytes.data(), bytes.size())
        .AsDict()
        .GetInt("use_known_hosts", -1);
  };
  EXPECT_EQ(recordFlag(folder), 1);
  // What the next start reads back.
  BencEntity record(BENC_DICT);
  record.AsDict().InsertInt("use_known_hosts", recordFlag(folder));
  KnownHostsFolder restarted(runContext_);
  restarted.LoadKnownHosts(record.AsDict());
  EXPECT_TRUE(restarted.Hosts().IsUsed());

  folder.SetKnownHosts({});
  EXPECT_TRUE(folder.Hosts().GetHostStrings().empty());
  EXPECT_FALSE(folder.Hosts().IsUsed());
  EXPECT_EQ(recordFlag(folder), 0);
}

// Two job settings are fixed for sync folders, below the folder too.
TEST_F(SyncFolderTest, TheJobSettingsAreFixedOff) {
  const std::unique_ptr<SyncFolder> folder = NewFolder();
  auto child = std::make_shared<TransferSettings>(folder->settings);
  for (const uint64_t index :
       {static_cast<uint64_t>(TransferSettings::kTransferJobSkipLockedFiles),
        static_cast<uint64_t>(TransferSettings::kTransferJobRemovePrefsFolder)}) {
    ASSERT_TRUE(child->SetValueFromText(index, "true"));
  }
  folder->OnSettingsLoaded();
  for (const uint64_t index :
       {static_cast<uint64_t>(TransferSettings::kTransferJobSkipLockedFiles),
        static_cast<uint64_t>(TransferSettings::kTransferJobRemovePrefsFolder)}) {
    SCOPED_TRACE(index);
    EXPECT_FALSE(child->GetBool(index));
    EXPECT_FALSE(child->Has(index));
    EXPECT_TRUE(folder->settings->Find(index)->IsReadOnly());
    EXPECT_FALSE(child->SetValueFromText(index, "true"));
  }
}

TEST_F(SyncFolderTest, WithoutPeersTheStatusIsNoPeersEvenWithBytesToDownload) {
  const std::unique_ptr<SyncFolder> folder = NewFolder();
  EXPECT_EQ(folder->GetStatus(), "no peers");
  folder->bytesLeftDown = 1000;
  EXPECT_EQ(folder->GetStatus(), "no peers");
  folder->peersOnline = 1;
  EXPECT_EQ(folder->GetStatus(), "syncing");
}

}  // namespace
