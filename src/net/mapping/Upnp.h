#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "net/mapping/UpnpSoap.h"
#include "net/util/SockAddr.h"

class DatagramSocketPipe;
class HttpClientConnection;
class HttpRequest;
class HttpServerResponse;
class UdpSocket;
class Upnp;

// One gateway, named by the description URL a LOCATION gave: its service,
// the mappings read from its table, the ports this agent mapped on it and
// the one HTTP exchange it has in flight. Service thread.
class UpnpHosts {
 public:
  struct Mapping {
    uint32_t client = 0;
    uint16_t externalPort = 0;
    uint16_t internalPort = 0;
    bool tcp = false;
  };
  using Handler = std::function<void(const HttpServerResponse& response)>;

  UpnpHosts(Upnp& owner, std::string url) : url(std::move(url)), owner_(owner) {}
  ~UpnpHosts();
  UpnpHosts(const UpnpHosts&) = delete;
  UpnpHosts& operator=(const UpnpHosts&) = delete;

  // Fetches the description once per pass: true when a fetch started.
  bool StartScan();
  // Ends the exchange in flight and sends request (unless the host is off
  // the local network).
  void SendRequest(std::unique_ptr<HttpRequest> request);
  void OnResponse(HttpClientConnection* connection);
  void OnDiscoverUrl(const std::string& document);
  // Logs the code, forgets the cached host when it is this one and drops
  // the reply handler: the chain ends.
  void OnDeviceError(int32_t code);
  // The exchange in flight, if any, is closed.
  void Stop();

  // The mapping of the port (TCP first), or its removal.
  void StartMapping(uint16_t port, uint32_t client, bool tcp);
  void RemoveMappings(std::function<void()> completion);

  std::string url;
  std::string controlUrl;
  uint16_t oldTcpPort = 0;
  uint16_t oldUdpPort = 0;
  bool fetchStarted = false;
  UpnpService service;
  std::vector<Mapping> mappings;
  std::string friendlyName;
  std::string manufacturer;
  std::string modelName;
  std::string modelNumber;
  Handler handler;
  std::function<void()> removalCompletion;

 private:
  void SendSoap(UpnpAction action);
  void OnEnumeration(const HttpServerResponse& response);
  void SearchFreePort();
  void AddDefaultPortMapping();
  void OnAdded(const HttpServerResponse& response);
  void RemoveDefaultPortMapping(bool thenAdd);
  void OnRemoved(const HttpServerResponse& response, bool thenAdd, bool specific);
  void GetExternalIP();
  void OnExternalIP(const HttpServerResponse& response);
  // "<protocol> port <external> -> <client>:<internal>"
  std::string MappingText() const;
  std::string DeletionText() const;

  Upnp& owner_;
  HttpClientConnection* fetch_ = nullptr;
  int32_t entryIndex_ = 0;
  uint16_t desiredExternalPort_ = 0;
  uint16_t internalPort_ = 0;
  uint32_t internalClient_ = 0;
  bool protocolTcp_ = true;
  uint16_t deletePort_ = 0;
  bool deleteTcp_ = true;
  bool retryAllowed_ = false;
};

// UPnP IGD port mapping of the peer port: gateways found by SSDP (searches
// and announcements on 239.255.255.250:1900), their descriptions fetched
// over HTTP, then through SOAP their mapping table read, a free external
// port mapped for TCP and UDP, the external address asked, and the mappings
// removed at shutdown. Only a gateway on the local IPv4 network that
// announces its own address is believed, and it is talked to only at the
// host and port that served its description.
//
// Threads: MapPort, CloseSockets and CloseAndRemoveMappings post to the
// service connection manager's thread, where all the rest runs; InProgress
// and the mapped ports are atomics any thread reads.
class Upnp {
 public:
  static constexpr size_t kMaxHosts = 32;
  static constexpr uint16_t kSsdpPort = 1900;

  // What the mapping reports to the torrent session, which installs them
  // (the network does not include torrent headers). Any thread sets them;
  // the service thread calls them.
  struct Reports {
    void (*externalAddress)(const SockAddr& address, bool fromMapping) = nullptr;
    void (*routerInfo)(const std::string& friendlyName, const std::string& manufacturer,
                       const std::string& modelName, const std::string& modelNumber) = nullptr;
  };

  // The process's mapper, made on first use.
  static Upnp& Instance();

  Upnp() = default;
  virtual ~Upnp();
  Upnp(const Upnp&) = delete;
  Upnp& operator=(const Upnp&) = delete;

  // The local IPv4 address that mappings are made for.
  virtual SockAddr LocalMappingAddress();
  // Maps port (0 removes the mapping) for local; tcpOnly leaves UDP out.
  virtual void MapPort(const SockAddr& local, uint16_t port, bool tcpOnly);
  // HTTP exchanges in flight.
  virtual int32_t InProgress() const { return static_cast<int32_t>(outstanding_.load()); }
  // Removes the mappings, then runs completion.
  virtual void CloseAndRemoveMappings(std::function<void()> completion);
  // One tick of the pass machine; service thread.
  virtual void UpdateInServiceThread();
  virtual void CloseSockets();

  void SetReports(Reports reports) { reports_ = reports; }

  // External ports mapped, 0 when none.
  std::atomic<uint16_t> mappedTcpPort{0};
  std::atomic<uint16_t> mappedUdpPort{0};

  // ---- For the gateway records (service thread).
  void QueueHost(const std::string& url, uint32_t sender);
  uint32_t MapAddress() const;
  uint16_t MapPortNumber() const { return port_; }
  bool TcpOnly() const { return tcpOnly_; }
  bool IsLocalNetwork(uint32_t host) const;
  std::atomic<int64_t>& Outstanding() { return outstanding_; }
  // The chain of a gateway ended: completions, and the machine stops.
  void OnChainIdle(UpnpHosts& host);
  void SetExternalAddress(uint32_t address, const std::string& text);
  const Reports& GetReports() const { return reports_; }
  const std::list<std::unique_ptr<UpnpHosts>>& Hosts() const { return hosts_; }

 private:
  using PipePtr = std::shared_ptr<DatagramSocketPipe>;

  void RunPass();
  void CheckCachedHost();
  PipePtr OpenSearchPipe(const SockAddr& address);
  PipePtr OpenListener();
  void ReadSsdp(UdpSocket& socket);
  void RemoveAllMappings(std::function<void()> completion);

  std::atomic<int64_t> outstanding_{0};
  Reports reports_;
  // Service thread.
  uint32_t address_ = 0;
  uint16_t port_ = 0;
  bool tcpOnly_ = false;
  bool active_ = false;
  bool closed_ = false;
  int32_t countdown_ = 0;
  int32_t passCount_ = 0;
  PipePtr listener_;
  std::vector<PipePtr> searchPipes_;
  // Newest first.
  std::list<std::unique_ptr<UpnpHosts>> hosts_;
};
