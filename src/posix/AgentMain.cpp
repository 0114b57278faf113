#include "posix/AgentMain.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/ApiSettingsKeys.h"
#include "core/AgentSignals.h"
#include "core/CommandLineSettings.h"
#include "core/CoreClock.h"
#include "core/CustomDelaysList.h"
#include "core/LanguageArchive.h"
#include "core/PatternFeedRegistry.h"
#include "core/PidFile.h"
#include "core/RunningScripts.h"
#include "core/Settings.h"
#include "core/SettingsRecords.h"
#include "core/SyncConfig.h"
#include "core/SyncError.h"
#include "core/SyncManager.h"
#include "core/SyncMessageThread.h"
#include "core/TransferSettings.h"
#include "core/Upgrade.h"
#include "crypto/AppSecrets.h"
#include "fs/util/GuardedFile.h"
#include "fs/util/OsFile.h"
#include "gui/desktop-ui/desktop/HtmlUIStorage.h"
#include "lang/SyncLocalization.h"
#include "logging/DebugOptions.h"
#include "logging/Log.h"
#include "logging/LogGlobal.h"
#include "posix/CommandLineOptions.h"
#include "posix/Daemonize.h"
#include "posix/LoadConfiguration.h"
#include "posix/MainLoop.h"
#include "statistics/Stat.h"
#include "util/BuildIdentity.h"
#include "util/CommandLineParser.h"
#include "util/FormatArgs.h"
#include "util/Interceptor.h"
#include "util/ThreadHelpers.h"
#include "util/TimeBase.h"
#include "util/posix/PosixUtil.h"
#include "util/posix/RandomSource.h"
#include "util/posix/WholeFile.h"

namespace {

// The single value of an option given with exactly one word after it; null
// when the option is absent or has no value or several.
const char* SingleValue(const ParsedOption* option) {
  if (option == nullptr || option->count != 2) return nullptr;
  return option->arguments[option->index + 1];
}

// Takes path as the storage folder unless one is set already; false when it
// names no folder.
bool OfferStoragePath(const std::string& path) {
  std::string holder;
  return SetProcessStoragePath(holder, path);
}

// Makes the folder (and its missing parents) and offers it. The storage
// folder holds the settings and the state with their secrets, hence 0700.
bool CreateAndOfferStoragePath(const std::string& path) {
  if (!CreateDirectories((path + "/").c_str(), 0700)) return false;
  return OfferStoragePath(path);
}

// Longer paths do not fit the storage folder's value.
bool FitsStoragePathLimit(const std::string& path) {
  if (path.size() <= Settings::kMaxStoragePathLength) return true;
  PrintToStdout("Storage folder path is longer than %u characters: %s\n",
                static_cast<uint32_t>(Settings::kMaxStoragePathLength), path.c_str());
  return false;
}

// The `storage` option names a folder that must be usable: a missing value or
// a folder that cannot be made ends start-up rather than leaving the agent to
// run, unnoticed, on the default folder.
bool UseStorageOption(const ParsedOption& option) {
  const char* value = option.count >= 2 ? option.arguments[option.index + 1] : nullptr;
  if (value == nullptr || value[0] == '\0') {
    PrintToStdout("Specify storage folder path.\n");
    return false;
  }
  const std::string path = RealPath(value, false);
  if (!FitsStoragePathLimit(path)) return false;
  if (path.empty() || !CreateAndOfferStoragePath(path)) {
    PrintToStdout("Can't use storage folder \"%s\": %s\n", value, strerror(errno));
    return false;
  }
  return true;
}

// The web UI's files, before the HTTP server serves: the `uipath` folder when
// given with a value, else the archive compiled into the agent.
void ChooseWebUISource(const SyncConfig& config, CommandLineParser& parser) {
  if (!config.IsWebUIEnabled()) return;
  const ParsedOption* folder = parser.Find("uipath");
  if (folder != nullptr && folder->count > 1 && folder->arguments[folder->index + 1][0] != 0) {
    HtmlUIStorage::GetInstance().SetUIFolder(folder->arguments[folder->index + 1]);
  } else {
    HtmlUIStorage::GetInstance().UseEmbeddedArchive();
  }
}

// The storage folder: one set by the configuration file stays; else the
// `storage` option's, else with `debug` the folder "storage" beside the
// executable, else the default storage folder. False when start-up must end.
bool ChooseStorageFolder(CommandLineParser& parser, bool debug) {
  if (const ParsedOption* storage = parser.Find("storage")) {
    if (!UseStorageOption(*storage)) return false;
  } else if (debug) {
    const std::string executable = GetExecutablePath();
    const size_t slash = executable.rfind('/');
    if (slash != std::string::npos) {
      CreateAndOfferStoragePath(executable.substr(0, slash) + "/storage");
    }
  }
  if (Settings::GetStoragePath().empty()) OfferStoragePath(Settings::GetStorageFolder(true));
  return true;
}

// The chosen folder must be a local folder, fit the path limit and let the
// agent create, read and write its files there.
bool CheckStorageFolder() {
  const std::string& path = Settings::GetStoragePath();
  if (IsCloudPath(path)) {
    PrintToStdout("Can't use storage folder \"%s\": it is in cloud storage\n", path.c_str());
    return false;
  }
  if (path.empty() || !OsFile::IsDirectory(path.c_str())) {
    LogAlways("Storage folder doesn't exist");
    return false;
  }
  if (!FitsStoragePathLimit(path)) return false;
  if (access(path.c_str(), R_OK | W_OK | X_OK) != 0) {
    PrintToStdout("Can't use storage folder \"%s\": %s\n", path.c_str(), strerror(errno));
    return false;
  }
  return true;
}

// The log goes to "sync.log" in the storage folder, to the file named by
// `log`, or to standard error for an agent in the foreground without `log`.
void ConfigureLogTarget(CommandLineParser& parser) {
  LogOptions options;
  options.mode = LogOptions::kFile;
  options.folder = Settings::GetStoragePath();
  options.fileName = "sync.log";
  const ParsedOption* log = parser.Find("log");
  const char* value = SingleValue(log);
  const std::string path = value != nullptr && value[0] != '\0' ? RealPath(value, false) : "";
  const size_t slash = path.rfind('/');
  if (slash != std::string::npos) {
    options.folder = path.substr(0, slash == 0 ? 1 : slash);
    options.fileName = path.substr(slash + 1);
  } else if (log == nullptr && IsNoDaemon(parser)) {
    options.mode = LogOptions::kStandardError;
    options.folder.clear();
    options.fileName.clear();
  }
  LogOpen(options);
}

// Files that a start replaces whole in the storage folder: what a kill left
// of an earlier replacement goes first.
void RemoveInterruptedReplacements() {
  const int removed = RemoveReplacementLeftovers(
      Settings::GetStoragePath(),
      {SyncLocalization::kArchiveName, SyncManager::kPeerIdFileName, DebugOptions::kFileName,
       CustomDelaysList::kFileName, AppSecrets::kHostIdFileName, RunningScripts::kFileName});
  if (removed > 0) LogAlways("Removed %d files of interrupted replacements", removed);
}

// Writes the built-in language archive, reads settings.dat, takes a
// translator's archive from beside the executable and loads the language the
// settings name; applies the configuration file to the settings; then lays
// the command line's settings over the agent's.
// Returns the settings store's load status.
int32_t LoadSettingsAndLanguage(const SyncConfig& config) {
  RemoveInterruptedReplacements();
  WriteLanguageArchive();
  SyncLocalization::InitStringTable();
  const int32_t status = Settings::Load();
  Settings::MarkLoaded();
  InstallLanguageArchive();
  SyncLocalization::Load(CoreSettings().language.load(std::memory_order_relaxed));
  config.ApplySettings(status == kGuardedNoFile);
  ApplyCommandLineSettings(config.GetCommandLineSettings(), TransferSettings::Global());
  ApplyCommandLineStoreKeys(config.GetCommandLineSettings(), TransferSettings::Global());
  LogEnsureArchive();
  return status;
}

// The event tap of the functional tests: opened, then told the start time.
// Its pipes are looked for in the storage folder, which no other user can
// enter, rather than in the shared temporary folder.
void OpenTestInterceptor(const SyncConfig& config) {
  if (!Interceptor::Open(config.GetTestInterceptorPipe(), Settings::GetStoragePath())) return;
  std::string message;
  FormatString(message, "{\"id\":1,\"time\":%Ld}", CachedWallClockSeconds());
  Interceptor::Exchange(message.data(), message.size());
}

// Statuses above this one are failed loads of settings.dat.
constexpr int32_t kLastGoodSettingsStatus = 2;

// The outcome of the settings.dat load, told on the core thread: to core
// state once the core runs, else to the log when the load failed.
void ReportSettingsLoad(int32_t status) {
  const bool loaded = status <= kLastGoodSettingsStatus;
  PostFunctionToMessageThread([loaded] {
    SyncManager* manager = SyncManager::Instance();
    if (manager != nullptr && SyncManager::IsStarted()) {
      manager->GetCoreState().SetSettingsFileStatus("settings.dat", loaded, 0);
    } else if (!loaded) {
      LogMessage(LogCategory::kCore, "%s %s", SyncErrorToMessage(SE_SETTINGS_NO_ACCESS).c_str(),
                 "settings.dat");
    }
  });
}

bool HandleHelpOption(CommandLineParser& parser) {
  if (parser.Find("help") == nullptr) return false;
  PrintUsage();
  return true;
}

}  // namespace

int InitAgent(int argc, char** argv) {
  // Tables read from any thread later, made while this one is the only one.
  PatternList::FeedRegistry::Instance();
  SeedCRandom();
  DebugOptions::Create();
  LogStartEarly();
  TakeStartupHandover(AppSecrets::Instance());

  UpdateCachedClocks();
  SetTimeBase(CachedWallClockSeconds());
  SetStartTime(CachedMonotonicSeconds());
  Stat::Instance().OnStartup();

  SeedRandomFromSystem();

  CommandLineParser parser(kCommandLineOptions, kCommandLineOptionCount);
  const std::vector<std::string> errors =
      parser.Parse(argc, argv)
          ? CheckOptionValues(parser)
          : std::vector<std::string>(parser.Errors().begin(), parser.Errors().end());
  if (!errors.empty()) {
    for (const std::string& error : errors) PrintToStdout("%s\n", error.c_str());
    PrintUsage();
    return 1;
  }

  InstallShutdownSignals();
  OsFile::InitCreationMask();

  const bool debug = parser.Find("debug") != nullptr;
  std::shared_ptr<SyncConfig> config =
      LoadConfiguration(argv[0], parser, ApiSettingsKeys::Instance());
  // A load that set no storage folder is made again: the first one may have
  // set the default storage folder the second one looks in.
  if (parser.Find("storage") == nullptr && Settings::GetStoragePath().empty()) {
    if (Upgrade::UpgradeBeforeConfigLoad()) return 0;
    config = LoadConfiguration(argv[0], parser, ApiSettingsKeys::Instance());
  }
  if (config == nullptr) return 1;

  if (!ChooseStorageFolder(parser, debug) || !CheckStorageFolder()) return 1;
  // Before anything writes into the storage folder: asking for the usage
  // changes no file there.
  if (HandleHelpOption(parser)) return 0;

  ConfigureLogTarget(parser);

  if (!config->GetTestInterceptorPipe().empty()) OpenTestInterceptor(*config);

  // Before anything writes into the storage folder: a second agent started
  // on a folder in use must not change the running agent's files.
  int exitStatus = 0;
  if (LockPidFileWithRetries(exitStatus)) return exitStatus;

  SyncManager* manager = SyncManager::Create();

  DebugOptions* debugOptions = DebugOptions::Get();
  debugOptions->SetStorageFolder(Settings::GetStoragePath());
  debugOptions->Load();

  const int32_t settingsStatus = LoadSettingsAndLanguage(*config);

  CheckMonotonicClock();
  Settings::EnsureComputerId();

  if (parser.Find("after-restart") == nullptr && parser.Find("background") == nullptr) {
    PrintLegalNotice();
  }
  if (Daemonize(parser, argc, argv, exitStatus)) return exitStatus;
  RedirectStdinToNull();
  LogRedirectStdio();

  CreateMainLoopQueue();
  Stat::SetStartedMinimized(parser.Find("minimized") != nullptr);
  PidFile::WritePid();
  ReportBackgroundStarted();

  ChooseWebUISource(*config, parser);
  if (!manager->StartCore(config, parser)) return 1;
  manager->ParseCommandLine(argc, argv);
  // The configuration holds the password now; the background process hides
  // it too (Daemonize handed it the command line as it was).
  HideCommandLinePassword(argc, argv);
  LogAlways("IPv6 is installed");
  InstallReloadSignal();
  ReportSettingsLoad(settingsStatus);
  return -1;
}

int AgentMain(int argc, char** argv) {
  const int result = InitAgent(argc, argv);
  if (result == -1) return RunMainLoop(BuildRevisionText(), BuildVersionText());
  SyncManager::Destroy();
  return result;
}
