// A sync folder pointed at a new path: relocation's refusals with their
// codes and lines, the fall-through to replacement when forced, and what
// replacement refuses before it touches anything.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "../support/LogCapture.h"
#include "../support/TempFolder.h"
#include "../support/TransferEventRecorder.h"
#include "api/ListenerList.h"
#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/FolderKey.h"
#include "core/FolderParams.h"
#include "core/RunContext.h"
#include "core/SyncError.h"
#include "core/SyncManager.h"
#include "core/SyncSecret.h"
#include "core/TransferError.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "fs/util/PathVector.h"
#include "fs/FSBridge.h"
#include "fs/util/OsFile.h"
#include "logging/LogCategory.h"
#include "transfer/SyncFolder.h"

namespace {

class SyncFolderRelocationTest : public ::testing::Test {
 protected:
  SyncFolderRelocationTest() : manager_(SyncManager::Create()) { UpdateCachedClocks(); }
  ~SyncFolderRelocationTest() override {
    for (SyncFolder* folder : registered_) manager_->RemoveTransfer(folder, false);
    SyncManager::Destroy();
  }

  // A folder made at path (created when missing), registered with the core
  // manager; without its files controller unless kept.
  SyncFolder* MakeFolder(const std::string& path, bool keepController = false,
                         bool selective = false) {
    auto folder = std::make_unique<SyncFolder>(manager_->GetRunContext());
    FolderParams params;
    params.path = path;
    params.key = FolderKey::FromSecretString(SyncSecret::GenerateNew(), 1);
    params.force = true;
    params.selective = selective;
    ListenerList<SyncCoreListener*> listeners;
    EXPECT_TRUE(folder->CreateFolder(params, listeners, nullptr)) << path;
    if (!keepController) {
      folder->filesController.reset();
    }
    SyncFolder* raw = folder.release();
    manager_->RegisterSyncFolder(raw);
    registered_.push_back(raw);
    return raw;
  }

  ScopedCoreLock lock_;
  SyncManager* manager_;
  TempFolder temp_;
  std::vector<SyncFolder*> registered_;
};

// Listens to the folder's own list for the path-change event.
class RelocationEvents : public TransferEventRecorder {
 public:
  std::vector<std::string> PathChanges() const {
    std::vector<std::string> found;
    for (const std::string& event : events) {
      if (event.rfind("OnTransferPathChanged", 0) == 0) found.push_back(event);
    }
    return found;
  }
  explicit RelocationEvents(SyncFolder* folder) : folder_(folder) {
    EXPECT_TRUE(folder_->AddListener({this, "relocation"}));
  }
  ~RelocationEvents() { folder_->RemoveListener(this); }

 private:
  SyncFolder* const folder_;
};

TEST_F(SyncFolderRelocationTest, ARefusedRelocationReturnsItsCodeAndChangesNothing) {
  struct Case {
    const char* name;
    std::string path;
    SYNC_ERROR code;
    const char* line;
    bool controller = true;
    bool dbInPrefs = false;
  };
  // A selective folder, inside which no folder may be placed.
  MakeFolder(temp_ / "other", true, true);
  OsFile::CreateDirectories(temp_ / "other/inner");
  OsFile::CreateDirectories(temp_ / "noprefs");
  const Case cases[] = {
      {"no container", "cloud://s3", SE_FS_MALFORMED_CLOUD_PATH, "- cloud path is malformed"},
      {"unknown provider", "cloud://xx/region-1/bucket-a", SE_FS_MALFORMED_CLOUD_PATH,
       "- cloud path is malformed"},
      {"cloud", "cloud://s3/region-1/bucket-a/x", SE_FS_NO_FOLDER, ", not supported for cloud paths"},
      {"no controller", temp_ / "noprefs", SE_SM_INVALID_FOLDER_TYPE, "- no fc", false},
      {"database in .sync", temp_ / "noprefs", SE_SM_INVALID_FOLDER_TYPE,
       "- relocate not supported for folders with db located inside .sync", true, true},
      {"inside another folder", temp_ / "other/inner", SE_SM_PARENT_NESTED_FOLDER,
       "\", error "},
      {"missing", temp_ / "missing", SE_FS_NO_FOLDER, "path to nonexistent path"},
      {"no prefs folder", temp_ / "noprefs", SE_FS_NOT_MOUNTED_FOLDER,
       "/noprefs/.sync\" does not exists, relocate failed"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncFolder* folder = MakeFolder(temp_ / ("f" + std::to_string(n++)), c.controller);
    if (c.dbInPrefs) folder->filesController->dbLocateInPrefsFolder = true;
    const std::string path = folder->GetPath();
    RelocationEvents events(folder);
    LogCapture capture(LogCategory::kCore);
    const ErrorInfo result = folder->SetFolderPath(c.path, false);
    EXPECT_EQ(result.sync_error, c.code) << SyncErrorToName(result.sync_error);
    EXPECT_TRUE(capture.Contains(c.line));
    EXPECT_EQ(folder->GetPath(), path);
    EXPECT_EQ(folder->GetPrettyPath(), path);
    EXPECT_TRUE(events.events.empty());
  }
}

TEST_F(SyncFolderRelocationTest, AMovedFolderKeepsItsControllerAndItsFiles) {
  SyncFolder* folder = MakeFolder(temp_ / "old", true);
  SyncFilesController* controller = folder->filesController.get();
  const std::vector<std::string> names = {"one.txt", "two.txt", "sub/three.txt"};
  for (const std::string& name : names) temp_.Write("old/" + name, name);
  ASSERT_TRUE(OsFile::CreateDirectories(temp_ / "old/.sync"));
  for (const char* name : {"a.txt", "b.txt"}) {
    SyncFileEntry detached(controller->GetShare(), PathVector::FromString(name, '/'),
                           SyncFileEntry::kTypeEmpty);
    ASSERT_NE(controller->GetTree().InsertEntryCopy(detached), nullptr);
  }
  // The user moved the folder, its preferences folder with it.
  ASSERT_EQ(rename((temp_ / "old").c_str(), (temp_ / "new").c_str()), 0);
  folder->folderState->HandleTransferError(
      std::make_shared<TransferCriticalError>(10, SE_FS_NO_FOLDER, "root is gone"));

  RelocationEvents events(folder);
  const ErrorInfo result = folder->SetFolderPath(temp_ / "new", false);
  EXPECT_FALSE(result.IsError()) << SyncErrorToName(result.sync_error);
  EXPECT_EQ(folder->filesController.get(), controller);
  EXPECT_EQ(folder->GetPath(), temp_ / "new");
  EXPECT_EQ(folder->GetPrettyPath(), temp_ / "new");
  EXPECT_EQ(folder->folderState->GetErrorCodeOfScope(10), SE_NO_ERROR);
  EXPECT_EQ(events.PathChanges(), (std::vector<std::string>{"OnTransferPathChanged:2"}));
  // Nothing is lost: the files where they went, the tree as it was.
  for (const std::string& name : names) EXPECT_EQ(ReadFileText(temp_ / ("new/" + name)), name);
  EXPECT_NE(controller->FindEntry("a.txt"), nullptr);
  EXPECT_NE(controller->FindEntry("b.txt"), nullptr);
  EXPECT_FALSE(OsFile::IsDirectory((temp_ / "old").c_str()));

  // The same path again: a success that changes nothing and tells nobody.
  events.events.clear();
  OsFile::CreateDirectories(temp_ / "new/.sync");
  EXPECT_FALSE(folder->SetFolderPath(temp_ / "new", false).IsError());
  EXPECT_TRUE(events.events.empty());
}

TEST_F(SyncFolderRelocationTest, ForcedAfterARefusalTheFolderIsReplaced) {
  struct Case {
    const char* name;
    bool controller;
    bool oldRootHoldsFiles;
  };
  const Case cases[] = {
      {"no controller, empty old root", false, false},
      {"no controller, old root with files", false, true},
      {"controller, no prefs folder at the new place", true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string oldPath = temp_ / ("r" + std::to_string(n));
    const std::string newPath = temp_ / ("r" + std::to_string(n++) + "-new");
    SyncFolder* folder = MakeFolder(oldPath, c.controller);
    if (c.oldRootHoldsFiles) temp_.Write(oldPath.substr(temp_.Path().size() + 1) + "/kept", "x");
    const SyncFilesController* old = folder->filesController.get();
    RelocationEvents events(folder);
    const ErrorInfo result = folder->SetFolderPath(newPath, true);
    EXPECT_FALSE(result.IsError()) << SyncErrorToName(result.sync_error);
    EXPECT_EQ(folder->GetPath(), newPath);
    EXPECT_EQ(folder->GetPrettyPath(), newPath);
    EXPECT_TRUE(OsFile::IsDirectory(newPath.c_str()));
    EXPECT_EQ(OsFile::IsDirectory(oldPath.c_str()), c.controller || c.oldRootHoldsFiles);
    EXPECT_EQ(events.PathChanges(), (std::vector<std::string>{"OnTransferPathChanged:2"}));
    if (c.controller) {
      ASSERT_NE(folder->filesController, nullptr);
      EXPECT_NE(folder->filesController.get(), old);
      EXPECT_EQ(folder->filesController->GetFolderRootPath(), newPath);
    }
  }
}

TEST_F(SyncFolderRelocationTest, AReplacementIsRefusedBeforeItMakesAnything) {
  SyncFolder* other = MakeFolder(temp_ / "taken", true, true);
  // Without a controller relocation refuses at once, so each refusal below
  // is replacement's own.
  SyncFolder* folder = MakeFolder(temp_ / "mine");
  struct Case {
    const char* name;
    std::string path;
    SYNC_ERROR code;
    std::string text;
  };
  const Case cases[] = {
      {"another folder's path", temp_ / "taken", SE_SM_DUPLICATE_FOLDER,
       SyncErrorToMessage(SE_SM_DUPLICATE_FOLDER) + " Conflicting job: " + other->GetEventLogName()},
      // Nested folders are refused as relocation refuses them.
      {"inside another folder", temp_ / "taken/inner", SE_SM_PARENT_NESTED_FOLDER, ""},
      {"a cloud path for a local folder", "cloud://s3/region-1/bucket-a/x", SE_FS_LOCAL_TO_CLOUD_PATH_SWITCH,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ErrorInfo result = folder->SetFolderPath(c.path, true);
    EXPECT_EQ(result.sync_error, c.code) << SyncErrorToName(result.sync_error);
    EXPECT_EQ(result.message, c.text);
    EXPECT_EQ(folder->GetPath(), temp_ / "mine");
    EXPECT_TRUE(OsFile::IsDirectory((temp_ / "mine").c_str()));
  }
  EXPECT_FALSE(OsFile::IsDirectory((temp_ / "taken/inner").c_str()));
}

}  // namespace
