/*
 * Joins folders to the trackers they use. Register turns a folder's tracker groups into servers
 * through GetServer and keeps the owning pointers in its registration, while servers_ holds weak
 * ones. Requests made by BuildRequest leave from Register, from Tick once the last one is too old,
 * and from OnServerStateChanged on the slot that has just connected. Replies and failures come
 * back through the two listener methods and go to the registrations concerned, each looked up
 * again right before it is called.
 */
#include "net/TrackerController.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/CoreClock.h"
#include "core/FolderConfig.h"
#include "core/FolderKey.h"
#include "core/RunContext.h"
#include "core/SettingDescriptor.h"
#include "core/SettingsRecords.h"
#include "core/SyncSecret.h"
#include "core/TransferSettings.h"
#include "logging/Log.h"
#include "net/NetworkConfig.h"
#include "net/TrackerAddress.h"
#include "net/TrackerMessageListener.h"
#include "net/mapping/NatPmp.h"
#include "net/mapping/Upnp.h"
#include "util/BencEntity.h"
#include "util/Bencoding.h"

namespace Tracker {

namespace {

// A configured bind address names a host: not the any-address of a family.
bool TrackerBindIsConfigured(const SockAddr& bind) {
  return bind.GetFamily() != SockAddr::kFamilyNone && !bind.IsAnyAddress();
}

// The port under which this agent is reachable from outside for TCP (true)
// or UDP: NAT-PMP's when it mapped that protocol, else UPnP's.
uint16_t TrackerMappedPort(bool tcp) {
  // The choice is made per protocol: NAT-PMP may supply the TCP port while UPnP supplies the UDP
  // one. 0 means that neither has a mapping.
  const NatPmp& natPmp = NatPmp::Instance();
  const Upnp& upnp = Upnp::Instance();
  const uint16_t mapped = tcp ? natPmp.mappedTcpPort.load() : natPmp.mappedUdpPort.load();
  if (mapped != 0) return mapped;
  return tcp ? upnp.mappedTcpPort.load() : upnp.mappedUdpPort.load();
}

// Two server sets are the same when they are as large and every new one is
// in the old.
bool TrackerSameServers(const std::set<std::shared_ptr<Server>>& old,
                        const std::set<std::shared_ptr<Server>>& fresh) {
  if (old.size() != fresh.size()) return false;
  return std::all_of(fresh.begin(), fresh.end(), [&old](const std::shared_ptr<Server>& server) {
    return old.contains(server);
  });
}

}  // namespace

bool IsHighAvailabilityMode() {
  return CoreSettings().tracker_mode.Get() == "ha";
}

int ValidateTrackerMode(const char* text) {
  const std::string mode = text != nullptr ? text : "";
  return mode == "lb" || mode == "ha" ? kSettingValid : kSettingNotSupported;
}

bool IsAnnounceableAddress(const SockAddr& address) {
  const SockAddr bind = NetworkConfiguration::Instance().Get().bindAddress;
  if (TrackerBindIsConfigured(bind)) {
    // A match does not end the test: a loopback bind address passes here and is refused below.
    if (!address.SameAddress(bind)) return false;
  } else if (CoreSettings().use_only_bind_interface.load()) {
    return false;
  }
  // An IPv4 address in IPv6-mapped form is judged as IPv4, so the IPv4 switch decides about it and
  // not the IPv6 one.
  const SockAddr judged = address.IsV4Mapped() ? address.ToV4() : address;
  const uint8_t family = judged.GetFamily();
  if (family != SockAddr::kFamilyIPv4 && family != SockAddr::kFamilyIPv6 &&
      family != SockAddr::kFamilyInProcess) {
    return false;
  }
  if (judged.IsLoopback() || judged.IsAnyAddress()) return false;
  if (judged.IsLocal() && !CoreSettings().net_allow_lan_connections.load()) return false;
  if (family == SockAddr::kFamilyIPv4 && CoreSettings().net_disable_ipv4.load()) return false;
  if (family == SockAddr::kFamilyIPv6 && CoreSettings().net_disable_ipv6.load()) return false;
  return !judged.IsLinkLocal();
}

Controller& Controller::Instance() {
  // Allocated once and not deleted, so it outlives static destruction and its destructor does not
  // run at exit.
  static Controller* instance = new Controller;
  return *instance;
}

void Controller::SetRunContext(std::shared_ptr<RunContext> runContext) {
  runContext_ = std::move(runContext);
}

void Controller::UseServerFactory(ServerFactory factory) {
  factory_ = std::move(factory);
}

// ---- Registrations

void Controller::Register(std::shared_ptr<FolderKey> key, IMessageListener* listener,
                          std::vector<PeerID> peers) {
  const std::shared_ptr<FolderConfig> config = FolderConfig::GetForKey(key);
  const ServerAddressList& trackers = config->GetTrackers();
  if (trackers.Empty()) return;
  const bool highAvailability = IsHighAvailabilityMode();
  // Filled before the registration is looked up: GetServer starts connections, and the pointers in
  // this set keep new servers alive until the registration takes them over.
  std::set<std::shared_ptr<Server>> servers;
  if (highAvailability) {
    for (const ServerAddressList::Group& group : trackers.GetGroups()) {
      servers.insert(GetServer(group));
    }
  } else {
    servers.insert(GetServer(config->PickTrackerGroup(key)));
  }
  // The listener pointer identifies a registration: calling again with the same one updates it,
  // while its key, peer id and share id stay as first given.
  const auto found =
      std::find_if(registrations_.begin(), registrations_.end(),
                   [listener](const Registration& entry) { return entry.listener == listener; });
  if (found == registrations_.end()) {
    Registration registration;
    registration.servers = std::move(servers);
    registration.listener = listener;
    registration.lastRequest = CachedMonotonicSeconds();
    registration.peers = std::move(peers);
    registration.peerId =
        key->GetPeerIDOrEmpty().IsEmpty() ? PeerID::GetCurrent() : key->GetPeerIDOrEmpty();
    registration.shareId = key->GetShareId();
    registration.key = std::move(key);
    registrations_.push_back(std::move(registration));
    // Servers that are already connected get the request now; one still connecting is asked by
    // OnServerStateChanged when its slot comes up.
    RequestPeers(registrations_.back());
    return;
  }
  Registration& registration = *found;
  const bool recent = CachedMonotonicSeconds() - registration.lastRequest <= kRequestInterval;
  bool send = false;
  if (TrackerSameServers(registration.servers, servers)) {
    send = !recent;
  } else {
    // A new choice of servers is asked at once, except with several high-availability servers
    // after a recent request. For example, three servers and a request 100 seconds ago send
    // nothing here: a server still connecting is asked when it comes up, and the others wait for
    // Tick.
    send = !(highAvailability && servers.size() > 1 && recent);
    registration.servers = std::move(servers);
  }
  registration.peers = std::move(peers);
  if (send) RequestPeers(registration);
}

void Controller::Unregister(IMessageListener* listener) {
  std::erase_if(registrations_,
                [listener](const Registration& entry) { return entry.listener == listener; });
}

void Controller::Clear() {
  registrations_.clear();
  servers_.clear();
}

void Controller::Tick() {
  const int64_t now = CachedMonotonicSeconds();
  // By index: a listener may register meanwhile.
  for (size_t i = 0; i < registrations_.size(); ++i) {
    if (now - registrations_[i].lastRequest > kRequestInterval) RequestPeers(registrations_[i]);
  }
}

const Controller::Registration* Controller::Find(const IMessageListener* listener) const {
  for (const Registration& entry : registrations_) {
    if (entry.listener == listener) return &entry;
  }
  return nullptr;
}

// ---- Requests

void Controller::SendRequest(const std::shared_ptr<Server>& server, int slot,
                             const BencEntity& request) {
  // Server::SendToSlot asserts that the slot holds a socket, so this test has to come first.
  if (slot == Server::kNoSlot || !server->HasSocket(slot)) return;
  server->SendToSlot(slot, request);
}

void Controller::RequestPeers(Registration& registration) {
  BencEntity request(BENC_DICT);
  BuildRequest(registration, request.AsDict());
  const ByteVector& share = registration.shareId;
  const uint8_t* shareTail = share.size() >= 2 ? share.data() + share.size() - 2 : share.data();
  const uint8_t* peerTail = registration.peerId.data() + PeerID::kSize - 2;
  // A copy: the requests are sent on servers the registration holds.
  const std::set<std::shared_ptr<Server>> servers = registration.servers;
  for (const std::shared_ptr<Server>& server : servers) {
    if (server->GetState() != Server::kConnected) continue;
    const TrackerAddress pair = server->GetAddressPair();
    LogDebug(LogCategory::kNetwork, "TRACKER[%A, %A] requesting peers for [%D:%D]", &pair.ipv4,
             &pair.ipv6, shareTail, static_cast<int>(std::min<size_t>(share.size(), 2)), peerTail,
             2);
    const int best = server->GetBestSlot();
    // The best connection may not have answered yet, so the one known to answer is asked as well.
    // When both are the same slot, the request goes out once.
    const int answering = server->GetAnsweringSlot();
    SendRequest(server, best, request);
    if (answering != Server::kNoSlot && answering != best) {
      SendRequest(server, answering, request);
    }
  }
  // Set even when no server was connected: the next periodic attempt comes a full interval later,
  // and a connection coming up in between brings its own request.
  registration.lastRequest = CachedMonotonicSeconds();
}

void Controller::BuildRequest(const Registration& registration, BencodedDict& request) const {
  request.InsertString("m", "get_peers");
  request.InsertBytes("peer", registration.peerId.data(), PeerID::kSize);
  request.InsertInt("pv", 2);
  request.InsertByteVector("share", registration.shareId);

  const NetworkConfiguration::Values network = NetworkConfiguration::Instance().Get();
  const uint16_t bindPort = static_cast<uint16_t>(CoreSettings().actual_bind_port.load());
  SockAddr bind = network.bindAddress;
  if (IsAnnounceableAddress(bind)) {
    bind.SetPort(bindPort);
    ByteVector compact;
    bind.AppendCompact(&compact, true);
    request.InsertByteVector("la", compact);
  }

  const TransferSettings& settings =
      runContext_ != nullptr ? static_cast<const TransferSettings&>(*runContext_->settings)
                             : TransferSettings::Global();
  SockAddr stub = SockAddr::Any(false);
  if (settings.GetBool(TransferSettings::kMgmtServerPeer)) {
    const std::string text = settings.GetString(TransferSettings::kMgmtServerPeerStubAddr);
    bool ok = false;
    stub = SockAddr::Parse(text.c_str(), &ok);
    if (ok) {
      stub.SetPort(bindPort);
    } else {
      stub = SockAddr::Any(false);
    }
  }

  BencEntity own(BENC_LIST);
  const auto append = [&own](const SockAddr& address) {
    ByteVector compact;
    address.AppendCompact(&compact, true);
    own.AsList().AppendBytes(compact);
  };
  for (const auto& [name, interface] : network.interfaces) {
    for (const NetworkInterfaces::AddressEntry& entry : interface.addresses) {
      SockAddr address = entry.address;
      // With a bind address configured the two tests together pass nothing: the first accepts the
      // bind address alone and the second drops it, as "la" already carries it. Interface
      // addresses are thus listed only while no bind address is set.
      if (!IsAnnounceableAddress(address) || address.SameAddress(network.bindAddress)) continue;
      address.SetPort(bindPort);
      // Both carry the bind port by now, so the comparison finds a stub that is also an interface
      // address and keeps it from being listed twice.
      if (address == stub) stub = SockAddr::Any(false);
      append(address);
    }
  }
  if (!stub.IsAnyAddress()) append(stub);

  const uint16_t externalPort = static_cast<uint16_t>(CoreSettings().external_port.load());
  // A configured port stands for TCP and UDP alike, and the mapped ones are ignored. With 0, each
  // protocol is looked up for itself: a mapped TCP port 40000 and no UDP mapping give "lp" 40000
  // and no "up".
  if (externalPort != 0) {
    request.InsertInt("lp", externalPort);
    request.InsertInt("up", externalPort);
  } else {
    if (const uint16_t tcp = TrackerMappedPort(true); tcp != 0) request.InsertInt("lp", tcp);
    if (const uint16_t udp = TrackerMappedPort(false); udp != 0) request.InsertInt("up", udp);
  }

  const std::string external = settings.GetString(TransferSettings::kExternalAddr);
  if (!external.empty()) {
    bool ok = false;
    const SockAddr address = SockAddr::Parse(external.c_str(), &ok);
    // This address keeps the port from its setting and does not get the bind port, so a port of 0
    // cannot be used and is logged.
    if (ok && address.GetPort() != 0) {
      append(address);
    } else {
      LogMessage(LogCategory::kNetwork, "SyncTracker: Invalid external_address: %s",
                 external.c_str());
    }
  }

  // The list travels as a byte string that holds its serialised form, not as a nested list.
  if (own.AsList().GetCount() != 0) request.InsertByteVector("la_list", Bencoding::Serialize(own));
  if (!registration.peers.empty()) {
    ByteVector accepted;
    for (const PeerID& peer : registration.peers) {
      // The ids are joined without separators, so PeerID::kSize is what splits them again.
      accepted.insert(accepted.end(), peer.data(), peer.data() + PeerID::kSize);
    }
    request.InsertByteVector("pwl", accepted);
  }
}

// ---- Servers

std::shared_ptr<Server> Controller::GetServer(const ServerAddressList::Group& group) {
  // A family that no address of the group resolves to stays the any-address. The pair is the key
  // in servers_, so groups that resolve to the same pair share one server.
  AddressPair pair{SockAddr::Any(false), SockAddr::Any(true)};
  for (const ConfigAddress& address : group.addresses) {
    const SockAddr& resolved = address.GetSockAddr();
    if (resolved.IsAnyAddress()) continue;
    if (resolved.GetFamily() == SockAddr::kFamilyIPv4) pair.first = resolved;
    if (resolved.GetFamily() == SockAddr::kFamilyIPv6) pair.second = resolved;
  }
  if (std::shared_ptr<Server> live = FindServer(pair)) {
    live->StartConnecting();
    return live;
  }
  if (runContext_ == nullptr) runContext_ = std::make_shared<RunContext>();
  std::shared_ptr<Server> server =
      factory_ != nullptr
          ? factory_(runContext_, this, pair)
          : std::make_shared<Server>(runContext_, this, kRequestInterval, pair.first, pair.second);
  // A weak entry: the caller has to keep the returned pointer, or the server goes again.
  // StartConnecting reports its state through shared_from_this, so it can run only once a shared
  // pointer owns the server.
  servers_[pair] = server;
  server->StartConnecting();
  return server;
}

std::shared_ptr<Server> Controller::FindServer(const AddressPair& pair) const {
  const auto found = servers_.find(pair);
  return found != servers_.end() ? found->second.lock() : nullptr;
}

void Controller::GetStatus(BencodedDict& status) const {
  for (const auto& [pair, weak] : servers_) {
    if (const std::shared_ptr<Server> server = weak.lock()) server->GetStatus(status);
  }
}

std::vector<std::weak_ptr<Server>> Controller::GetServers() const {
  std::vector<std::weak_ptr<Server>> servers;
  servers.reserve(servers_.size());
  for (const auto& [pair, weak] : servers_) servers.push_back(weak);
  return servers;
}

// ---- What the servers report

void Controller::OnServerMessage(const std::shared_ptr<Server>& server,
                                 const BencEntity& dictionary) {
  const TrackerAddress pair = server->GetAddressPair();
  // The clock is taken even from a reply without a share; 0 stands for a reply that gave no time.
  const int64_t time = dictionary.AsDict().GetInt64("time", 0);
  if (time != 0) {
    LogDebug(LogCategory::kNetwork, "Tracker [%A, %A] time is %t", &pair.ipv4, &pair.ipv6,
             static_cast<uint64_t>(time));
    CoreClock::RecordPeerClock(time);
  }
  const BencEntity* share = dictionary.AsDict().Find("share");
  if (share == nullptr || !share->IsString()) return;
  const std::string_view shareBytes = share->GetStringView();
  // Listeners are called on a copy: one may unregister meanwhile.
  std::vector<IMessageListener*> listeners;
  for (const Registration& registration : registrations_) {
    // Sizes are compared first, since memcmp reads as many bytes as the folder's id has. Two
    // registrations of the same share both get the reply.
    const ByteVector& current = registration.key->GetShareId();
    if (current.size() == shareBytes.size() &&
        std::memcmp(current.data(), shareBytes.data(), current.size()) == 0) {
      listeners.push_back(registration.listener);
    }
  }
  for (IMessageListener* listener : listeners) {
    // An earlier listener may have removed this one, leaving a pointer that must not be called;
    // Find merely compares it.
    if (Find(listener) != nullptr) listener->OnTrackerMessage(pair, dictionary);
  }
}

void Controller::OnServerStateChanged(const std::shared_ptr<Server>& server, int state, int slot) {
  const TrackerAddress pair = server->GetAddressPair();
  if (state == Server::kConnected) {
    for (size_t i = 0; i < registrations_.size(); ++i) {
      Registration& registration = registrations_[i];
      if (!registration.servers.contains(server)) continue;
      LogDebug(LogCategory::kNetwork, "TRACKER[%A, %A] requesting peers for [%R]", &pair.ipv4,
               &pair.ipv6, &registration.key->GetLogTag());
      // Built anew for each registration, as peer id, share and accepted peers can differ. It goes
      // to the slot that has just connected, even if another slot of the server was asked before,
      // and lastRequest stays as it was, so the periodic request keeps its time.
      BencEntity request(BENC_DICT);
      BuildRequest(registration, request.AsDict());
      SendRequest(server, slot, request);
    }
    return;
  }
  if (state != Server::kFailed) return;
  const std::map<int32_t, ErrorInfo> errors = server->CollectErrors();
  std::vector<IMessageListener*> listeners;
  for (const Registration& registration : registrations_) {
    if (registration.servers.contains(server)) listeners.push_back(registration.listener);
  }
  for (IMessageListener* listener : listeners) {
    if (Find(listener) != nullptr) listener->OnTrackerError(pair, errors);
  }
}

}  // namespace Tracker
