#include "core/Upgrade.h"

#include <cerrno>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/Settings.h"
#include "core/SettingsRecords.h"
#include "core/TransferSettings.h"
#include "crypto/Pkcs12ToPem.h"
#include "fs/util/OsFile.h"
#include "logging/Log.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"
#include "util/posix/PosixFile.h"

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
  if (ListFolder(storage, names)) return true;
  LogMessage(LogCategory::kFiles, "GetFileList failed for folder %s - error %d", storage.c_str(),
             errno);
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

void LogNothingToMigrate(const char* what) {
  LogDebug(LogCategory::kCore, "Upgrade: %s: nothing to migrate", what);
}

Version Threshold(uint32_t major, uint32_t minor, uint32_t third) {
  return Version(major, minor, third, 0);
}

void ResetShareLinkServer() {
  const SettingId id = Settings::FindKey("share_link_server");
  Settings::SetValue(id, Settings::GetDefaultText(id));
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
                             ? OsFile::GetLinkSize(path.c_str())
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

  uint64_t free = UINT64_MAX;
  GetFreeDiskSpace(Settings::GetStoragePath(), &free);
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
    if (!OsFile::CopyFile(from.c_str(), to.c_str())) {
      LogMessage(LogCategory::kFiles, "Unable to copy file %s to %s - %u", from.c_str(), to.c_str(),
                 static_cast<uint32_t>(errno));
      OsFile::DeleteTree(backupPath.c_str());
      return false;
    }
  }
  LogMessage(LogCategory::kFiles, "Backup completed, folder %s", backupPath.c_str());
  return true;
}

void MigrateSettings(TransferSettings& settings) {
  std::lock_guard<std::recursive_mutex> lock(SettingsLock());
  BencodedDict& stored = Settings::GetDictionary().AsDict();
  MoveRescanInterval(stored, settings);
  MoveTrashSwitch(stored, settings);
}

void MigrateState(const std::string& storedVersion, const std::string& currentVersion,
                  BencodedDict& state) {
  if (storedVersion.empty() || storedVersion == currentVersion) return;
  Version stored;
  stored.Parse(storedVersion);
  if (stored < Threshold(2, 5, 1)) ResetShareLinkServer();
  if (stored < Threshold(2, 5, 3)) LogNothingToMigrate("transfers' connection history");
  if (stored < Threshold(2, 5, 5)) LogNothingToMigrate("default folder configuration server");
  if (stored < Threshold(2, 6, 0)) {
    LogNothingToMigrate("first retired folder configuration server");
    CoreSettings().net_enable_utp2.store(true);
  }
  if (stored < Threshold(2, 4, 0)) {
    std::atomic<int64_t>& historyDays = CoreSettings().history_time_limit;
    int64_t unset = 0;
    historyDays.compare_exchange_strong(unset, 30);
  }
  if (stored < Threshold(2, 12, 0)) CopyConsoleAddress(state);
  if (stored < Threshold(2, 6, 1))
    LogNothingToMigrate("second retired folder configuration server");
  if (stored < Threshold(2, 9, 0)) UpgradeWebUiCertificate();
}

}  // namespace Upgrade
