/*
 * Finds gateways by SSDP and maps a port on them with SOAP requests over HTTP. A tick runs a pass
 * that opens the search sockets; ReadSsdp takes location URLs from the datagrams, and QueueHost
 * turns a URL into a record that fetches the description. From there a record works as a chain: an
 * answer reaches the handler set before its request, and the handler sends the next request or
 * lets the chain end. The owner's count of outstanding exchanges pauses the ticks and shows when
 * the last chain is done. Records and countdown have no lock and rely on the service thread.
 */
#include "net/mapping/Upnp.h"

#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/SettingsRecords.h"
#include "logging/Log.h"
#include "net/DatagramSocketPipe.h"
#include "net/Network.h"
#include "net/ServiceConnectionManager.h"
#include "net/UdpSocket.h"
#include "net/http/HttpClientConnection.h"
#include "net/http/HttpRequest.h"
#include "net/mapping/ReusePortUdpSocket.h"
#include "net/mapping/UpnpDescription.h"
#include "net/util/LocalAddresses.h"
#include "net/util/NetworkInterfaces.h"
#include "net/util/parsed_url.h"
#include "util/IpAddressParse.h"
#include "util/linux/SocketCalls.h"

namespace {

constexpr uint32_t kSsdpGroup = 0xEFFFFFFA;  // 239.255.255.250
constexpr size_t kSsdpReadSize = 2047;
// Descriptions and SOAP answers are small; a gateway's answer above this
// fails its exchange.
constexpr uint64_t kUpnpBodyLimit = 1048576;
constexpr const char kMSearch[] =
    "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nST:upnp:rootdevice\r\n"
    "MAN:\"ssdp:discover\"\r\nMX:3\r\n\r\n";

// Null also when the manager exists but is not running, so callers need one check before they post
// work or open a socket.
ServiceConnectionManager* UpnpServicePool() {
  ServiceConnectionManager* service = Net::GetServiceConnectionManager();
  return service != nullptr && service->IsRunning() ? service : nullptr;
}

// The HTTP exchanges of the gateways deliver on the service thread, where
// the records live, not on the core thread.
class ServiceThreadConfig final : public DataPipeMessageThreadConfig {
 public:
  bool PostFunction(std::function<void()>&& function) override {
    ServiceConnectionManager* service = UpnpServicePool();
    if (service == nullptr) return false;
    service->RunInNetworkThread(std::move(function));
    return true;
  }
  bool IsRunning() override { return UpnpServicePool() != nullptr; }
  // Everything of the gateways runs on the service thread, and so does
  // every deletion this config is given.
  bool IsOwnThread() override { return true; }
};

// Never destroyed, so connections still open at process exit do not refer to a dead object.
ServiceThreadConfig& UpnpThreadConfig() {
  static auto* config = new ServiceThreadConfig();
  return *config;
}

std::string UpnpHostText(uint32_t address) {
  return SockAddr(address, 0).AddressToString();
}

// Ends an exchange without its callback and releases the connection.
void CloseFetch(HttpClientConnection* connection) {
  connection->ForceClose();
  connection->DeletePipePtr();
}

}  // namespace

// ---- The gateway records

UpnpHosts::~UpnpHosts() {
  // The response callback captures this record, so an exchange under way must not outlive it.
  if (fetch_ != nullptr) CloseFetch(fetch_);
}

// A repeated announcement of the same URL changes nothing until RunPass clears the flag for a new
// search. True means that the scan was begun, even if SendRequest then refuses the address.
bool UpnpHosts::StartScan() {
  if (fetchStarted) return false;
  // A completion can be left over from a removal whose last answer came from another gateway; if
  // kept, it would run at the end of this scan.
  removalCompletion = nullptr;
  fetchStarted = true;
  auto request = std::make_unique<HttpRequest>(HttpRequestType::GET, url.c_str());
  handler = [this](const HttpServerResponse& response) {
    OnDiscoverUrl(response.GetBodyString());
  };
  SendRequest(std::move(request));
  return true;
}

// A record has one exchange at a time: a new request drops the one under way. A refused request
// leaves fetch_ null and adds nothing to the count, so no callback follows it; when that happens
// inside a handler, OnResponse can then find the chain idle.
void UpnpHosts::SendRequest(std::unique_ptr<HttpRequest> request) {
  if (fetch_ != nullptr) {
    LogDebug(LogCategory::kPortMapping, "+++ url=%S self=%p req=%p ref-1 SendRequest", url.c_str(),
             this, fetch_);
    CloseFetch(fetch_);
    fetch_ = nullptr;
    // The closed exchange will not reach OnResponse, so its share of the count is taken back here.
    owner_.Outstanding().fetch_sub(1);
  }
  const parsed_url& target = request->GetUrl();
  bool dotted = false;
  const uint32_t host = ParseIPv4(target.GetHost().c_str(), &dotted);
  if (!request->IsHttps() && dotted && !owner_.IsLocalNetwork(host)) {
    const uint32_t local = owner_.MapAddress();
    const uint32_t mask = GetNetmask(0);
    LogDebug(LogCategory::kPortMapping,
             "DEBUG: UPnP: Found host at %I, but that is not on the local network (%I:%I)", host,
             local, mask);
    return;
  }
  ServiceConnectionManager* service = UpnpServicePool();
  if (service == nullptr) return;
  fetch_ = new HttpClientConnection(service, false, UpnpThreadConfig());
  fetch_->SetBodyLimit(kUpnpBodyLimit);
  fetch_->SendRequestOrConnect(std::move(*request),
                               [this](HttpClientConnection* done) { OnResponse(done); });
  owner_.Outstanding().fetch_add(1);
  LogDebug(LogCategory::kPortMapping, "+++ url=%S self=%p ref+1 SendRequest", url.c_str(), this);
}

void UpnpHosts::OnResponse(HttpClientConnection* connection) {
  // The shared pointer keeps the response alive after the connection is released below.
  const std::shared_ptr<HttpServerResponse> response = connection->GetResponse();
  LogDebug(LogCategory::kPortMapping, "UPnP: Got Reply: %S", response->GetBodyString().c_str());
  LogDebug(LogCategory::kPortMapping, "+++ url=%S self=%p req=%p ref-1 OnResponse", url.c_str(),
           this, connection);
  // The count and fetch_ must be settled before the handler runs. It often sends the next request,
  // and SendRequest would otherwise close this finished connection again and lower the count
  // twice.
  owner_.Outstanding().fetch_sub(1);
  if (connection == fetch_) fetch_ = nullptr;
  connection->DeletePipePtr();
  if (response->IsStatusFailed()) {
    LogDebug(LogCategory::kPortMapping | LogCategory::kStandard,
             "UPnP: Device error (possibly ignored) \"%S\": %S => (%d) %s", url.c_str(),
             url.c_str(), response->GetStatusCode(), response->GetErrorText().c_str());
  }
  // A SOAP fault arrives with status 500: handed on all the same.
  const Handler current = handler;
  // The copy is called because a handler may assign the member for the next step, which would
  // destroy the function while it runs.
  if (current) current(*response);
  // The count covers all gateways: 0 means that this handler sent nothing more and no other record
  // is waiting for an answer.
  if (owner_.Outstanding().load() == 0) owner_.OnChainIdle(*this);
}

void UpnpHosts::OnDiscoverUrl(const std::string& document) {
  const UpnpDescription description = ReadUpnpDescription(document.c_str());
  // The device fields are filled before the checks, so that the messages about a rejected device
  // can name it.
  service.isPpp = description.isPpp;
  service.version = description.serviceVersion;
  friendlyName = description.friendlyName;
  manufacturer = description.manufacturer;
  modelName = description.modelName;
  modelNumber = description.modelNumber;
  if (!description.found) {
    LogDebug(LogCategory::kPortMapping, "UPnP: The device \"%S\" is not a UPnP router (%S)",
             friendlyName.c_str(), url.c_str());
    OnDeviceError(-2);
    return;
  }
  std::string control;
  if (!ResolveUpnpControlUrl(url, description.controlUrl, &control)) {
    // SOAP goes only to the host that served the description.
    LogDebug(LogCategory::kPortMapping,
             "UPnP: The device \"%S\" names a control URL elsewhere (%S), ignored",
             friendlyName.c_str(), description.controlUrl.c_str());
    OnDeviceError(-2);
    return;
  }
  if (controlUrl.empty()) {
    LogDebug(LogCategory::kPortMapping, "UPnP: Discovered new device: \"%S\" %S",
             friendlyName.c_str(), control.c_str());
  }
  controlUrl = control;
  service.controlUrl = control;
  StartMapping(owner_.MapPortNumber(), owner_.MapAddress(), true);
}

// Logs the error and drops the handler, but does not by itself end the chain: OnAdded and
// OnRemoved can set a new handler afterwards and go on.
void UpnpHosts::OnDeviceError(int32_t code) {
  LogDebug(LogCategory::kPortMapping | LogCategory::kStandard, "UPnP: Device error \"%S\": (%d) %s",
           url.c_str(), code, code >= 1 ? Net::SocketErrorToString(code) : "");
  // A gateway that failed is not taken from the cache next time; an entry for another gateway
  // stays.
  if (CoreSettings().upnp_cached_host.Get() == url) CoreSettings().upnp_cached_host.Set("");
  handler = nullptr;
}

// No callback follows the close, so neither the handler nor OnChainIdle runs, and the count is
// lowered here.
void UpnpHosts::Stop() {
  if (fetch_ == nullptr) return;
  CloseFetch(fetch_);
  owner_.Outstanding().fetch_sub(1);
  LogDebug(LogCategory::kPortMapping, "+++ url=%S self=%p req=%p ref-1 Stop", url.c_str(), this,
           fetch_);
  fetch_ = nullptr;
}

std::string UpnpHosts::MappingText() const {
  return std::string(protocolTcp_ ? "TCP" : "UDP") + " port " +
         std::to_string(desiredExternalPort_) + " -> " + UpnpHostText(internalClient_) + ":" +
         std::to_string(internalPort_);
}

std::string UpnpHosts::DeletionText() const {
  return std::string(deleteTcp_ ? "TCP" : "UDP") + " port " + std::to_string(deletePort_);
}

void UpnpHosts::SendSoap(UpnpAction action) {
  UpnpActionValues values;
  values.index = entryIndex_;
  // A deletion has port and protocol fields of its own, so removing an old mapping on the way
  // leaves the port chosen for the new one untouched.
  if (action == UpnpAction::kDeletePortMapping) {
    values.externalPort = deletePort_;
    values.tcp = deleteTcp_;
  } else {
    values.externalPort = desiredExternalPort_;
    values.internalPort = internalPort_;
    values.internalClient = internalClient_;
    values.tcp = protocolTcp_;
  }
  LogDebug(LogCategory::kPortMapping, "UPnP: Sending SOAP Data: %S",
           UpnpSoapBody(action, service, values).c_str());
  SendRequest(MakeUpnpSoapRequest(action, service, values));
}

// Begins the phase of one protocol. The wanted external port starts equal to the internal one, and
// SearchFreePort may move it. With port 0 no request goes out, so the chain ends here.
void UpnpHosts::StartMapping(uint16_t port, uint32_t client, bool tcp) {
  desiredExternalPort_ = port;
  internalPort_ = port;
  internalClient_ = client;
  protocolTcp_ = tcp;
  if (port == 0) return;
  // A new enumeration of the table: what an earlier one read is stale, and
  // the list would otherwise grow with every remap. The UDP phase reads
  // the same table and keeps it.
  if (tcp) mappings.clear();
  handler = [this](const HttpServerResponse& response) { OnEnumeration(response); };
  entryIndex_ = 0;
  SendSoap(UpnpAction::kGetGenericPortMappingEntry);
}

// Stores one table entry for each answer and asks for the next index, until an answer has no
// usable client, repeats the last entry or reaches the limit; then the port is chosen from what
// was read.
void UpnpHosts::OnEnumeration(const HttpServerResponse& response) {
  const UpnpSoapReply reply = ReadUpnpSoapReply(response.GetBodyString().c_str());
  if (reply.errorCode == -1) {
    OnDeviceError(-1);
    return;
  }
  // Stops at a gateway that gives the same entry for every index. Only the last stored entry is
  // compared, and only once two are stored, so with an empty list at the start the third identical
  // answer ends the reading.
  const bool repeat = mappings.size() >= 2 && mappings.back().externalPort == reply.externalPort &&
                      mappings.back().tcp == reply.tcp;
  if (reply.client != 0 && reply.client != 0xFFFFFFFFu && !repeat) {
    mappings.push_back({reply.client, reply.externalPort, reply.internalPort, reply.tcp});
    // The first request has index 0 and the test lets the index grow to 256, so one phase asks for
    // at most 257 entries.
    if (entryIndex_++ <= 255) {
      SendSoap(UpnpAction::kGetGenericPortMappingEntry);
      return;
    }
  }
  SearchFreePort();
}

// Looks for this client's own mapping, and otherwise for an external port that no entry of the
// same protocol holds. A move to the next port restarts at the first entry, since an earlier one
// may hold the new number. Example: 6881 is wanted and other clients hold 6882 and 6881, in that
// order; the first walk moves to 6882, the second to 6883, and the third finds no clash.
void UpnpHosts::SearchFreePort() {
  // Bounds the moves: the 256th ends the search, and the port reached by then is used without
  // another walk.
  int budget = 256;
  const Mapping* mine = nullptr;
  for (bool walk = true; walk && mine == nullptr;) {
    walk = false;
    for (const Mapping& entry : mappings) {
      if (entry.tcp != protocolTcp_) continue;
      if (entry.client == internalClient_ && entry.internalPort == internalPort_) {
        mine = &entry;
        break;
      }
      if (entry.externalPort == desiredExternalPort_) {
        // After 65535 the search goes on at 1025, above the privileged ports.
        desiredExternalPort_ =
            desiredExternalPort_ == 65535 ? 1025 : static_cast<uint16_t>(desiredExternalPort_ + 1);
        walk = --budget > 0;
        break;
      }
    }
  }
  if (mine != nullptr) {
    // An existing mapping is adopted: once recorded as the old port, it is deleted later like one
    // made here.
    desiredExternalPort_ = mine->externalPort;
    if (protocolTcp_) {
      oldTcpPort = desiredExternalPort_;
      owner_.mappedTcpPort.store(desiredExternalPort_);
    } else {
      oldUdpPort = desiredExternalPort_;
      owner_.mappedUdpPort.store(desiredExternalPort_);
    }
    LogDebug(LogCategory::kPortMapping, "UPnP: %S is already mapped. Not re-mapping.",
             MappingText().c_str());
    if (protocolTcp_ && !owner_.TcpOnly()) {
      StartMapping(owner_.MapPortNumber(), owner_.MapAddress(), false);
    } else {
      GetExternalIP();
    }
    return;
  }
  // Allows one failed addition to be followed by a deletion and a second try.
  retryAllowed_ = true;
  // A mapping recorded by an earlier chain is deleted before the new one is added. Its record is
  // cleared first, and OnAdded sets it again only on success.
  uint16_t& old = protocolTcp_ ? oldTcpPort : oldUdpPort;
  if (old != 0) {
    deletePort_ = old;
    deleteTcp_ = protocolTcp_;
    old = 0;
    RemoveDefaultPortMapping(true);
    return;
  }
  AddDefaultPortMapping();
}

void UpnpHosts::AddDefaultPortMapping() {
  handler = [this](const HttpServerResponse& response) { OnAdded(response); };
  SendSoap(UpnpAction::kAddPortMapping);
}

// A first failure deletes the mapping at the wanted external port and adds again through
// OnRemoved; a second failure is only logged and the chain ends. After a TCP success the UDP phase
// follows, unless only TCP is wanted, and the router report, the cache entry and the external
// address wait for the last phase.
void UpnpHosts::OnAdded(const HttpServerResponse& response) {
  const UpnpSoapReply reply = ReadUpnpSoapReply(response.GetBodyString().c_str());
  if (reply.errorCode != 0) {
    OnDeviceError(reply.errorCode);
    if (retryAllowed_) {
      LogDebug(LogCategory::kPortMapping | LogCategory::kStandard,
               "UPnP: ERROR mapping %S. Deleting mapping and trying again: (%d) %S",
               MappingText().c_str(), reply.errorCode, UpnpErrorText(reply.errorCode));
      retryAllowed_ = false;
      deletePort_ = desiredExternalPort_;
      deleteTcp_ = protocolTcp_;
      // Has to come after OnDeviceError, which clears the handler.
      handler = [this](const HttpServerResponse& answer) { OnRemoved(answer, false, true); };
      SendSoap(UpnpAction::kDeletePortMapping);
    } else {
      LogDebug(LogCategory::kPortMapping | LogCategory::kStandard, "UPnP: ERROR mapping %S: (%d) %S",
               MappingText().c_str(), reply.errorCode, UpnpErrorText(reply.errorCode));
    }
    return;
  }
  LogDebug(LogCategory::kPortMapping, "UPnP: Mapped %S", MappingText().c_str());
  retryAllowed_ = false;
  if (protocolTcp_) {
    oldTcpPort = desiredExternalPort_;
    owner_.mappedTcpPort.store(desiredExternalPort_);
    LogDebug(LogCategory::kPortMapping, "UPnP: %S mapped successfully.", MappingText().c_str());
    if (!owner_.TcpOnly()) {
      // Starts from the owner's port again, not from the external one found for TCP, so the two
      // can differ: if another client holds 6881 for TCP only, TCP gets 6882 and UDP 6881.
      StartMapping(owner_.MapPortNumber(), owner_.MapAddress(), false);
      return;
    }
  } else {
    oldUdpPort = desiredExternalPort_;
    owner_.mappedUdpPort.store(desiredExternalPort_);
    LogDebug(LogCategory::kPortMapping, "UPnP: %S mapped successfully.", MappingText().c_str());
  }
  if (owner_.GetReports().routerInfo != nullptr) {
    owner_.GetReports().routerInfo(friendlyName, manufacturer, modelName, modelNumber);
  }
  // A later pass can then go to this gateway without waiting for an SSDP answer.
  CoreSettings().upnp_cached_host.Set(url);
  LogDebug(LogCategory::kPortMapping, "UPnP: Host '%S' added to cache.", url.c_str());
  GetExternalIP();
}

void UpnpHosts::RemoveDefaultPortMapping(bool thenAdd) {
  handler = [this, thenAdd](const HttpServerResponse& response) {
    OnRemoved(response, thenAdd, false);
  };
  SendSoap(UpnpAction::kDeletePortMapping);
}

// A failed deletion does not stop the chain: the addition or the UDP deletion that would follow is
// tried all the same. Either flag leads to the addition; with neither, the chain goes from the TCP
// deletion to the UDP one and ends.
void UpnpHosts::OnRemoved(const HttpServerResponse& response, bool thenAdd, bool specific) {
  const UpnpSoapReply reply = ReadUpnpSoapReply(response.GetBodyString().c_str());
  if (reply.errorCode != 0) {
    OnDeviceError(reply.errorCode);
    LogDebug(LogCategory::kPortMapping | LogCategory::kStandard, "UPnP: ERROR removing %S: (%d) %S",
             DeletionText().c_str(), reply.errorCode, UpnpErrorText(reply.errorCode));
  } else {
    LogDebug(LogCategory::kPortMapping, "UPnP: Removed %S", DeletionText().c_str());
  }
  if (thenAdd || specific) {
    AddDefaultPortMapping();
    return;
  }
  // The UDP deletion comes back with deleteTcp_ false, so this step is not repeated.
  if (deleteTcp_ && oldUdpPort != 0) {
    deletePort_ = oldUdpPort;
    oldUdpPort = 0;
    deleteTcp_ = false;
    RemoveDefaultPortMapping(false);
  }
}

void UpnpHosts::GetExternalIP() {
  LogDebug(LogCategory::kPortMapping, "UPnP: Getting external IP");
  handler = [this](const HttpServerResponse& response) { OnExternalIP(response); };
  SendSoap(UpnpAction::kGetExternalIPAddress);
}

void UpnpHosts::OnExternalIP(const HttpServerResponse& response) {
  const UpnpSoapReply reply = ReadUpnpSoapReply(response.GetBodyString().c_str());
  if (reply.hasExternalAddress) {
    owner_.SetExternalAddress(reply.externalAddress, reply.externalAddressText);
  }
  if (reply.errorCode != 0) {
    OnDeviceError(reply.errorCode);
    return;
  }
  // The report callback is not given an address of 0.
  if (reply.externalAddress == 0) {
    LogDebug(LogCategory::kPortMapping | LogCategory::kStandard, "UPnP: Unable to get external IP.");
    return;
  }
  LogDebug(LogCategory::kPortMapping, "UPnP: Got external IP: %I", reply.externalAddress);
  if (owner_.GetReports().externalAddress != nullptr) {
    owner_.GetReports().externalAddress(SockAddr::FromIPv4(reply.externalAddress, 0), true);
  }
}

// Deletes the TCP mapping, then the UDP one through OnRemoved, while the completion waits in its
// member for OnChainIdle. Without a TCP mapping a running exchange is stopped and the completion
// is not kept, which is why RemoveAllMappings checks the count itself.
void UpnpHosts::RemoveMappings(std::function<void()> completion) {
  if (oldTcpPort == 0) {
    Stop();
    return;
  }
  removalCompletion = std::move(completion);
  deletePort_ = oldTcpPort;
  deleteTcp_ = true;
  oldTcpPort = 0;
  RemoveDefaultPortMapping(false);
}

// ---- The component

Upnp& Upnp::Instance() {
  static auto* upnp = new Upnp();
  return *upnp;
}

Upnp::~Upnp() = default;

SockAddr Upnp::LocalMappingAddress() {
  return NetworkInterfaces::FirstLocalAddress(SockAddr::kFamilyIPv4);
}

uint32_t Upnp::MapAddress() const {
  return address_ != 0 ? address_ : GetLocalIPv4();
}

bool Upnp::IsLocalNetwork(uint32_t host) const {
  return ((host ^ MapAddress()) & GetNetmask(0)) == 0;
}

void Upnp::MapPort(const SockAddr& local, uint16_t port, bool tcpOnly) {
  ServiceConnectionManager* service = Net::GetServiceConnectionManager();
  if (service == nullptr) return;
  const uint32_t address = local.GetFamily() == SockAddr::kFamilyIPv4 ? local.GetIPv4() : 0;
  service->RunInNetworkThread([this, address, port, tcpOnly] {
    passCount_ = 0;
    address_ = address;
    port_ = port;
    tcpOnly_ = tcpOnly;
    // The tick reads -1 as a removal; 0 makes the next tick run a pass.
    countdown_ = port == 0 ? -1 : 0;
    active_ = true;
    LogDebug(LogCategory::kPortMapping, "UPnP: Initialized on IP:[%I] LOCALIP:[%I] PORT:[%d]",
             address_, GetLocalIPv4(), static_cast<int>(port_));
  });
}

void Upnp::UpdateInServiceThread() {
  // The countdown stands still while an exchange is open, so a slow gateway uses up no retry.
  if (outstanding_.load() != 0 || !active_) return;
  if (countdown_ == -1) {
    countdown_ = 0;
    RemoveAllMappings(nullptr);
    mappedTcpPort.store(0);
    mappedUdpPort.store(0);
    CoreSettings().upnp_external_ip.Set("");
    return;
  }
  if (port_ == 0) return;
  // When no gateway answers, a pass sets 3, three ticks count down to 0, the retry stores -1, the
  // next tick removes mappings and sets 0, and the one after runs the next pass, five ticks after
  // the last. The -1 made by this decrement is overwritten at once, so it is not taken for a
  // removal.
  if (--countdown_ < 0) {
    countdown_ = 3;
    RunPass();
    return;
  }
  if (countdown_ > 0 || closed_) return;
  // The first three passes without a result are retried this way; the fourth logs the final
  // message and leaves the countdown at 0.
  if (++passCount_ <= 3) {
    LogDebug(LogCategory::kPortMapping | LogCategory::kStandard,
             "UPnP: Could not map UPnP Port on this pass, retrying.");
    countdown_ = -1;
    return;
  }
  LogDebug(LogCategory::kPortMapping | LogCategory::kStandard,
           "UPnP: Unable to map port %I:%d with UPnP.", MapAddress(), static_cast<int>(port_));
}

void Upnp::CheckCachedHost() {
  const std::string cached = CoreSettings().upnp_cached_host.Get();
  if (cached.empty()) {
    LogDebug(LogCategory::kPortMapping,
             "UPnP: No cached host.  Returning false from CheckCachedUpnpHost()");
    return;
  }
  LogDebug(LogCategory::kPortMapping, "UPnP: Checking cached host %S", cached.c_str());
  const parsed_url url(cached);
  bool dotted = false;
  const uint32_t host = url.IsValid() ? ParseIPv4(url.GetHost().c_str(), &dotted) : 0;
  // An invalid URL also ends here, as dotted is then still false.
  if (!dotted) return;
  const uint32_t local = GetLocalIPv4();
  const uint32_t mask = GetNetmask(0);
  if (((host ^ local) & mask) != 0) {
    LogDebug(LogCategory::kPortMapping,
             "UPnP: Cached host %S (%I) is not part of our subnet %I/%I.  Ignoring.",
             cached.c_str(), host, local, mask);
    return;
  }
  LogDebug(LogCategory::kPortMapping, "UPnP: Queueing cached host %S", cached.c_str());
  // No datagram is involved, so the URL's own address stands in as the sender to meet QueueHost's
  // comparison.
  QueueHost(cached, host);
}

// Makes a search socket on one local address but does not start its pipe; RunPass does that once
// the search has been sent. Port 0 lets the kernel choose the port. A failed option is only
// logged, and the socket is used all the same.
Upnp::PipePtr Upnp::OpenSearchPipe(const SockAddr& address) {
  ServiceConnectionManager* service = UpnpServicePool();
  if (service == nullptr) return nullptr;
  auto socket = std::make_unique<ReusePortUdpSocket>("UPNP");
  const SockAddr local(address.GetIPv4(), 0);
  if (!socket->Create(local) || socket->Bind(local) != 0) {
    LogDebug(LogCategory::kPortMapping | LogCategory::kStandard,
             "UPnP: Unable to bind to UPnP port: %d", static_cast<int>(socket->GetLastError()));
    return nullptr;
  }
  SocketCalls& calls = GetSocketCalls();
  // The zero address leaves the choice of the outgoing multicast interface to the kernel.
  in_addr any{};
  if (calls.SetOption(socket->GetDescriptor(), IPPROTO_IP, IP_MULTICAST_IF, &any, sizeof(any)) !=
      0) {
    LogDebug(LogCategory::kPortMapping,
             "UPnP: Could not setup socket to send multicast packets: %d", errno);
  }
  if (calls.SetIntOption(socket->GetDescriptor(), IPPROTO_IP, IP_TTL, 255) != 0) {
    LogDebug(LogCategory::kPortMapping, "UPnP: Could not set unicast TTL: %d", errno);
  }
  if (calls.SetIntOption(socket->GetDescriptor(), IPPROTO_IP, IP_MULTICAST_TTL, 255) != 0) {
    LogDebug(LogCategory::kPortMapping, "UPnP: Could not set multicast TTL: %d", errno);
  }
  auto* pipe = new DatagramSocketPipe(service, std::move(socket),
                                      [this](UdpSocket& readable) { ReadSsdp(readable); });
  return PipePtr(pipe, [](DatagramSocketPipe* released) { DataPipe::Delete(released); });
}

// Listens on the SSDP port for what gateways announce unasked. A null result is not final, as a
// later pass without a listener tries again.
Upnp::PipePtr Upnp::OpenListener() {
  ServiceConnectionManager* service = UpnpServicePool();
  if (service == nullptr) return nullptr;
  // Another SSDP daemon of the host may share the port.
  auto socket = std::make_unique<ReusePortUdpSocket>("UPNP");
  const SockAddr local(0u, kSsdpPort);
  if (!socket->Create(local)) {
    LogDebug(LogCategory::kPortMapping | LogCategory::kStandard, "UPnP: Unable to create socket: %d",
             static_cast<int>(socket->GetLastError()));
    return nullptr;
  }
  // Another SSDP daemon may hold the port: the search sockets still work.
  if (socket->Bind(local) != 0) {
    LogDebug(LogCategory::kPortMapping | LogCategory::kStandard,
             "UPnP: Unable to bind to UPnP port: %d", static_cast<int>(socket->GetLastError()));
    return nullptr;
  }
  // The interface field stays zero, so the kernel picks the interface to join on. A failed join
  // still leaves the listener open.
  ip_mreq request{};
  request.imr_multiaddr.s_addr = htonl(kSsdpGroup);
  if (GetSocketCalls().SetOption(socket->GetDescriptor(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &request,
                                 sizeof(request)) != 0) {
    LogDebug(LogCategory::kPortMapping, "UPnP: Could not join multicast group: %d", errno);
  }
  auto* pipe = new DatagramSocketPipe(service, std::move(socket),
                                      [this](UdpSocket& readable) { ReadSsdp(readable); });
  PipePtr held(pipe, [](DatagramSocketPipe* released) { DataPipe::Delete(released); });
  pipe->StartNT();
  return held;
}

// Tries the cached gateway first, then opens a search socket for each local address and sends one
// search from each. Once search sockets and listener are both in place, a later pass does no more
// than the cached check.
void Upnp::RunPass() {
  CheckCachedHost();
  std::vector<PipePtr> fresh;
  if (searchPipes_.empty()) {
    std::vector<SockAddr> addresses;
    if (!ListLocalAddresses(SockAddr::kFamilyIPv4, &addresses) || addresses.empty()) {
      // Without a usable address list, one socket on the wildcard address does the search.
      addresses = {SockAddr(0u, 0)};
    }
    for (const SockAddr& address : addresses) {
      if (PipePtr pipe = OpenSearchPipe(address)) fresh.push_back(std::move(pipe));
    }
  } else if (listener_ != nullptr) {
    return;
  }
  if (listener_ == nullptr) listener_ = OpenListener();
  if (fresh.empty()) return;
  // A new search lets known gateways be fetched again; a pass without fresh sockets leaves the
  // flags alone.
  for (const std::unique_ptr<UpnpHosts>& host : hosts_) host->fetchStarted = false;
  const SockAddr group(kSsdpGroup, kSsdpPort);
  for (PipePtr& pipe : fresh) {
    // The closing NUL that sizeof counts must not be sent. A socket that could not send is dropped
    // with the local vector, so if none could, the next pass opens new ones.
    if (pipe->GetSocket().SendTo(group, kMSearch, sizeof(kMSearch) - 1, MSG_NOSIGNAL) <= 0) {
      continue;
    }
    pipe->StartNT();
    searchPipes_.push_back(std::move(pipe));
  }
}

// Serves the search sockets and the listener alike, so it sees answers, announcements and the
// searches of other clients.
void Upnp::ReadSsdp(UdpSocket& socket) {
  // One byte more than is read, for the NUL that the line scan relies on.
  char buffer[kSsdpReadSize + 1];
  for (;;) {
    SockAddr source;
    SockAddr destination;
    const ssize_t received = socket.RecvFromAddr(source, destination, buffer, kSsdpReadSize);
    if (received < 0 && (errno == EMSGSIZE || errno == ECONNRESET)) continue;
    if (received <= 0) return;
    buffer[received] = '\0';
    if ((buffer[0] == 'M' || buffer[0] == 'm') && buffer[1] == '-') {
      LogDebug(LogCategory::kPortMapping, "DEBUG: UPnP: Got an m-search event");
      continue;
    }
    LogDebug(LogCategory::kPortMapping, "DEBUG: UPnP: Got a reply/notify event");
    // Lines are cut in place, with or without a carriage return. The header name matches in any
    // case, and only the first location line of a datagram counts.
    for (char* line = buffer; line != nullptr && *line != '\0';) {
      char* next = strchr(line, '\n');
      if (next != nullptr) *next++ = '\0';
      size_t length = strlen(line);
      if (length != 0 && line[length - 1] == '\r') line[--length] = '\0';
      if (strncasecmp(line, "location:", 9) == 0) {
        const char* value = line + 9;
        while (*value == ' ') ++value;
        LogDebug(LogCategory::kPortMapping, "UPnP: Found location from upnp notify: %S\n", value);
        // A sender that is not IPv4 becomes all ones, which is no gateway's address.
        const uint32_t sender =
            source.GetFamily() == SockAddr::kFamilyIPv4 ? source.GetIPv4() : 0xFFFFFFFFu;
        QueueHost(value, sender);
        break;
      }
      line = next;
    }
  }
}

void Upnp::QueueHost(const std::string& url, uint32_t sender) {
  // A LAN host could name any URL, loopback included: only a gateway on the
  // local network that names its own address is fetched.
  const parsed_url parsed(url);
  bool dotted = false;
  const uint32_t host = parsed.IsValid() ? ParseIPv4(parsed.GetHost().c_str(), &dotted) : 0;
  if (!dotted || host != sender || !IsLocalNetwork(host)) {
    LogDebug(LogCategory::kPortMapping, "UPnP: Ignoring location %S announced by %I", url.c_str(),
             sender);
    return;
  }
  // Records are matched by the exact URL, so a gateway that announces two URLs gets two records.
  UpnpHosts* record = nullptr;
  for (const std::unique_ptr<UpnpHosts>& each : hosts_) {
    if (each->url == url) record = each.get();
  }
  if (record == nullptr) {
    // Keeps announcements from growing the list without end; a gateway already known is still
    // scanned when the list is full.
    if (hosts_.size() >= kMaxHosts) {
      LogDebug(LogCategory::kPortMapping, "UPnP: %d gateways known, ignoring %S",
               static_cast<int>(kMaxHosts), url.c_str());
      return;
    }
    // Held by pointer because the record's callbacks capture its address, which must not move when
    // the list changes.
    hosts_.push_front(std::make_unique<UpnpHosts>(*this, url));
    record = hosts_.front().get();
  }
  if (record->StartScan()) {
    LogDebug(LogCategory::kPortMapping, "UPnP: Discovered host: %S", url.c_str());
  }
}

// Reached when no exchange with any gateway is left, whether the chain succeeded or not. Clearing
// the active flag makes the ticks idle until the next MapPort.
void Upnp::OnChainIdle(UpnpHosts& host) {
  if (host.removalCompletion) {
    // Taken out of the member before the call, so it runs once even if it starts another removal.
    std::function<void()> completion = std::move(host.removalCompletion);
    host.removalCompletion = nullptr;
    completion();
  }
  active_ = false;
}

void Upnp::SetExternalAddress(uint32_t /*address*/, const std::string& text) {
  CoreSettings().upnp_external_ip.Set(text);
}

// Each record is given its own copy, but only the one whose answer brings the count to 0 runs it.
// When nothing is outstanding after the loop, the completion runs here instead.
void Upnp::RemoveAllMappings(std::function<void()> completion) {
  for (const std::unique_ptr<UpnpHosts>& host : hosts_) host->RemoveMappings(completion);
  if (outstanding_.load() == 0 && completion) completion();
}

// Without a running service the completion runs at once on the caller's thread; otherwise it runs
// on the service thread, when the deletions have been answered.
void Upnp::CloseAndRemoveMappings(std::function<void()> completion) {
  ServiceConnectionManager* service = UpnpServicePool();
  if (service == nullptr) {
    if (completion) completion();
    return;
  }
  service->RunInNetworkThread([this, completion = std::move(completion)]() mutable {
    // Keeps later ticks from retrying a pass or logging a failure.
    closed_ = true;
    mappedTcpPort.store(0);
    mappedUdpPort.store(0);
    CoreSettings().upnp_external_ip.Set("");
    // The SSDP sockets go before the removal starts, so no newly announced gateway begins a scan
    // during it.
    listener_.reset();
    searchPipes_.clear();
    RemoveAllMappings(std::move(completion));
  });
}

// Ends sockets and exchanges but sends no deletion, so the mappings stay on the gateways and the
// recorded ports are kept.
void Upnp::CloseSockets() {
  ServiceConnectionManager* service = UpnpServicePool();
  if (service == nullptr) return;
  service->RunInNetworkThread([this] {
    listener_.reset();
    searchPipes_.clear();
    for (const std::unique_ptr<UpnpHosts>& host : hosts_) host->Stop();
  });
}
