/*
 * Gives a new run access to what a previous run's database knew about files that the new run's
 * tree lacks. Initialize works out the database path from the saved configuration and must succeed
 * first; until then the other steps find no database and do nothing. PrepareDb clears key-value
 * tables and closes the database, MoveDb moves its main file, and ReadFiles loads the leftover
 * entries into a second tree. FindEntry and RemoveEntry work on that tree alone, so they have no
 * effect on the new run's tree.
 */
#include "fs/PreviousJobRunContext.h"

#include <utility>

#include "core/ErrorInfo.h"
#include "core/Settings.h"
#include "core/TransferSettings.h"
#include "fs/FSBridge.h"
#include "fs/FSBridgeImplBase.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileInfo.h"
#include "fs/SyncFilesController.h"
#include "fs/storage/SyncDb.h"
#include "fs/storage/SyncDbDirectFileIter.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "logging/Log.h"
#include "util/BencodedDict.h"
#include "util/StringSerializable.h"

namespace {

// LogTag returns a reference, so the empty tag needs an object that outlives the call.
const ByteVector kNoTag;

// Previous database files are always on local storage.
std::shared_ptr<FSBridgeImplBase> LocalBridge() {
  return FSBridge::CreateDefault(0).Get();
}

// The entry of tree below start named by path's components; null when one
// is missing.
SyncFileEntry* WalkPath(SyncFileEntry* start, const PathVector& path, size_t count) {
  // A count of 0 returns start itself, so an empty path names the root.
  SyncFileEntry* entry = start;
  for (size_t i = 0; i < count && entry != nullptr; ++i) {
    const FileEntryArray* children = entry->GetChildrenArray();
    entry = children != nullptr ? children->Find(path[i]) : nullptr;
  }
  return entry;
}

// The destination of the previous run's load: only the entries whose path
// the new run's tree lacks go into the second tree.
class PrevRunFilesLoadDst : public SyncFilesController::FilesLoadDestination {
 public:
  // Both trees are held by reference and must outlive the load.
  PrevRunFilesLoadDst(const SyncFileEntryTree& newTree, SyncFileEntryTree& tree)
      : newTree_(newTree), tree_(tree) {}

  SyncFileEntry* InsertEntry(const SyncFileEntry& detached, const PathVector& path) override {
    return SyncFilesController::PlaceLoadedEntry(tree_, detached, path);
  }
  bool SkipPath(const PathVector& path) override {
    // Read only: the new run's tree is not served while its load runs.
    SyncFileEntry* root = const_cast<SyncFileEntry*>(&newTree_.GetRoot());
    // If the new tree has a/b and the old database has a/b and a/c, this is true for a and a/b and
    // false for a/c.
    return WalkPath(root, path, path.Size()) != nullptr;
  }
  void PrepareEntry(SyncFileEntry& /*entry*/) override {}
  void OnEntryInserted(SyncFileEntry* /*entry*/) override {}

 private:
  const SyncFileEntryTree& newTree_;
  SyncFileEntryTree& tree_;
};

}  // namespace

// Anything but a dictionary is replaced by an empty one, so ResolveDbPath can call AsDict without
// checking and simply finds no db_name. The controller is not owned and may be null.
PreviousJobRunContext::PreviousJobRunContext(SyncFilesController* controller, BencEntity config)
    : controller_(controller),
      config_(config.IsDict() ? std::move(config) : BencEntity(BENC_DICT)) {}

PreviousJobRunContext::~PreviousJobRunContext() = default;

const ByteVector& PreviousJobRunContext::LogTag() const {
  return controller_ != nullptr ? controller_->GetShare().logTag : kNoTag;
}

// The order matters: OpenDb reads the dbPath_ that ResolveDbPath sets, and is not reached when no
// path could be formed.
bool PreviousJobRunContext::Initialize() {
  const bool opened = ResolveDbPath() && OpenDb();
  LogDebug(LogCategory::kFiles, "FC[%R]: initialize previous run context - %d", &LogTag(),
           opened ? 1 : 0);
  return opened;
}

bool PreviousJobRunContext::ResolveDbPath() {
  const BencodedDict& config = config_.AsDict();
  const BencEntity* name = config.Find("db_name");
  if (name == nullptr || !name->IsString()) {
    LogDebug(LogCategory::kFiles, "FC[%R]: previous run fc config doesnt contain db_name param",
             &LogTag());
    return false;
  }
  const std::string dbName = name->GetString();
  // A stored name is a file name: it must not lead the move out of its
  // folder.
  if (dbName.empty() || dbName.find('/') != std::string::npos || dbName == "." || dbName == "..") {
    LogDebug(LogCategory::kFiles, "FC[%R]: previous run db_name \"%s\" is not a file name",
             &LogTag(), dbName.c_str());
    return false;
  }
  const std::string root =
      controller_ != nullptr ? controller_->GetFolderRootPath() : std::string();
  // With root /data/docs, prefs_folder_name .p and db_name x.db this gives /data/docs/.p/x.db.
  // Without a controller or a root path the storage folder is used, even if the configuration asks
  // for the preferences folder.
  if (controller_ != nullptr && config.GetIntAsBool("db_locate_in_prefs_folder", false) &&
      !root.empty()) {
    const char separator = controller_->GetSeparator();
    dbPath_ = root + separator + config.GetString("prefs_folder_name") + separator + dbName;
  } else {
    const std::string& storage = Settings::GetStoragePath();
    // The separator is guessed from the first character of the storage path: /var/s gives
    // /var/s/x.db, a path starting with a backslash is joined with one, and everything else, an
    // empty path included, gets a slash.
    const char separator = !storage.empty() && (storage.front() == '/' || storage.front() == '\\')
                               ? storage.front()
                               : '/';
    dbPath_ = storage + separator + dbName;
  }
  LogDebug(LogCategory::kFiles, "FC[%R]: assuming previous run db path is - %s", &LogTag(),
           dbPath_.c_str());
  // True means a path was formed; whether a database is there is for OpenDb to find out.
  return true;
}

bool PreviousJobRunContext::OpenDb() {
  const std::shared_ptr<FSBridgeImplBase> bridge = LocalBridge();
  const bool mainExists = bridge->CreateFileInfo(dbPath_).Exists();
  const bool filesExist = bridge->CreateFileInfo(SyncDb::GetFilesDbPath(dbPath_)).Exists();
  // Either file is enough to go on, since the main and the files database have separate paths.
  // With neither, db_ stays null and the later steps return early.
  if (!mainExists && !filesExist) {
    LogDebug(LogCategory::kFiles, "FC[%R]: previous db doesnt exist", &LogTag());
    return false;
  }
  db_ = std::make_unique<SyncDb>(dbPath_,
                                 controller_ != nullptr ? controller_->GetFolderKey() : nullptr);
  return true;
}

// An error while clearing is logged and not reported to the caller.
void PreviousJobRunContext::PrepareDb() {
  if (db_ == nullptr) return;
  const std::shared_ptr<TransferSettings> settings =
      controller_ != nullptr ? controller_->settings : nullptr;
  db_->OpenMainDb(settings, kDbPreloadNone);
  const bool keepMeta =
      controller_ != nullptr &&
      controller_->GetSettings().GetBool(TransferSettings::kTransferJobRetainFileHashesMetadata);
  // Retaining the metadata just starts the loop one table later, so the order of the KeyValueTable
  // values decides what is cleared; tables numbered below kMeta are left alone in both cases.
  for (uint32_t table = keepMeta ? SyncDb::kMeta + 1 : SyncDb::kMeta;
       table < SyncDb::kKeyValueTableCount; ++table) {
    db_->ClearTable(static_cast<SyncDb::KeyValueTable>(table));
  }
  if (db_->HasError() != 0) {
    LogDebug(LogCategory::kFiles, "FC[%R]: error occurred while preparing previous run db: %s",
             &LogTag(), db_->GetErrorText().c_str());
  }
  // Closed after an error too, so that a following MoveDb does not move a file this object holds
  // open.
  db_->Close();
}

bool PreviousJobRunContext::MoveDb(const std::string& newPath) {
  if (db_ == nullptr) return false;
  LogDebug(LogCategory::kFiles, "FC[%R]: moving previous run db to %s", &LogTag(), newPath.c_str());
  ErrorInfo error;
  // Only the main file's path is given to the move; the files database has its own path and is not
  // named here.
  if (!LocalBridge()->MoveFile(db_->GetPath(), newPath, &error)) {
    LogDebug(LogCategory::kFiles,
             "FC[%R]: failed to move previous run db (%s) to new location (%s): %O", &LogTag(),
             db_->GetPath().c_str(), newPath.c_str(),
             static_cast<const StringSerializable*>(&error));
    return false;
  }
  // Set after a successful move, so a failure leaves the earlier value.
  movedTo_ = newPath;
  return true;
}

void PreviousJobRunContext::ReadFiles(const SyncFileEntryTree& newTree) {
  // The load's pipeline belongs to a controller.
  if (db_ == nullptr || controller_ == nullptr) return;
  SyncFilesController& controller = *controller_;
  // Each call starts a fresh tree, which destroys the one before it and leaves entry pointers from
  // earlier FindEntry calls dangling.
  tree_ = std::make_unique<SyncFileEntryTree>(controller.GetSharePtr(), controller.settings,
                                              controller.GetSeparator());
  tree_->GetRoot().SetName(controller.GetTreeRootPath());

  int32_t modeSetting = controller.GetSettings().GetInt(TransferSettings::kDbPreloadOnStartupMode);
  // The setting is a plain integer and is brought into range before the cast to the enum; a value
  // outside it means no preload.
  if (modeSetting < kDbPreloadNone || modeSetting > kDbPreloadReadAhead)
    modeSetting = kDbPreloadNone;
  const auto mode = static_cast<DBPreloadOnStartupMode>(modeSetting);
  db_->OpenFilesDb(controller.settings, mode);
  // A whole-file preload can leave the database without its files table; it is then opened again
  // without preload, as the load below reads from it.
  if (mode == kDbPreloadWholeFile && !db_->HasFilesTable()) {
    LogDebug(LogCategory::kFiles,
             "FC[%R]: reopen previous run db and disable preload, db wasn't initialized properly",
             &LogTag());
    db_->Close();
    db_->OpenFilesDb(controller.settings, kDbPreloadNone);
  }
  LogDebug(LogCategory::kFiles, "FC[%R]: start reading files from db from previous run", &LogTag());
  // The default-constructed iterator marks the end of the range.
  const uint64_t inserted = controller.LoadFilesFrom(
      SyncDb::DirectFileIter(*db_), SyncDb::DirectFileIter(), PrevRunFilesLoadDst(newTree, *tree_));
  LogDebug(LogCategory::kFiles, "FC[%R]: stop reading files from db from previous run - %Lu",
           &LogTag(), inserted);
  // The tree holds the loaded entries, so lookups go on working with the database closed.
  db_->Close();
}

// The entry belongs to tree_; callers must not delete it. Null also before ReadFiles has run.
SyncFileEntry* PreviousJobRunContext::FindEntry(const PathVector& path) const {
  if (tree_ == nullptr) return nullptr;
  SyncFileEntry* entry = WalkPath(&tree_->GetRoot(), path, path.Size());
  // A removed folder that still holds entries stays as a stub.
  return entry != nullptr && !SyncFileEntryTree::IsStub(*entry) ? entry : nullptr;
}

// The entry must come from this context's tree. Do not use the pointer afterwards; a folder that
// still holds entries remains as a stub, which FindEntry reports as null.
void PreviousJobRunContext::RemoveEntry(SyncFileEntry* entry) {
  if (tree_ == nullptr || entry == nullptr) return;
  tree_->ConvertToStubAndCleanup(entry);
}

// This just sets the mark; acting on it is left to SyncDb.
void PreviousJobRunContext::MarkDbForRemoval() {
  if (db_ != nullptr) db_->MarkForDeletion();
}
