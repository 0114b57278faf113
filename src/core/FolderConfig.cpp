#include "core/FolderConfig.h"

#include <utility>

#include "core/FolderConfigCache.h"
#include "core/FolderKey.h"
#include "core/PeerID.h"
#include "core/SettingsRecords.h"
#include "core/SyncSecret.h"
#include "logging/Log.h"
#include "net/util/SockAddr.h"
#include "util/BencStreamWriter.h"
#include "util/BencodedDict.h"
#include "util/FormatArgs.h"

namespace {

int32_t ConfiguredRefreshInterval() {
  return CoreSettings().config_refresh_interval.load();
}

// Reads the compact address stored under key, if any, into group. False when
// a value is there but is no address.
bool ReadCompactAddress(const BencodedDict& element, const char* key, uint64_t index,
                        ServerAddressList::Addresses& group) {
  const BencEntity* value = element.Find(key);
  if (value == nullptr) return true;
  if (!value->IsString()) return false;
  const std::string_view bytes = value->GetStringView();
  SockAddr address;
  if (bytes.empty() ||
      !address.FromCompact(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())) {
    return false;
  }
  char text[64];
  FormatToBuffer(text, sizeof(text), "%A", &address);
  group.emplace_back(text);
  LogDebug(LogCategory::kNetwork, "%s %z: %A", key, index, &address);
  return true;
}

}  // namespace

FolderConfig::FolderConfig(int32_t source)
    : source_(source), refreshInterval_(ConfiguredRefreshInterval()) {}

FolderConfig::Process& FolderConfig::GetProcess() {
  static Process process;
  return process;
}

void FolderConfig::SetLists(Groups trackers, Groups relays, Groups mobilePushProxies) {
  trackers_.Set(std::move(trackers));
  relays_.Set(std::move(relays));
  mobilePushProxies_.Set(std::move(mobilePushProxies));
  refreshInterval_ = 0;
  resolved_ = true;
}

bool FolderConfig::Differs(const FolderConfig& other) const {
  return trackers_ != other.trackers_ || relays_ != other.relays_ ||
         mobilePushProxies_ != other.mobilePushProxies_;
}

FolderConfig::Groups FolderConfig::ReadAddressGroups(const BencodedDict& config, const char* name) {
  const BencEntity* list = config.Find(name);
  if (list == nullptr || !list->IsList()) return {};
  Groups groups;
  const BencVector& elements = list->GetVectorUnchecked();
  for (uint64_t i = 0; i < elements.size(); ++i) {
    ServerAddressList::Addresses& group = groups.emplace_back();
    if (!elements[i].IsDict()) {
      LogMessage(LogCategory::kNetwork, "FolderConfig: Failed to read dict from %S:%z", name, i);
      return {};
    }
    const BencodedDict& element = elements[i].AsDict();
    for (const char* key : {"addr", "addr6"}) {
      if (!ReadCompactAddress(element, key, i, group)) {
        LogMessage(LogCategory::kNetwork, "FolderConfig: Failed to read addr from %S:%z", name, i);
        return groups;
      }
    }
    const BencEntity* texts = element.Find("addrs");
    if (texts == nullptr || !texts->IsList()) continue;
    for (const BencEntity& text : texts->GetVectorUnchecked()) {
      if (!text.IsString()) continue;
      const ConfigAddress& address = group.emplace_back(text.GetStringView());
      LogDebug(LogCategory::kNetwork, "address %z: %s", i, address.HostString().c_str());
    }
  }
  return groups;
}

void FolderConfig::LoadFromDict(const BencodedDict& config) {
  LogDebug(LogCategory::kNetwork, "Cached trackers:");
  trackers_.Set(ReadAddressGroups(config, "trackers"));
  LogDebug(LogCategory::kNetwork, "Cached relays:");
  relays_.Set(ReadAddressGroups(config, "relays"));
  LogDebug(LogCategory::kNetwork, "Cached mobile proxies:");
  mobilePushProxies_.Set(ReadAddressGroups(config, "mobile_push_proxies"));
  refreshInterval_ = config.GetInt("refresh", ConfiguredRefreshInterval());
  LogDebug(LogCategory::kNetwork, "Refresh interval from cache: %d", refreshInterval_);
  resolved_ = true;
}

void FolderConfig::WriteBencoded(BencStreamWriter& writer) const {
  writer.AddToken(BencStreamWriter::kDictStart);
  writer.AddString("trackers");
  trackers_.Serialize(writer);
  writer.AddString("relays");
  relays_.Serialize(writer);
  writer.AddString("mobile_push_proxies");
  mobilePushProxies_.Serialize(writer);
  writer.AddString("refresh").AddInt(refreshInterval_);
  writer.AddToken(BencStreamWriter::kDictEnd);
}

bool FolderConfig::SetDefault(std::shared_ptr<FolderConfig> config) {
  std::shared_ptr<FolderConfig>& installed = GetProcess().defaultConfig;
  if (config == installed) {
    LogMessage(LogCategory::kNetwork, "FolderConfig: don't set the same config");
    return false;
  }
  if (config != nullptr && installed != nullptr && config->source_ < installed->source_) {
    LogMessage(LogCategory::kNetwork, "FolderConfig: Skip setting new default folder config");
    return false;
  }
  if (config == nullptr && installed->source_ == kSourceFile) {
    LogDebug(LogCategory::kNetwork,
             "FolderConfig: don't allow to reset FolderConfig from the configuration file");
    return false;
  }
  LogDebug(LogCategory::kNetwork, "FolderConfig: Setting new default folder config");
  installed = std::move(config);
  return true;
}

std::shared_ptr<FolderConfig> FolderConfig::Get(const std::string& host) {
  Process& process = GetProcess();
  if (process.defaultConfig != nullptr) return process.defaultConfig;
  const auto found = process.registry.find(host);
  if (found != process.registry.end()) {
    if (std::shared_ptr<FolderConfig> live = found->second.lock()) return live;
    process.registry.erase(found);
  }
  auto config = std::make_shared<FolderConfig>(kSourceHost);
  process.registry.emplace(host, config);
  return config;
}

std::string FolderConfig::GetHostName(const std::shared_ptr<FolderKey>& key) {
  const std::shared_ptr<SyncSecret>& secret = key->GetSecret();
  return secret->GetHost().empty() ? std::string(kDefaultHost) : secret->GetHost();
}

std::shared_ptr<FolderConfig> FolderConfig::GetForKey(const std::shared_ptr<FolderKey>& key) {
  return Get(GetHostName(key));
}

std::shared_ptr<FolderConfig> FolderConfig::TakeForKey(const std::shared_ptr<FolderKey>& key) {
  std::shared_ptr<FolderConfig> config = GetForKey(key);
  FolderConfigCache::Remove(GetHostName(key));
  return config;
}

void FolderConfig::Forget(const std::string& host) {
  GetProcess().registry.erase(host);
  FolderConfigCache::Remove(host);
}

void FolderConfig::ClearAll() {
  Process& process = GetProcess();
  process.defaultConfig.reset();
  process.registry.clear();
  process.cache.clear();
}

const ServerAddressList::Group& FolderConfig::PickTrackerGroup(
    const std::shared_ptr<FolderKey>& key) const {
  const ByteVector& shareId = key->GetShareId();
  return trackers_.ChooseForShare(shareId.data(), shareId.size(), key->GetSecret()->HasNoHost());
}

const ServerAddressList::Group& FolderConfig::PickRelayGroup(const std::shared_ptr<FolderKey>& key,
                                                             const PeerID& peer) const {
  return relays_.ChooseForPeers(key->GetPeerIDOrEmpty().data(), peer.data());
}
