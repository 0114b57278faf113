// The transfer's peers as its folder discovery reports them: the registry
// (found peers registered, refreshed, sorted and aliased), lost peers,
// connection errors, counters, expiry and removal.

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/CoreClock.h"
#include "core/FolderKey.h"
#include "core/SettingsRecords.h"
#include "core/SyncPeer.h"
#include "core/TransferSettings.h"
#include "fs/SyncFilesController.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "net/Transport.h"
#include "net/util/SockAddr.h"
#include "scale/ClusterTransfer.h"
#include "shared-locks/SharedLocksServer.h"
#include "transfer/BaseTransfer.h"
#include "transfer/TransferLocksHost.h"

namespace {

// Keeps the transfer's peer list in step with what discovery reports. A report runs through
// OnPeerFound into AddOrUpdatePeer, which reuses, replaces or creates the peer and recounts, and
// the connected event follows once that is done. A lost peer stays in the list, so a later report
// can pick up the same object, until ExpirePeers drops it for being unseen too long. The reference
// and shared-locks lists set flags on the peers, and RecountPeers derives the counters from those
// flags and from who is online.
const char* DiscoveredPeerTypeName(SyncPeerType type) {
  static const char* const kNames[] = {"sibling leader", "a sibling", "cluster leader",
                                       "cluster member", "peer",      "torrent helper dst"};
  return type < sizeof(kNames) / sizeof(kNames[0]) ? kNames[type] : "peer";
}

// Both above the own cluster, or the same: the peer object may be kept.
bool DiscoveredTypesCompatible(SyncPeerType a, SyncPeerType b) {
  return (a > SyncPeerTypes::kOwnCluster && b > SyncPeerTypes::kOwnCluster) || a == b;
}

// An empty list matches nobody, so with no identifiers configured the flags set from this result
// come out false.
bool ListMatches(const std::vector<PeerOrClusterID>& list, const PeerID& id) {
  return std::any_of(list.begin(), list.end(),
                     [&](const PeerOrClusterID& item) { return item.Matches(id); });
}

// The lookups return references, so "not found" needs a null pointer that outlives the call; this
// static is it.
const std::shared_ptr<SyncPeer>& NoPeer() {
  static const std::shared_ptr<SyncPeer> kNone;
  return kNone;
}

}  // namespace

void BaseTransfer::OnPeerFound(const PeerID& id,
                               const std::optional<Scaleout::RemoteClusterID>& cluster,
                               const SockAddr& address, TRANSPORT transport, PeerVersion version,
                               const ByteVector& bytes, TunnelConnection* /*tunnel*/,
                               SyncPeerType type, bool connectionPort) {
  // Without a files controller the whole report is dropped, the offer to the cluster at the end
  // included.
  if (filesController == nullptr) return;
  if (folderDiscovery_ != nullptr) {
    // The packed version holds the major number in the top 8 bits, the minor in the next 8 and the
    // build in the low 16: 0x02070110 prints as 2.7.272.
    const uint32_t packed = version.Packed();
    char versionText[32];
    snprintf(versionText, sizeof(versionText), "%u.%u.%u", packed >> 24, (packed >> 16) & 0xff,
             packed & 0xff);
    // A peer is found once while it stays online; each later report (a new
    // best tunnel, or its listening port learnt after the connection's) says
    // where it is now.
    const std::shared_ptr<SyncPeer>& known = FindPeer(id);
    // The reference points into peers_ or at the shared null, so it is read only here, before
    // AddOrUpdatePeer can add or remove entries and leave it dangling.
    const bool found = known == nullptr || !known->IsOnline() ||
                       !DiscoveredTypesCompatible(known->GetPeerType(), type);
    const char* const port = connectionPort ? " (its connection's port)" : "";
    if (found) {
      LogDebug(LogCategory::kNetwork, "SF[%R] [%04X]: Found %s %H %A%s transport:%s version: %s",
               &GetLogTag(), id.ShortTag(), DiscoveredPeerTypeName(type), id.data(), &address, port,
               TransportToString(transport), versionText);
    } else {
      LogDebug(LogCategory::kNetwork, "SF[%R] [%04X]: %s %H now at %A%s transport:%s version: %s",
               &GetLogTag(), id.ShortTag(), DiscoveredPeerTypeName(type), id.data(), &address, port,
               TransportToString(transport), versionText);
    }
    bool announce = false;
    std::shared_ptr<SyncPeer> peer =
        AddOrUpdatePeer(id, cluster, address, transport, version, bytes, type, announce);
    // Each report is a new best tunnel: connections opened on the old one
    // move over.
    peer->SwitchTunnels();
    SetupPeerStateTask(peer);
    // Fired last, so listeners meet a peer that is already registered, counted and through
    // SetupPeerStateTask.
    if (announce) FirePeerConnected(peer);
  }
  // Runs even when the transfer has no folder discovery; in that case it is all the report leads
  // to.
  OfferClusterPeer(id, cluster, type);
}

// Returns the registered peer for the id and sets announce when the peer is new or its address
// differs. A repeat report with the same address refreshes the peer but leaves announce false.
std::shared_ptr<SyncPeer> BaseTransfer::AddOrUpdatePeer(
    const PeerID& id, const std::optional<Scaleout::RemoteClusterID>& cluster,
    const SockAddr& address, TRANSPORT transport, const PeerVersion& version,
    const ByteVector& bytes, SyncPeerType type, bool& announce) {
  announce = false;
  // A copy, not a reference: RemovePeer and push_back below both change the vector the lookup
  // points into.
  std::shared_ptr<SyncPeer> peer = FindPeer(id);
  const bool reference = ListMatches(referencePeers_, id);
  const bool locksServer = ListMatches(sharedLocksServers_, id);
  // An object of an incompatible type cannot be converted, so it is removed and the code below
  // builds a fresh one under the same id.
  if (peer != nullptr && !DiscoveredTypesCompatible(peer->GetPeerType(), type)) {
    RemovePeer(id);
    peer.reset();
  }
  if (peer != nullptr) {
    peer->SetPriorityServer(reference);
    peer->SetSharedLocksServer(locksServer);
    const int32_t priority = peer->GetPriority();
    // The old address, version and priority are all read before SetAddress, which is handed the
    // new values; afterwards there would be nothing to compare with.
    if (!(peer->GetAddress() == address)) {
      peer->fullAvailabilityTime = 0;
      announce = true;
    }
    const bool versionChanged = !(peer->GetPeerVersion() == version);
    peer->SetAddress(address, transport, version, bytes, type);
    if (versionChanged) {
      listeners_.Fire(&SyncCoreListener::OnPeerInfoChanged, this, peer.get(), false);
    }
    // Sorting is skipped unless SetAddress moved the priority, since the list is otherwise left as
    // it was.
    if (peer->GetPriority() != priority) SortPeers();
  } else {
    peer = SyncPeer::Create(settings, id, this, type, cluster ? &*cluster : nullptr);
    // The flags and address are set before the peer enters the list, so that SortPeers places it
    // by its final priority.
    peer->SetPriorityServer(reference);
    peer->SetSharedLocksServer(locksServer);
    peer->SetAddress(address, transport, version, bytes, type);
    AddPeerAlias(id);
    peers_.push_back(peer);
    SortPeers();
    announce = true;
    everConnected = true;
  }
  peer->UpdateLastSeen();
  // Needed on both paths: a known peer may have just come back online or had its flags changed.
  RecountPeers();
  return peer;
}

// Highest priority first. The comparison must stay strict for std::sort, and peers of equal
// priority may end up in any order.
void BaseTransfer::SortPeers() {
  std::sort(peers_.begin(), peers_.end(),
            [](const std::shared_ptr<SyncPeer>& a, const std::shared_ptr<SyncPeer>& b) {
              return a->GetPriority() > b->GetPriority();
            });
}

// A linear search by full id. The reference returned is good only until peers_ changes; a caller
// that goes on to change the list must copy the pointer.
const std::shared_ptr<SyncPeer>& BaseTransfer::FindPeer(const PeerID& id) const {
  for (const std::shared_ptr<SyncPeer>& peer : peers_) {
    if (peer->GetPeerID() == id) return peer;
  }
  return NoPeer();
}

const std::shared_ptr<SyncPeer>& BaseTransfer::FindPeerOrAlias(const PeerID& id) const {
  const std::shared_ptr<SyncPeer>& peer = FindPeer(id);
  if (peer != nullptr) return peer;
  // The alias leads to a full id that is looked up again, so an entry whose peer has gone yields
  // the null peer, not a stale object.
  const auto alias = peerAliases_.find(id.WithSuffixOf());
  return alias != peerAliases_.end() ? FindPeer(alias->second) : NoPeer();
}

void BaseTransfer::AddPeerAlias(const PeerID& id) {
  // When two ids share a suffix the latest one added takes the entry.
  peerAliases_[id.WithSuffixOf()] = id;
}

void BaseTransfer::RemovePeerAlias(const PeerID& id) {
  const auto alias = peerAliases_.find(id.WithSuffixOf());
  // Another peer with the same last ten bytes keeps its entry.
  if (alias != peerAliases_.end() && alias->second == id) peerAliases_.erase(alias);
}

// Only takes the peer out: no event is fired and no counter updated, which is left to the caller.
// An unknown id does nothing.
void BaseTransfer::RemovePeer(const PeerID& id) {
  const auto it =
      std::find_if(peers_.begin(), peers_.end(),
                   [&](const std::shared_ptr<SyncPeer>& p) { return p->GetPeerID() == id; });
  if (it == peers_.end()) return;
  LogDebug(LogCategory::kNetwork, "SF[%R] [%04X]: Peer removed", &GetLogTag(), id.ShortTag());
  (*it)->stateSyncTask.reset();
  // The peer lets go of the transfer.
  (*it)->Detach();
  RemovePeerAlias(id);
  *it = std::move(peers_.back());
  peers_.pop_back();
}

namespace {

// The identifiers of a ";"-separated setting text; empty items are skipped
// silently, others that name nothing with a debug line.
std::vector<PeerOrClusterID> ReadIdentifierList(const ByteVector& logTag, const std::string& text) {
  std::vector<PeerOrClusterID> list;
  size_t start = 0;
  // The bound is inclusive and the end is capped at the text's size, so the last item needs no
  // ";". For "a;;b" the passes start at 0, 2 and 3 and give "a", an empty item and "b"; the next
  // start, 5, is past size 4 and ends the loop.
  while (start <= text.size()) {
    const size_t end = std::min(text.find(';', start), text.size());
    const std::string item = text.substr(start, end - start);
    start = end + 1;
    if (item.empty()) continue;
    std::optional<PeerOrClusterID> id = PeerOrClusterID::FromString(item);
    if (!id) {
      LogDebug(LogCategory::kCore, "SF[%R]: skipping \"%s\": not a peer or cluster id", &logTag,
               item.c_str());
      continue;
    }
    list.push_back(std::move(*id));
  }
  return list;
}

}  // namespace

void BaseTransfer::ApplyReferencePeers(const std::string& text) {
  // Empty before and after: nothing to clear, so no statistics run or recount is triggered.
  if (text.empty() && referencePeers_.empty()) return;
  selfReference_ = false;
  referencePeers_.clear();
  const PeerID self = folderKey ? folderKey->GetPeerIDOrEmpty() : PeerID();
  for (PeerOrClusterID& id : ReadIdentifierList(GetLogTag(), text)) {
    // This agent's own id is remembered in selfReference_ but kept out of the list, so
    // priorityPeersConfigured counts only the others.
    if (id.Matches(self)) {
      selfReference_ = true;
    } else {
      referencePeers_.push_back(std::move(id));
    }
  }
  // A peer without its address keeps its flag until it is found again.
  for (const std::shared_ptr<SyncPeer>& peer : peers_) {
    if (peer->IsOnline()) peer->SetPriorityServer(ListMatches(referencePeers_, peer->GetPeerID()));
  }
  if (statsTask_ != nullptr) statsTask_->Schedule("ApplyReferencePeers");
  // The configured count is taken from the list's size, so it changes even when no peer is online.
  RecountPeers();
}

void BaseTransfer::ApplySharedLocksServers(const std::string& text) {
  if (text.empty() && sharedLocksServers_.empty()) return;
  sharedLocksServers_ = ReadIdentifierList(GetLogTag(), text);
  const PeerID self = folderKey ? folderKey->GetPeerIDOrEmpty() : PeerID();
  // Unlike the reference list, this one keeps the agent's own id, which therefore counts in
  // locksServersConfigured.
  ownLocksServer_ = ListMatches(sharedLocksServers_, self);
  // One server serves a folder's locks; more are used as they are.
  ASSERT_OR_REPORT(sharedLocksServers_.size() <= 1);
  for (const std::shared_ptr<SyncPeer>& peer : peers_) {
    peer->SetSharedLocksServer(ListMatches(sharedLocksServers_, peer->GetPeerID()));
  }
  // Applying the list again while this agent stays named keeps the running
  // server and its locks.
  if (ownLocksServer_ && filesController != nullptr &&
      SettingsLevel().GetBool(TransferSettings::kSharedLocks)) {
    if (sharedLocksServer_ == nullptr) {
      sharedLocksServer_ = std::make_unique<TransferLocksHost>(*this);
    }
  } else {
    // Reached when the agent is no longer named, the setting is off or there is no files
    // controller; any of these ends a running server.
    sharedLocksServer_.reset();
  }
  if (filesController != nullptr) RecountPeers();
}

// Null whenever no host is running, so callers have to check the result.
std::shared_ptr<SharedLocksServer> BaseTransfer::GetSharedLocksServer() const {
  return sharedLocksServer_ != nullptr ? sharedLocksServer_->GetServer() : nullptr;
}

void BaseTransfer::OnSharedLocksSettingChanged(bool value) {
  // A repeated "on" keeps the running server.
  if (value && ownLocksServer_) {
    if (sharedLocksServer_ == nullptr) {
      sharedLocksServer_ = std::make_unique<TransferLocksHost>(*this);
    }
    return;
  }
  // Also reached by an "on" when the list does not name this agent, so a host exists only while
  // both hold.
  sharedLocksServer_.reset();
}

void BaseTransfer::OnPeerLost(const PeerID& id) {
  // Only a peer the transfer knew: anyone on the LAN can make the discovery
  // take and drop ids by the thousand.
  const std::shared_ptr<SyncPeer> peer = FindPeer(id);
  if (peer == nullptr) return;
  LogDebug(LogCategory::kNetwork, "SF[%R] [%04X]: peer lost", &GetLogTag(), id.ShortTag());
  // Listeners are told before the address is dropped, so they can still read where the peer was;
  // the recount comes after, once the peer's state has changed.
  FirePeerDisconnected(peer);
  peer->OnAddressLost();
  RecountPeers();
}

void BaseTransfer::OnConnectionError(const PeerID& id, const SockAddr& /*address*/,
                                     TRANSPORT /*transport*/, SYNC_ERROR code,
                                     const std::string& text) {
  if (code == SE_ENC_FORBIDDEN_BY_REMOTE) {
    LogDebug(LogCategory::kCore,
             "SF[%R]: Access to the peer \"%H\" has been denied, access certificate was revoked "
             "by the owner",
             &GetLogTag(), id.data());
  } else if (code != SE_NET_TUNNEL_COMPRESSION_MISCONFIG) {
    // Only the two codes tested above become a peer's error; every other connection error ends
    // here without a trace.
    return;
  }
  const std::shared_ptr<SyncPeer>& peer = FindPeer(id);
  // A retry that fails with the same code is reported once; a different code replaces it and is
  // reported again.
  if (peer == nullptr || peer->GetLastError() == code) return;
  peer->SetLastError(code);
  peer->SetLastErrorMessage(code == SE_ENC_FORBIDDEN_BY_REMOTE
                                ? "Access denied. Certificate was revoked by the owner."
                                : text);
  FirePeerError(peer);
}

void BaseTransfer::RecountPeers() {
  // Read before the counter is zeroed, to be compared with the new count at the end.
  const bool wasOnline = peersOnline != 0;
  peersOnline = 0;
  priorityPeersConnected = 0;
  locksServersReached = 0;
  priorityPeersConfigured = static_cast<uint32_t>(referencePeers_.size());
  locksServersConfigured = static_cast<uint32_t>(sharedLocksServers_.size());
  for (const std::shared_ptr<SyncPeer>& peer : peers_) {
    if (!peer->IsOnline()) continue;
    ++peersOnline;
    // Capped at the configured number, so connected never exceeds it: with one identifier
    // configured and three flagged peers online the count is 1.
    if (priorityPeersConnected < priorityPeersConfigured && peer->IsPriorityServer()) {
      ++priorityPeersConnected;
    }
    if (peer->IsSharedLocksServer()) ++locksServersReached;
  }
  // The agent's own shared-locks server would count here: none runs yet.
  if ((peersOnline != 0) != wasOnline) {
    // Fires only when the count passes between zero and non-zero: going from 0 to 1 peers does,
    // from 1 to 2 does not.
    listeners_.Fire(&SyncCoreListener::OnTransferStatusChanged, this);
  }
}

void BaseTransfer::ExpirePeers() {
  // In 64 bits: days times 86400 overflows 32 bits from 24,856 days.
  const int64_t lifetime = int64_t{CoreSettings().peer_expiration_days.load()} * 86400;
  const int64_t now = CachedWallClockSeconds();
  for (auto it = peers_.begin(); it != peers_.end();) {
    SyncPeer& peer = **it;
    // Every peer's meter is updated on this pass, offline ones included, before expiry is decided.
    peer.GetRateMeter().Update();
    // With a lifetime of 7 days, 604800 seconds, an offline peer last seen exactly that long ago
    // is kept and goes one second later. Online peers stay however old their last-seen time is.
    if (peer.IsOnline() || now - peer.GetLastSeen() <= lifetime) {
      ++it;
      continue;
    }
    LogDebug(LogCategory::kNetwork, "SF[%R] [%04X]: expired", &GetLogTag(),
             peer.GetPeerID().ShortTag());
    peer.stateSyncTask.reset();
    peer.Detach();
    // The alias goes before the erase, which may destroy the peer whose id is read here.
    RemovePeerAlias(peer.GetPeerID());
    // Erasing in place keeps the iterator valid and the remaining peers in order, where RemovePeer
    // would move the last one into the gap. Only offline peers leave, so the online counters still
    // hold.
    it = peers_.erase(it);
  }
}

void BaseTransfer::GetConnectivityReport(BencodedDict& out) const {
  // Without folder discovery the dictionary is left as it was passed in.
  if (folderDiscovery_ != nullptr) folderDiscovery_->WriteConnectivityReport(out);
}
