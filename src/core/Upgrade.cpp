#include "core/Upgrade.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/FolderConfig.h"
#include "core/LegacyUpgradeFlag.h"
#include "core/Settings.h"
#include "core/SettingsRecords.h"
#include "core/SyncManager.h"
#include "core/TransferEventsArchiveController.h"
#include "core/TransferSettings.h"
#include "crypto/Pkcs12ToPem.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/util/OsFile.h"
#include "lang/SyncLocalization.h"
#include "logging/Log.h"
#include "transfer/BaseTransfer.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"
#include "util/BencodedList.h"

namespace Upgrade {

namespace {

// Older versions sealed the web UI's certificate and key in a PKCS#12 bundle
// under this fixed password; it protects nothing, it only opens that form.
constexpr const char* kOldCertificatePassword =
    "K:QZ;PR:MW;D:Oxbe Vantrelloq;G:Hmplorqa;GY:Wextanu Plme;DK:Wextanu Plme";

bool EndsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

bool IsBackedUp(const std::string& name) {
  if (name == "sync.dat" || name == "settings.dat") return true;
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string_view extension = std::string_view(name).substr(dot + 1);
  return extension == "db" || extension == "db-wal" || extension == "db-shm";
}

bool ListStorageFolder(std::vector<std::string>* names) {
  const std::string& storage = Settings::GetStoragePath();
  const int error = GetFileList(names, storage.c_str(), true);
  if (error == 0) return true;
  LogMessage(LogCategory::kFiles, "GetFileList failed for folder %s - error %d", storage.c_str(),
             error);
  return false;
}

// ---- Settings

void LogReadOnly(const TransferSettings::BaseVal& value) {
  LogMessage(LogCategory::kCore, "Settings: \"%s\" is RO, has not been changed",
             value.GetName().c_str());
}

// Gives the node its own value for index unless the value in effect is
// read-only; true when the value was set.
bool SetUnlessReadOnly(TransferSettings& settings, uint64_t index, const BencEntity& value) {
  const TransferSettings::BaseVal* effective = settings.Find(index);
  if (effective == nullptr) {
    ASSERT_FAILED();
    return false;
  }
  if (effective->IsReadOnly()) {
    LogReadOnly(*effective);
    return false;
  }
  return settings.SetValue(index, &value, nullptr);
}

void MoveRescanInterval(BencodedDict& stored, TransferSettings& settings) {
  constexpr const char* kKey = "folder_rescan_interval";
  const BencEntity* value = stored.Find(kKey);
  if (value == nullptr) return;
  if (!value->IsInteger()) {
    LogDebug(LogCategory::kFiles,
             "Upgrade: move setting from %s to %s - \"%S\" (type=0x%X) - skipped - unexpected type "
             "(required type=0x%X (BENC_BIGINT))",
             Settings::kFileName, "sync.dat", kKey, static_cast<uint32_t>(value->GetKind()),
             static_cast<uint32_t>(BENC_BIGINT));
    return;
  }
  const auto interval = static_cast<int32_t>(static_cast<uint32_t>(value->GetInt64(0)));
  const auto kind = static_cast<uint32_t>(value->GetKind());
  BencEntity setting;
  setting.SetInt(interval);
  if (!SetUnlessReadOnly(settings, TransferSettings::kFolderRescanInterval, setting)) return;
  LogDebug(LogCategory::kFiles, "Upgrade: move setting from %s to %s - \"%S\"=%d (type=0x%X) - ok",
           Settings::kFileName, "sync.dat", kKey, interval, kind);
  stored.Delete(kKey);
}

void MoveTrashSwitch(BencodedDict& stored, TransferSettings& settings) {
  constexpr const char* kKey = "use_synctrash_folder";
  if (stored.GetBool(kKey, true)) return;
  BencEntity off;
  off.SetBool(false);
  SetUnlessReadOnly(settings, TransferSettings::kUseSynctrashFolder, off);
  stored.Delete(kKey);
}

// ---- State

// The predecessor product's full and short names, which older download
// folders carry; a deployment that had one sets them.
std::string gPredecessorNames[2];

Version Threshold(uint32_t major, uint32_t minor, uint32_t third) {
  return Version(major, minor, third, 0);
}

void ResetShareLinkServer() {
  const SettingId id = Settings::FindKey("share_link_server");
  Settings::SetValue(id, Settings::GetDefaultText(id));
}

// A transfer of an older version that never noted a connection did connect
// when it has peers, traffic or files that another peer wrote.
void MarkConnectedTransfers(const std::vector<BaseTransfer*>& transfers) {
  for (BaseTransfer* transfer : transfers) {
    if (transfer == nullptr || transfer->everConnected) continue;
    const int64_t activity = static_cast<int64_t>(transfer->GetPeers()->size()) +
                             transfer->downTransferred + transfer->upTransferred +
                             transfer->filesDownloaded;
    if (activity != 0) {
      transfer->everConnected = true;
      continue;
    }
    if (transfer->filesController == nullptr) continue;
    // The entries' owners would tell; the files controller loads no tree yet.
    LogDebug(LogCategory::kCore, "Upgrade: SF[%R]: no entry tree loaded, no owners to look at",
             &transfer->GetLogTag());
  }
}

// The default configuration server's lists; an empty one would be resolved
// again, which the folder configurations do on their own schedule.
void CheckDefaultConfigServer() {
  const std::shared_ptr<FolderConfig> config = FolderConfig::Get(FolderConfig::kDefaultHost);
  if (config->GetTrackers().Empty() || config->GetRelays().Empty()) {
    LogDebug(LogCategory::kCore, "Upgrade: default folder configuration server has empty lists");
  }
}

void CopyConsoleAddress(BencodedDict& state) {
  BencEntity* console = state.Find("ORX");
  if (console == nullptr || !console->IsDict()) return;
  BencEntity* context = console->AsDict().Find("context");
  if (context == nullptr || !context->IsDict()) return;
  BencodedDict& values = context->AsDict();
  const std::string address = values.GetString("management_server_address");
  if (address.empty()) return;
  values.InsertString("management_server_address_direct", address);
  values.InsertInt("mc_address_direct_verified", 1);
}

void UpgradeWebUiCertificate() {
  SettingValue<Secrets::Blob>& stored = CoreSettings().selfcert;
  const Secrets::Blob bundle = stored.Get();
  if (bundle.empty()) return;
  Pkcs12ToPemResult converted = Pkcs12ToPem(bundle.Bytes(), kOldCertificatePassword);
  if (!converted.ok) {
    LogMessage(LogCategory::kFiles, "Upgrade webui err %S (%s)", converted.libraryError.c_str(),
               converted.failedStep);
    return;
  }
  stored.Set(std::move(converted.pem));
}

}  // namespace

void BackupOnVersionChange(const Version& found, bool versionUnreadable, uint32_t now) {
  const std::string foundText = found.ToString(4);
  if (versionUnreadable) {
    LogMessage(LogCategory::kFiles,
               "Found config file without a readable version, will try to create settings backup");
  } else {
    if (found == Version() || found == Version::Current()) return;
    LogMessage(LogCategory::kFiles,
               "Found config file of different version of sync: %s, will try to create settings "
               "backup",
               foundText.c_str());
  }
  const std::string name = "sync-v" + foundText + "-" + std::to_string(now) + ".backup";
  if (!CreateSettingsBackup(Settings::GetStorageFileRealPath(name))) {
    // The older backups may be the only copy of the state there is.
    LogMessage(LogCategory::kFiles, "Unable to create backup, skeep it.");
    return;
  }
  std::vector<std::string> names;
  if (!ListStorageFolder(&names)) return;
  for (const std::string& entry : names) {
    if (!EndsWith(entry, ".backup") || entry == name) continue;
    const std::string path = Settings::GetStoragePath() + "/" + entry;
    LogMessage(LogCategory::kFiles, "Found old backup settings, removing: %s", path.c_str());
    OsFile::DeleteTree(path.c_str());
  }
}

namespace {

// A backup copy is the agent's own file (0600) and must be on the disk before
// the backup counts, since older backups are removed after it.
bool CopyToBackup(const char* from, const char* to) {
  if (!OsFile::CopyFile(from, to)) return false;
  int descriptor = OsFile::OpenRaw(to, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
  const bool kept = descriptor >= 0 && fchmod(descriptor, 0600) == 0 && fsync(descriptor) == 0;
  const int error = errno;
  OsFile::Close(&descriptor);
  errno = error;
  return kept;
}

}  // namespace

bool CreateSettingsBackup(const std::string& backupPath) {
  if (OsFile::IsDirectory(backupPath.c_str())) {
    LogMessage(LogCategory::kFiles, "Backup folder already exists, exiting");
    return false;
  }
  std::vector<std::string> names;
  if (!ListStorageFolder(&names)) return false;

  std::vector<std::string> chosen;
  uint64_t needed = 0;
  for (auto entry = names.rbegin(); entry != names.rend(); ++entry) {
    if (!IsBackedUp(*entry)) continue;
    const std::string path = Settings::GetStorageFilePath(*entry);
    // Only regular files: a link could lead the copy out of the storage folder.
    const int64_t size = OsFile::GetEntryKind(path.c_str()) == OsFile::EntryKind::kFile
                             ? OsFile::GetFileSize(path.c_str())
                             : -1;
    if (size < 0) {
      LogMessage(LogCategory::kFiles, "Unable to obtain file size for file %s, skip the file",
                 path.c_str());
      continue;
    }
    LogMessage(LogCategory::kFiles, "Will backup file %s", entry->c_str());
    chosen.push_back(*entry);
    needed += static_cast<uint64_t>(size);
  }

  const int64_t space = OsFile::GetFreeSpace(Settings::GetStoragePath().c_str());
  const uint64_t free = space < 0 ? UINT64_MAX : static_cast<uint64_t>(space);
  if (needed >= free) {
    LogMessage(LogCategory::kFiles,
               "Not enough free space on disk to backup settings, free: %Lu needed: %Lu", free,
               needed);
    return false;
  }
  if (OsFile::MakeDirectory(backupPath.c_str(), 0700, false) != 0) {
    LogMessage(LogCategory::kFiles, "Unable to create directory for backup - %u",
               static_cast<uint32_t>(errno));
    return false;
  }
  for (const std::string& entry : chosen) {
    const std::string from = Settings::GetStorageFilePath(entry);
    const std::string to = backupPath + "/" + entry;
    if (!CopyToBackup(from.c_str(), to.c_str())) {
      LogMessage(LogCategory::kFiles, "Unable to copy file %s to %s - %u", from.c_str(), to.c_str(),
                 static_cast<uint32_t>(errno));
      OsFile::DeleteTree(backupPath.c_str());
      return false;
    }
  }
  LogMessage(LogCategory::kFiles, "Backup completed, folder %s", backupPath.c_str());
  return true;
}

void UpgradeSettingsStore(TransferSettings& settings) {
  std::lock_guard<std::recursive_mutex> lock(SettingsLock());
  BencodedDict& stored = Settings::GetDictionary().AsDict();
  MoveRescanInterval(stored, settings);
  MoveTrashSwitch(stored, settings);
}

void UpgradeStoredState(const std::string& storedVersion, const std::string& currentVersion,
                        BencodedDict& state, const std::vector<BaseTransfer*>& transfers) {
  if (storedVersion.empty() || storedVersion == currentVersion) return;
  Version stored;
  stored.Parse(storedVersion);
  if (stored < Threshold(2, 5, 1)) ResetShareLinkServer();
  if (stored < Threshold(2, 5, 3)) MarkConnectedTransfers(transfers);
  if (stored < Threshold(2, 5, 5)) CheckDefaultConfigServer();
  if (stored < Threshold(2, 6, 0)) {
    FolderConfig::Forget(kRetiredConfigHosts[0]);
    CoreSettings().net_enable_utp2.store(true);
    LegacyUpgradeFlag::Set(true);
  }
  if (stored < Threshold(2, 4, 0)) {
    std::atomic<int64_t>& historyDays = CoreSettings().history_time_limit;
    int64_t unset = 0;
    historyDays.compare_exchange_strong(unset, 30);
  }
  if (stored < Threshold(2, 12, 0)) CopyConsoleAddress(state);
  if (stored < Threshold(2, 6, 1)) FolderConfig::Forget(kRetiredConfigHosts[1]);
  if (stored < Threshold(2, 9, 0)) UpgradeWebUiCertificate();
}

void UpgradeFolderPlaceholder(SyncFileEntry& entry, const SyncFilesController& controller) {
  // The version the agent loaded its state from, taken once: folders are
  // loaded long after, when the state file may have been saved again.
  static const Version stored = [] {
    const SyncManager* manager = SyncManager::Instance();
    return manager != nullptr ? manager->GetStoredStateVersion() : Version();
  }();
  if (!(stored < Threshold(3, 0, 0)) || !entry.IsFolder()) return;
  if (controller.strategy == nullptr || !controller.strategy->SupportsPlaceholders()) return;
  if (entry.ExistsOnDisk(true)) entry.SetSystemPlaceholderPopulated(true);
}

bool UpgradeBeforeConfigLoad() {
  return false;
}

// ---- Records

namespace {

void SetRecordInt(TransferSettings& settings, uint64_t index, int64_t number) {
  BencEntity value;
  value.SetInt(static_cast<int32_t>(number));
  SetUnlessReadOnly(settings, index, value);
}

void SetRecordBool(TransferSettings& settings, uint64_t index, bool flag) {
  BencEntity value;
  value.SetBool(flag);
  SetUnlessReadOnly(settings, index, value);
}

void MoveKeyIntoFolderKey(BencodedDict& record) {
  const std::string secret = record.GetString("secret");
  if (secret.empty()) return;
  BencEntity* key = record.Find("key");
  if (key == nullptr || !key->IsDict()) key = record.InsertDict("key");
  if (key == nullptr || !key->IsDict()) return;
  key->AsDict().InsertString("secret", secret);
  record.Delete("secret");
  const ByteVector publicKey = record.GetBytes("pub_key");
  if (publicKey.empty()) return;
  key->AsDict().InsertByteVector("pub_key", publicKey);
  record.Delete("pub_key");
}

void MoveKnownHosts(const BencodedDict& record, TransferSettings& settings) {
  const BencEntity* hosts = record.Find("known_hosts");
  if (hosts == nullptr || !hosts->IsList()) return;
  std::string text;
  for (size_t i = 0; i < hosts->AsList().GetCount(); ++i) {
    const BencodedDict* host = hosts->AsList().GetDict(i);
    if (host == nullptr) continue;
    text += host->GetString("host") + ":" + std::to_string(host->GetInt("port", 0)) + ",";
  }
  BencEntity value;
  value.SetString(text.c_str(), text.size());
  SetUnlessReadOnly(settings, TransferSettings::kFolderDefaultsKnownHosts, value);
}

// Folders in the old product's download folder keep finding it through the
// "%DOWNLOADS%" pattern.
void AddDownloadsPattern(BencodedDict& record) {
  const char* home = std::getenv("HOME");
  const std::string title(SyncLocalization::kProductTitle);
  const std::string downloads =
      home != nullptr && home[0] != '\0' ? std::string(home) + "/" + title : title;
  const std::string path = record.GetString("path");
  for (const std::string& name : gPredecessorNames) {
    if (name.empty()) continue;
    std::string old = downloads;
    old.replace(old.find(title), title.size(), name);
    if (path.find(old) == std::string::npos) continue;
    BencEntity* patterns = record.Find("path_patterns");
    if (patterns == nullptr || !patterns->IsList()) {
      record.Delete("path_patterns");
      patterns = record.InsertList("path_patterns");
    }
    BencodedList& list = patterns->AsList();
    for (size_t i = 0; i < list.GetCount(); ++i) {
      const BencodedDict* pattern = list.GetDict(i);
      if (pattern != nullptr && pattern->GetString("key") == "%DOWNLOADS%") return;
    }
    BencEntity pattern(BENC_DICT);
    pattern.AsDict().InsertString("key", "%DOWNLOADS%");
    pattern.AsDict().InsertString("path", old);
    list.Append(std::move(pattern));
    return;
  }
}

// The oldest records kept the folder's settings as keys of their own.
void MoveFlatSettings(const BencodedDict& record, TransferSettings& settings) {
  SetRecordInt(settings, TransferSettings::kOverwriteChanges, record.GetInt64("overwrite", 0));
  SetRecordBool(settings, TransferSettings::kFolderDefaultsDeleteUnknownFiles,
                record.GetBool("delete_unknown_files", false));
  SetRecordBool(settings, TransferSettings::kSyncExtendedAttributes,
                record.GetBool("streams_enabled", true));
  SetRecordBool(settings, TransferSettings::kFixConflictingPaths,
                record.GetBool("conflict_name_resolution", true));
  SetRecordBool(settings, TransferSettings::kTransferJobSkipLockedFiles,
                record.GetBool("skip_locked_files", false));
  SetRecordInt(settings, TransferSettings::kWindowsFsAclMode, record.GetInt64("windows_fs_acl", 0));
  SetRecordInt(settings, TransferSettings::kPosixFsAclMode, record.GetInt64("posix_fs_acl", 0));
  SetRecordBool(settings, TransferSettings::kFolderDefaultsUseTracker,
                record.GetBool("use_tracker", true));
  SetRecordBool(settings, TransferSettings::kFolderDefaultsUseRelay,
                record.GetBool("use_relay", true));
}

// Deletes the key first so that the new value replaces the old one.
void ReplaceInt(BencodedDict& record, const char* key, int64_t value) {
  record.Delete(key);
  record.InsertInt64(key, value);
}

}  // namespace

void SetPredecessorNames(const std::string& fullName, const std::string& shortName) {
  gPredecessorNames[0] = fullName;
  gPredecessorNames[1] = shortName;
}

void UpgradeFolderRecord(BencodedDict& record, TransferSettings& settings) {
  MoveKeyIntoFolderKey(record);
  MoveKnownHosts(record, settings);
  AddDownloadsPattern(record);
  const BencEntity* own = record.Find("sett");
  if (own == nullptr || !own->IsDict()) MoveFlatSettings(record, settings);
  if (record.Find("ui_name") == nullptr) {
    const std::string path = record.GetString("path");
    record.InsertString("ui_name", path.substr(path.rfind('/') + 1));
  }
  if (!record.GetBool("folder_defaults.use_lan_broadcast", true) ||
      !record.GetBool("use_lan_broadcast", true)) {
    SetRecordInt(settings, TransferSettings::kFolderDefaultsLanDiscoveryMode, 0);
  }
}

void UpgradeJobRecord(BencodedDict& record) {
  if (record.Find("job_type") == nullptr) {
    if (record.Find("completed") == nullptr) {
      // An old master job: how far its commit had come.
      const int64_t state = record.GetBool("commit_applied", false) ? 10
                            : record.GetBool("commited", false)     ? 3
                                                                    : 1;
      record.Delete("commit_applied");
      record.Delete("commited");
      record.InsertInt64("job_type", 0);
      record.InsertInt64("job_state", state);
    } else {
      const bool finished = record.GetBool("completed", false);
      record.Delete("completed");
      record.InsertInt64("job_type", 2);
      record.InsertInt64("job_state", finished ? 14 : 1);
      if (finished) record.InsertInt64("stopped", 1);
    }
  }
  const int64_t state = record.GetInt64("job_state", 0);
  int64_t version = record.GetInt64("job_state_version", 12);
  if (record.Find("script_execution_window_start") == nullptr) {
    record.InsertInt64("script_execution_window_start", -1);
    record.InsertInt64("script_execution_window_duration", -1);
    version = 11;
  }
  if (version >= 11 && version <= 15) {
    // Three states were added after state 3.
    ReplaceInt(record, "job_state", state > 3 ? state + 3 : state);
    ReplaceInt(record, "job_state_version", 18);
  } else if (version == 18) {
    ReplaceInt(record, "job_state_version", 18);
  } else {
    LogMessage(LogCategory::kCore, "Upgrade: job record of unknown state version %Ld kept",
               version);
  }
  const BencEntity* command = record.Find("command");
  if (command != nullptr && command->IsString()) {
    const std::string script = record.GetString("command");
    record.Delete("command");
    BencodedDict& platforms = record.InsertDict("command")->AsDict();
    BencodedDict& windows = platforms.InsertDict("win")->AsDict();
    windows.InsertString("shell", "cmd.exe /q /c");
    windows.InsertString("ext", "cmd");
    windows.InsertString("script", script);
  }
}

void RemoveAutomaticJobStatus(BencodedDict& record) {
  static const char* const kAutomatic[] = {"invalid state",
                                           "waiting commit",
                                           "downloading",
                                           "indexing",
                                           "executing command",
                                           "seeding",
                                           "archiving command logs",
                                           "successfully finished",
                                           "empty status file"};
  const BencEntity* status = record.Find("status_str");
  if (status == nullptr || !status->IsString()) return;
  for (const char* text : kAutomatic) {
    if (status->GetStringView() == text) {
      record.Delete("status_str");
      return;
    }
  }
}

void MigrateArchivedLogs(const BencodedDict& context, TransferEventsArchiveController& archive) {
  const BencEntity* logs = context.Find("archived_logs");
  if (logs == nullptr || !logs->IsList()) return;
  std::map<std::string, std::string> paths;
  for (size_t i = 0; i < logs->AsList().GetCount(); ++i) {
    const BencodedDict* log = logs->AsList().GetDict(i);
    if (log == nullptr) continue;
    paths.emplace(log->GetString("id"), log->GetString("path"));
  }
  if (!paths.empty()) archive.MigrateScriptLogs(std::move(paths));
}

}  // namespace Upgrade
