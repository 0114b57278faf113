#include <algorithm>
#include <cstdint>
#include <string>

#include "api/desktop/RestApiV3.h"
#include "core/AsyncCoreListeners.h"
#include "core/CommandLineSettings.h"
#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/EntryController.h"
#include "core/FileLimit.h"
#include "core/Profiler.h"
#include "core/RunContext.h"
#include "core/Settings.h"
#include "core/SettingsRecords.h"
#include "core/SyncConfig.h"
#include "core/SyncManager.h"
#include "core/SyncMessageThread.h"
#include "core/UnexpectedErrors.h"
#include "crypto/BaseAes.h"
#include "crypto/BaseHash.h"
#include "crypto/CryptoFactory.h"
#include "feedback/FeedbackController.h"
#include "fs/IndexingBufferPool.h"
#include "fs/storage/GlobalFileStorage.h"
#include "fs/storage/SQLite.h"
#include "fs/util/OsFile.h"
#include "gui/SyncUIListener.h"
#include "logging/Log.h"
#include "logging/SyncLogController.h"
#include "orx/HistoryReporter.h"
#include "statistics/Stat.h"
#include "torrent/TorrentSession.h"
#include "util/BencEntity.h"
#include "util/BencMask.h"
#include "util/BencodedDict.h"
#include "util/linux/SyncPlatformAPI.h"
#include "util/posix/PosixUtil.h"
#include "util/posix/SystemResources.h"
#include "util/string/HexText.h"

namespace {

// The console address keys of the command line go to the console's stored
// context, in this order, never into the settings.
constexpr const char* kConsoleAddressKeys[] = {
    "mc_address_direct_verified",
    "management_server_address_direct",
    "management_server_address_proxy",
    "management_server_address",
};

// A credential's value never reaches the log.
std::string ShownValue(const std::string& name, const BencEntity& value) {
  return Bencoding::IsSensitiveKey(name) ? std::string("\"***\"") : value.ToJson();
}

BencodedDict* FindDict(BencodedDict* dict, const char* key) {
  if (dict == nullptr) return nullptr;
  BencEntity* value = dict->Find(key);
  return value != nullptr && value->IsDict() ? &value->AsDict() : nullptr;
}

// Known-answer runs of the digests and the cipher over a fixed input; they
// only log, so that a broken crypto library shows in every log.
void RunCryptoSelfTests() {
  unsigned char input[32];
  for (size_t i = 0; i < sizeof(input); ++i) input[i] = static_cast<unsigned char>(i);

  std::unique_ptr<BaseHash> sha1 = CreateSha1();
  ByteVector sha1Digest;
  sha1Digest.resize(sha1->GetDigestSize());
  sha1->Update(input, sizeof(input));
  if (!sha1->Final(sha1Digest.data(), sha1Digest.size())) sha1Digest.clear();
  LogDebug(LogCategory::kCore, "test sha1: %B", &sha1Digest);

  std::unique_ptr<BaseHash> sha2 = CreateSha2();
  ByteVector sha2Digest;
  sha2Digest.resize(sha2->GetDigestSize());
  sha2->Update(input, sizeof(input));
  if (!sha2->IsSupported() || !sha2->Final(sha2Digest.data(), sha2Digest.size())) {
    LogMessage(LogCategory::kCore, "SHA2 test failed");
  } else {
    LogDebug(LogCategory::kCore, "test sha2: %B", &sha2Digest);
  }

  std::unique_ptr<BaseAes> aes = CreateAes();
  unsigned char encrypted[sizeof(input)] = {};
  size_t encryptedLength = 0;
  aes->SetKey(input);
  aes->EncryptBlocks(input, sizeof(input), encrypted, encryptedLength);
  LogDebug(LogCategory::kCore, "test aes: %s", UpperHex(encrypted, encryptedLength).c_str());
}

void RaiseFileLimit() {
  const int64_t raised = RaiseOpenFileLimit();
  if (raised < 0) {
    LogMessage(LogCategory::kCore, "failed to raise file limit, using default %d",
               static_cast<int>(GetFileLimit()));
    return;
  }
  SetFileLimit(raised);
  LogMessage(LogCategory::kCore, "File limit: %d",
             static_cast<int>(std::min<int64_t>(raised, INT32_MAX)));
}

}  // namespace

void SyncManager::ApplyCommandLineOverrides(BencodedDict& state, BencodedDict& commandLine) {
  BencodedDict* context = FindDict(FindDict(&state, "ORX"), "context");
  for (const char* name : kConsoleAddressKeys) {
    const BencEntity* value = commandLine.Find(name);
    if (value == nullptr) continue;
    if (context != nullptr) {
      LogMessage(LogCategory::kCore, "Command line: using context %S = %s", name,
                 ShownValue(name, *value).c_str());
      context->ReplaceCopy(name, *value);
    }
    commandLine.Delete(name);
  }
  BencodedDict* advanced = FindDict(FindDict(context, "policy"), "advanced_settings");
  BencodedDict* stored = FindDict(&state, "sett");
  for (const auto& [name, value] : commandLine.AsEntity().GetMapUnchecked()) {
    if (stored != nullptr) stored->ReplaceCopy(name, value);
    if (advanced != nullptr) advanced->ReplaceCopy(name, value);
    LogMessage(LogCategory::kCore, "Command line: using %S = %s", name.c_str(),
               ShownValue(name, value).c_str());
  }
}

bool SyncManager::StartCore(std::shared_ptr<SyncConfig> config, CommandLineParser&) {
  SetConfig(std::move(config));
  RestApiV3::RegisterRoutes();
  // Settings.dat exists by now (start-up saved the store): what its load found
  // tells a first start.
  config_->ApplyToManager(Settings::IsFirstStart(), *this);
  if (Settings::IsFirstStart()) Stat::Instance().OnInstall(std::string());
  if (!LoadStateFile()) return false;

  BencodedDict* loadedState = stateFile_.GetLoadedState();
  if (loadedState != nullptr && loadedState->AsEntity().IsDict()) {
    BencEntity commandLine = config_->GetCommandLineSettings();
    if (commandLine.IsDict() && !commandLine.GetMapUnchecked().empty()) {
      ApplyCommandLineOverrides(*loadedState, commandLine);
    }
    runContext_->settings->LoadFromDict(FindDict(loadedState, "sett"));
    const BencEntity* tags = loadedState->Find("tags");
    LoadAgentTags(tags != nullptr && tags->IsList() ? tags : nullptr);
  }
  // The command line wins over what the state stored, on a first start too.
  ApplyCommandLineSettings(config_->GetCommandLineSettings(), *runContext_->settings);
  runContext_->settings->AddListener(this);

  RunCryptoSelfTests();
  // Connections pass between the files controllers' threads.
  if (!SQLite::IsThreadSafe()) {
    LogAlways("SQLite is not built thread-safe (serialized), cannot continue");
    return false;
  }
  SQLite::SetTempDirectory();
  RaiseFileLimit();
  CreateCorePools();
  systemResources_->SetDiskIO(diskIO_);
  CreateDiskIOCache();

  if (CoreSettings().profiler_enabled.load()) {
    Profiler::Instance().Start(profilerThread_);
  } else {
    Profiler::Instance().Stop(profilerThread_);
  }

  ScopedCoreLock lock;
  CreateDiskLoadController(runContext_);
  indexingBufferPool_->AssertIdleAtStart();
  coreState_.Start();
  volumeId_ = SyncPlatformAPI::GetStorageVolumeId();
  SyncMessageThread::Instance().Start(coreThread_, runContext_);
  globalFileStorage_ = std::make_shared<GlobalFileStorage>(this, diskIO_);
  CreateScriptLauncher();
  // The listeners of an earlier queue leave it before it goes.
  syncLogController_.reset();
  HistoryReporter::Instance().ListenTo(nullptr);
  asyncCoreListeners_ = std::make_unique<AsyncCoreListeners>(workers_);
  syncLogController_ =
      std::make_unique<SyncLogController>(runContext_->settings, asyncCoreListeners_.get());
  HistoryReporter::Instance().ListenTo(asyncCoreListeners_.get());
  entryController_->Start();
  ApplyState();
  if (feedbackController_ == nullptr) {
    feedbackController_ = std::make_unique<FeedbackController>(runContext_);
    FeedbackController::SetCurrent(feedbackController_.get());
  }
  // The UI fan-out with the user notifications as the user last chose.
  SyncUIListenerController::GetInstance()->SetNotificationsEnabled(
      CoreSettings().notify_complete.load() != 0);
  TorrentSession::Start();
  if (jobActivityMonitor_ == nullptr) CreateJobActivityMonitor();
  UnexpectedErrors::Init();
  return true;
}
