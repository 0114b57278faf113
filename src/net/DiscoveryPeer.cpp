/*
 * Carries a peer's connections from the first handshake to a working tunnel, for both ends. The
 * initiator sends "tunnel_connect" once its check is connected, and an accepting reply turns the
 * check into a tunnel; the acceptor answers and either builds the tunnel at once or parks the
 * check until data arrives. A check is taken out of its address entry before its outcome is
 * handled, so each outcome has one owner. A new tunnel waits in initialising_ until its stack is
 * ready and only then joins the peer's tunnels. Failures go to the log or the owner, and MergeFrom
 * moves all of this state between two peers.
 */
#include "net/DiscoveryPeer.h"

#include <algorithm>

#include "core/FolderConfig.h"
#include "core/FolderKey.h"
#include "core/RunContext.h"
#include "core/TransferSettings.h"
#include "core/UnexpectedErrors.h"
#include "logging/DebugOptions.h"
#include "logging/Log.h"
#include "net/ConnectionPool.h"
#include "net/DataPipeError.h"
#include "net/DataPipeInfo.h"
#include "net/DataPipeMessageThread.h"
#include "net/EncryptHandlerPipe.h"
#include "net/InterfacePriority.h"
#include "net/TunnelCheckConnection.h"
#include "net/TunnelConnectionImpl.h"
#include "net/util/NetworkInterfaces.h"
#include "util/BencEntity.h"
#include "util/ParseUtil.h"
#include "util/Random.h"

namespace {

// Tunnels of peers from this version on speak the header of version 2.
constexpr uint32_t kLastVersion1Peer = 0x0201FFFF;
// Initiators newer than this one read the acceptor's "ifp".
constexpr uint32_t kLastPeerWithoutAcceptIfp = 0x02000008;
constexpr uint32_t kDebugFeatureNoRelay = 0x8;
constexpr int64_t kRelayCheckDelay = 5;

const char* DiscoveryPeerEncryptionName(const DataPipe& pipe) {
  return pipe.GetInfo() != nullptr ? pipe.GetInfo()->GetEncryptionName() : "";
}

// "v" of a handshake: absent or empty, 1.3.0; unparseable, all bits.
PeerVersion HandshakeVersion(const BencodedDict& handshake) {
  const std::string text = handshake.GetString("v");
  if (text.empty()) return PeerVersion(DiscoveryPeer::kVersionWithoutV);
  // All bits set compares above both version limits, so an unreadable version is treated as the
  // newest and gets the version 2 tunnel.
  return PeerVersion(static_cast<uint32_t>(ParseVersionString(text)));
}

PeerID HandshakePeer(const BencodedDict& handshake) {
  return PeerID::FromBytes(handshake.GetBytes("p"));
}

// The check's own error, or, when it has none (the remote only answered
// wrongly), code: a failed attempt is never recorded as a success.
DataPipeError FailureOf(const TunnelCheckConnection& check, SYNC_ERROR code) {
  if (check.GetError().code != SE_NO_ERROR) return check.GetError();
  return DataPipeError::WithText(code, "SyncDiscovery", "");
}

// Falls back to the layer right below the check when the check names no encryption pipe. The
// result is null when that layer is something else, so callers test it before setting a bypass.
EncryptHandlerPipe* EncryptionPipeOf(TunnelCheckConnection& check) {
  if (EncryptHandlerPipe* pipe = check.GetEncryptionPipe()) return pipe;
  return dynamic_cast<EncryptHandlerPipe*>(check.GetLower());
}

}  // namespace

DiscoveryPeer::DiscoveryPeer(std::shared_ptr<RunContext> settingsRef, const PeerID& id,
                             std::shared_ptr<FolderKey> key, SyncDiscoveryCallback* owner,
                             SyncDiscoveryPeerCallback* discovery, DiscoverySettings* settings)
    : Base(std::move(settingsRef), id, discovery, settings), key_(std::move(key)), owner_(owner) {}

DiscoveryPeer::~DiscoveryPeer() = default;

const ByteVector& DiscoveryPeer::GetLogTag() const {
  return key_->GetLogTag();
}

// ---- The tunnel checks' events

void DiscoveryPeer::OnTunnelCheckData(TunnelCheckConnection* check) {
  OnPendingConnectionReady(check);
}

void DiscoveryPeer::OnTunnelCheckConnected(TunnelCheckConnection* check) {
  SendTunnelConnect(check);
}

void DiscoveryPeer::OnTunnelCheckError(TunnelCheckConnection* check, const DataPipeError& error) {
  OnCheckFailed(check, error);
}

// Writes the keys both handshakes share; the callers add what belongs to their side, such as "ifp"
// and "a".
void DiscoveryPeer::WriteHandshake(BencodedDict& out, const char* message, bool encryption) {
  out.InsertString("m", message);
  out.InsertString("v", kVersionText);
  out.InsertBytes("p", key_->GetPeerIDOrEmpty().data(), PeerID::kSize);
  // Both readers take a missing key as 1, so leaving it out would mean encryption and not plain
  // traffic.
  out.InsertInt("encryption_required", encryption ? 1 : 0);
  GetDiscovery()->WriteModeKeys(out);
}

void DiscoveryPeer::SendTunnelConnect(TunnelCheckConnection* check) {
  const SockAddr& remote = RemoteOf(*check);
  BencEntity handshake(BENC_DICT);
  WriteHandshake(handshake.AsDict(), "tunnel_connect", RequiresEncryption(remote, *check));
  handshake.AsDict().InsertInt("ifp", GetInterfacePriority(*check));
  ByteVector called;
  remote.AppendCompact(&called, true);
  handshake.AsDict().InsertByteVector("a", called);
  check->Send(handshake);
}

void DiscoveryPeer::SendTunnelAccept(TunnelCheckConnection* check, PeerVersion initiator) {
  BencEntity handshake(BENC_DICT);
  WriteHandshake(handshake.AsDict(), "tunnel_accept", RequiresEncryption(RemoteOf(*check), *check));
  // The limit itself is excluded: an initiator at 0x02000008 gets no "ifp", one at 0x02000009
  // does.
  if (initiator.Packed() > kLastPeerWithoutAcceptIfp) {
    handshake.AsDict().InsertInt("ifp", GetInterfacePriority(*check));
  }
  check->Send(handshake);
}

// The order of the tests decides: in-process connections stay plain even with the LAN setting on,
// and relayed ones are settled before the address is looked at. Plain traffic is left for an
// allowed address with the setting off.
bool DiscoveryPeer::RequiresEncryption(const SockAddr& address, const DataPipe& connection) const {
  const TRANSPORT transport = connection.GetTransport();
  if (transport == TRANSPORT::INPROC) return false;
  // A relayed connection's address is the relay's, which says nothing of
  // where the other agent is; and the relay reads what it carries.
  if (transport == TRANSPORT::PROXY || transport == TRANSPORT::PROXY_UTP3) return true;
  if (GetSettingsRef()->settings->GetBool(TransferSettings::kLanEncryptData)) return true;
  return !NetworkInterfaces::IsAddressAllowed(address);
}

// Replaces what an earlier handshake said: a missing "cm" clears the cluster id, and a missing
// "cf" gives a leader bit of 0.
void DiscoveryPeer::ReadClusterKeys(const BencodedDict& handshake) {
  const ByteVector cluster = handshake.GetBytes("cm");
  if (cluster.empty()) {
    clusterId_.reset();
  } else {
    clusterId_ = cluster;
  }
  // Reduces the flag to 0 or 1, so a "cf" of 6 gives 1 and a "cf" of 3 gives 0.
  leaderBit_ = (handshake.GetInt64("cf", 0) & 4) != 0 ? 1 : 0;
}

// Moves the check from its address entry into held, which keeps it alive while the caller works
// with the raw pointer. Null means that no address owns the check. An address can also come back
// with held still null, so a caller that uses the check must test both.
std::shared_ptr<DiscoveryPeer::PeerAddr> DiscoveryPeer::TakeCheck(
    TunnelCheckConnection* check, TRANSPORT* transport,
    std::shared_ptr<TunnelCheckConnection>* held) {
  std::shared_ptr<PeerAddr> address = FindAddressByPipe(check);
  if (address == nullptr) {
    ASSERT_FAILED();
    TunnelCheckConnection::DropFromRegistry(check);
    return nullptr;
  }
  *held = address->TakePipe(*address->FindEntryByPipe(check, transport), check);
  if (*held == nullptr) ASSERT_FAILED();
  return address;
}

void DiscoveryPeer::OnTunnelCheckReply(TunnelCheckConnection* check, const BencodedDict& reply) {
  TRANSPORT transport = TRANSPORT::UNKNOWN;
  std::shared_ptr<TunnelCheckConnection> held;
  const std::shared_ptr<PeerAddr> address = TakeCheck(check, &transport, &held);
  if (address == nullptr || held == nullptr) return;
  const std::string message = reply.GetString("m");
  if (message == "tunnel_accept") {
    OnTunnelAccept(std::move(held), reply, *address, transport);
  } else if (message == "error") {
    OnErrorReply(std::move(held), reply, address->GetAddress());
  } else {
    // Any other message counts as a failed check. The raw pointer is still valid after the move,
    // since the parameter now owns the check.
    FailCheck(std::move(held), FailureOf(*check, SE_CONNECTION_EOF));
  }
}

// Tests the remote's identity and the discovery's consent first, and changes encryption or builds
// a tunnel only after they pass. Each refusal goes through FailCheck, which records it and lets go
// of the check.
void DiscoveryPeer::OnTunnelAccept(std::shared_ptr<TunnelCheckConnection> check,
                                   const BencodedDict& reply, PeerAddr& candidate,
                                   TRANSPORT transport) {
  TunnelCheckConnection* pipe = check.get();
  // Must be set before CreateTunnel, which chooses the tunnel header by it.
  version_ = HandshakeVersion(reply);
  const PeerID remote = HandshakePeer(reply);
  Log("got accept tunnel req=%p from %04X", static_cast<void*>(pipe), ShortId(remote));
  // Kept in a local because the peer's id may be set further down. A peer found by address alone
  // has no id to compare, so the discovery is asked whether the id it learns is allowed.
  const bool learnsId = GetPeerID().IsEmpty();
  // A "p" that is not 20 bytes reads as all zero, which names no agent.
  if ((!learnsId && remote != GetPeerID()) || remote.IsEmpty()) {
    Log("Invalid remote's peerid: %H", remote.data());
    FailCheck(std::move(check), FailureOf(*pipe, SE_NET_PEER_DISALLOWED));
    return;
  }
  if (learnsId && !GetDiscovery()->IsIncomingPeerAllowed(pipe, remote)) {
    FailCheck(std::move(check), FailureOf(*pipe, SE_NET_PEER_DISALLOWED));
    return;
  }
  if (GetDiscovery()->RefuseConnection(pipe, remote, reply)) {
    FailCheck(std::move(check), FailureOf(*pipe, SE_NET_PEER_DISALLOWED));
    return;
  }
  const SockAddr& address = RemoteOf(*pipe);
  // Plain traffic needs both ends to agree: a 0 from the remote has no effect when this side
  // requires encryption, and a reply without the key counts as 1.
  const bool unencrypted =
      reply.GetInt64("encryption_required", 1) == 0 && !RequiresEncryption(address, *pipe);
  if (unencrypted) {
    if (EncryptHandlerPipe* encryption = EncryptionPipeOf(*pipe)) encryption->SetBypass();
  }
  ReadClusterKeys(reply);
  // Adds both ends' values, so with 2 here and 3 in the reply the tunnel gets 5. A reply without
  // "ifp" adds the default instead.
  const int32_t priority =
      GetInterfacePriority(*pipe) + reply.GetInt("ifp", DiscoveryPeer::kDefaultInterfacePriority);
  // Passes a copy of the shared pointer, so pipe and the address reference taken from it stay
  // valid for the rest of the method.
  std::shared_ptr<TunnelConnection> tunnel = CreateTunnel(check, priority, address, unencrypted);
  if (tunnel != nullptr) candidate.GetEntries()[transport].tunnel = std::move(tunnel);
  // Comes after CreateTunnel, so that the new tunnel, by now in initialising_, is part of what a
  // merge can carry over.
  if (learnsId) {
    SetPeerID(remote);
    GetDiscovery()->MergePeer(this);
  }
}

// Only a "disallowed" error is looked at further, since it carries the id of the agent that
// answered. Another agent's id rules out this one address, while the expected id means the peer
// itself refuses and everything is cleared.
void DiscoveryPeer::OnErrorReply(std::shared_ptr<TunnelCheckConnection> check,
                                 const BencodedDict& reply, const SockAddr& candidate) {
  const DataPipeError error = TunnelCheckConnection::ErrorFromDict(reply);
  if (error.code != SE_NET_PEER_DISALLOWED) {
    FailCheck(std::move(check), error);
    return;
  }
  // Copied and not referenced, because the reset on the next line may destroy the check that holds
  // the address.
  const SockAddr remoteAddress = RemoteOf(*check);
  check.reset();
  // Without an id of its own the peer cannot tell whether the refusing agent is the one it wanted,
  // so it stops here.
  if (GetPeerID().IsEmpty()) return;
  const PeerID remote = HandshakePeer(reply);
  if (remote.IsEmpty()) {
    ASSERT_FAILED();
    return;
  }
  if (remote != GetPeerID()) {
    Log("address %A belongs to peer %04X", &remoteAddress, ShortId(remote));
    for (const std::shared_ptr<PeerAddr>& address : GetAddresses()) {
      // Compares with the candidate's address, so the peer's other addresses stay available for
      // further attempts.
      if (address->GetAddress() == candidate) address->Exhaust();
    }
    return;
  }
  Log("tunnels disallowed by peer");
  // The refusal came from the agent itself, so its other addresses and tunnels are given up as
  // well.
  ClearAddressesAndTunnels(true);
}

// Owns the check for the length of the call, which keeps the address reference valid until the log
// line is written; the reference is released on return.
void DiscoveryPeer::FailCheck(std::shared_ptr<TunnelCheckConnection> check,
                              const DataPipeError& error) {
  const SockAddr& address = RemoteOf(*check);
  const std::string text = error.ToString();
  GetLog()->RecordError(address, check->GetTransport(), error.code, text);
  Log("failed to open tunnel[%p] to %A/%s - error: %s enc: %s, tunnels: %u",
      static_cast<void*>(check.get()), &address, check->GetTransportName(), text.c_str(),
      DiscoveryPeerEncryptionName(*check), static_cast<uint32_t>(GetTunnels().Count()));
}

// Takes address and transport from the candidate entry and not from the connection. It never
// dereferences held, so unlike the reply handler it needs no test of it: held only keeps the check
// alive until the owner has been told.
void DiscoveryPeer::OnCheckFailed(TunnelCheckConnection* check, const DataPipeError& error) {
  TRANSPORT transport = TRANSPORT::UNKNOWN;
  std::shared_ptr<TunnelCheckConnection> held;
  const std::shared_ptr<PeerAddr> address = TakeCheck(check, &transport, &held);
  if (address == nullptr) return;
  const std::string text = error.ToString();
  GetLog()->RecordError(address->GetAddress(), transport, error.code, text);
  if (owner_ != nullptr) {
    owner_->OnConnectionError(GetPeerID(), address->GetAddress(), transport, error.code, text);
  }
}

// ---- Tunnels

void DiscoveryPeer::ReleaseTunnelPipe(TunnelConnection* tunnel) {
  // A chain that closed by itself deletes its top pipe from the core queue.
  if (tunnel->GetState() != DataPipe::kClosed) tunnel->DeletePipePtr();
}

std::shared_ptr<TunnelConnection> DiscoveryPeer::CreateTunnel(
    std::shared_ptr<TunnelCheckConnection> check, int32_t priority, const SockAddr& address,
    bool unencrypted) {
  const int64_t timeout = GetSettingsRef()->settings->GetInt(TransferSettings::kNetDefaultTimeout);
  ConnectionPool* pool = check->GetPool();
  // A stopped pool takes no new tunnel. Callers that store the result must expect null, and then
  // leave the entry's tunnel as it was.
  if (!pool->IsRunning()) return nullptr;
  const TunnelConnection::Peers peers{GetPeerID(), key_->GetPeerIDOrEmpty(), version_.Packed()};
  // A reference into the check's own configuration, valid because the check parameter is held
  // throughout the call.
  DataPipeMessageThreadConfig& config = check->GetConfig();
  // Starts the id counter of each tunnel at a random value and not at a fixed one.
  uint32_t seed = 0;
  RandomBytes(&seed, sizeof seed);
  TunnelConnection* made = nullptr;
  // The limit belongs to version 1: a peer at 0x0201FFFF gets the old header, one at 0x02020000
  // the new one. version_ must therefore already hold what the remote's handshake said.
  if (version_.Packed() > kLastVersion1Peer) {
    auto* tunnel = new TunnelConnectionImpl<TunnelConnectionVersion2Traits>(
        pool, config, GetSettingsRef(), peers, this, timeout, priority, address, unencrypted);
    tunnel->SeedIdCounter(seed);
    made = tunnel;
  } else {
    auto* tunnel = new TunnelConnectionImpl<TunnelConnectionVersion1Traits>(
        pool, config, GetSettingsRef(), peers, this, timeout, priority, address, unencrypted);
    tunnel->SeedIdCounter(seed);
    made = tunnel;
  }
  // The last reference does not delete the tunnel directly but calls ReleaseTunnelPipe, which
  // leaves a closed chain to its own deletion.
  std::shared_ptr<TunnelConnection> tunnel(made, ReleaseTunnelPipe);
  Log("check %p -> tunnel %p", static_cast<void*>(check.get()), static_cast<void*>(made));
  InitializeTunnel(check, tunnel);
  return tunnel;
}

void DiscoveryPeer::InitializeTunnel(const std::shared_ptr<TunnelCheckConnection>& check,
                                     const std::shared_ptr<TunnelConnection>& tunnel) {
  // Listed before the stack is started, so the completion finds its entry however early it runs.
  // This entry also keeps the tunnel alive when the caller drops the returned pointer, as
  // OnTunnelConnect does.
  initialising_.push_back(Initialising{tunnel.get(), tunnel});
  // The completion finds the peer through the tunnel's listener, which a
  // merge re-points; a weak reference, since a tunnel that fails first drops
  // the completion on its network thread.
  std::weak_ptr<TunnelConnection> weak = tunnel;
  tunnel->StackInitialized(check, [weak] {
    std::shared_ptr<TunnelConnection> ready = weak.lock();
    if (ready == nullptr) return;
    // The cast gives null when the listener is gone or is not a peer of this type, and the
    // completion then does nothing.
    if (auto* peer = dynamic_cast<DiscoveryPeer*>(ready->GetListener())) {
      peer->OnTunnelReady(ready.get());
    }
  });
}

void DiscoveryPeer::OnTunnelReady(TunnelConnection* tunnel) {
  auto found = std::find_if(initialising_.begin(), initialising_.end(),
                            [tunnel](const Initialising& item) { return item.tunnel == tunnel; });
  // A tunnel that failed or was removed while its stack was starting is no longer listed, so a
  // late completion is ignored.
  if (found == initialising_.end()) return;
  // Moved out before the erase, which would otherwise drop what may be the last reference. The
  // tunnel joins the peer's list before the owner hears of it, so the owner finds it there.
  std::shared_ptr<TunnelConnection> ready = std::move(found->shared);
  initialising_.erase(found);
  AddTunnel(ready);
  if (owner_ != nullptr) owner_->OnTunnelReady(ready.get());
}

bool DiscoveryPeer::RemoveInitialising(const TunnelConnection* tunnel) {
  auto found = std::find_if(initialising_.begin(), initialising_.end(),
                            [tunnel](const Initialising& item) { return item.tunnel == tunnel; });
  if (found == initialising_.end()) return false;
  initialising_.erase(found);
  return true;
}

void DiscoveryPeer::OnTunnelError(TunnelConnection* tunnel) {
  // Kept for the call: the lists may hold the last references.
  std::shared_ptr<TunnelConnection> kept;
  // A failing tunnel can be in either list, depending on whether its stack was ready, so both are
  // searched.
  for (const Initialising& item : initialising_) {
    if (item.tunnel == tunnel) kept = item.shared;
  }
  for (const std::shared_ptr<TunnelConnection>& listed : GetTunnels()) {
    if (listed.get() == tunnel) kept = listed;
  }
  RemoveInitialising(tunnel);
  // Read before the base class handles the error, while the list still shows which tunnel was in
  // use.
  const bool wasBest = GetTunnels().Best() == tunnel;
  const DataPipeError error = tunnel->GetError();
  if (error.code != SE_NO_ERROR && owner_ != nullptr) {
    const std::string text = error.ToString();
    owner_->OnConnectionError(GetPeerID(), tunnel->GetRemoteAddress(), tunnel->GetTransport(),
                              error.code, text);
    // The owner hears of a failing best tunnel twice: as a connection error like any other, and as
    // the loss of the best one.
    if (wasBest) {
      owner_->OnBestTunnelError(GetPeerID(), tunnel->GetRemoteAddress(), tunnel->GetTransport(),
                                error.code, text);
    }
  }
  Base::OnTunnelError(tunnel);
  // A plain close, an end of stream, or a timeout on a tunnel that was not the best is routine.
  // The same timeout on the best tunnel is reported as unexpected.
  const bool expected = error.code == SE_NO_ERROR || error.code == SE_CONNECTION_EOF ||
                        (error.code == SE_NET_TIMEOUT && !wasBest);
  if (!expected) UnexpectedErrors::Check(UnexpectedErrors::kTunnel);
}

bool DiscoveryPeer::OnTunnelSocketAccepted(TunnelConnection*, TunnelledSocket* socket,
                                           TunnelCommand command) {
  if (owner_ == nullptr) return false;
  return owner_->OnTunnelSocketAcceptedNT(GetPeerID(), version_, socket, command);
}

void DiscoveryPeer::OnTunnelDropped(TunnelConnection* tunnel) {
  RemoveInitialising(tunnel);
  // DropAllTunnels closes tunnels on purpose, so these closes are not recorded and do not replace
  // earlier results in the log.
  if (!dropInProgress_) {
    GetLog()->RecordError(tunnel->GetRemoteAddress(), tunnel->GetTransport(),
                          tunnel->GetError().code, tunnel->GetError().ToString());
  }
  if (tunnel->GetTransport() == TRANSPORT::UNKNOWN) ASSERT_FATAL();
  // Clears the candidate's reference to the tunnel. A tunnel built on the encrypted accept path is
  // not stored in an entry there, so finding none is normal.
  for (const std::shared_ptr<PeerAddr>& address : GetAddresses()) {
    if (PeerAddr::Entry* entry = address->FindEntryByTunnel(tunnel)) {
      entry->tunnel.reset();
      break;
    }
  }
}

void DiscoveryPeer::DropAllTunnels() {
  dropInProgress_ = true;
  // Collected first because OnTunnelError removes tunnels from both lists, which would break a
  // loop running over them.
  std::vector<TunnelConnection*> tunnels;
  for (const Initialising& item : initialising_) tunnels.push_back(item.tunnel);
  for (const std::shared_ptr<TunnelConnection>& tunnel : GetTunnels()) {
    tunnels.push_back(tunnel.get());
  }
  for (TunnelConnection* tunnel : tunnels) OnTunnelError(tunnel);
  dropInProgress_ = false;
}

// ---- Pending connections

void DiscoveryPeer::AddPendingConnection(std::shared_ptr<TunnelCheckConnection> check,
                                         int32_t priority, const SockAddr& address) {
  // Without a candidate to hold it the check has no owner, so returning here releases it.
  const std::shared_ptr<PeerAddr> candidate = AddAddress(RemoteOf(*check), false);
  if (candidate == nullptr) return;
  TunnelCheckConnection* pipe = check.get();
  // A check already pending on the transport is closed by its release.
  candidate->GetEntries()[pipe->GetTransport()].pending = std::move(check);
  // Goes through the raw pointer because the entry now owns the check. The check is attached only
  // after it is stored, so an event for it can find its address.
  pipe->AttachToPeer(this, static_cast<uint32_t>(priority), address);
}

void DiscoveryPeer::OnPendingConnectionReady(TunnelCheckConnection* check) {
  TRANSPORT transport = TRANSPORT::UNKNOWN;
  std::shared_ptr<TunnelCheckConnection> held;
  const std::shared_ptr<PeerAddr> address = TakeCheck(check, &transport, &held);
  if (address == nullptr || held == nullptr) return;
  // The priority was handed to AttachToPeer as uint32_t and is cast back here, so a negative value
  // survives: -1 becomes 0xFFFFFFFF and then -1 again.
  std::shared_ptr<TunnelConnection> tunnel = CreateTunnel(
      held, static_cast<int32_t>(held->GetPeerValue()), held->GetRemoteAddress(), false);
  if (tunnel != nullptr) address->GetEntries()[transport].tunnel = std::move(tunnel);
}

// ---- The acceptor's answer

void DiscoveryPeer::OnTunnelConnect(const SockAddr& address, const BencodedDict& handshake,
                                    std::shared_ptr<TunnelCheckConnection> check,
                                    int32_t priority) {
  TunnelCheckConnection* pipe = check.get();
  // The connection's own remote decides, not the "a" the remote sent.
  const bool encrypted = handshake.GetInt64("encryption_required", 1) == 1 ||
                         RequiresEncryption(RemoteOf(*pipe), *pipe);
  if (encrypted) {
    // The answer is written before the tunnel takes over the connection. version_ must already be
    // the initiator's, since it decides both the "ifp" key here and the tunnel's header.
    SendTunnelAccept(pipe, version_);
    CreateTunnel(std::move(check), priority, address, false);
    return;
  }
  if (EncryptHandlerPipe* encryption = EncryptionPipeOf(*pipe)) {
    // Set before the answer is sent: the answer is the next write and still goes out encrypted,
    // and only what follows is plain. Set afterwards, the bypass would begin one write too late
    // for the remote.
    encryption->SetBypassAfterNextWrite();
  }
  Log("sent accept tunnel to req=%p, added pending connection", static_cast<void*>(pipe));
  SendTunnelAccept(pipe, version_);
  // No tunnel is built yet. The check waits in its candidate entry until the initiator's first
  // data leads to OnPendingConnectionReady.
  AddPendingConnection(std::move(check), priority, address);
}

// ---- Found and lost

void DiscoveryPeer::NotifyPeerFound(const SockAddr& address, TunnelConnection* tunnel,
                                    bool connectionPort) {
  if (owner_ == nullptr) return;
  // Uses the cluster id and leader bit as last read from a handshake, so those keys have to be
  // read before the peer is announced.
  const SyncPeerType type = GetDiscovery()->GetPeerType(clusterId_, leaderBit_);
  owner_->OnPeerFound(GetPeerID(), clusterId_, address, tunnel->GetTransport(), version_, bytes_,
                      tunnel, type, connectionPort);
}

void DiscoveryPeer::NotifyPeerLost(TRANSPORT reason) {
  // A peer that had its tunnel when a tracker listed it was given no relay
  // candidates, and a relay joins two agents only once both have asked it:
  // without them the peer could not be reached through a relay until the
  // next tracker reply, up to 300 seconds later. They are made due 5 seconds
  // after a lost direct tunnel, as tracker-given ones are. Before the owner
  // hears of the loss: its answer may end the discovery (a speed test does).
  if (const FolderConfig* config = GetDiscovery()->GetRelayConfiguration(); config != nullptr) {
    AddRelayAddresses(0, *config);
  }
  // A peer that never learned its id is not reported as lost, as the owner would have nothing to
  // identify it by.
  if (GetPeerID().IsSet() && owner_ != nullptr) owner_->OnPeerLost(GetPeerID());
  RefillAddresses(reason);
}

void DiscoveryPeer::BeforeRemove() {
  if (GetPeerID().IsSet() && owner_ != nullptr) owner_->OnPeerLost(GetPeerID());
  // Nothing may reach a peer that is about to be deleted.
  for (const Initialising& item : initialising_) item.tunnel->TakeListener(false);
  for (const std::shared_ptr<TunnelConnection>& tunnel : GetTunnels()) {
    tunnel->TakeListener(false);
  }
  // Once these references are gone, a completion still on its way may fail to lock its weak
  // pointer and then ends without effect.
  initialising_.clear();
  ClearAddressesAndTunnels(true);
}

// ---- Relays

void DiscoveryPeer::AddRelayAddresses(int64_t seconds, const FolderConfig& config) {
  // The relay group is chosen by the peer's id, so a peer without one cannot have relay
  // candidates, and one that has a tunnel does not get them.
  if (GetPeerID().IsEmpty() || !GetTunnels().Empty()) return;
  if (!GetSettingsRef()->settings->GetBool(TransferSettings::kFolderDefaultsUseRelay) ||
      IsFeatureEnabled(kDebugFeatureNoRelay)) {
    return;
  }
  const ServerAddressList::Group& group = config.PickRelayGroup(key_, GetPeerID());
  // Relays named by host text are resolved elsewhere; AddRelayAddress
  // refuses the empty address of an unresolved one.
  for (const ConfigAddress& relay : group.addresses) {
    // A larger seconds lowers the value passed on: 0 gives the full recheck interval, 5 gives five
    // less.
    AddRelayAddress(relay.GetSockAddr(), GetRecheckInterval() - seconds);
  }
  Addresses& addresses = MutableAddresses();
  // Runs after the loop so that the relays just added or renewed can be told from older ones.
  // Relay candidates not marked as refilled go; candidates of other kinds stay.
  addresses.remove_if([](const std::shared_ptr<PeerAddr>& address) {
    return address->GetKind() == PeerAddr::kRelay && !address->WasRefilled();
  });
}

// ---- Merging

bool DiscoveryPeer::IsDuplicate(const TunnelConnection& tunnel) const {
  for (const std::shared_ptr<TunnelConnection>& own : GetTunnels()) {
    // An unset address on either side matches anything, so the remaining fields decide then.
    const bool sameAddress = !own->GetRemoteAddress().IsSet() ||
                             !tunnel.GetRemoteAddress().IsSet() ||
                             own->GetRemoteAddress() == tunnel.GetRemoteAddress();
    // All four must agree. Two tunnels to the same peer and address that differ only in metric are
    // both kept.
    if (own->GetConnectionOrder() == tunnel.GetConnectionOrder() &&
        own->GetMetric() == tunnel.GetMetric() && own->GetRemotePeer() == tunnel.GetRemotePeer() &&
        sameAddress) {
      return true;
    }
  }
  return false;
}

// Takes over the other peer's candidates, tunnels and unfinished tunnels, re-pointing each to this
// peer so that later events arrive here. What this peer already has is not taken twice.
void DiscoveryPeer::MergeFrom(DiscoveryPeer& other) {
  Log("Merge peer");
  Addresses theirs;
  // Empties the other peer's list at once, so no candidate is reachable from both peers during the
  // move.
  theirs.swap(other.MutableAddresses());
  for (std::shared_ptr<PeerAddr>& address : theirs) {
    // A candidate for an address this peer already has stays in theirs, which drops its reference
    // when the method ends.
    if (HasAddress(address->GetAddress())) continue;
    for (auto& [transport, entry] : address->GetEntries()) {
      // Checks under way are re-pointed before the candidate is adopted. Otherwise their reply
      // would go to the other peer, which no longer holds the address and would not find them.
      if (entry.check != nullptr) entry.check->SetCallback(this);
      if (entry.pending != nullptr) entry.pending->SetCallback(this);
    }
    AdoptAddress(std::move(address));
  }
  // A copy, because TakeTunnel changes the list being walked; it also keeps each tunnel alive
  // while it belongs to neither peer.
  std::vector<std::shared_ptr<TunnelConnection>> tunnels(other.GetTunnels().begin(),
                                                         other.GetTunnels().end());
  for (const std::shared_ptr<TunnelConnection>& tunnel : tunnels) {
    const char* encryption = DiscoveryPeerEncryptionName(*tunnel);
    if (IsDuplicate(*tunnel)) {
      Log("Ignored tunnel[%p] to %A/%s(%s) - out: %d, total tunnels: %u",
          static_cast<void*>(tunnel.get()), &tunnel->GetRemoteAddress(), tunnel->GetTransportName(),
          encryption, tunnel->IsOutgoing() ? 1 : 0, static_cast<uint32_t>(GetTunnels().Count()));
      // A duplicate is not taken, so it remains with the other peer, still listening to that one.
      continue;
    }
    // Taken from the other peer first, then re-pointed, then inserted, so the tunnel is never
    // listed by both.
    other.TakeTunnel(tunnel.get());
    tunnel->SetListener(this);
    InsertTunnel(tunnel);
    Log("Merged tunnel[%p] to %A/%s(%s) - out: %d, total tunnels: %u",
        static_cast<void*>(tunnel.get()), &tunnel->GetRemoteAddress(), tunnel->GetTransportName(),
        encryption, tunnel->IsOutgoing() ? 1 : 0, static_cast<uint32_t>(GetTunnels().Count()));
  }
  // Listener and list entry have to move together: the completion finds the peer through the
  // listener, and that peer then looks for the tunnel in its own initialising_.
  for (Initialising& item : other.initialising_) {
    item.tunnel->SetListener(this);
    initialising_.push_back(std::move(item));
  }
  other.initialising_.clear();
  // The higher version wins, so merging with a peer that has seen only an older handshake does not
  // lower it.
  version_ = std::max(version_, other.version_);
  // Chosen once, after all tunnels are in, since any of those taken over may be better than the
  // current one.
  UpdateBestTunnel();
  addedAddresses_.insert(other.addedAddresses_.begin(), other.addedAddresses_.end());
  // Cluster id and leader bit are taken as a pair from the other peer, even when its cluster id is
  // unset.
  clusterId_ = other.clusterId_;
  leaderBit_ = other.leaderBit_;
}
