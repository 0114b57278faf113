#include <algorithm>
#include <cstdlib>
#include <memory>

#include "core/CoreClock.h"
#include "core/FolderConfig.h"
#include "core/RunContext.h"
#include "core/SyncManager.h"
#include "core/TransferSettings.h"
#include "logging/Log.h"
#include "net/util/DnsResolver.h"
#include "orx/MCEventHandler.h"
#include "orx/ManagedClient.h"
#include "orx/ManagedClientContext.h"
#include "orx/TimeTrigger.h"
#include "util/BencStreamWriter.h"
#include "util/BencodedDict.h"
#include "util/FormatArgs.h"

namespace {

void SaveAddress(BencStreamWriter& writer, const char* key, const ConfigAddress& address) {
  const std::string& text = address.HostString();
  writer.AddString(key).AddBytes(text.data(), static_cast<int32_t>(text.size()));
}

std::vector<std::string> SplitKeepingEmpty(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    const size_t end = text.find(separator, start);
    pieces.push_back(
        text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return pieces;
    start = end + 1;
  }
}

}  // namespace

// ---- ServerAddresses

bool ManagedClientServerAddresses::IsKnown(const ConfigAddress& address) {
  return !address.HostString().empty();
}

const ConfigAddress& ManagedClientServerAddresses::DirectOrConfigured() const {
  return IsKnown(proxy) || IsKnown(direct) ? direct : configured;
}

const ConfigAddress& ManagedClientServerAddresses::ProxyOrConfigured() const {
  return IsKnown(proxy) || IsKnown(direct) ? proxy : configured;
}

void ManagedClientServerAddresses::Load(const BencodedDict& dict) {
  configured = ConfigAddress(dict.GetStringView("management_server_address"));
  proxy = ConfigAddress(dict.GetStringView("management_server_address_proxy"));
  direct = ConfigAddress(dict.GetStringView("management_server_address_direct"));
  directVerified = dict.GetInt("mc_address_direct_verified", 0) != 0;
}

void ManagedClientServerAddresses::Save(BencStreamWriter& writer) const {
  SaveAddress(writer, "management_server_address", configured);
  SaveAddress(writer, "management_server_address_proxy", proxy);
  SaveAddress(writer, "management_server_address_direct", direct);
  writer.AddString("mc_address_direct_verified").AddInt(directVerified ? 1 : 0);
}

bool ManagedClientServerAddresses::SetConfigured(const std::string& given) {
  const std::string text =
      !given.empty() ? NormalizeServerAddress(given) : ManagedClient::GetCommandLineAddress();
  if (text.empty() || text == configured.HostString()) return false;
  const bool announce = directVerified || !IsKnown(proxy);
  proxy = ConfigAddress();
  direct = ConfigAddress();
  configured = ConfigAddress(text);
  directVerified = false;
  return announce;
}

// ---- ManagedClient

void ManagedClient::SetServerAddress(const SyncConfig::ORX& section) {
  // The first address an agent is given replaces no console: what a
  // previous console managed is reset only when there was one.
  const bool hadConsole = ServerAddresses::IsKnown(context_.addresses.configured);
  const bool announce = context_.addresses.SetConfigured(section.host);
  if (announce) {
    OnServerChanged();
  } else if (state_ != DECLINED) {
    PrepareConnection();
    return;
  }
  SyncManager* manager = SyncManager::Instance();
  if (manager != nullptr && hadConsole) {
    manager->GetBandwidthSchedule().ClearSchedule(BandwidthSchedule::kUser);
    manager->GetBandwidthSchedule().SetDownloadLimit(-1, BandwidthSchedule::kUser);
    manager->GetBandwidthSchedule().SetUploadLimit(-1, BandwidthSchedule::kUser);
    manager->SetAgentTags(AgentTags(), false);
  }
  if (hadConsole) {
    runContext_->settings->ResetValue(TransferSettings::kMcCanManageName, false);
    runContext_->settings->ResetValue(TransferSettings::kMcRestrictedAccess, false);
  }
  SetState(NOT_CONNECTED, std::string());
  socket_.Reset();
  if (state_ != NOT_CONFIGURED) awaitingApproval_ = true;
  PrepareConnection();
}

bool ManagedClient::SetManagementServer(std::string& text) {
  text = NormalizeServerAddress(text);
  if (text.empty()) return false;
  SyncConfig::ORX section;
  section.host = text;
  SetServerAddress(section);
  if (state_ == NOT_CONNECTED) RenewConnection();
  return true;
}

void ManagedClient::ResetServer(const std::string& text) {
  context_.addresses.configured = ConfigAddress(text);
  context_.addresses.proxy = ConfigAddress();
  context_.addresses.direct = ConfigAddress();
  context_.addresses.directVerified = false;
  OnServerChanged();
}

void ManagedClient::OnServerChanged() {
  LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail28, "ORX[%p]: Server was changed",
           static_cast<const void*>(this));
  context_.fingerprint.reset();
  connectivityConfig_.reset();
  context_.clientToken = Secrets::String();
  context_.chosenEventsServer.clear();
  context_.policyId = -1;
  context_.policy = BencEntity(BENC_DICT);
  tagMacros_.clear();
  lastStatus_ = BencEntity(BENC_DICT);
  lastResources_ = BencEntity(BENC_DICT);
  context_.lastServerAddr = SockAddr::AnyFor(context_.lastServerAddr);
  context_.customPaths.clear();
}

std::string ManagedClient::GetManagementServerAddress() const {
  return context_.addresses.DirectOrConfigured().HostString();
}

std::string ManagedClient::ExpandManagementHost(const std::string& text) const {
  std::string host = GetManagementServerAddress();
  const size_t colon = host.rfind(':');
  if (colon != std::string::npos) host.resize(colon);
  static constexpr std::string_view kMacro = "{MANAGEMENT_HOST}";
  std::string expanded = text;
  for (size_t at = expanded.find(kMacro); at != std::string::npos;
       at = expanded.find(kMacro, at + host.size())) {
    expanded.replace(at, kMacro.size(), host);
  }
  return expanded;
}

void ManagedClient::RememberConnectedAddress(SyncMessageSocket* socket) {
  lastStatus_ = BencEntity(BENC_DICT);
  lastResources_ = BencEntity(BENC_DICT);
  ServerAddresses& addresses = context_.addresses;
  DataPipe* bottom = socket != nullptr ? socket->GetBottomPipe() : nullptr;
  if (bottom != nullptr && bottom->GetInfo() && bottom->GetInfo()->GetRemoteAddress()) {
    context_.lastServerAddr = *bottom->GetInfo()->GetRemoteAddress();
  }
  const TRANSPORT transport = bottom != nullptr ? bottom->GetBottomTransport() : TRANSPORT::TCP;
  if (transport != TRANSPORT::PROXY && transport != TRANSPORT::PROXY_UTP3) {
    if (!ServerAddresses::IsKnown(addresses.direct)) addresses.direct = addresses.configured;
    addresses.directVerified = true;
  } else if (!ServerAddresses::IsKnown(addresses.proxy)) {
    addresses.proxy = addresses.configured;
  }
}

int ManagedClient::ProcessConnectivitySettings(const BencodedDict& settings, int64_t policyId,
                                               int status) {
  std::vector<std::string> servers;
  const std::string events = settings.GetString("events_servers");
  if (!events.empty()) {
    for (const std::string& piece : SplitKeepingEmpty(events, ';')) {
      servers.push_back(ExpandManagementHost(piece));
    }
  }
  // A missing or non-positive interval keeps the current one: an interval
  // of 0 would ping every second and set the link's time-out to 0.
  const int64_t interval = settings.GetInt64("ping_interval", 0);
  if (interval > 0 && interval <= 86400 && static_cast<uint32_t>(interval) != pingInterval_) {
    pingInterval_ = static_cast<uint32_t>(interval);
    const int64_t timeout = 3 * interval;
    socket_.SetMessageTimeout(timeout);
    if (SyncMessageSocket* live = socket_.Current(); live != nullptr && timeout != 900) {
      live->SetTimeoutMT(std::chrono::seconds(timeout), false);
    }
  }
  SetEventsServers(servers);
  services_.clear();
  for (const char* name : {"trackers", "relays", "push_proxies"}) {
    const std::string value = settings.GetString(name);
    if (value.empty()) continue;
    std::vector<std::vector<ConfigAddress>>& groups = services_[name];
    for (const std::string& piece : SplitKeepingEmpty(value, ';')) {
      std::vector<ConfigAddress>& group = groups.emplace_back();
      for (const std::string& item : SplitKeepingEmpty(piece, ',')) {
        if (!item.empty()) group.emplace_back(ExpandManagementHost(item));
      }
    }
  }
  // The completion reports the policy's result itself only when it comes
  // later: at once, the policy's own report covers it.
  auto reportLater = std::make_shared<bool>(false);
  const std::shared_ptr<ManagedClient> hold = weak_from_this().lock();
  const int result = UpdateServicesAddresses(
      [this, hold, policyId, status, reportLater](int32_t error, const ServicesMap& resolved) {
        (void)hold;  // keeps the client for a look-up that completes later
        return OnServicesAddressesResolved(error, resolved, policyId, status, *reportLater);
      });
  if (result >= 0) return result;
  *reportLater = true;
  return APPLY_REPORT_LATER;
}

int ManagedClient::UpdateServicesAddresses(
    std::function<int(int32_t error, const ServicesMap&)> completion) {
  std::vector<std::string> hosts;
  for (const auto& [name, groups] : services_) {
    for (const std::vector<ConfigAddress>& group : groups) {
      for (const ConfigAddress& address : group) {
        if (!address.GetSockAddr().IsSet()) hosts.push_back(address.ToString());
      }
    }
  }
  if (hosts.empty()) return completion(0, services_);
  std::sort(hosts.begin(), hosts.end());
  hosts.erase(std::unique(hosts.begin(), hosts.end()), hosts.end());
  const std::shared_ptr<DnsResolver> resolver = runContext_->dnsResolver;
  if (resolver == nullptr) return completion(-1, services_);
  auto copy = std::make_shared<ServicesMap>(services_);
  auto request = std::make_shared<BatchDnsRequest>(
      std::move(hosts), [copy, completion = std::move(completion)](BatchDnsRequest& done) {
        if (done.GetError() == 0) {
          for (auto& [name, groups] : *copy) {
            for (std::vector<ConfigAddress>& group : groups) {
              std::vector<ConfigAddress> rebuilt;
              for (const ConfigAddress& address : group) {
                if (address.GetSockAddr().IsSet()) {
                  rebuilt.push_back(address);
                  continue;
                }
                const auto found = done.GetResults().find(address.ToString());
                if (found == done.GetResults().end()) continue;
                for (const SockAddr& each : found->second) rebuilt.emplace_back(address, each);
              }
              group = std::move(rebuilt);
            }
          }
        }
        completion(done.GetError(), *copy);
      });
  resolver->Resolve(request);
  return -1;
}

int ManagedClient::OnServicesAddressesResolved(int32_t error, const ServicesMap& services,
                                               int64_t policyId, int status, bool report) {
  int result = 0;
  if (error != 0) {
    LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail30,
             "ORX[%p]: ManagedClient: failed to lookup received DNS adresses, err = %d",
             static_cast<const void*>(this), error);
  } else {
    result = ApplyConnectivitySettings(services);
    LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail28,
             "ORX[%p]: %sapplying - connectivity_settings applying status: %d",
             static_cast<const void*>(this), Prefix().c_str(), result);
  }
  if (report) ReportPolicyResult(policyId, result | status);
  return result;
}

int ManagedClient::ApplyConnectivitySettings(const ServicesMap& services) {
  const auto groups = [&services](const char* name) {
    const auto found = services.find(name);
    return found != services.end() ? found->second : FolderConfig::Groups();
  };
  FolderConfig::Groups trackers = groups("trackers");
  FolderConfig::Groups relays = groups("relays");
  FolderConfig::Groups proxies = groups("push_proxies");
  const auto hasAddresses = [](const FolderConfig::Groups& list) {
    return std::any_of(list.begin(), list.end(),
                       [](const std::vector<ConfigAddress>& group) { return !group.empty(); });
  };
  if (!hasAddresses(trackers) && !hasAddresses(relays) && !hasAddresses(proxies)) {
    if (!FolderConfig::SetDefault(nullptr)) return APPLY_DONE;
    LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail28,
             "ORX[%p]: ApplyConnectivitySettings: remove the current connectivity settings",
             static_cast<const void*>(this));
    connectivityConfig_.reset();
    return APPLY_NETWORK_CHANGED;
  }
  auto config = std::make_shared<FolderConfig>(FolderConfig::kSourceConsole);
  config->SetLists(std::move(trackers), std::move(relays), std::move(proxies));
  if (connectivityConfig_ != nullptr && !connectivityConfig_->Differs(*config)) return APPLY_DONE;
  connectivityConfig_ = config;
  const bool set = FolderConfig::SetDefault(config);
  LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail28,
           "ORX[%p]: ApplyConnectivitySettings: new settins are applied, folder config set: %d",
           static_cast<const void*>(this), set ? 1 : 0);
  return state_ == CONNECTED ? APPLY_NETWORK_CHANGED : APPLY_DONE;
}

void ManagedClient::SetEventsServers(const std::vector<std::string>& urls) {
  if (!eventHandler_) return;
  if (urls.empty()) {
    eventHandler_->SetEventsSender(GetEventsSenderFunc());
    return;
  }
  const std::string& chosen = urls[static_cast<size_t>(rand()) % urls.size()];
  if (chosen == context_.chosenEventsServer) return;
  context_.chosenEventsServer = chosen;
  eventHandler_->SetEventsServerUrl(chosen);
}
