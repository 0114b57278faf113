#include <cstdlib>

#include "core/CoreClock.h"
#include "core/RunContext.h"
#include "core/SyncManager.h"
#include "core/TransferSettings.h"
#include "logging/Log.h"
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
  // Trackers, relays and push proxies for the folders are not taken over
  // yet: the folders keep their own configuration.
  const int result = APPLY_DONE;
  LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail28,
           "ORX[%p]: %sapplying - connectivity_settings applying status: %d",
           static_cast<const void*>(this), Prefix().c_str(), result);
  (void)policyId;
  (void)status;
  return result;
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
