#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "core/PeerID.h"
#include "net/ServerAddressList.h"
#include "net/TrackerServer.h"
#include "net/util/SockAddr.h"
#include "util/ByteVector.h"

class BencEntity;
class BencodedDict;
class FolderKey;
class RunContext;

namespace Tracker {

class IMessageListener;

// The setting "tracker_mode" is "ha": every folder uses every tracker of its
// configuration instead of the one its share id picks.
bool IsHighAvailabilityMode();
// 0 for "lb" and "ha", 4 (not supported) for any other text.
int ValidateTrackerMode(const char* text);
// Whether an address of this agent may be announced to trackers: the bind
// address alone when one is configured, none under use_only_bind_interface
// without one; never loopback, unspecified or link-local; a LAN address only
// with net.allow_lan_connections; not of a family switched off.
bool IsAnnounceableAddress(const SockAddr& address);

// The process-wide owner of the agent's tracker use. Folders register
// through their discovery; the controller keeps one server per tracker
// address pair, sends each folder's "get_peers" when a connection comes up
// and at least every 300 seconds, takes the tracker's clock, hands each reply
// to the folders of its share and tells them when a tracker failed.
//
// Core thread only; no lock of its own.
class Controller : public Server::IListener {
 public:
  static constexpr int64_t kRequestInterval = 300;

  struct Registration {
    std::set<std::shared_ptr<Server>> servers;
    IMessageListener* listener = nullptr;
    // The folder's key: its current share id routes replies.
    std::shared_ptr<FolderKey> key;
    // Monotonic core second of the last request (or of creation).
    int64_t lastRequest = 0;
    // The peers the folder's policy accepts; empty without a policy.
    std::vector<PeerID> peers;
    // Copies taken at creation, sent as "peer" and "share".
    PeerID peerId;
    ByteVector shareId;
  };
  using AddressPair = std::pair<SockAddr, SockAddr>;
  // Makes the server of an address pair; tests give servers of their own.
  using ServerFactory = std::function<std::shared_ptr<Server>(const std::shared_ptr<RunContext>&,
                                                              Controller*, const AddressPair&)>;

  static Controller& Instance();

  // The core manager's run context, given to every server made afterwards.
  void SetRunContext(std::shared_ptr<RunContext> runContext);
  // Null restores the servers of the network.
  void UseServerFactory(ServerFactory factory);

  // Registers the folder, or updates its registration; a configuration
  // without trackers changes nothing.
  void Register(std::shared_ptr<FolderKey> key, IMessageListener* listener,
                std::vector<PeerID> peers);
  // Removes every registration of the listener; servers no registration
  // holds any more go.
  void Unregister(IMessageListener* listener);
  // Every registration and the server map go (network reload, shutdown).
  void Clear();
  // The per-second pass: requests older than kRequestInterval again.
  void Tick();

  void RequestPeers(Registration& registration);
  void BuildRequest(const Registration& registration, BencodedDict& request) const;
  // The server of a tracker group: the last resolved address of each family.
  std::shared_ptr<Server> GetServer(const ServerAddressList::Group& group);
  // Every live server's status.
  void GetStatus(BencodedDict& status) const;
  // A copy of the server table, in address order; a server may go meanwhile.
  std::vector<std::weak_ptr<Server>> GetServers() const;
  // The live server of an address pair, or null.
  std::shared_ptr<Server> FindServer(const AddressPair& pair) const;

  const Registration* Find(const IMessageListener* listener) const;
  size_t Count() const { return registrations_.size(); }

  void OnServerMessage(const std::shared_ptr<Server>& server,
                       const BencEntity& dictionary) override;
  void OnServerStateChanged(const std::shared_ptr<Server>& server, int state, int slot) override;
  const int* GetPreferredSlot() override { return &preferredSlot_; }

 private:
  Controller() = default;

  // On the slot when it holds a socket.
  static void SendRequest(const std::shared_ptr<Server>& server, int slot,
                          const BencEntity& request);

  std::shared_ptr<RunContext> runContext_;
  ServerFactory factory_;
  // In the order in which folders first registered.
  std::vector<Registration> registrations_;
  // An entry whose server has gone stays and is reused.
  std::map<AddressPair, std::weak_ptr<Server>> servers_;
  // Tried first by a connecting pass: uTP over IPv4.
  int preferredSlot_ = 0;
};

}  // namespace Tracker
