// The folder's configuration ("fc" in its transfer's stored state), where
// its preferences folder and database lie, and the road from a created
// controller to an initialised one.

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/EventIdGenerator.h"
#include "core/FolderKey.h"
#include "core/RunContext.h"
#include "core/Settings.h"
#include "core/SyncManager.h"
#include "core/SyncMessageThread.h"
#include "core/TransferSettings.h"
#include "fs/DiskIO.h"
#include "fs/FSBridgeImplBase.h"
#include "fs/FSBridgeOptions.h"
#include "fs/FSProbes.h"
#include "fs/FilesControllerListener.h"
#include "fs/PreviousJobRunContext.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/SyncFilesControllerVirtual.h"
#include "fs/SyncMutexFile.h"
#include "fs/SyncTrashFolder.h"
#include "fs/acl/FSAcl.h"
#include "fs/jobs/InitFilesControllerJob.h"
#include "fs/jobs/RemovePrefsFolderJob.h"
#include "fs/jobs/ScheduledJob.h"
#include "fs/jobs/ScheduledTreeScanJob.h"
#include "fs/storage/ConversionTableStorage.h"
#include "fs/storage/ErrorStorage.h"
#include "fs/storage/FSAclStorage.h"
#include "fs/storage/HaveBitfieldStorage.h"
#include "fs/storage/PeerIDStorage.h"
#include "fs/storage/SyncDb.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "fs/tree/SyncTreeMemAllocator.h"
#include "fs/util/OsFile.h"
#include "logging/Log.h"
#include "util/BencEntity.h"
#include "util/BencStreamWriter.h"
#include "util/BencodedDict.h"
#include "util/PathMacros.h"
#include "util/string/HexText.h"

namespace {

// Used whenever the stored or configured name is refused; besides it, InitPrefsFolder takes plain
// names only if they start with ".sync.".
constexpr const char kDefaultPrefsFolderName[] = ".sync";
// Valid "ft" numbers run from 0 to 5. They index share_->defaultAcls, so LoadAclConfig checks them
// against this bound first.
constexpr size_t kDefaultAclFileTypes = 6;

// The "fc" dictionary of a stored state, or the state itself.
const BencodedDict& FolderConfigOf(const BencodedDict& config) {
  // The result refers into config, which must outlive it. Applying this to an inner dictionary
  // that has no "fc" of its own returns that dictionary again, so callers may pass either level.
  const BencEntity* fc = config.Find("fc");
  return fc != nullptr && fc->IsDict() ? fc->AsDict() : config;
}

// The folder's share id in upper-case hexadecimal, the start of its database
// and folder names: the key's, else the one the folder was made with.
std::string ShareIdHex(const ShareContext& share, const ByteVector& shareId) {
  // With neither a key nor a stored id the text is empty, which IsValidDbFileName refuses.
  const ByteVector& id = share.key != nullptr ? share.key->GetShareId() : shareId;
  return UpperHex(id.data(), id.size());
}

// A directory and a name with "/" between them unless the directory ends in
// a separator already.
std::string JoinDirAndName(const std::string& dir, std::string_view name) {
  std::string path = dir;
  // "/s" and "/s/" both give "/s/x.db" for "x.db". An empty directory gives the bare name, with no
  // leading slash that would make it absolute.
  if (!path.empty() && path.back() != '/' && path.back() != '\\') path.push_back('/');
  path.append(name);
  return path;
}

// "/s/x.db" gives "x.db"; a path without a slash comes back whole, and one that ends in a slash
// gives an empty name.
std::string_view LastComponent(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// "/a//" becomes "/a", while "/" keeps its one slash, so the root doesn't turn into an empty path.
std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// One of the path's components is "." or "..".
bool HasDotComponent(std::string_view path) {
  // Whole components are compared: "/a/../b" splits into "", "a", ".." and "b" and matches,
  // whereas "a..b" does not.
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part == "." || part == "..") return true;
    start = end + 1;
  }
  return false;
}

uint64_t NextDatabaseEventId() {
  SyncManager* manager = SyncManager::Instance();
  if (manager != nullptr) return manager->GetEventIds().GetNextEventID();
  // Without a manager all callers share this one generator, so two folders don't each start a
  // count of their own.
  static EventIdGenerator fallback;
  return fallback.GetNextEventID();
}

// Inside a dictionary exactly one value must follow each key written this way, otherwise the next
// key is read as this one's value.
void AddKey(BencStreamWriter& writer, const char* key) {
  writer.AddString(key);
}

void AddIntKey(BencStreamWriter& writer, const char* key, int64_t value) {
  writer.AddString(key);
  writer.AddInt64(value);
}

void AddStringKey(BencStreamWriter& writer, const char* key, const std::string& value) {
  writer.AddString(key);
  writer.AddBytes(value.data(), static_cast<int32_t>(value.size()));
}

}  // namespace

// ---- Stored configuration

bool SyncFilesController::HasStoredDatabase(const BencodedDict& config) {
  // Decides which road LoadConfig takes: without either key there is no database to reopen and the
  // folder is set up as new.
  const BencodedDict& fc = FolderConfigOf(config);
  return fc.Find("db_name") != nullptr || fc.Find("db_path") != nullptr;
}

// Accepts the two shapes that LoadDb and InitDb build: the share id with ".db", or with a dot and
// digits between. For the id "AB12" both "ab12.db" and "AB12.7.db" pass, while "AB12.x.db" and
// "AB12/7.db" do not.
bool SyncFilesController::IsValidDbFileName(std::string_view name) const {
  const std::string hex = ShareIdHex(*share_, shareId);
  // The length check keeps name[i] within bounds in the loop below. An empty id is refused because
  // every name would begin with it.
  if (hex.empty() || name.size() < hex.size() + 3) return false;
  for (size_t i = 0; i < hex.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(name[i])) != hex[i]) return false;
  }
  std::string_view rest = name.substr(hex.size());
  if (rest.size() < 3 || rest.substr(rest.size() - 3) != ".db") return false;
  rest.remove_suffix(3);
  if (rest.empty()) return true;
  // One dot and 1 to 20 digits, hence 2 to 21 characters: the largest 64-bit number,
  // 18446744073709551615, has 20 digits.
  if (rest.front() != '.' || rest.size() < 2 || rest.size() > 21) return false;
  for (const char c : rest.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// LoadDb opens what these keys name, and deletes the db_sf_name file, without checks of its own,
// so a stored configuration has to pass here first. On a refusal LoadConfig sets the folder up as
// new.
bool SyncFilesController::IsStoredDbLocationAllowed(const BencodedDict& fc) const {
  for (const std::string_view key : {"db_name", "db_sf_name"}) {
    // Find takes a C string; data() serves because both views cover whole literals, which end in a
    // null.
    const BencEntity* value = fc.Find(key.data());
    if (value == nullptr) continue;
    // An empty db_sf_name names nothing to delete.
    if (key == "db_sf_name" && value->IsString() && value->GetStringView().empty()) continue;
    if (!value->IsString() || !IsValidDbFileName(value->GetStringView())) {
      LogMessage(LogCategory::kFiles,
                 "FC[%R]: refusing stored %s \"%s\", not a database file name of this folder",
                 &share_->logTag, key.data(), value->GetString().c_str());
      return false;
    }
  }
  // LoadDb also prefers db_name, so a db_path beside it is never opened and needs no check.
  if (fc.Find("db_name") != nullptr) return true;
  const BencEntity* path = fc.Find("db_path");
  if (path == nullptr) return true;
  const std::string storage = WithoutTrailingSlashes(Settings::GetStoragePath());
  // A db_path that isn't a string becomes empty text, which then fails the length test below.
  const std::string text = path->IsString() ? path->GetString() : std::string();
  // With storage "/s", "/s/a.db" passes. "/sx/a.db" shares the prefix but has no slash after it,
  // "/s/../a.db" climbs out again, and "/s/a/" names a folder.
  const bool inside = !storage.empty() && text.size() > storage.size() + 1 &&
                      text.compare(0, storage.size(), storage) == 0 &&
                      (storage == "/" || text[storage.size()] == '/') && !HasDotComponent(text) &&
                      text.back() != '/';
  if (!inside) {
    LogMessage(LogCategory::kFiles,
               "FC[%R]: refusing stored db_path \"%s\", not inside the storage folder",
               &share_->logTag, text.c_str());
  }
  return inside;
}

// Writes keys and values into a dictionary the caller has already opened. LoadConfig and its
// helpers look many of them up by the same text, so a key can't be renamed on this side alone.
void SyncFilesController::WriteConfig(BencStreamWriter& writer) {
  const TransferSettings& level = Settings();
  // The live trash folder's switch comes before the setting, since OnUseSyncTrashFolderChanged
  // alters it while the folder runs.
  AddIntKey(writer, "delete_to_trash",
            trashFolder != nullptr ? trashFolder->GetUseTrash()
                                   : level.GetBool(TransferSettings::kUseSynctrashFolder));
  // Only the file name is stored. LoadDb finds the directory again through
  // db_locate_in_prefs_folder, so the entry holds when the storage or preferences folder has
  // moved.
  if (database != nullptr) {
    AddStringKey(writer, "db_name", std::string(LastComponent(database->GetPath())));
  }
  AddIntKey(writer, "db_locate_in_prefs_folder", dbLocateInPrefsFolder);
  AddIntKey(writer, "continuous_file_transfer", continuousFileTransfer);
  AddIntKey(writer, "fs_notifications", fsNotifications);
  AddIntKey(writer, "initial_periodic", initialPeriodic);
  AddIntKey(writer, "scan_ever_started", scanEverStarted);
  AddStringKey(writer, "prefs_folder_name", prefsFolderName);
  AddIntKey(writer, "periodic_enabled", periodicEnabled);
  AddIntKey(writer, "sign_files", share_->signFiles);
  AddIntKey(writer, "selective_sync", selectiveSync);
  AddIntKey(writer, "system_native_placeholders", systemNativePlaceholders);
  AddIntKey(writer, "creation_time", creationTime);
  AddIntKey(writer, "max_path_component_length", share_->storedMaxPathComponentLength);
  AddIntKey(writer, "children_selected_for_download", childrenSelectedForDownload);
  AddIntKey(writer, "ignore_acl_protected_flag", ignoreAclProtectedFlag);
  AddIntKey(writer, "cluster_role", share_->clusterRole);
  AddIntKey(writer, "cluster_type", share_->clusterType);
  AddKey(writer, "cluster_id");
  writer.AddByteVector(share_->clusterId);

  AddKey(writer, "acl_modes");
  // Read back by position: the POSIX mode first, the Windows mode second.
  writer.AddToken(BencStreamWriter::kListStart);
  writer.AddInt64(share_->posixAclMode);
  writer.AddInt64(windowsAclMode);
  writer.AddToken(BencStreamWriter::kListEnd);
  AddKey(writer, "default_acls");
  writer.AddToken(BencStreamWriter::kListStart);
  for (size_t type = 0; type < share_->defaultAcls.size(); ++type) {
    for (const auto& [kind, acl] : share_->defaultAcls[type]) {
      // Empty slots are left out, as LoadAclConfig has no form for them. The inner key isn't
      // written separately either, because loading takes it from the ACL's own "type".
      if (acl == nullptr) continue;
      const ByteVector stored = acl->Serialize();
      writer.AddToken(BencStreamWriter::kDictStart);
      AddKey(writer, "acl");
      // The ACL is already serialized as a dictionary, so its bytes go in raw; added as a string,
      // it would fail the IsDict test on loading.
      writer.AppendRaw(stored.data(), static_cast<int32_t>(stored.size()));
      AddIntKey(writer, "ft", static_cast<int64_t>(type));
      writer.AddToken(BencStreamWriter::kDictEnd);
    }
  }
  writer.AddToken(BencStreamWriter::kListEnd);

  AddKey(writer, "id_high");
  writer.AddUInt64(rootFileId.id_high);
  AddKey(writer, "id_low");
  writer.AddUInt64(rootFileId.id_low);
  if (mutexFile != nullptr) mutexFile->Serialize(writer);

  // The lists are first written to a scratch dictionary, so that just these two keys are copied,
  // and one that is absent there leaves no key behind.
  BencEntity lists(BENC_DICT);
  WriteListsConfig(lists.AsDict());
  for (const char* key : {"file_ignore_list", "stream_white_list"}) {
    const BencEntity* stored = lists.AsDict().Find(key);
    if (stored == nullptr) continue;
    AddKey(writer, key);
    writer.AddEntity(*stored);
  }

  AddKey(writer, "scan_history");
  writer.AddToken(BencStreamWriter::kListStart);
  for (const ScanHistoryRecord& record : scanHistory) {
    writer.AddToken(BencStreamWriter::kDictStart);
    AddIntKey(writer, "start_time", record.startTime);
    AddIntKey(writer, "status", record.status);
    writer.AddToken(BencStreamWriter::kDictEnd);
  }
  writer.AddToken(BencStreamWriter::kListEnd);

  AddKey(writer, "fs_bridge_params");
  writer.AddToken(BencStreamWriter::kDictStart);
  share_->bridgeOptions.Save(writer);
  writer.AddToken(BencStreamWriter::kDictEnd);
  if (share_->probes != nullptr) share_->probes->Save(writer);
  if (previousRunContext != nullptr) {
    // Kept for a restart within the same run.
    AddKey(writer, "previous_job_run_context");
    writer.AddToken(BencStreamWriter::kDictStart);
    // The extra "fc" level is the one FolderConfigOf unwraps when ResetPreviousRunContext gets
    // this entry back.
    AddKey(writer, "fc");
    writer.AddEntity(previousRunContext->GetConfig());
    writer.AddToken(BencStreamWriter::kDictEnd);
  }
}

void SyncFilesController::ResetPreviousRunContext(const BencEntity* stored) {
  // Anything but a dictionary counts as no previous run and also drops a context held until now.
  if (stored == nullptr || !stored->IsDict()) {
    previousRunContext.reset();
    return;
  }
  previousRunContext =
      std::make_shared<PreviousJobRunContext>(this, FolderConfigOf(stored->AsDict()).AsEntity());
}

// Adds the key "fc" and its dictionary to a dictionary opened by the caller. A new folder has an
// empty storedConfig, so a save before its initialisation ends writes an empty "fc", and the next
// load sets the folder up as new again.
void SyncFilesController::SaveConfig(BencStreamWriter& writer) {
  LogDebug(LogCategory::kFiles, "FC[%R]: save config (%d)", &share_->logTag, initialized ? 1 : 0);
  AddKey(writer, "fc");
  writer.AddToken(BencStreamWriter::kDictStart);
  if (initialized) {
    WriteConfig(writer);
  } else if (storedConfig.IsDict()) {
    // Until the folder is up, what was loaded goes back unchanged.
    for (const auto& [key, value] : storedConfig.GetMapUnchecked()) {
      writer.AddBytes(key.data(), static_cast<int32_t>(key.size()));
      writer.AddEntity(value);
    }
  }
  writer.AddToken(BencStreamWriter::kDictEnd);
}

// Goes through the writer and parses the bytes again, so that the result can't differ from what
// SaveConfig stores. The outer dictionary is there because SaveConfig begins with a key. The
// returned entity is a copy, as the parsed one ends with this call.
BencEntity SyncFilesController::GetConfig() {
  BencStreamWriter writer;
  writer.AddToken(BencStreamWriter::kDictStart);
  SaveConfig(writer);
  writer.AddToken(BencStreamWriter::kDictEnd);
  ByteVector bytes;
  writer.AppendTo(bytes);
  BencEntity parsed = BencodedDict::FromBytes(bytes.data(), bytes.size());
  const BencEntity* fc = parsed.IsDict() ? parsed.AsDict().Find("fc") : nullptr;
  if (fc == nullptr || !fc->IsDict()) {
    ASSERT_FAILED();
    return BencEntity(BENC_DICT);
  }
  return *fc;
}

// ---- Preferences folder

const std::string& SyncFilesController::GetPrefsFolderPath() const {
  // Settled by InitPrefsFolder. Callers test for an empty path, because without a root that method
  // returns early and sets nothing.
  return share_->serviceFolderPath;
}

// Refuses the file system root, the home folder and the storage folder themselves, not folders
// inside them: with home "/home/u", "/home/u/" is unsafe and "/home/u/p" is not. Dot components
// are refused because the comparison is of plain text.
bool SyncFilesController::IsUnsafePrefsLocation(const std::string& path) const {
  const std::string normal = WithoutTrailingSlashes(path);
  if (normal.empty() || normal == "/" || HasDotComponent(normal)) return true;
  const std::string home = WithoutTrailingSlashes(ReplacePathMacros("%HOME%", PathMacroMap()));
  const std::string storage = WithoutTrailingSlashes(Settings::GetStoragePath());
  return (!home.empty() && normal == home) || (!storage.empty() && normal == storage);
}

// The name from the configuration comes before the setting. One with a slash is a path template
// that may lead outside the root; one without is a folder directly under the root. False means
// there is no root, and the earlier location is left as it was.
bool SyncFilesController::InitPrefsFolder(const BencodedDict& config) {
  if (rootPath_.empty()) return false;
  const BencEntity* stored = config.Find("prefs_folder_name");
  std::string name = stored != nullptr && stored->IsString()
                         ? stored->GetString()
                         : Settings().GetString(TransferSettings::kTransferJobPrefsFolderName);
  std::string path;
  if (name.find('/') != std::string::npos) {
    PathMacroMap macros;
    macros["%JOBID%"] = std::to_string(listener_->GetJobId());
    ExpandedPath expanded = ExpandPathMacros(name, macros);
    // A template must not turn the agent's own or the user's whole folders
    // into a folder's preferences, which are removed with the folder.
    if (expanded.error.empty() && IsUnsafePrefsLocation(expanded.path)) {
      expanded.error = "not a folder of its own";
    }
    if (expanded.error.empty()) {
      // The expanded path replaces the template and is what WriteConfig stores, so a later load
      // returns to the same folder even if the setting has changed meanwhile.
      name = expanded.path;
      path = expanded.path;
    } else {
      LogDebug(LogCategory::kFiles, "FC[%R]: failed to expand %s, error=%s, set default value",
               &share_->logTag, name.c_str(), expanded.error.c_str());
      name = kDefaultPrefsFolderName;
      path = JoinDirAndName(rootPath_, name);
    }
  } else {
    // ".sync.old" is taken as it stands; ".sync2" lacks the second dot and falls back to ".sync".
    if (name != kDefaultPrefsFolderName && name.rfind(".sync.", 0) != 0) {
      LogDebug(LogCategory::kFiles, "FC[%R]: invalid prefs folder name \"%s\", set default value",
               &share_->logTag, name.c_str());
      name = kDefaultPrefsFolderName;
    }
    path = JoinDirAndName(rootPath_, name);
  }
  share_->serviceFolderPath = path;
  prefsFolderName = name;
  // The folder's own settings follow the name actually in use, fallback included, so a later read
  // of the setting agrees with prefsFolderName.
  if (settings != nullptr) {
    settings->SetValueFromText(TransferSettings::kTransferJobPrefsFolderName, name.c_str());
  }
  return true;
}

// ---- Database location

void SyncFilesController::BindDatabase(const std::string& path) {
  // The controller owns the database and the storages get the bare pointer. Replacing it destroys
  // the former one, so every storage that uses the database has to be pointed at the new one in
  // this same method.
  database = std::make_unique<SyncDb>(path, share_->key);
  database->SetErrorHandler(folderState);
  SyncDb* db = database.get();
  if (share_->peerIds != nullptr) share_->peerIds->SetDb(db);
  if (share_->acls != nullptr) share_->acls->SetDb(db);
  if (share_->errors != nullptr) share_->errors->SetDb(db);
  if (share_->pieces != nullptr) share_->pieces->SetDb(db);
  if (share_->conversionTables != nullptr) share_->conversionTables->SetDb(db);
}

// Depends on rootPath_ and dbLocateInPrefsFolder, and on a settled preferences folder when the
// flag is set, so these must be in place before InitDb or LoadDb asks.
std::string SyncFilesController::GetDatabaseFolder() const {
  if (!rootPath_.empty() && dbLocateInPrefsFolder) return GetPrefsFolderPath();
  return Settings::GetStoragePath();
}

// An open database keeps its file name, possibly in another directory. Otherwise a new name is
// made: share id "AB12" and event id 7 give "AB12.7.db", a shape IsValidDbFileName accepts on the
// next load.
bool SyncFilesController::InitDb() {
  std::string name;
  if (database != nullptr) {
    name = std::string(LastComponent(database->GetPath()));
    // Closed first, since the steps below may put another file at its path and replace the object.
    database->Close();
  } else {
    name = ShareIdHex(*share_, shareId) + "." + std::to_string(NextDatabaseEventId()) + ".db";
  }
  const std::string path = JoinDirAndName(GetDatabaseFolder(), name);
  // Must come before BindDatabase, so that the moved file is already at the path when the new
  // SyncDb is made for it.
  if (previousRunContext != nullptr) {
    // The previous run's database, its side tables emptied, becomes this
    // one.
    previousRunContext->PrepareDb();
    previousRunContext->MoveDb(path);
  }
  std::shared_ptr<ErrorHandler> state = folderState.lock();
  LogDebug(LogCategory::kFiles, "FC[%R]: Initializing database with path \"%s\", eh = %p",
           &share_->logTag, path.c_str(), static_cast<const void*>(state.get()));
  BindDatabase(path);
  return true;
}

// Expects a configuration that IsStoredDbLocationAllowed has passed. The path comes from db_name,
// else from db_path, else from the share id alone.
bool SyncFilesController::LoadDb(const BencodedDict& config) {
  // Read first, because GetDatabaseFolder below answers by this flag.
  dbLocateInPrefsFolder = config.GetIntAsBool("db_locate_in_prefs_folder", false);
  std::string path;
  const BencEntity* name = config.Find("db_name");
  const BencEntity* fullPath = config.Find("db_path");
  if (name != nullptr) {
    // Without a root there is no preferences folder to hold the file. Clearing the flag also makes
    // the next save describe where the database really is.
    if (rootPath_.empty()) dbLocateInPrefsFolder = false;
    path = JoinDirAndName(GetDatabaseFolder(), name->GetString());
  } else if (fullPath != nullptr) {
    path = fullPath->GetString();
  } else {
    // With "AB12" as share id this gives "AB12.db" in the storage folder, without the event id
    // that InitDb adds.
    path = JoinDirAndName(Settings::GetStoragePath(), ShareIdHex(*share_, shareId) + ".db");
  }
  const BencEntity* obsolete = config.Find("db_sf_name");
  if (obsolete != nullptr && obsolete->IsString() && !obsolete->GetStringView().empty()) {
    const std::string file = JoinDirAndName(GetDatabaseFolder(), obsolete->GetString());
    // The result isn't looked at: a file that is already gone must not stop the load.
    OsFile::Unlink(file.c_str());
  }
  LogDebug(LogCategory::kFiles, "FC[%R]: Loading database with path \"%s\"", &share_->logTag,
           path.c_str());
  BindDatabase(path);
  return true;
}

// ---- Share context

void SyncFilesController::SetupShareContext(const std::string& path) {
  if (share_->probes == nullptr) share_->probes = std::make_shared<FSProbesController>();
  share_->SetBridge(settings, path);
  // Skipped until both sides exist; FinishShareSetup makes the same call later on either road.
  if (share_->bridge != nullptr && strategy != nullptr) share_->SetFilesController(*this);
  // Zero means "not set" at every step: the stored length, then the setting, then the bridge's own
  // limit. With 0, 0 and 255 the result is 255, and once WriteConfig has saved it, the stored
  // value wins on later loads.
  uint32_t length = 0;
  if (storedConfig.IsDict()) {
    length = static_cast<uint32_t>(storedConfig.AsDict().GetInt64("max_path_component_length", 0));
  }
  if (length == 0) {
    length = static_cast<uint32_t>(Settings().GetInt(TransferSettings::kFsMaxPathComponentLength));
  }
  if (length == 0 && share_->bridge != nullptr) {
    length = static_cast<uint32_t>(share_->bridge->GetMaxPathComponentLength());
  }
  share_->storedMaxPathComponentLength = length;
}

void SyncFilesController::LoadAclConfig(const BencodedDict& fc) {
  const TransferSettings& level = Settings();
  const BencEntity* modes = fc.Find("acl_modes");
  if (modes != nullptr && modes->IsList()) {
    const BencodedList& list = modes->AsList();
    // An empty list gives POSIX mode 0. One with a single number sets just that mode and leaves
    // windowsAclMode as it is.
    share_->posixAclMode = list.GetCount() > 0 ? static_cast<uint32_t>(list.GetInt(0, 0)) : 0;
    if (list.GetCount() > 1) windowsAclMode = static_cast<uint32_t>(list.GetInt(1, 0));
  } else {
    // Without the list, the single number "acl_mode" still counts for POSIX, and the Windows mode
    // comes from the settings.
    share_->posixAclMode = static_cast<uint32_t>(
        fc.GetInt("acl_mode", level.GetInt(TransferSettings::kPosixFsAclMode)));
    windowsAclMode = static_cast<uint32_t>(level.GetInt(TransferSettings::kWindowsFsAclMode));
  }
  const BencEntity* acls = fc.Find("default_acls");
  // Only a missing list brings the built-in defaults. A list that is present but empty is a stored
  // choice and adds no ACL.
  if (acls == nullptr || !acls->IsList()) {
    RebuildDefaultAcls();
    return;
  }
  for (const BencEntity& element : acls->GetVectorUnchecked()) {
    // An element that isn't a dictionary gets -1 and fails the range check below, so a damaged
    // entry is skipped while the rest still load.
    const int32_t type = element.IsDict() ? element.AsDict().GetInt("ft", 0) : -1;
    const BencEntity* stored = element.IsDict() ? element.AsDict().Find("acl") : nullptr;
    if (type < 0 || type >= static_cast<int32_t>(kDefaultAclFileTypes) || stored == nullptr ||
        !stored->IsDict()) {
      ASSERT_FAILED();
      continue;
    }
    std::unique_ptr<FSAclBase> acl = FSAcl::Create(*stored);
    if (acl == nullptr) {
      ASSERT_FAILED();
      continue;
    }
    // The second index is the ACL's own type, so a later element with the same "ft" and type
    // replaces the earlier one.
    share_->defaultAcls[type][stored->AsDict().GetInt("type", 0)] = std::move(acl);
  }
}

// Replaces the whole set of every file type. Both callers settle the ACL modes beforehand, because
// GetDefaultAcls is handed the share that carries posixAclMode.
void SyncFilesController::RebuildDefaultAcls() {
  for (size_t type = 0; type < kDefaultAclFileTypes; ++type) {
    share_->defaultAcls[type] =
        FSAcl::GetDefaultAcls(static_cast<uint32_t>(type), *share_, Settings());
  }
}

// ---- Configuration

void SyncFilesController::TakeTransferParts(const InitParams& params,
                                            FilesControllerListener* listener,
                                            std::weak_ptr<ErrorHandler> state) {
  // Without a key the tag and share id stay as they are. Both setup roads call this before
  // SettleRoot, whose InitPrefsFolder asks the listener for the job id when the name is a
  // template.
  if (params.folderKey != nullptr) {
    share_->SetFolderKey(params.folderKey, settings);
    share_->logTag = params.folderKey->GetLogTag();
    shareId = params.folderKey->GetShareId();
  }
  // Held weakly: the controller doesn't keep the handler alive, and InitDb has to lock it for use.
  folderState = std::move(state);
  SetListener(listener);
  mutexValue = params.mutexValue;
  folderPath = params.folderPath;
  cluster = params.cluster;
}

// A temporary transfer tree is settled in two rounds, as its root lies inside the real folder's
// preferences. For "/d/a" with ".sync" the first round gives "/d/a/.sync"; the second makes
// "/d/a/.sync/tmp_files" the root, with a ".sync" of its own below it.
void SyncFilesController::SettleRoot(const InitParams& params, const BencodedDict& prefsConfig) {
  SetRootPath(params.folderPath);
  InitPrefsFolder(prefsConfig);
  if (!params.tmpTransferTree) return;
  const std::string transferPath = GetPrefsFolderPath() + separator_ + "tmp_files";
  LogDebug(LogCategory::kFiles, "FC[%R]: setting new transfer path: %s", &share_->logTag,
           transferPath.c_str());
  SetRootPath(transferPath);
  InitPrefsFolder(prefsConfig);
}

// A null fc means a new folder: the settings decide, and the share's bridge options stay as they
// are.
void SyncFilesController::FinishShareSetup(const BencodedDict* fc) {
  const TransferSettings& level = Settings();
  share_->metadataEnabled = level.GetBool(TransferSettings::kFsEnableMeta);
  const bool normalize = level.GetBool(TransferSettings::kNormalizeUnicodePaths);
  share_->normalizeUnicodePaths =
      fc != nullptr ? fc->GetIntAsBool("normalize_unicode_paths", normalize) : normalize;
  // The probes are started on the disk path, so they wait until one is known. The virtual kind
  // therefore sets its path before the base's LoadConfig comes here.
  if (share_->probes != nullptr && !GetDiskPath().empty()) {
    const std::string keyText = share_->key != nullptr ? share_->key->GetTag() : std::string();
    share_->probes->Init(settings, share_, GetDiskPath(), separator_, fc, keyText);
  }
  share_->SetFilesController(*this);
  const BencEntity* bridgeParams = fc != nullptr ? fc->Find("fs_bridge_params") : nullptr;
  if (bridgeParams != nullptr && bridgeParams->IsDict()) {
    share_->bridgeOptions = FSBridgeOptions::Load(bridgeParams->AsDict());
    if (share_->bridge != nullptr) share_->bridge->SetOptions(share_->bridgeOptions);
  }
}

// Reopens a stored folder, or passes everything on to SetupNewFolder when no usable database is
// named. The order matters: key and id, then root and preferences folder, then the stored values
// and strategy, and the initialisation last.
void SyncFilesController::LoadConfig(const InitParams& params, const BencodedDict& config,
                                     FilesControllerListener* listener,
                                     std::shared_ptr<DiskIO> diskIOService,
                                     std::weak_ptr<ErrorHandler> state, std::shared_ptr<void> guard,
                                     bool async) {
  const BencodedDict& fc = FolderConfigOf(config);
  // Comes before the two roads part, so a stored previous run also reaches SetupNewFolder, which
  // replaces it only when file hashes are to be retained.
  ResetPreviousRunContext(fc.Find("previous_job_run_context"));
  // Step 1 needs the key: a stored database name is checked against its id.
  if (params.folderKey != nullptr) {
    share_->logTag = params.folderKey->GetLogTag();
    shareId = params.folderKey->GetShareId();
  }
  if (params.cluster == nullptr) ASSERT_FATAL();
  // Any stored role other than 0 becomes 5, so a stored 2 is used as 5, and the cluster id is read
  // only in that case.
  int32_t role = fc.GetInt("cluster_role", 0);
  share_->clusterType = static_cast<uint32_t>(fc.GetInt("cluster_type", 0));
  if (role != 0) {
    role = 5;
    share_->clusterId = fc.GetBytes("cluster_id");
  }
  share_->clusterRole = static_cast<uint8_t>(role);

  // diskIOService, state and guard are moved away in this branch, so it has to return at once.
  if (!HasStoredDatabase(fc) || !IsStoredDbLocationAllowed(fc)) {
    SetupNewFolder(params, 0, listener, std::move(diskIOService), std::move(state),
                   std::move(guard));
    return;
  }
  TakeTransferParts(params, listener, std::move(state));
  SettleRoot(params, fc);
  ResetTrees();
  RegisterTasks();
  diskIO = std::move(diskIOService);
  SelectDiskDrive();

  // The second argument of each call decides what a configuration without the key means, so
  // changing a default also changes folders saved without it.
  continuousFileTransfer = fc.GetIntAsBool("continuous_file_transfer", true);
  fsNotifications = fc.GetIntAsBool("fs_notifications", true);
  initialPeriodic = fc.GetIntAsBool("initial_periodic", false);
  scanEverStarted = fc.GetIntAsBool("scan_ever_started", false);
  periodicEnabled = fc.GetIntAsBool("periodic_enabled", true);
  share_->signFiles = fc.GetInt("sign_files", 1);
  selectiveSync = fc.GetIntAsBool("selective_sync", params.selectiveSync);
  creationTime = fc.GetInt64("creation_time", CachedWallClockSeconds());
  childrenSelectedForDownload = fc.GetIntAsBool("children_selected_for_download", false);
  ignoreAclProtectedFlag = fc.GetIntAsBool("ignore_acl_protected_flag", false);
  LoadAclConfig(fc);
  LoadScanHistory(fc);
  UpdatePeriodicScan(true);

  // Either key turns placeholders on. WriteConfig stores the outcome under the first one alone.
  systemNativePlaceholders =
      fc.GetIntAsBool("system_native_placeholders", false) || fc.GetIntAsBool("fuse_used", false);
  // An own copy, since config belongs to the caller while the initialisation may be queued. Until
  // that ends, SaveConfig writes this copy back.
  storedConfig = fc.AsEntity();
  InstallLoadedStrategy(storedConfig);
  FinishShareSetup(&fc);

  // Set before StartInit, which with async false can run the whole initialisation before it
  // returns.
  initGuard = std::move(guard);
  StartInit(storedConfig, 0, async);
}

// The road for a folder without a usable database: values come from params and the settings where
// LoadConfig reads stored ones. The initialisation is always queued.
void SyncFilesController::SetupNewFolder(const InitParams& params, uint64_t value,
                                         FilesControllerListener* listener,
                                         std::shared_ptr<DiskIO> diskIOService,
                                         std::weak_ptr<ErrorHandler> state,
                                         std::shared_ptr<void> guard) {
  if (params.cluster == nullptr) ASSERT_FATAL();
  if (Settings().GetBool(TransferSettings::kTransferJobRetainFileHashes)) {
    ResetPreviousRunContext(&params.previousRun);
  }
  if (params.cluster->id.has_value()) share_->clusterId = *params.cluster->id;
  share_->clusterType = params.cluster->type;
  // Cluster type 1 gives role 5, every other type 0.
  share_->clusterRole = params.cluster->type == 1 ? 5 : 0;

  const BencEntity empty(BENC_DICT);
  // Clears what an earlier load may have left, so that SaveConfig doesn't write old values back
  // for a new folder.
  storedConfig = empty;
  TakeTransferParts(params, listener, std::move(state));
  // The empty configuration makes InitPrefsFolder take the name from the settings.
  SettleRoot(params, empty.AsDict());
  ResetTrees();
  RegisterTasks();
  diskIO = std::move(diskIOService);
  SelectDiskDrive();
  UpdatePeriodicScan(false);
  SetManagementIgnorePatterns(params.ignorePatterns, true);

  const TransferSettings& level = Settings();
  selectiveSync = params.selectiveSync;
  systemNativePlaceholders = level.GetBool(TransferSettings::kSystemNativePlaceholders);
  share_->signFiles = level.GetInt(TransferSettings::kTransferJobSignFiles);
  share_->posixAclMode = static_cast<uint32_t>(level.GetInt(TransferSettings::kPosixFsAclMode));
  windowsAclMode = static_cast<uint32_t>(level.GetInt(TransferSettings::kWindowsFsAclMode));
  RebuildDefaultAcls();
  InstallFirstStrategy();
  FinishShareSetup(nullptr);

  StartInit(empty, value, true);
  initGuard = std::move(guard);
}

// ---- Initialisation

bool SyncFilesController::HasLiveDuplicate() const {
  // Looks for another registered controller with the same preferences folder, as two must not
  // initialise on it at once. Stopped, virtual and cloud controllers are exempt.
  if (IsStopped() || IsVirtualKind() || (share_->bridge != nullptr && share_->bridge->IsCloud())) {
    return false;
  }
  const std::string& prefs = GetPrefsFolderPath();
  // Controllers without a preferences folder all have the same empty path and would otherwise
  // count as each other's duplicates.
  if (prefs.empty()) {
    LogDebug(LogCategory::kFiles, "FC[%R]: can't check fc for duplicates without prefs folder path",
             &share_->logTag);
    return false;
  }
  for (const SyncFilesController* other : Registry()) {
    if (other != this && other->GetPrefsFolderPath() == prefs) return true;
  }
  return false;
}

// With async false the job's three phases run here under the core lock, unless a duplicate is
// alive; then the job is queued after all, so a caller can't rely on the folder being ready on
// return.
void SyncFilesController::StartInit(const BencEntity& config, uint64_t value, bool async) {
  if (!async) {
    ScopedCoreLock lock;
    // A wait for another controller is the queued job's: in place it would
    // hold the core thread.
    if (!HasLiveDuplicate()) {
      InitFilesControllerJob job(*this, config, value);
      job.PerformMain(*this);
      // In place nothing would resume an unfinished disk phase, so it has to complete in this one
      // call.
      if (job.PerformDisk(*this) != BaseEntryJob::COMPLETE) ASSERT_FATAL();
      job.Complete(*this);
      return;
    }
  }
  QueueJobParams params;
  // -1 is passed when there is no strategy to name a queue.
  params.diskId = strategy != nullptr ? strategy->GetInitJobQueueHint() : -1;
  QueueJob(15, std::make_unique<InitFilesControllerJob>(*this, config, value), params);
}

// Hands the real tree to the load and leaves an empty one behind, so tree_ stays usable meanwhile.
// CompleteInit puts the loaded tree in its place, and whatever was added to the placeholder goes
// with it.
std::unique_ptr<SyncFileEntryTree> SyncFilesController::LendTreeForLoad() {
  std::unique_ptr<SyncFileEntryTree> lent = std::move(tree_);
  // Small blocks: the placeholder serves only until the load is handed back.
  tree_ = std::make_unique<SyncFileEntryTree>(share_, settings, separator_,
                                              std::make_shared<MemAllocator<1024u, 8u>>(1024));
  tree_->GetRoot().SetName(GetTreeRootPath());
  tree_->EnableOwnerTimeList();
  return lent;
}

// Ends the load under the core lock: the tree first, then the strategy, the tasks and the
// listener, which thus find the loaded entries. False means the controller was stopped, and a tree
// passed in is then discarded.
bool SyncFilesController::CompleteInit(bool loaded, std::unique_ptr<SyncFileEntryTree> tree,
                                       bool remap, bool markDirty,
                                       const std::list<SyncFileEntry*>& entries) {
  ScopedCoreLock lock;
  // Set even when the controller is already stopped. From here SaveConfig writes live values
  // instead of the stored ones, and RemovePrefsFolder does its full work.
  initialized = loaded;
  if (IsStopped()) {
    LogDebug(LogCategory::kFiles, "FC[%R]: not initialized, shutdown", &share_->logTag);
    return false;
  }
  if (tree != nullptr) {
    tree_ = std::move(tree);
    // Separator, root name and merge setting are applied again, because the loaded tree takes the
    // place of the one the controller has used since.
    tree_->SetSeparator(separator_);
    tree_->GetRoot().SetName(GetTreeRootPath());
    tree_->SetMergeFullAvailability(Settings().GetBool(TransferSettings::kMergeFullAvailability));
    // Loaded entries come in database order, unpublished: the list and the
    // owner times are made again from the whole tree.
    if (!tree_->IsOwnerTimeListEnabled()) tree_->EnableOwnerTimeList();
    tree_->RebuildOwnerTimeList();
  }
  if (strategy != nullptr) strategy->OnInitialized();
  // Only an ownership error is turned into the "not mounted" one, by clearing the first and then
  // setting the second; other errors of the mutex file stay.
  if (remap && mutexFile != nullptr && mutexFile->GetError() == SE_FS_INVALID_FOLDER_OWNERSHIP) {
    mutexFile->SetError(SE_NO_ERROR, std::string());
    mutexFile->SetError(SE_FS_NOT_MOUNTED_FOLDER, std::string());
  }
  // An entry still marked for disk work without an error record was saved
  // while its job ran and the agent ended before the job did: nothing else
  // would retry it, and its file would never be fetched.
  if ((!entries.empty() || pendingDiskOperations_) && fixFSErrorsTask != nullptr) {
    fixFSErrorsTask->GetTask().Schedule("init");
  }
  if (recheckLockedFiles != nullptr) recheckLockedFiles->Schedule("init");
  if (markDirty && SyncManager::Instance() != nullptr) SyncManager::Instance()->MarkConfigDirty();
  // Change notifications start only with a clean mutex file or none at all; a folder whose mutex
  // file reports an error isn't watched from here.
  if (mutexFile == nullptr || mutexFile->GetError() == SE_NO_ERROR) StartFolderNotifyIfAllowed();
  if (!rootPath_.empty() && checkMutexTask != nullptr) checkMutexTask->GetTask().Schedule("init");
  // Errors restored with the entries are reported one by one before the listener hears that the
  // controller is initialised.
  for (SyncFileEntry* entry : entries) {
    for (const FileEntryFSError& error : entry->GetFSErrorsVector()) {
      listener_->OnFileError(entry, error.kind);
    }
  }
  if (share_->probes != nullptr && share_->probes->IsTaken()) share_->UpdateBridgeOptions();
  listener_->OnFilesControllerInitialized(this);
  return true;
}

void SyncFilesController::RemovePrefsFolder() {
  // Set before the early return, so the request isn't lost while a load is still running.
  removed = true;
  // A controller still loading calls this again once its load has ended.
  if (!initialized) return;
  // A mutex file with an error is left where it is, since the error may mean that it isn't this
  // folder's.
  if (mutexFile != nullptr && mutexFile->GetError() == SE_NO_ERROR) {
    mutexFile->Remove();
    mutexFile.reset();
  }
  if (previousRunContext != nullptr) previousRunContext->MarkDbForRemoval();
  // The controller stops first, so that its own work doesn't meet the job that deletes the folder.
  Shutdown();
  const std::string& prefs = GetPrefsFolderPath();
  if (!Settings().GetBool(TransferSettings::kTransferJobRemovePrefsFolder) || prefs.empty()) {
    return;
  }
  std::shared_ptr<DiskIO> diskIO = runContext ? runContext->diskIO.lock() : nullptr;
  const int32_t queueId =
      SyncMessageThread::Exists() ? SyncMessageThread::Instance().GetDiskIOQueueId() : -1;
  // Without a disk service or a queue for the completion no job is made, and the preferences
  // folder stays on disk.
  if (diskIO == nullptr || queueId < 0) return;
  std::unique_ptr<Worker::Job> job =
      std::make_unique<RemovePrefsFolderJob>(prefs, rootPath_, ShareIdHex(*share_, shareId));
  job->SetCompletionQueueId(queueId);
  diskIO->AddJob(driveId, job, true);
}

// ---- Mutex file

void SyncFilesController::LoadMutexFile(const BencodedDict& config) {
  // With the lock setting off mutexFile isn't touched, and CompleteInit treats a null one as no
  // error.
  if (!Settings().GetBool(TransferSettings::kTransferJobMutexLock)) return;
  const FSBridge bridge(share_->bridge != nullptr ? share_->bridge
                                                  : FSBridge::CreateDefault(0).Get());
  // Without probes nothing is known about the storage, and buffered access is used.
  const bool unbuffered =
      share_->probes != nullptr && share_->probes->GetBool(FSProbesController::kUnbufferedIo);
  mutexFile = SyncMutexFile::Load(settings, rootPath_, GetPrefsFolderPath(), bridge, shareId,
                                  config, GetMutexFileSuffix(), folderState, unbuffered);
}

// Builds the object and hands it to the caller; mutexFile isn't changed and the lock setting isn't
// asked. value counts only as zero or not zero.
std::shared_ptr<SyncMutexFile> SyncFilesController::CreateMutexFile(
    const std::shared_ptr<TransferSettings>& level, const std::string& rootPath, uint64_t instance,
    uint64_t value, const std::weak_ptr<ErrorHandler>& state, bool /*flag1*/, bool verify) {
  const FSBridge bridge(share_->bridge != nullptr ? share_->bridge
                                                  : FSBridge::CreateDefault(0).Get());
  const bool unbuffered =
      share_->probes != nullptr && share_->probes->GetBool(FSProbesController::kUnbufferedIo);
  return std::make_shared<SyncMutexFile>(level, rootPath, GetPrefsFolderPath(), bridge, shareId,
                                         instance, value != 0, state, GetMutexFileSuffix(),
                                         std::nullopt, verify, unbuffered);
}

// ---- The virtual kind

void SyncFilesControllerVirtual::WriteConfig(BencStreamWriter& writer) {
  // Both keys go into the same dictionary as the base's, where LoadConfig below looks for them.
  AddStringKey(writer, "first_added_path", firstAddedPath_);
  AddStringKey(writer, "tree_root_path", treeRootPath_);
  SyncFilesController::WriteConfig(writer);
}

void SyncFilesControllerVirtual::SaveConfig(BencStreamWriter& writer) {
  SyncFilesController::SaveConfig(writer);
  LogDebug(LogCategory::kFiles, "FC[%R]: commit_applied = %d", &GetShare().logTag,
           IsCommitApplied() ? 1 : 0);
}

void SyncFilesControllerVirtual::LoadConfig(const InitParams& params, const BencodedDict& config,
                                            FilesControllerListener* listener,
                                            std::shared_ptr<DiskIO> diskIOService,
                                            std::weak_ptr<ErrorHandler> state,
                                            std::shared_ptr<void> guard, bool async) {
  // The tree root is read ahead of the base's load, whose later steps may already need it, just as
  // the disk path is.
  const BencodedDict& fc = FolderConfigOf(config);
  treeRootPath_ = fc.GetString("tree_root_path");
  // The base starts the initialisation and readies the probes: the disk
  // path must be known first.
  if (params.folderKey != nullptr) GetShare().logTag = params.folderKey->GetLogTag();
  std::string firstAdded = fc.GetString("first_added_path");
  // The path is taken from the inner dictionary first and from the outer one if that has none; if
  // both are empty, SetPathForDiskIO does nothing.
  if (firstAdded.empty()) firstAdded = config.GetString("first_added_path");
  SetPathForDiskIO(firstAdded);
  SyncFilesController::LoadConfig(params, config, listener, std::move(diskIOService),
                                  std::move(state), std::move(guard), async);
}

// The order carries the result: SetupShareContext makes the bridge, the bridge turns the path into
// its native form, and separator, root information and drive are then derived from that form. An
// empty path keeps everything as it was.
void SyncFilesControllerVirtual::SetPathForDiskIO(const std::string& path) {
  if (path.empty()) return;
  LogDebug(LogCategory::kFiles, "FC[%R]: diskio path = \"%s\"", &GetShare().logTag, path.c_str());
  SetupShareContext(path);
  const ShareContext& share = GetShare();
  firstAddedPath_ = share.bridge != nullptr ? share.bridge->ToNativePath(path) : path;
  UpdatePathSeparator(firstAddedPath_);
  UpdateRootInfo(firstAddedPath_);
  SelectDiskDrive();
}
