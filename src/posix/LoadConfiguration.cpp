#include "posix/LoadConfiguration.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/ConfigTransferSettings.h"
#include "core/ProxyRole.h"
#include "core/Settings.h"
#include "core/SyncConfig.h"
#include "crypto/Secrets.h"
#include "logging/Log.h"
#include "orx/ManagedClient.h"
#include "posix/CommandLineOptions.h"
#include "util/CommandLineParser.h"
#include "util/FormatArgs.h"
#include "util/PathUtil.h"
#include "util/posix/PosixUtil.h"
#include "util/string/StringUtil.h"

namespace {

// The web UI password of the environment, taken on the first load of the
// configuration (a second load finds it here); null when it was not set. The
// variable is read once: its text is overwritten in the block the process
// started with, which the system shows to others as its environment, and it
// is removed, so that no program the agent runs inherits it. Never destroyed.
const Secrets::String* TakeEnvWebUIPassword() {
  static const Secrets::String* const taken = []() -> const Secrets::String* {
    char* password = getenv(kWebUIPasswordVariable);
    if (password == nullptr) return nullptr;
    const size_t length = strlen(password);
    const auto* kept = new Secrets::String(password, length);
    Secrets::WipeMemory(password, length);
    unsetenv(kWebUIPasswordVariable);
    return kept;
  }();
  return taken;
}

const char* FirstValue(const ParsedOption* option) {
  if (option == nullptr || option->count < 2) return nullptr;
  return option->arguments[option->index + 1];
}

// A relative path is taken from the folder start-up runs in; empty when the
// two cannot be joined.
std::string ResolveConfigPath(const char* value) {
  if (IsAbsolutePath(value)) return value;
  char* folder = GetCurrentDirectory();
  char* joined = folder != nullptr ? PathCombineAlloc(folder, value) : nullptr;
  std::string path = joined != nullptr ? joined : "";
  free(joined);
  free(folder);
  return path;
}

// A loader's error text on standard output as one or more whole lines (the
// JSON parser's own texts end with a line break already).
void PrintConfigError(const SyncConfig& config) {
  const std::string& error = config.GetError();
  PrintToStdout(error.ends_with('\n') ? "%s" : "%s\n", error.c_str());
}

// The files named by `config`, each read into the same record in command-line
// order. False, with the reason printed, at the first one that fails.
bool LoadConfigOptions(CommandLineParser& parser, SyncConfig& config) {
  for (const ParsedOption* option : parser.FindAll("config")) {
    const char* value = FirstValue(option);
    if (value == nullptr) {
      PrintToStdout("Specify config file name.\n");
      PrintUsage();
      return false;
    }
    const std::string path = ResolveConfigPath(value);
    if (!LoadConfigFile(config, path)) {
      PrintConfigError(config);
      LogMessage(LogCategory::kCore, "Can't parse config file \"%s\": \"%s\"", path.c_str(),
                 config.GetError().c_str());
      return false;
    }
  }
  return true;
}

// Without a `config` option: "sync.conf" of the default storage folder, else
// the one beside the executable; neither is no error.
bool LoadDefaultConfig(SyncConfig& config) {
  std::string storageFile;
  FormatString(storageFile, "%s/sync.conf", Settings::GetStorageFolder().c_str());
  if (!config.LoadFromStorageFolder()) {
    PrintConfigError(config);
    LogMessage(LogCategory::kCore, "Can't parse config file \"%s\": \"%s\"", storageFile.c_str(),
               config.GetError().c_str());
    return false;
  }
  if (!config.GetPath().empty()) return true;
  if (!config.LoadBesideExecutable()) {
    PrintConfigError(config);
    LogMessage(LogCategory::kCore, "Can't parse config file: %s", config.GetError().c_str());
    return false;
  }
  return true;
}

// The ports, the proxy role and the `setting` pairs of the command line, over
// what the files gave.
void ApplyCommandLineOverrides(const char* invokedPath, CommandLineParser& parser,
                               SyncConfig& config) {
  bool proxy = parser.Find("proxy") != nullptr ||
               (invokedPath != nullptr && FindNoCase(invokedPath, "proxy") != nullptr);
  if (const int32_t port = ParsePortOption(FirstValue(parser.Find("bindport")))) {
    config.SetCommandLineListeningPort(port);
  }
  if (const int32_t port = ParsePortOption(FirstValue(parser.Find("proxyport")))) {
    config.SetCommandLineListeningPort(port);
    proxy = true;
  }
  if (const int32_t port = ParsePortOption(FirstValue(parser.Find("socksport")))) {
    config.SetCommandLineIntSetting(TransferSettings::kSocksServerPort, port);
    proxy = true;
  }
  if (const int32_t port = ParsePortOption(FirstValue(parser.Find("apiport")))) {
    config.SetCommandLineIntSetting(TransferSettings::kClientApiPort, port);
  }
  if (proxy) config.SetCommandLineBoolSetting(TransferSettings::kProxyServerEnabled, true);

  // Every occurrence counts, so that "--setting a=1 --setting b=2" keeps both.
  for (const ParsedOption* option : parser.FindAll("setting")) {
    for (int32_t i = option->index + 1; i < option->index + option->count; ++i) {
      const char* word = option->arguments[i];
      // A password word blanked by HideCommandLinePassword (a restart).
      if (*word != '\0' && word[strspn(word, " ")] == '\0') continue;
      const char* equals = strchr(word, '=');
      if (equals == nullptr) {
        LogMessage(LogCategory::kCore, "Can't parse setting %s", word);
        continue;
      }
      config.AddCommandLineSetting(std::string(word, equals), equals + 1);
    }
  }
  // After the command line's pairs: the first value of a name is the one kept.
  if (const Secrets::String* password = TakeEnvWebUIPassword(); password != nullptr) {
    config.AddCommandLineSetting("webui.password", password->Text());
  }
}

}  // namespace

void HideCommandLinePassword(int argc, char** argv) {
  static constexpr char kPrefix[] = "webui.password=";
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], kPrefix, sizeof(kPrefix) - 1) == 0) {
      memset(argv[i], ' ', strlen(argv[i]));
    }
  }
}

int32_t ParsePortOption(const char* value) {
  if (value == nullptr || *value == '\0') return 0;
  uint32_t port = 0;
  for (const char* c = value; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return 0;
    port = port * 10 + static_cast<uint32_t>(*c - '0');
    if (port > 65535) return 0;
  }
  return static_cast<int32_t>(port);
}

std::shared_ptr<SyncConfig> LoadConfiguration(const char* invokedPath, CommandLineParser& parser,
                                              ConfigStoreSettings& storeSettings) {
  auto typedSettings = std::make_unique<ConfigTransferSettings>();
  ConfigTransferSettings& typed = *typedSettings;
  auto config = std::make_shared<SyncConfig>(std::move(typedSettings), storeSettings);

  config->GetORX()->host = SelectManagementServerText(FirstValue(parser.Find("server")), "");

  storeSettings.ClearPending();

  if (!LoadConfigOptions(parser, *config)) return nullptr;
  if (config->GetPath().empty() && !LoadDefaultConfig(*config)) return nullptr;

  ApplyCommandLineOverrides(invokedPath, parser, *config);
  SetProxyRole(typed.GetValues()->GetBool(TransferSettings::kProxyServerEnabled));
  return config;
}
