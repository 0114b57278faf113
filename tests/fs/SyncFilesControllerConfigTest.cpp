// The folder configuration ("fc"), the preferences folder and database
// location, and the two roads into the initialisation.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/CoreLock.h"
#include "core/ErrorHandler.h"
#include "core/FolderKey.h"
#include "core/PeerID.h"
#include "core/RunContext.h"
#include "core/Settings.h"
#include "core/SyncSecret.h"
#include "core/TransferError.h"
#include "core/TransferSettings.h"
#include "fs/ControllerConfigFixture.h"
#include "fs/DiskIO.h"
#include "fs/FilesControllerListener.h"
#include "fs/ShareContext.h"
#include "fs/SyncFilesController.h"
#include "fs/WorkerPool.h"
#include "fs/storage/SyncDb.h"
#include "support/LogCapture.h"
#include "support/RunProgram.h"
#include "support/RunSqlite3.h"
#include "support/RunTool.h"
#include "support/RunningMessageThread.h"
#include "support/TempFolder.h"
#include "support/WaitFor.h"
#include "util/BencEntity.h"
#include "util/BencStreamWriter.h"
#include "util/BencodedDict.h"
#include "util/ByteVector.h"

namespace {

class SyncFilesControllerConfigTest : public ControllerConfigFixture {};

// A new folder through the queued road: the job runs on the pools, the
// files database gets its table, and "fc" names the new database.
TEST_F(SyncFilesControllerConfigTest, NewFolderGetsPrefsFolderAndBothDatabases) {
  auto runContext = std::make_shared<RunContext>();
  auto workers = std::make_shared<WorkerPool>("workers", 2);
  auto diskIO = std::make_shared<DiskIO>(runContext);
  runContext->workers = workers;
  runContext->diskIO = diskIO;
  auto core = std::make_unique<RunningMessageThread>(runContext);
  std::shared_ptr<SyncFilesController> controller = Make();
  controller->runContext = runContext;
  SyncFilesController::InitParams params = Params();
  params.ignorePatterns = "*.bak\r\nscratch";
  ASSERT_TRUE(core->RunAndWait([&] {
    controller->LoadConfig(params, BencEntity(BENC_DICT).AsDict(), &listener_, diskIO, handler_,
                           nullptr, true);
  }));
  ASSERT_TRUE(WaitFor([&] { return listener_.initialized.load() == 1; }));
  ASSERT_TRUE(core->RunAndWait([&] {
    // The console's patterns of the creation join the defaults.
    EXPECT_TRUE(controller->ignoreList.IsIgnored("a/b.bak"));
    EXPECT_TRUE(controller->ignoreList.IsIgnored("scratch"));
    EXPECT_TRUE(controller->ignoreList.IsIgnored("a/Thumbs.db"));
    EXPECT_FALSE(controller->ignoreList.IsIgnored("a/b.txt"));
  }));

  EXPECT_TRUE(IsDirectory(Root() + "/.sync"));
  // The folder's mutex file lies in its preferences folder.
  bool mutexFileFound = false;
  for (const auto& item : std::filesystem::directory_iterator(Root() + "/.sync")) {
    mutexFileFound |= item.path().filename().string().rfind("ID", 0) == 0;
  }
  EXPECT_TRUE(mutexFileFound);
  std::string dbPath;
  ASSERT_TRUE(core->RunAndWait([&] { dbPath = controller->database->GetPath(); }));
  const std::string name = dbPath.substr(dbPath.find_last_of('/') + 1);
  EXPECT_EQ(dbPath, storage_ / name);
  // "<ID>.<n>.db", n a decimal event id.
  ASSERT_EQ(name.rfind(Hex() + ".", 0), 0u) << name;
  const std::string number = name.substr(Hex().size() + 1, name.size() - Hex().size() - 4);
  EXPECT_FALSE(number.empty());
  EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << name;
  const std::string files = storage_ / (name.substr(0, name.size() - 3) + ".files2.db");
  EXPECT_TRUE(std::filesystem::exists(dbPath));
  EXPECT_TRUE(std::filesystem::exists(files));

  const std::vector<std::string> lines = Tagged();
  const auto position = [&lines](const std::string& prefix) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].rfind(prefix, 0) == 0) return static_cast<int64_t>(i);
    }
    return int64_t{-1};
  };
  const int64_t scratch = position("init from scratch");
  const int64_t database = position("Initializing database with path \"" + dbPath + "\", eh = 0x");
  const int64_t complete = position("init complete");
  EXPECT_GE(scratch, 0);
  EXPECT_GT(database, scratch);
  EXPECT_GT(complete, database);

  // The jobs the folder's tasks start when it comes up (the mutex check)
  // end before the pools stop.
  ASSERT_TRUE(WaitFor([&] {
    bool idle = false;
    core->RunAndWait([&] { idle = controller->IsIdle(); });
    return idle;
  }));
  core->Stop();
  workers->Stop();
  diskIO->Stop();
  Drop(controller);
  EXPECT_EQ(RunSqlite3(files, ".schema"),
            "CREATE TABLE files(path BLOB NOT NULL PRIMARY KEY, data BLOB NOT NULL) WITHOUT "
            "ROWID;\nCREATE TABLE files_state(key BLOB NOT NULL PRIMARY KEY, value BLOB NOT "
            "NULL) WITHOUT ROWID;\n");
}

// The preferences folder's name or template, as stored or set.
TEST_F(SyncFilesControllerConfigTest, PrefsFolderNamesAndTemplates) {
  TempFolder other;
  struct Case {
    std::string stored;
    std::string path;    // the preferences folder that results
    std::string logged;  // a line logged on the way, if any
  };
  const std::string invalid = "invalid prefs folder name ";
  const std::string failed = "failed to expand ";
  const std::vector<Case> cases = {
      {".sync", Root() + "/.sync", ""},
      {".sync.backup", Root() + "/.sync.backup", ""},
      {".syncx", Root() + "/.sync", invalid + "\".syncx\", set default value"},
      {"prefs", Root() + "/.sync", invalid + "\"prefs\", set default value"},
      {other.Path() + "/%JOBID%/prefs", other.Path() + "/42/prefs", ""},
      {"%FOLDERS_STORAGE%/prefs", Root() + "/.sync", failed + "%FOLDERS_STORAGE%/prefs, error="},
      // Templates must not make a folder of their own out of these.
      {"/", Root() + "/.sync", failed + "/, error="},
      {"%HOME%/", Root() + "/.sync", failed + "%HOME%/, error="},
      {storage_.Path() + "/", Root() + "/.sync", failed + storage_.Path() + "/, error="},
      {other.Path() + "/../x", Root() + "/.sync", failed + other.Path() + "/../x, error="},
  };
  listener_.jobId = 42;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.stored);
    log_.Clear();
    std::shared_ptr<SyncFilesController> controller = Make();
    {
      ScopedCoreLock lock;
      controller->TakeTransferParts(Params(), &listener_, handler_);
      controller->SetRootPath(Root());
      BencEntity config(BENC_DICT);
      config.AsDict().InsertString("prefs_folder_name", test.stored);
      EXPECT_TRUE(controller->InitPrefsFolder(config.AsDict()));
    }
    EXPECT_EQ(controller->GetPrefsFolderPath(), test.path);
    if (test.logged.empty()) {
      EXPECT_EQ(CountStarting(invalid) + CountStarting(failed), 0u);
    } else {
      EXPECT_EQ(CountStarting(test.logged), 1u);
    }
    // The effective name is what later reads of the setting see.
    const std::string effective =
        test.path.rfind(Root(), 0) == 0 ? test.path.substr(Root().size() + 1) : test.path;
    EXPECT_EQ(controller->settings->GetString(TransferSettings::kTransferJobPrefsFolderName),
              effective);
    Drop(controller);
  }
}

// The keys of "fc" in the order they are written, read by the npm package;
// a restart from them takes the stored road and the same database.
TEST_F(SyncFilesControllerConfigTest, ConfigKeysInWrittenOrderAndRestart) {
  std::shared_ptr<SyncFilesController> controller = Make();
  SetUpNewInPlace(*controller);
  ASSERT_TRUE(controller->initialized);
  BencStreamWriter writer;
  writer.AddToken(BencStreamWriter::kDictStart);
  controller->WriteConfig(writer);
  writer.AddToken(BencStreamWriter::kDictEnd);
  const std::string path = storage_.Write("fc.benc", Bytes(writer));
  const ToolResult keys = RunTool({"node", SourceDir() + "/tools/bencode-check.js", "keys", path});
  ASSERT_EQ(keys.exitCode, 0) << keys.output;
  EXPECT_EQ(keys.output.substr(0, keys.output.find('\n')),
            "delete_to_trash,db_name,db_locate_in_prefs_folder,continuous_file_transfer,"
            "fs_notifications,initial_periodic,scan_ever_started,prefs_folder_name,"
            "periodic_enabled,sign_files,selective_sync,system_native_placeholders,creation_time,"
            "max_path_component_length,children_selected_for_download,ignore_acl_protected_flag,"
            "cluster_role,cluster_type,cluster_id,acl_modes,default_acls,id_high,id_low,jmutex,"
            "pmutex,suffix,file_ignore_list,stream_white_list,scan_history,fs_bridge_params,"
            "fs_probes");

  const BencEntity config = controller->GetConfig();
  ASSERT_TRUE(config.IsDict());
  const std::string dbPath = controller->database->GetPath();
  EXPECT_EQ(config.AsDict().GetString("db_name"), dbPath.substr(dbPath.find_last_of('/') + 1));
  EXPECT_EQ(config.AsDict().GetString("prefs_folder_name"), ".sync");
  Drop(controller);

  log_.Clear();
  std::shared_ptr<SyncFilesController> restarted = Make();
  BencEntity state(BENC_DICT);
  state.AsDict().InsertCopy("fc", config);
  LoadInPlace(*restarted, state);
  EXPECT_EQ(CountStarting("init with dict {"), 1u);
  EXPECT_EQ(CountStarting("Loading database with path \"" + dbPath + "\""), 1u);
  EXPECT_EQ(CountStarting("init complete"), 1u);
  EXPECT_TRUE(restarted->initialized);
}

// Until its initialisation has finished, a controller saves back exactly
// the keys it was loaded with, in key order, unknown ones too.
TEST_F(SyncFilesControllerConfigTest, UninitialisedControllerWritesBackLoadedKeys) {
  std::shared_ptr<SyncFilesController> controller = Make();
  BencEntity stored(BENC_DICT);
  stored.AsDict().InsertString("db_name", Hex() + ".7.db");
  stored.AsDict().InsertInt("zz_unknown", 5);
  stored.AsDict().InsertInt("cluster_role", 3);
  stored.AsDict().InsertString("prefs_folder_name", ".sync.old");
  controller->storedConfig = stored;
  controller->GetShare().logTag = key_->GetLogTag();
  BencStreamWriter writer;
  controller->SaveConfig(writer);
  EXPECT_EQ(Bytes(writer),
            "2:fc" + std::string(reinterpret_cast<const char*>(stored.AsDict().Serialize().data()),
                                 stored.AsDict().Serialize().size()));
  EXPECT_EQ(CountStarting("save config (0)"), 1u);
}

// The cluster keys, and which configurations name a stored database.
TEST_F(SyncFilesControllerConfigTest, ClusterRoleAndStoredRoad) {
  std::filesystem::create_directories(Root());
  struct Case {
    const char* name;
    int32_t storedRole;
    bool withName;
    bool withPath;
    uint8_t role;
    bool stored;  // the stored road was taken
  };
  const std::vector<Case> cases = {
      {"role 3 with db_name", 3, true, false, 5, true},
      {"role 0, db_path only", 0, false, true, 0, true},
      {"neither", 0, false, false, 0, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    log_.Clear();
    BencEntity fc(BENC_DICT);
    fc.AsDict().InsertInt("cluster_role", test.storedRole);
    fc.AsDict().InsertString("cluster_id", "cluster-1");
    if (test.withName) fc.AsDict().InsertString("db_name", Hex() + ".db");
    if (test.withPath) fc.AsDict().InsertString("db_path", storage_ / (Hex() + ".3.db"));
    BencEntity state(BENC_DICT);
    state.AsDict().InsertCopy("fc", fc);
    EXPECT_EQ(SyncFilesController::HasStoredDatabase(state.AsDict()), test.stored);
    EXPECT_EQ(SyncFilesController::HasStoredDatabase(fc.AsDict()), test.stored);
    std::shared_ptr<SyncFilesController> controller = Make();
    LoadInPlace(*controller, test.stored ? state : fc);
    if (test.stored) {
      EXPECT_EQ(controller->GetShare().clusterRole, test.role);
      EXPECT_EQ(controller->GetShare().clusterId.size(), test.role != 0 ? 9u : 0u);
      EXPECT_EQ(CountStarting("init with dict"), 1u);
      EXPECT_EQ(CountStarting("Loading database with path"), 1u);
    } else {
      EXPECT_EQ(CountStarting("init from scratch"), 1u);
      EXPECT_EQ(CountStarting("Loading database with path"), 0u);
    }
    Drop(controller);
  }
}

// A stored or carried database location reaches no file outside the
// folder's own databases: anything else is refused and the folder set up
// anew.
TEST_F(SyncFilesControllerConfigTest, StoredDatabaseLocationMustBeTheFoldersOwn) {
  std::filesystem::create_directories(Root());
  const std::string victim = storage_.Write("victim", "keep");
  struct Case {
    const char* key;
    std::string value;
    bool accepted;
  };
  std::string lower = Hex();
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::vector<Case> cases = {
      {"db_name", Hex() + ".db", true},
      {"db_name", Hex() + ".1234567.db", true},
      {"db_name", lower + ".12.db", true},
      {"db_name", "../" + Hex() + ".db", false},
      {"db_name", "/etc/passwd", false},
      {"db_name", "other.db", false},
      {"db_name", Hex() + ".1a.db", false},
      {"db_name", Hex() + "..db", false},
      {"db_name", Hex() + ".db.x", false},
      {"db_name", Hex() + ".db/../../x.db", false},
      {"db_sf_name", "../victim", false},
      {"db_sf_name", "victim", false},
      {"db_path", storage_ / (Hex() + ".5.db"), true},
      {"db_path", "/tmp/" + Hex() + ".db", false},
      {"db_path", storage_.Path() + "/../" + Hex() + ".db", false},
      {"db_path", storage_.Path() + "x/" + Hex() + ".db", false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(std::string(test.key) + "=" + test.value);
    log_.Clear();
    BencEntity fc(BENC_DICT);
    if (std::string(test.key) == "db_sf_name") fc.AsDict().InsertString("db_name", Hex() + ".db");
    fc.AsDict().InsertString(test.key, test.value);
    std::shared_ptr<SyncFilesController> controller = Make();
    LoadInPlace(*controller, fc);
    EXPECT_EQ(CountStarting("Loading database with path"), test.accepted ? 1u : 0u);
    EXPECT_EQ(CountStarting("init from scratch"), test.accepted ? 0u : 1u);
    EXPECT_EQ(CountStarting("refusing stored"), test.accepted ? 0u : 1u);
    Drop(controller);
    EXPECT_TRUE(std::filesystem::exists(victim));
  }
}

// The ACL keys: the modes from "acl_modes" (or the older "acl_mode"), the
// default ACLs by file type with bad elements skipped.
TEST_F(SyncFilesControllerConfigTest, AclModesAndDefaultAcls) {
  settingsRoot_->SetValueFromText(TransferSettings::kWindowsFsAclMode, "2");
  settingsRoot_->SetValueFromText(TransferSettings::kPosixFsAclMode, "3");
  std::shared_ptr<SyncFilesController> controller = Make();
  ShareContext& share = controller->GetShare();
  struct Case {
    const char* name;
    const char* modes;  // bencoded "acl_modes", or null
    int32_t oldMode;    // "acl_mode", or -1
    uint32_t posix;
    uint32_t windows;
  };
  const std::vector<Case> cases = {
      {"two modes", "li1ei1ee", -1, 1, 1},
      {"one mode keeps the Windows one", "li4ee", -1, 4, 1},
      {"older acl_mode", nullptr, 2, 2, 2},
      {"neither: the settings", nullptr, -1, 3, 2},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    BencEntity fc(BENC_DICT);
    if (test.modes != nullptr) {
      fc.AsDict().Insert("acl_modes",
                         BencodedDict::FromBytes(test.modes, std::string(test.modes).size()));
    }
    if (test.oldMode >= 0) fc.AsDict().InsertInt("acl_mode", test.oldMode);
    controller->LoadAclConfig(fc.AsDict());
    EXPECT_EQ(share.posixAclMode, test.posix);
    EXPECT_EQ(controller->windowsAclMode, test.windows);
  }

  const std::string acls =
      "l"
      "d3:acld4:typei7e1:xi1ee2:fti1ee"  // kept under type 1, kind 7
      "d3:acld4:typei7ee2:fti6ee"        // no such file type
      "d3:acli5e2:fti2ee"                // not a dictionary
      "e";
  BencEntity fc(BENC_DICT);
  fc.AsDict().Insert("default_acls", BencodedDict::FromBytes(acls.data(), acls.size()));
  controller->LoadAclConfig(fc.AsDict());
  EXPECT_EQ(share.defaultAcls[1].count(7), 1u);
  EXPECT_TRUE(share.defaultAcls[2].empty());
}

// Where a stored database name is looked for: the preferences folder only
// for a folder with a root, else the storage folder, which is then saved.
TEST_F(SyncFilesControllerConfigTest, StoredDatabaseNameInPrefsFolderNeedsARoot) {
  const std::string name = Hex() + ".4.db";
  BencEntity fc(BENC_DICT);
  fc.AsDict().InsertString("db_name", name);
  fc.AsDict().InsertInt("db_locate_in_prefs_folder", 1);

  std::shared_ptr<SyncFilesController> rooted = Make();
  {
    ScopedCoreLock lock;
    rooted->TakeTransferParts(Params(), &listener_, handler_);
    rooted->SettleRoot(Params(), fc.AsDict());
    rooted->LoadDb(fc.AsDict());
  }
  EXPECT_EQ(rooted->database->GetPath(), Root() + "/.sync/" + name);
  EXPECT_EQ(rooted->GetDbDriveId(), rooted->driveId);
  Drop(rooted);

  std::shared_ptr<SyncFilesController> rootless = Make();
  rootless->LoadDb(fc.AsDict());
  EXPECT_EQ(rootless->database->GetPath(), storage_ / name);
  EXPECT_FALSE(rootless->dbLocateInPrefsFolder);
  EXPECT_EQ(rootless->GetDbDriveId(), -2);
  BencStreamWriter writer;
  writer.AddToken(BencStreamWriter::kDictStart);
  rootless->WriteConfig(writer);
  writer.AddToken(BencStreamWriter::kDictEnd);
  const std::string bytes = Bytes(writer);
  const BencEntity written = BencodedDict::FromBytes(bytes.data(), bytes.size());
  EXPECT_EQ(written.AsDict().GetInt("db_locate_in_prefs_folder", -1), 0);
  EXPECT_EQ(written.AsDict().GetString("db_name"), name);
  // Set up anew, an open database keeps its file name.
  rootless->InitDb();
  EXPECT_EQ(rootless->database->GetPath(), storage_ / name);
}

// The virtual kind writes its two paths before the base's keys.
TEST_F(SyncFilesControllerConfigTest, VirtualKindWritesItsPathsFirst) {
  std::shared_ptr<SyncFilesController> controller = Make(2);
  ASSERT_TRUE(controller->IsVirtualKind());
  BencStreamWriter writer;
  writer.AddToken(BencStreamWriter::kDictStart);
  controller->WriteConfig(writer);
  writer.AddToken(BencStreamWriter::kDictEnd);
  const std::string path = storage_.Write("virtual.benc", Bytes(writer));
  const ToolResult keys = RunTool({"node", SourceDir() + "/tools/bencode-check.js", "keys", path});
  ASSERT_EQ(keys.exitCode, 0) << keys.output;
  EXPECT_EQ(keys.output.rfind("first_added_path,tree_root_path,delete_to_trash,", 0), 0u)
      << keys.output;
}

// A transfer's temporary tree: the root moves under the preferences folder,
// which is then settled again for it.
TEST_F(SyncFilesControllerConfigTest, TemporaryTransferTreeMovesTheRoot) {
  std::filesystem::create_directories(Root() + "/.sync/tmp_files");
  std::shared_ptr<SyncFilesController> controller = Make();
  SyncFilesController::InitParams params = Params();
  params.tmpTransferTree = true;
  BencEntity fc(BENC_DICT);
  fc.AsDict().InsertString("db_name", Hex() + ".db");
  {
    ScopedCoreLock lock;
    controller->LoadConfig(params, fc.AsDict(), &listener_, nullptr, handler_, nullptr, false);
  }
  const std::string transfer = Root() + "/.sync/tmp_files";
  EXPECT_EQ(controller->GetFolderRootPath(), transfer);
  EXPECT_EQ(controller->GetPrefsFolderPath(), transfer + "/.sync");
  EXPECT_EQ(CountStarting("setting new transfer path: " + transfer), 1u);
}

// The virtual kind takes its disk path from "fc", or from the outer
// dictionary when that one is empty.
TEST_F(SyncFilesControllerConfigTest, VirtualKindTakesTheOuterFirstAddedPath) {
  const std::string file = storage_.Write("R/file", "x");
  std::shared_ptr<SyncFilesController> controller = Make(2);
  BencEntity fc(BENC_DICT);
  fc.AsDict().InsertString("db_name", Hex() + ".db");
  fc.AsDict().InsertString("first_added_path", "");
  BencEntity state(BENC_DICT);
  state.AsDict().InsertCopy("fc", fc);
  state.AsDict().InsertString("first_added_path", file);
  LoadInPlace(*controller, state);
  EXPECT_EQ(controller->GetDiskPath(), file);
  EXPECT_EQ(CountStarting("diskio path = \"" + file + "\""), 1u);
  EXPECT_EQ(CountStarting("init complete"), 1u);
}

}  // namespace
