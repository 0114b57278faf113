#include "core/ReloadConfigFile.h"

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api/ApiSettingsKeys.h"
#include "core/ApplySettingsChange.h"
#include "core/CommandLineSettings.h"
#include "core/ConfigTransferSettings.h"
#include "core/CoreLock.h"
#include "core/RunContext.h"
#include "core/Settings.h"
#include "core/SyncConfig.h"
#include "core/SyncManager.h"
#include "logging/Log.h"

void ReloadConfigFile() {
  SyncManager* manager = SyncManager::Instance();
  if (manager == nullptr) return;
  const std::shared_ptr<SyncConfig> current = manager->GetConfig();
  if (current == nullptr || current->GetPath().empty()) return;

  // The queue holds what the file gives: the new file's values replace the
  // old ones, unless the new file does not load.
  ApiSettingsKeys& store = ApiSettingsKeys::Instance();
  const std::vector<std::pair<int32_t, std::string>> running = store.GetPending();
  store.ClearPending();
  auto config = std::make_shared<SyncConfig>(std::make_unique<ConfigTransferSettings>(), store);
  if (!LoadConfigFile(*config, current->GetPath())) {
    store.ClearPending();
    for (const auto& [id, text] : running) store.AppendPending(id, text);
    LogAlways("Error while reloading config: %s", config->GetError().c_str());
    return;
  }
  LogAlways("Reloading config file...");
  config->TakeCommandLine(*current);
  config->ApplySettings(false);
  config->ApplyToManager(false, *manager);
  {
    // As at the start: the `setting` pairs over everything but the file's
    // read-only values.
    ScopedCoreLock lock;
    ApplyCommandLineSettings(config->GetCommandLineSettings(), *manager->GetRunContext()->settings);
  }
  config->ApplyOnReload(true);
  manager->SetConfig(config);
  std::lock_guard<std::recursive_mutex> lock(SettingsLock());
  ApplySettingsChange(false, true);
}
