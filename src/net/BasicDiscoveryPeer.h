#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <utility>

#include "core/PeerID.h"
#include "core/RemoveNextMtCycle.h"
#include "logging/LogThrottle.h"
#include "net/DiscoveryLog.h"
#include "net/SyncDiscoveryPeerCallback.h"
#include "net/Transport.h"
#include "net/TunnelCheckConnection.h"
#include "net/TunnelConnection.h"
#include "net/TunnelList.h"
#include "net/util/SockAddr.h"
#include "util/CheckedFormat.h"

class DataPipe;
class DiscoverySettings;
class RunContext;

// One remote peer of a discovery, the part that does not depend on the
// folder: its candidate addresses (PeerAddr) with the tunnel checks and
// tunnels on them, its tunnels best first, the tunnel last announced to the
// owner as the best, and its discovery log. Derived (the folder's peer class)
// supplies the log tag (GetLogTag), and hears of found and lost tunnels
// (NotifyPeerFound, NotifyPeerLost, OnTunnelDropped).
//
// Held by CountedPtr (the discovery's tables and callers for the length of a
// call); deleted on the core pass after its last holder went.
//
// Core thread only.
template <typename Traits, typename Derived>
class BasicDiscoveryPeer : public TunnelCheckConnectionCallback,
                           public TunnelConnectionListener,
                           public RemoveNextMtCycle {
 public:
  using Tunnel = typename Traits::Tunnel;
  using Check = typename Traits::Check;
  using Owner = DiscoveryPeerCallbackT<Traits>;

  // One candidate address of the peer and, per transport that may reach it,
  // the attempts it has left and what uses it now.
  class PeerAddr {
   public:
    enum Kind : uint32_t { kLan = 1, kOther = 2, kInProc = 3, kRelay = 4 };

    struct Entry {
      // Discovery clock seconds of the last check started; 0 = never.
      int64_t lastAttempt = 0;
      uint64_t attemptsLeft = 0;
      std::shared_ptr<Check> check;
      // An accepted connection waiting to become a tunnel.
      std::shared_ptr<Check> pending;
      std::shared_ptr<Tunnel> tunnel;

      bool IsLive() const {
        return check != nullptr || pending != nullptr || tunnel != nullptr || attemptsLeft != 0;
      }
      bool InUse() const { return check != nullptr || pending != nullptr || tunnel != nullptr; }
    };
    using Entries = std::map<TRANSPORT, Entry>;

    // kind 0: derived from the address (in-process, LAN or other).
    PeerAddr(const SockAddr& address, Derived* owner, uint32_t kind = 0);
    PeerAddr(const PeerAddr&) = delete;
    PeerAddr& operator=(const PeerAddr&) = delete;

    // Creates the entries of the kind's transports and gives each its
    // attempts (relay entries their last attempt now - offset), then removes
    // the transports the settings refuse for the address, with a "Disabled"
    // record in the owner's log.
    void Refill(int64_t offset);
    // No entry of the kind's transports is live.
    bool IsExhausted() const;
    // No entry holds a check, a pending connection or a tunnel.
    bool IsIdle() const {
      return std::none_of(entries_.begin(), entries_.end(),
                          [](const auto& entry) { return entry.second.InUse(); });
    }
    // The transport whose outgoing check or pending connection is pipe; null
    // when none.
    Entry* FindEntryByPipe(const DataPipe* pipe, TRANSPORT* transport = nullptr);
    // Moves the check or pending connection that is pipe out of entry.
    std::shared_ptr<Check> TakePipe(Entry& entry, const DataPipe* pipe);
    // Clears the tunnel slot of the entry of the tunnel's transport when it
    // holds tunnel.
    bool ReleaseTunnel(const Tunnel* tunnel);
    // The entry holding tunnel; null when none.
    Entry* FindEntryByTunnel(const Tunnel* tunnel);
    // Closes every check and pending connection and removes every entry, so
    // that the address counts as exhausted.
    void Exhaust() { entries_.clear(); }

    const SockAddr& GetAddress() const { return address_; }
    uint32_t GetKind() const { return kind_; }
    bool WasRefilled() const { return refilled_; }
    void ClearRefilled() { refilled_ = false; }
    Entries& GetEntries() { return entries_; }
    const Entries& GetEntries() const { return entries_; }
    Derived* GetOwner() const { return owner_; }
    void SetOwner(Derived* owner) { owner_ = owner; }

    static uint32_t KindOf(const SockAddr& address);
    // IPv4, IPv6 or in-process, and not the any-address.
    static bool IsValid(const SockAddr& address);

   private:
    SockAddr address_;
    Derived* owner_;
    Entries entries_;
    bool refilled_ = false;
    uint32_t kind_;
  };

  using Addresses = std::list<std::shared_ptr<PeerAddr>>;
  // Direct candidate addresses kept per host (the address without its port)
  // and in all: pings, tracker lists and connections anyone can send name
  // them. A new one beyond either takes the place of an idle address of its
  // own host, or of the host holding the most (PartyShares).
  static constexpr size_t kAddressesPerHost = 8;
  static constexpr size_t kMaxAddresses = 32;

  BasicDiscoveryPeer(std::shared_ptr<RunContext> settingsRef, const PeerID& id, Owner* owner,
                     DiscoverySettings* settings);
  ~BasicDiscoveryPeer() override;

  // Inserts tunnel in connection order, records it in the log and elects
  // the best tunnel.
  void AddTunnel(std::shared_ptr<Tunnel> tunnel);
  // Moves the best tunnel's address to the front of the addresses and tells
  // Derived when the best tunnel, or the peer's address behind it
  // (PeerAddressOf), is not the one last announced.
  void UpdateBestTunnel();
  // Where the peer itself is behind tunnel. A tunnel this agent opened runs
  // to the address it called. One it accepted keeps, for its order, the
  // address the peer called (this agent's own, the same on both agents);
  // the peer is at the connection's remote, and on the listening port of
  // its candidate address on that IP when it has one (a TCP connection
  // comes from a port of the system's choosing). *connectionPort tells
  // whether the connection's remote is all there is.
  SockAddr PeerAddressOf(const Tunnel& tunnel, bool* connectionPort) const;
  // A tunnel failed: it leaves the list, its address is checked again, and
  // when it was the last Derived hears that the peer is lost.
  void OnTunnelError(TunnelConnection* tunnel) override;
  std::shared_ptr<Tunnel> GetBestTunnel() const;
  // No tunnels and every address exhausted.
  bool IsDead() const;
  // Some address is not a relay's.
  bool HasDirectAddress() const;
  void ClearAddressesAndTunnels(bool forgetBest);

  // The candidate address equal to address (created and refilled when
  // absent; refilled when found with refresh); empty for an invalid address,
  // and for a new one when the bounds leave no idle address to replace.
  std::shared_ptr<PeerAddr> AddAddress(const SockAddr& address, bool refresh);
  // address without its port, an IPv4-mapped one as IPv4.
  static SockAddr HostOf(const SockAddr& address);
  // The host this peer is told apart by in its folder's table of peers:
  // that of its first direct address (a LAN ping's source, an incoming
  // connection's remote), else the host it was named by (SetNamedBy); the
  // empty address when it has neither.
  SockAddr GetHost() const;
  // The source the peer was admitted for: a peer whose direct addresses
  // are all dropped (reachable only through a relay) is still counted
  // under whoever named it, not with every such peer of every source.
  void SetNamedBy(const SockAddr& source) {
    namedBy_ = source.IsSet() ? HostOf(source) : SockAddr();
  }
  // The order in which peers were made: the smaller, the older.
  uint64_t GetSerial() const { return serial_; }
  // address, which other held, counts as tried when other tried it last:
  // the peer takes other's place there.
  void InheritAttempts(const SockAddr& address, const BasicDiscoveryPeer& other);
  // An outgoing check of the peer's has been answered (connected, or its
  // handshake under way): it is more than a ping's claim.
  bool HasAnsweredCheck() const;
  // When the peer was made, on PartyShares' clock.
  int64_t GetMadeAtMs() const { return madeAtMs_; }
  // The relay candidate of address, refilled with offset.
  std::shared_ptr<PeerAddr> AddRelayAddress(const SockAddr& address, int64_t offset);
  bool HasAddress(const SockAddr& address) const;
  // Once a second: starts a tunnel check for every allowed transport of
  // every address that would rank above the best tunnel and is due.
  void CheckTunnels();
  // The check to target over transport that the owner held back for its
  // host's rate, now its turn came: started when still due as CheckTunnels
  // would. Whether it started.
  bool StartHeldCheck(const SockAddr& target, TRANSPORT transport);
  void RemoveExhaustedAddresses();
  // After the last tunnel went over reason: every address again; relays 5
  // seconds later unless reason was relayed.
  void RefillAddresses(TRANSPORT reason);
  // The address that holds check as its outgoing check or pending
  // connection; null when none.
  std::shared_ptr<PeerAddr> FindAddressByPipe(const DataPipe* pipe);

  const PeerID& GetPeerID() const { return id_; }
  void SetPeerID(const PeerID& id) { id_ = id; }
  // The last two bytes of the id, big-endian: the "%04X" of the log lines.
  uint32_t GetShortId() const { return ShortId(id_); }
  static uint32_t ShortId(const PeerID& id);
  // The remote address of pipe's chain; the empty address when unknown.
  static const SockAddr& RemoteOf(const DataPipe& pipe);
  Owner* GetDiscovery() const { return owner_; }
  DiscoverySettings* GetSettings() const { return settings_; }
  const std::shared_ptr<RunContext>& GetSettingsRef() const { return settingsRef_; }
  const std::shared_ptr<DiscoveryLog>& GetLog() const { return log_; }
  const Addresses& GetAddresses() const { return addresses_; }
  const TunnelList& GetTunnels() const { return tunnels_; }
  Tunnel* GetLastAnnouncedBest() const { return lastBest_; }
  int32_t GetRecheckInterval() const { return recheckInterval_; }
  // The counted line of this peer's LAN pings: anyone can send them by the
  // thousand in its name.
  LogThrottle& GetPingLine() { return pingLine_; }

  // "PD[%R] [%04X] (a:%u): " and the formatted text, at the peer
  // discovery's debug category; the format is checked against the arguments
  // (CheckedFormat).
  template <typename... Args>
  void Log(FormatFor<Args...> format, Args... args) const {
    LogFormatted(format.text(), args...);
  }
  void LogFormatted(const char* format, ...) const;

 protected:
  Derived& derived() { return static_cast<Derived&>(*this); }
  const Derived& derived() const { return static_cast<const Derived&>(*this); }
  // Takes over other's address (it reports to this peer from now on).
  void AdoptAddress(std::shared_ptr<PeerAddr> address);
  // Inserts a merged tunnel in connection order.
  void InsertTunnel(std::shared_ptr<Tunnel> tunnel) {
    heldTunnel_ = true;
    tunnels_.Insert(std::move(tunnel));
  }
  // Takes tunnel out of the list without a word (a merge moves it).
  std::shared_ptr<Tunnel> TakeTunnel(const Tunnel* tunnel) { return tunnels_.Remove(tunnel); }
  Addresses& MutableAddresses() { return addresses_; }

 private:
  // CheckTunnels, or with held only that check, which the owner let start.
  bool CheckTunnelsOf(const std::pair<SockAddr, TRANSPORT>* held);

  std::shared_ptr<RunContext> settingsRef_;
  const uint64_t serial_;
  const int64_t madeAtMs_;
  SockAddr namedBy_;
  PeerID id_;
  Owner* owner_;
  Tunnel* lastBest_ = nullptr;
  SockAddr lastAddress_;
  Addresses addresses_;
  DiscoverySettings* settings_;
  TunnelList tunnels_;
  std::shared_ptr<DiscoveryLog> log_;
  int32_t recheckInterval_;
  LogThrottle pingLine_;
  LogThrottle replaceLine_;
  // A tunnel was made to the peer, which took the folder's secret: its
  // lines are its own, not an outsider's.
  bool heldTunnel_ = false;
};
