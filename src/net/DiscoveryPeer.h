#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "core/PeerID.h"
#include "core/PeerVersion.h"
#include "net/AgentTunnelTraits.h"
#include "net/BasicDiscoveryPeer.h"
#include "net/SyncDiscoveryCallback.h"
#include "net/SyncDiscoveryPeerCallback.h"
#include "scale/RemoteClusterID.h"
#include "util/ByteVector.h"

class BencodedDict;
struct DataPipeError;
class FolderConfig;
class FolderKey;

// One remote agent as one share's discovery sees it: what BasicDiscoveryPeer
// keeps, and its version and cluster keys; it answers its tunnel checks'
// events (the handshake's initiator half, the acceptor's answer), turns a
// finished check into a tunnel, merges an address-only peer that turned out
// to be known, and tells the discovery's owner which tunnels it found and
// lost.
//
// Held by CountedPtr (see RemoveNextMtCycle): a new peer has no holder, its
// first holder takes it up, and the core pass after the last holder went
// deletes it (BeforeRemove first).
//
// Core thread only, but OnTunnelSocketAccepted (the tunnel pool's network
// thread, under the tunnel's listener mutex).
class DiscoveryPeer : public BasicDiscoveryPeer<AgentTunnelTraits, DiscoveryPeer> {
 public:
  using Base = BasicDiscoveryPeer<AgentTunnelTraits, DiscoveryPeer>;

  // The version text of this agent's handshakes.
  static constexpr const char* kVersionText = "4.1.1.2449";
  // A handshake without "v" comes from 1.3.0.
  static constexpr uint32_t kVersionWithoutV = 0x01030000;
  // "ifp" when the other end sends none.
  static constexpr int32_t kDefaultInterfacePriority = 100;

  DiscoveryPeer(std::shared_ptr<RunContext> settingsRef, const PeerID& id,
                std::shared_ptr<FolderKey> key, SyncDiscoveryCallback* owner,
                SyncDiscoveryPeerCallback* discovery, DiscoverySettings* settings);
  ~DiscoveryPeer() override;

  // The tunnel checks' events.
  // Bytes came behind the handshake of a pending connection: it becomes a
  // tunnel (OnPendingConnectionReady).
  void OnTunnelCheckData(TunnelCheckConnection* check) override;
  // The reply to this side's tunnel_connect: tunnel_accept builds a tunnel,
  // error is recorded or drops the address or the peer.
  void OnTunnelCheckReply(TunnelCheckConnection* check, const BencodedDict& reply) override;
  // An outgoing check connected: SendTunnelConnect.
  void OnTunnelCheckConnected(TunnelCheckConnection* check) override;
  // OnCheckFailed.
  void OnTunnelCheckError(TunnelCheckConnection* check, const DataPipeError& error) override;

  // The tunnel's events.
  // Reports a tunnel error to the owner (and as the best tunnel's), drops
  // the tunnel, and passes errors other than the remote's close (and a
  // time-out of a tunnel that was not the best) to the "Tunnel" fault
  // injection.
  void OnTunnelError(TunnelConnection* tunnel) override;
  bool OnTunnelSocketAccepted(TunnelConnection* tunnel, TunnelledSocket* socket,
                              TunnelCommand command) override;

  // The handshake: "m", "v", "p", "ifp", "encryption_required", the mode's
  // keys and "a" (the address called), sent on check.
  void SendTunnelConnect(TunnelCheckConnection* check);
  // "m", "v", "p", "encryption_required", the mode's keys, and "ifp" when
  // the initiator is newer than 2.0.8.
  void SendTunnelAccept(TunnelCheckConnection* check, PeerVersion initiator);
  // The acceptor's answer to a tunnel_connect that the discovery let
  // through: address is the handshake's "a", priority the summed interface
  // priority. The tunnel is built at once while either side wants
  // encryption, else after the accept as a pending connection.
  void OnTunnelConnect(const SockAddr& address, const BencodedDict& handshake,
                       std::shared_ptr<TunnelCheckConnection> check, int32_t priority);
  void OnCheckFailed(TunnelCheckConnection* check, const DataPipeError& error);
  // Whether the link of connection to address stays encrypted: never
  // in-process; always with lan_encrypt_data; else unless the address is on
  // the LAN.
  bool RequiresEncryption(const SockAddr& address, const DataPipe& connection) const;
  // "cm" (absent or empty: none) and bit 2 of "cf".
  void ReadClusterKeys(const BencodedDict& handshake);

  // The deleter of the peer's tunnel pointers: releases a tunnel, unless its
  // chain closed by itself, which deletes the tunnel after the listener
  // heard of it.
  static void ReleaseTunnelPipe(TunnelConnection* tunnel);
  // Builds the tunnel over check's chain and starts it; empty when the
  // check's pool is paused (the caller drops the check).
  std::shared_ptr<TunnelConnection> CreateTunnel(std::shared_ptr<TunnelCheckConnection> check,
                                                 int32_t priority, const SockAddr& address,
                                                 bool unencrypted);
  // check waits on the candidate address of its remote for its first tunnel
  // bytes (a check pending on the same transport is closed).
  void AddPendingConnection(std::shared_ptr<TunnelCheckConnection> check, int32_t priority,
                            const SockAddr& address);
  void OnPendingConnectionReady(TunnelCheckConnection* check);
  // The relays of config for this peer as relay candidates, refilled with
  // the recheck interval minus seconds; relays no longer listed go. Nothing
  // for an address-only peer, one with tunnels, or with relays off.
  void AddRelayAddresses(int64_t seconds, const FolderConfig& config);
  // Takes over other (an address-only peer that turned out to be this one):
  // its new addresses, its tunnels but duplicates, its initialising tunnels,
  // the greater version, its added addresses and cluster keys.
  void MergeFrom(DiscoveryPeer& other);
  // Drops every initialising and established tunnel through OnTunnelError
  // (when the discovery starts leading its cluster).
  void DropAllTunnels();

  // Called by the base.
  void NotifyPeerFound(const SockAddr& address, TunnelConnection* tunnel, bool connectionPort);
  void NotifyPeerLost(TRANSPORT reason);
  void OnTunnelDropped(TunnelConnection* tunnel);
  const ByteVector& GetLogTag() const;

  const std::shared_ptr<FolderKey>& GetKey() const { return key_; }
  SyncDiscoveryCallback* GetOwner() const { return owner_; }
  void ClearOwner() { owner_ = nullptr; }
  PeerVersion GetVersion() const { return version_; }
  void SetVersion(PeerVersion version) { version_ = version; }
  uint8_t GetLeaderBit() const { return leaderBit_; }
  const std::optional<Scaleout::RemoteClusterID>& GetClusterId() const { return clusterId_; }
  const std::set<SockAddr>& GetAddedAddresses() const { return addedAddresses_; }
  void NoteAddedAddress(const SockAddr& address) { addedAddresses_.insert(address); }
  size_t GetInitialisingCount() const { return initialising_.size(); }
  // A tunnel still in its handshake keeps the peer alive: expiring the peer
  // under it would drop the connection the peer has just made.
  bool IsDead() const { return initialising_.empty() && BasicDiscoveryPeer::IsDead(); }

 protected:
  // Tells the owner the peer is gone (when it has an id) and lets go of
  // every tunnel and address.
  void BeforeRemove() override;

 private:
  // A tunnel started over a check's chain, until it runs.
  struct Initialising {
    TunnelConnection* tunnel;
    std::shared_ptr<TunnelConnection> shared;
  };

  void InitializeTunnel(const std::shared_ptr<TunnelCheckConnection>& check,
                        const std::shared_ptr<TunnelConnection>& tunnel);
  void OnTunnelReady(TunnelConnection* tunnel);
  bool RemoveInitialising(const TunnelConnection* tunnel);
  // The candidate address holding check, with the check's pointer moved out
  // of its entry into held; a check no address holds is a programming error
  // (reported, the check dropped): null.
  std::shared_ptr<PeerAddr> TakeCheck(TunnelCheckConnection* check, TRANSPORT* transport,
                                      std::shared_ptr<TunnelCheckConnection>* held);
  // Initiator: the tunnel_accept of check (held by its entry until now).
  void OnTunnelAccept(std::shared_ptr<TunnelCheckConnection> check, const BencodedDict& reply,
                      PeerAddr& candidate, TRANSPORT transport);
  // Initiator: the error dictionary of check.
  void OnErrorReply(std::shared_ptr<TunnelCheckConnection> check, const BencodedDict& reply,
                    const SockAddr& address);
  // Records the failed attempt, logs it and closes check.
  void FailCheck(std::shared_ptr<TunnelCheckConnection> check, const DataPipeError& error);
  // The handshake keys both sides send: "m", "v", "p", "encryption_required"
  // and the mode's keys.
  void WriteHandshake(BencodedDict& out, const char* message, bool encryption);
  bool IsDuplicate(const TunnelConnection& tunnel) const;

  std::shared_ptr<FolderKey> key_;
  ByteVector bytes_;
  SyncDiscoveryCallback* owner_;
  PeerVersion version_;
  uint8_t leaderBit_ = 0;
  std::optional<Scaleout::RemoteClusterID> clusterId_;
  std::list<Initialising> initialising_;
  bool dropInProgress_ = false;
  std::set<SockAddr> addedAddresses_;
};
