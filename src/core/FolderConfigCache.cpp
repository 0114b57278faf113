#include "core/FolderConfigCache.h"

#include <memory>
#include <vector>

#include "core/FolderConfig.h"
#include "logging/Log.h"
#include "util/BencStreamWriter.h"
#include "util/BencodedDict.h"

namespace {

constexpr const char* kSectionKey = "folder_configs";
// The host under which the management console's default is kept.
constexpr const char* kDefaultEntryHost = "default";

void WriteConfigCacheEntry(BencStreamWriter& writer, const std::string& host,
                           const FolderConfig& config) {
  writer.AddToken(BencStreamWriter::kDictStart);
  writer.AddString("host").AddString(host.c_str());
  writer.AddString("config");
  config.WriteBencoded(writer);
  writer.AddToken(BencStreamWriter::kDictEnd);
}

}  // namespace

void FolderConfigCache::Save(BencStreamWriter& writer) {
  FolderConfig::Process& process = FolderConfig::GetProcess();
  writer.AddString(kSectionKey).AddToken(BencStreamWriter::kListStart);
  std::vector<std::string> expired;
  for (const auto& [host, weak] : process.registry) {
    if (const std::shared_ptr<FolderConfig> config = weak.lock()) {
      WriteConfigCacheEntry(writer, host, *config);
    } else {
      expired.push_back(host);
    }
  }
  // A host both registered and pinned is written twice; the loader keeps
  // the first.
  for (const auto& [host, config] : process.cache) WriteConfigCacheEntry(writer, host, *config);
  const std::shared_ptr<FolderConfig>& defaultConfig = process.defaultConfig;
  if (defaultConfig != nullptr && defaultConfig->GetSource() == FolderConfig::kSourceConsole) {
    WriteConfigCacheEntry(writer, kDefaultEntryHost, *defaultConfig);
  }
  writer.AddToken(BencStreamWriter::kListEnd);
  for (const std::string& host : expired) process.registry.erase(host);
}

void FolderConfigCache::Load(const BencodedDict& state) {
  const BencEntity* section = state.Find(kSectionKey);
  if (section == nullptr || !section->IsList()) return;
  FolderConfig::Process& process = FolderConfig::GetProcess();
  for (const BencEntity& element : section->GetVectorUnchecked()) {
    if (!element.IsDict()) continue;
    const BencodedDict& entry = element.AsDict();
    const std::string host = entry.GetString("host");
    if (process.cache.contains(host)) {
      LogDebug(LogCategory::kNetwork, "Skipping duplicate cache entry for \"%s\"", host.c_str());
      continue;
    }
    const BencEntity* stored = entry.Find("config");
    if (stored == nullptr || !stored->IsDict()) continue;
    if (host == kDefaultEntryHost) {
      auto config = std::make_shared<FolderConfig>(FolderConfig::kSourceConsole);
      config->LoadFromDict(stored->AsDict());
      FolderConfig::SetDefault(std::move(config));
      continue;
    }
    const auto registered = process.registry.find(host);
    if (registered != process.registry.end()) {
      if (const std::shared_ptr<FolderConfig> live = registered->second.lock()) {
        if (live->IsResolved()) {
          LogDebug(LogCategory::kNetwork, "Already resolved %s. Skipping cached version.",
                   host.c_str());
        } else {
          LogDebug(LogCategory::kNetwork,
                   "FolderConfigCache: Initializing domain %s:", host.c_str());
          live->LoadFromDict(stored->AsDict());
        }
        continue;
      }
    }
    auto config = std::make_shared<FolderConfig>(FolderConfig::kSourceHost);
    LogDebug(LogCategory::kNetwork, "FolderConfigCache: Initializing domain %s:", host.c_str());
    config->LoadFromDict(stored->AsDict());
    process.registry[host] = config;
    process.cache[host] = std::move(config);
  }
}

void FolderConfigCache::RetainAll() {
  FolderConfig::Process& process = FolderConfig::GetProcess();
  for (const auto& [host, weak] : process.registry) {
    if (std::shared_ptr<FolderConfig> config = weak.lock()) process.cache[host] = std::move(config);
  }
}

void FolderConfigCache::Remove(const std::string& host) {
  FolderConfig::GetProcess().cache.erase(host);
}
