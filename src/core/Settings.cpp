// The storage folder, the hardware key salt, and the settings store's file:
// loading and saving settings.dat.

#include "core/Settings.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "core/ClientId.h"
#include "core/CoreClock.h"
#include "core/ErrorInfo.h"
#include "core/SyncError.h"
#include "core/WebuiListen.h"
#include "fs/util/GuardedFile.h"
#include "fs/util/OsFile.h"
#include "lang/LocalizedStrings.h"
#include "logging/Log.h"
#include "logging/LogClass.h"
#include "logging/LogSettings.h"
#include "net/http/HttpServer.h"
#include "util/Base64.h"
#include "util/BencodedDict.h"
#include "util/FormatArgs.h"
#include "util/PathUtil.h"
#include "util/Random.h"
#include "util/posix/PosixUtil.h"

namespace {

std::string& StoragePath() {
  static auto* path = new std::string();
  return *path;
}

struct DefaultStorageFolder {
  std::mutex mutex;
  std::string folder = "./";
};

DefaultStorageFolder& DefaultStorageFolderState() {
  static auto* state = new DefaultStorageFolder();
  return *state;
}

struct HardwareKeySalt {
  std::mutex mutex;
  Secrets::String salt{std::string("r6lecijjW6tZR5hNrXYTvfBghc7")};
};

HardwareKeySalt& HardwareKeySaltState() {
  static auto* state = new HardwareKeySalt();
  return *state;
}

// ---- Store state (under SettingsLock, except the flags)

BencEntity& Dictionary() {
  static auto* dictionary = new BencEntity(BENC_DICT);
  return *dictionary;
}

std::atomic<bool> gLoaded{false};
std::atomic<bool> gLoadedFromFile{false};
std::atomic<bool> gStorageCreated{false};

// The log's limits, read from the store's variables by the log's threads.
class StoreLogLimits final : public LogSettings {
 public:
  uint64_t LogSizeMb() const override {
    const int64_t size = CoreSettings().log_size.load();
    return size >= 0 ? static_cast<uint64_t>(size) : kDefaultLogSizeMb;
  }
  uint32_t LogTtlDays() const override {
    const int32_t days = CoreSettings().log_ttl.load();
    return days >= 0 ? static_cast<uint32_t>(days) : kDefaultLogTtlDays;
  }
  uint32_t MaxCompressedLogs() const override {
    const int32_t count = CoreSettings().max_compressed_logs.load();
    return count >= 0 ? static_cast<uint32_t>(count) : kDefaultMaxCompressedLogs;
  }
};

StoreLogLimits gLogLimits;

// ---- Loading

// The integer stored under the key when it fits the key's type, else the
// default: a damaged or foreign value never becomes a wrapped number. A
// stored 0 is a value like any other.
int64_t LoadInteger(const BencodedDict& settings, const SettingDescriptor& key, bool fromFile,
                    int64_t low, int64_t high) {
  const BencEntity* stored = fromFile ? settings.Find(key.name) : nullptr;
  if (stored == nullptr || !stored->IsInteger()) return key.defaultValue;
  const int64_t value = stored->GetInt64(0);
  return value >= low && value <= high ? value : key.defaultValue;
}

void LoadKey(const BencodedDict& settings, const SettingDescriptor& key, bool fromFile) {
  const char* name = key.name;
  switch (key.Type()) {
    case SETTING_CSTRING: {
      const std::string_view text = fromFile ? settings.GetStringView(name) : std::string_view();
      key.Variable<SettingValue<std::string>>().Set(text.empty() ? key.DefaultText()
                                                                 : std::string(text));
      break;
    }
    case SETTING_RAW: {
      const BencEntity* stored = fromFile ? settings.Find(name) : nullptr;
      key.Variable<SettingValue<std::string>>().Set(
          stored != nullptr && stored->IsString() ? stored->GetString() : key.DefaultText());
      break;
    }
    case SETTING_STDSTRING:
      key.Variable<SettingValue<std::string>>().Set(fromFile ? settings.GetString(name)
                                                             : std::string());
      break;
    case SETTING_BLOB_FIXED: {
      const std::string_view bytes = fromFile ? settings.GetStringView(name) : std::string_view();
      if (bytes.size() != sizeof(SettingFixedBlob)) break;
      SettingFixedBlob blob;
      memcpy(blob.data(), bytes.data(), blob.size());
      key.Variable<SettingValue<SettingFixedBlob>>().Set(blob);
      break;
    }
    case SETTING_BLOB: {
      if (!fromFile) break;
      const std::string_view bytes = settings.GetStringView(name);
      key.Variable<SettingValue<Secrets::Blob>>().Set(
          bytes.empty() ? Secrets::Blob() : Secrets::Blob(ByteVector(bytes.data(), bytes.size())));
      break;
    }
    case SETTING_INT32:
      key.Variable<std::atomic<int32_t>>().store(
          static_cast<int32_t>(LoadInteger(settings, key, fromFile, INT32_MIN, INT32_MAX)));
      break;
    case SETTING_INT8:
      key.Variable<std::atomic<uint8_t>>().store(
          static_cast<uint8_t>(LoadInteger(settings, key, fromFile, 0, UINT8_MAX)));
      break;
    case SETTING_BOOL:
      key.Variable<std::atomic<bool>>().store(
          LoadInteger(settings, key, fromFile, INT64_MIN, INT64_MAX) != 0);
      break;
    case SETTING_INT64:
      key.Variable<std::atomic<int64_t>>().store(
          LoadInteger(settings, key, fromFile, INT64_MIN, INT64_MAX));
      break;
  }
}

// Files of older versions kept the installation id inside "cid".
void TakeLegacyComputerId(const BencodedDict& settings) {
  SettingValue<std::string>& computerId = CoreSettings().computer_id;
  const std::string_view legacy = settings.GetStringView("cid");
  if (!computerId.Get().empty() || legacy.size() != 24) return;
  char* text = EncodeBase64(legacy.data() + 4, 12, nullptr, false, true);
  if (text == nullptr) return;
  computerId.Set(text);
  free(text);
}

// A plain web UI password found in the file (written by hand or by an older
// writer) becomes salt and hash at once and leaves the dictionary, so that it
// is never read back from the store nor written again.
void ProtectStoredPassword(BencodedDict& settings) {
  const char* kKey = "webui.password";
  std::string password = WebUISettings().webui_password.Get();
  if (!password.empty()) HttpServer::SetWebUIPassword(password.c_str());
  Secrets::WipeMemory(password.data(), password.size());
  BencEntity* stored = settings.Find(kKey);
  if (stored == nullptr) return;
  if (stored->GetKind() == BENC_STR) {
    std::string& text = stored->GetStringUnchecked();
    Secrets::WipeMemory(text.data(), text.size());
  }
  settings.Delete(kKey);
}

[[noreturn]] void FailLoad(const std::string& path, int status) {
  const char* reason =
      status == kGuardedNotParsed ? "the file is damaged" : "the file cannot be read";
  LogDebug(LogCategory::kCore, "Settings: Failed to load %s file. Error - %s", path.c_str(),
           reason);
  PrintToStdout("Failed to load %s file. Error - %s\n", path.c_str(), reason);
  exit(255);
}

// ---- Saving

bool IsAlwaysWritten(const SettingDescriptor& key) {
  return key.Type() == SETTING_BOOL &&
         &key.Variable<std::atomic<bool>>() == &CoreSettings().check_update_beta;
}

// Inserts the key's value when the file keeps it: numbers and texts that
// differ from their default, 64-bit numbers and the fixed blob always, blobs
// when not empty. An entry present under the name stays.
void WriteKey(BencodedDict& settings, const SettingDescriptor& key) {
  const char* name = key.name;
  switch (key.Type()) {
    case SETTING_INT32: {
      const int32_t value = key.Variable<std::atomic<int32_t>>().load();
      if (value != static_cast<int32_t>(key.defaultValue)) settings.InsertInt(name, value);
      break;
    }
    case SETTING_INT8: {
      const uint8_t value = key.Variable<std::atomic<uint8_t>>().load();
      if (value != static_cast<uint8_t>(key.defaultValue)) settings.InsertInt(name, value);
      break;
    }
    case SETTING_BOOL: {
      const bool value = key.Variable<std::atomic<bool>>().load();
      if (value != (key.defaultValue != 0) || IsAlwaysWritten(key)) {
        settings.InsertInt(name, value ? 1 : 0);
      }
      break;
    }
    case SETTING_INT64:
      settings.InsertInt64(name, key.Variable<std::atomic<int64_t>>().load());
      break;
    case SETTING_CSTRING: {
      const std::string text = key.Variable<SettingValue<std::string>>().Get();
      if (text != key.DefaultText()) settings.InsertUtf8String(name, text);
      break;
    }
    case SETTING_RAW:
    case SETTING_STDSTRING: {
      const std::string text = key.Variable<SettingValue<std::string>>().Get();
      if (text != key.DefaultText()) settings.InsertString(name, text);
      break;
    }
    case SETTING_BLOB_FIXED: {
      const SettingFixedBlob blob = key.Variable<SettingValue<SettingFixedBlob>>().Get();
      settings.InsertBytes(name, blob.data(), blob.size());
      break;
    }
    case SETTING_BLOB: {
      const Secrets::Blob blob = key.Variable<SettingValue<Secrets::Blob>>().Get();
      if (!blob.empty()) settings.InsertBytes(name, blob.data(), blob.size());
      break;
    }
  }
}

template <typename Visit>
void ForEachKey(Visit visit) {
  for (uint32_t table = 0; table < Settings::kTableCount; ++table) {
    const SettingsTable& keys = Settings::GetTable(table);
    for (size_t row = 0; row < keys.count; ++row) visit(keys.keys[row]);
  }
}

}  // namespace

std::recursive_mutex& SettingsLock() {
  static auto* lock = new std::recursive_mutex();
  return *lock;
}

// ---- Storage folder

const std::string& Settings::GetStoragePath() {
  return StoragePath();
}

std::string Settings::GetStorageFilePath(std::string_view name) {
  return PathJoin(StoragePath(), name);
}

std::string Settings::GetStorageFileRealPath(std::string_view name) {
  return RealPathJoin(StoragePath(), name);
}

void Settings::SetStoragePath(std::string_view path) {
  StoragePath() = path;
}

void Settings::SetStorageFolder(std::string_view folder) {
  DefaultStorageFolder& state = DefaultStorageFolderState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.folder = folder.empty() ? std::string_view("./") : folder;
}

std::string Settings::GetStorageFolder(bool create) {
  std::string folder;
  {
    DefaultStorageFolder& state = DefaultStorageFolderState();
    std::lock_guard<std::mutex> lock(state.mutex);
    folder = state.folder.empty() ? std::string(".") : state.folder;
  }
  // The folder will hold the settings and the state with their secrets.
  if (create && !CreateDirectories((folder + "/").c_str(), 0700)) {
    LogAlways("Failed to create storage \"%s\" error: %d", folder.c_str(), errno);
  }
  return folder;
}

std::string Settings::GetFoldersStoragePath() {
  return CoreSettings().folders_storage_path.Get();
}

void Settings::SetFoldersStoragePath(std::string_view path) {
  CoreSettings().folders_storage_path.Set(std::string(path));
  Save();
}

void Settings::SetFilesDefaultPath(std::string_view path) {
  CoreSettings().files_default_path.Set(std::string(path));
  Save();
}

Secrets::String Settings::GetHardwareKeySalt() {
  HardwareKeySalt& state = HardwareKeySaltState();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.salt;
}

void Settings::SetHardwareKeySalt(const Secrets::String& salt) {
  HardwareKeySalt& state = HardwareKeySaltState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.salt = salt;
}

// ---- The settings file

int32_t Settings::Load() {
  ASSERT_OR_REPORT(GetLocalizedString(0)[0] != '\0');
  std::lock_guard<std::recursive_mutex> lock(SettingsLock());
  BencEntity& settings = Dictionary();
  settings = BencEntity(BENC_DICT);

  int status = kGuardedNoFile;
  std::string path;
  if (GetStoragePath().empty()) {
    ASSERT_FAILED();
  } else {
    path = RealPath(GetStorageFilePath(kFileName).c_str(), false);
    BencEntity loaded;
    status = LoadGuardedStateFile(path, loaded);
    if (status > kGuardedNoFile) FailLoad(path, status);
    if (status < kGuardedNoFile) settings = std::move(loaded);
  }
  const bool fromFile = status < kGuardedNoFile;
  gLoadedFromFile.store(fromFile);

  if (fromFile) WebuiListen::Load(settings);
  ForEachKey([&](const SettingDescriptor& key) { LoadKey(settings, key, fromFile); });
  if (fromFile) {
    TakeLegacyComputerId(settings);
    ProtectStoredPassword(settings);
  }
  HttpServer::HoldStoredWebUIPasswordForLog();
  LogClass::Instance().SetSettings(&gLogLimits);
  return status;
}

bool Settings::IsFirstStart() {
  return !gLoadedFromFile.load();
}

void Settings::MarkLoaded() {
  gLoaded.store(true);
}

bool Settings::IsMarkedLoaded() {
  return gLoaded.load();
}

bool Settings::Save(int* error) {
  int failure = 0;
  const bool saved = SaveLocked(&failure);
  if (!saved) {
    LogAlways("%s %s: %s", SyncErrorToMessage(SE_SETTINGS_NO_ACCESS).c_str(), kFileName,
              SaveFailureText(failure).c_str());
  }
  if (error != nullptr) *error = failure;
  return saved;
}

std::string Settings::SaveFailureText(int error) {
  return error != 0 ? ErrorInfo::FromSystemError(error).Format(false) : "not written";
}

bool Settings::SaveLocked(int* error) {
  std::lock_guard<std::recursive_mutex> lock(SettingsLock());
  const std::string& storage = GetStoragePath();
  // Without a load the variables hold zeros, and without a storage folder the
  // file would land in whatever folder the process runs in.
  if (!gLoaded.load() || storage.empty()) {
    ASSERT_FAILED();
    return false;
  }
  BencEntity& settings = Dictionary();
  settings.Delete("file_guard");
  settings.Delete(".fileguard");
  std::string password = WebUISettings().webui_password.Get();
  if (!password.empty()) HttpServer::SetWebUIPassword(password.c_str());
  Secrets::WipeMemory(password.data(), password.size());

  ForEachKey([&](const SettingDescriptor& key) {
    settings.Delete(key.name);
    WriteKey(settings, key);
  });
  WebuiListen::Save(settings);
  const ByteVector bytes = settings.Serialize();

  if (!gStorageCreated.exchange(true)) OsFile::MakeDirectory(storage.c_str(), 0700, true);
  CoreSettings().settings_saved_systime.store(static_cast<int32_t>(time(nullptr)));
  return SaveGuardedBencodedFile(GetStorageFilePath(kFileName), bytes.data(), bytes.size(), error);
}

void Settings::WriteGroup(BencodedDict& dict, uint32_t groupMask) {
  ForEachKey([&](const SettingDescriptor& key) {
    if (groupMask == 0 || (key.flags & groupMask) != 0) WriteKey(dict, key);
  });
}

BencEntity& Settings::GetDictionary() {
  return Dictionary();
}

int64_t Settings::GetInstallTime() {
  std::atomic<int64_t>& installTime = CoreSettings().install_time;
  int64_t unset = 0;
  installTime.compare_exchange_strong(unset, CachedWallClockSeconds());
  return installTime.load();
}

void Settings::EnsureComputerId() {
  SettingValue<std::string>& computerId = CoreSettings().computer_id;
  if (computerId.Get().empty()) {
    unsigned char random[20];
    RandomBytes(random, sizeof(random));
    char* text = EncodeBase64(random, 12, nullptr, false, true);
    if (text != nullptr) computerId.Set(text);
    free(text);
  }
  SetClientId(computerId.Get());
}
