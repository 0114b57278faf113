/*
 * Finds the peers of one shared folder and keeps the table of them. LAN pings, tracker replies and
 * incoming tunnel checks lead to a DiscoveryPeer in peers_, keyed by id, while in-process
 * addresses start one in unknownPeers_ until its id is learnt. A new id must pass the policy, the
 * mode and MakeRoomForPeer; hosts that find no place wait through lanClaims_ and trackerHosts_ and
 * are let in by later ticks or pings. A process-wide registry under its own mutex leads from a
 * share id to its discoveries.
 */
#include "net/SyncDiscovery.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "core/FolderConfig.h"
#include "core/FolderKey.h"
#include "core/RunContext.h"
#include "core/SettingsRecords.h"
#include "core/TransferSettings.h"
#include "crypto/CryptoFactory.h"
#include "logging/DebugOptions.h"
#include "logging/Log.h"
#include "net/ConnectionFactory.h"
#include "net/DiscoveryClock.h"
#include "net/InProcPool.h"
#include "net/InterfacePriority.h"
#include "net/LANDiscovery.h"
#include "net/LanPingQueue.h"
#include "net/NetworkState.h"
#include "net/SyncDiscoveryMode.h"
#include "net/SyncPacketInfo.h"
#include "net/TrackerController.h"
#include "net/TunnelCheckConnection.h"
#include "net/TunnelConnection.h"
#include "net/TunnelledSocket.h"
#include "net/util/PartyAddress.h"
#include "orx/ManagedClient.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"
#include "util/BencodedList.h"
#include "util/Bencoding.h"
#include "util/ParseBounds.h"
#include "util/ParseUtil.h"
#include "util/PartyShares.h"
#include "util/Random.h"
#include "util/posix/RandomSource.h"

namespace {

// Debug feature bits that switch LAN discovery off.
constexpr uint32_t kSyncDiscoveryFeatureNoLan = 0x1;
// A peer's version from the kind of the LAN packet that named it.
constexpr uint32_t kLanKind1Version = 0x01020000;
constexpr uint32_t kLanKind2Version = 0x02000000;
constexpr uint32_t kLanOtherKindVersion = 0x01000000;

// A share id that is the beginning of a longer one sorts before it, and two count as equal only
// when both length and bytes agree.
struct ByteOrder {
  bool operator()(const ByteVector& a, const ByteVector& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
  }
};

// Every registered discovery, in start order (a removal moves the last one
// into the gap), by share id, and the key the last look-up found.
struct DiscoveryRegistry {
  // Guards the members below. A thread can't take it twice, so code that goes on to run a
  // discovery's work copies the pointers it needs and lets go of the mutex first.
  std::mutex mutex;
  std::vector<SyncDiscovery*> discoveries;
  // Several discoveries in one process may serve the same share, so one id can lead to more than
  // one entry.
  std::multimap<ByteVector, SyncDiscovery*, ByteOrder> byShareId;
  // Weak, so that remembering a key doesn't keep it alive after its discovery is gone.
  std::weak_ptr<FolderKey> lastHit;
};

// Made at the first call and not deleted, so a discovery destroyed while the program exits still
// finds a live mutex and live lists.
DiscoveryRegistry& Registry() {
  static DiscoveryRegistry* registry = new DiscoveryRegistry;
  return *registry;
}

// The copy lets callers walk the list without the mutex while discoveries come and go. A pointer
// in it may be stale by the time its turn comes, which is why the loops that run a discovery's
// methods ask IsRegistered first.
std::vector<SyncDiscovery*> RegisteredDiscoveries() {
  auto& registry = Registry();
  std::lock_guard<std::mutex> guard(registry.mutex);
  return registry.discoveries;
}

// Compares the pointer without following it, so it may be asked about a discovery that has been
// destroyed.
bool IsRegistered(const SyncDiscovery* discovery) {
  auto& registry = Registry();
  std::lock_guard<std::mutex> guard(registry.mutex);
  const auto& list = registry.discoveries;
  return std::find(list.begin(), list.end(), discovery) != list.end();
}

// The identity is a salt followed by a 32-byte digest of salt and share id, laid out as
// MakeShareHash writes it. The digest has to be made anew for each key tried, because the salt
// differs from one identity to the next. A digest that can't be made counts as no match.
bool HashMatches(const uint8_t* identity, const FolderKey& key) {
  const auto sha = CreateSha2();
  uint8_t digest[32];
  sha->Update(identity, SyncDiscovery::kShareHashSaltSize).Update(key.GetShareId());
  if (!sha->Final(digest, sizeof digest)) return false;
  // CRYPTO_memcmp takes the same time wherever the bytes differ, so the time of a refusal doesn't
  // show how many leading bytes were right.
  return CRYPTO_memcmp(digest, identity + SyncDiscovery::kShareHashSaltSize, sizeof digest) == 0;
}

bool NetworkIsUp() {
  return NetworkState::Get().type != NetworkState::NO_NETWORK;
}

// A 20-byte string value of key; the all-zero id otherwise.
bool SyncDiscoveryReadPeer(const BencodedDict& dictionary, const char* key, PeerID* id) {
  // On false *id stays as the caller made it. The callers here pass a freshly made PeerID, so they
  // are left with its default value.
  const BencEntity* value = dictionary.Find(key);
  if (value == nullptr || !value->IsString() || value->GetStringView().size() != PeerID::kSize) {
    return false;
  }
  *id = PeerID::FromBytes(value->GetStringView().data(), PeerID::kSize);
  return true;
}

// The sizes are compared first, so memcmp doesn't read past the end of the shorter one. Share ids
// are raw bytes and may hold zeros, which rules out a comparison that stops at a zero.
bool StringEquals(const BencEntity& value, const ByteVector& bytes) {
  if (!value.IsString()) return false;
  const std::string_view text = value.GetStringView();
  return text.size() == bytes.size() && std::memcmp(text.data(), bytes.data(), bytes.size()) == 0;
}

SockAddr CompactAddress(std::string_view text, bool* ok) {
  return SockAddr::FromCompact(reinterpret_cast<const uint8_t*>(text.data()), text.size(), ok);
}

// The addresses of one tracker list entry, in set order: "utp_list" (each
// IPv4 one also with "up" as port), "tcp_list" with "lp" as port, then "la"
// and the bencoded "la_list" where not collected yet.
std::set<SockAddr> TrackerEntryAddresses(const BencodedDict& entry) {
  // A set, so an address given under several keys is kept once. Its order also decides which
  // address comes first, and with it the host that OnTrackerPeers counts the entry under.
  std::set<SockAddr> collected;
  const int32_t udpPort = entry.GetInt("up", 0);
  const int32_t tcpPort = entry.GetInt("lp", 0);
  // A missing key, a value that is no list, or an item that can't be read is passed over, so one
  // bad item doesn't cost the entry its other addresses.
  auto each = [&entry](const char* key, const std::function<void(SockAddr)>& take) {
    const BencEntity* list = entry.Find(key);
    if (list == nullptr || !list->IsList()) return;
    for (size_t i = 0; i < list->AsList().GetCount(); ++i) {
      const BencEntity* item = list->AsList().ElementAt(i);
      if (item == nullptr || !item->IsString()) continue;
      bool ok = false;
      const SockAddr address = CompactAddress(item->GetStringView(), &ok);
      if (ok) take(address);
    }
  };
  each("utp_list", [&](SockAddr address) {
    collected.insert(address);
    // An IPv4 item with port 4000 and "up" 3000 gives the same host twice, at ports 4000 and 3000.
    // With "up" missing or 0 the item is kept only as listed.
    if (udpPort != 0 && address.GetFamily() == SockAddr::kFamilyIPv4) {
      address.SetPort(static_cast<uint16_t>(udpPort));
      collected.insert(address);
    }
  });
  // The ports given in tcp_list are replaced in any case, so without "lp" there is no port to use
  // and the list is skipped.
  if (tcpPort != 0) {
    each("tcp_list", [&](SockAddr address) {
      address.SetPort(static_cast<uint16_t>(tcpPort));
      collected.insert(address);
    });
  }
  auto local = [&collected](std::string_view text) {
    bool ok = false;
    const SockAddr address = CompactAddress(text, &ok);
    if (ok) collected.insert(address);
  };
  if (const BencEntity* la = entry.Find("la"); la != nullptr && la->IsString()) {
    local(la->GetStringView());
  }
  if (const BencEntity* text = entry.Find("la_list"); text != nullptr && text->IsString()) {
    // A string from the tracker: read with the bencode reader's nesting
    // bound.
    BencEntity list;
    const std::string_view bytes = text->GetStringView();
    // The value is a string that holds a bencoded list, so it needs a second parse. Text that
    // fails to parse, or holds something other than a list, adds nothing, and the addresses
    // collected before it stay.
    if (Bencoding::ParseAll(bytes.data(), bytes.size(), list, ParseBounds::kPeerPacket.treeBytes) &&
        list.IsList()) {
      for (size_t i = 0; i < list.AsList().GetCount(); ++i) {
        const BencEntity* item = list.AsList().ElementAt(i);
        if (item != nullptr && item->IsString()) local(item->GetStringView());
      }
    }
  }
  return collected;
}

}  // namespace

// ---- Creation and destruction.

SyncDiscovery::SyncDiscovery(std::shared_ptr<RunContext> settingsRef, DiscoverySettings* settings,
                             SyncDiscoveryCallback* owner, bool listenInproc)
    : Base(std::move(settingsRef), settings), owner_(owner), listenInproc_(listenInproc) {}

// Building goes in a fixed order: the constructor stores its arguments, the cluster fields are
// set, InitMode takes the key and hands clusterId_ to the mode, and Start comes last because it
// reads key_.
std::shared_ptr<SyncDiscovery> SyncDiscovery::Create(std::shared_ptr<RunContext> settingsRef,
                                                     std::shared_ptr<FolderKey> key,
                                                     SyncDiscoveryCallback* owner,
                                                     DiscoverySettings* settings, bool listenInproc,
                                                     const std::optional<ClusterConfig>& cluster) {
  std::shared_ptr<SyncDiscovery> discovery(
      new SyncDiscovery(std::move(settingsRef), settings, owner, listenInproc));
  int32_t kind = Mode::kNormal;
  if (cluster.has_value() && cluster->clusterId.has_value()) {
    discovery->clusterId_ = cluster->clusterId;
    discovery->clusterRole_ = cluster->role;
    discovery->hasClusterConfig_ = true;
    // Just the two external roles choose a mode of their own. A cluster id with some other role is
    // stored and sets hasClusterConfig_, but the discovery runs as kNormal.
    if (cluster->role == Mode::kExternalFollower || cluster->role == Mode::kExternalLeader) {
      kind = cluster->role;
    }
  }
  discovery->InitMode(std::move(key), kind);
  discovery->Start();
  return discovery;
}

// The mode is fixed to kInternalFollower here, and clusterRole_ and hasClusterConfig_ keep their
// initial values, unlike in a discovery made by Create with a cluster id.
std::shared_ptr<SyncDiscovery> SyncDiscovery::CreateClusterInternal(
    std::shared_ptr<RunContext> settingsRef, const ClusterDescription& cluster,
    DiscoverySettings* settings, bool listenInproc) {
  std::shared_ptr<SyncDiscovery> discovery(
      new SyncDiscovery(std::move(settingsRef), settings, cluster.owner, listenInproc));
  discovery->clusterId_ = cluster.clusterId;
  discovery->InitMode(cluster.key, Mode::kInternalFollower);
  discovery->Start();
  return discovery;
}

// Makes the object that later decides, through AllowPeer and AllowNewPeer, who may become or stay
// a peer. A missing cluster id is passed on as an empty one. A kind without a case here,
// kInternalLeader among them, is fatal.
void SyncDiscovery::InitMode(std::shared_ptr<FolderKey> key, int32_t kind) {
  key_ = std::move(key);
  const ByteVector cluster = clusterId_.value_or(ByteVector());
  switch (kind) {
    case Mode::kNormal:
      mode_ = std::make_unique<Mode>();
      break;
    case Mode::kExternalFollower:
      mode_ = std::make_unique<ClusterExternalFollower>(cluster);
      break;
    case Mode::kExternalLeader:
      mode_ = std::make_unique<ClusterExternalLeader>(cluster);
      break;
    case Mode::kInternalFollower:
      mode_ = std::make_unique<ClusterInternalFollower>(cluster);
      break;
    default:
      ASSERT_FATAL();
  }
}

// The finder set here captures nothing, so each further discovery replaces it by an equal one, and
// it doesn't depend on the discovery that set it. It looks in the registry at the time of the call
// and answers null when no discovery fits.
void SyncDiscovery::Start() {
  folderConfig_ = FolderConfig::GetForKey(key_);
  if (UsesTrackers()) RegisterWithTrackers();
  // Incoming checks find their discovery through the registry.
  TunnelCheckConnection::SetDiscoveryFinder([](const ByteVector& shareId,
                                               const PeerID& expectedLocal,
                                               PeerID* ownPeer) -> TunnelCheckConnectionCallback* {
    SyncDiscovery* discovery = FindForIncoming(shareId, expectedLocal);
    if (discovery == nullptr) return nullptr;
    *ownPeer = discovery->GetPeerID();
    return discovery;
  });
  // Look-ups can find this discovery only from here on, when key_, mode_ and folderConfig_ are in
  // place.
  auto& registry = Registry();
  std::lock_guard<std::mutex> guard(registry.mutex);
  registry.discoveries.push_back(this);
  registry.byShareId.emplace(key_->GetShareId(), this);
  registered_ = true;
}

// Shutdown runs while key_ is still held, since it needs the peer id to stop listening in process.
// The registry entry goes after it, under the mutex.
SyncDiscovery::~SyncDiscovery() {
  Shutdown();
  if (registered_) {
    auto& registry = Registry();
    std::lock_guard<std::mutex> guard(registry.mutex);
    auto& list = registry.discoveries;
    const auto slot = std::find(list.begin(), list.end(), this);
    if (slot != list.end()) {
      *slot = list.back();
      list.pop_back();
    }
    // Other discoveries may be listed under the same share id, so the entry is picked by its
    // pointer. The loop must end after the erase, which makes first invalid.
    auto [first, last] = registry.byShareId.equal_range(key_->GetShareId());
    for (; first != last; ++first) {
      if (first->second == this) {
        registry.byShareId.erase(first);
        break;
      }
    }
    // The remembered key is forgotten even if another discovery holds the same one; the next
    // look-up then finds it again through the list.
    if (registry.lastHit.lock() == key_) registry.lastHit.reset();
  }
}

// The listener hears that the tracker errors are cleared and is then forgotten, before the peers
// go. Nothing that happens while they are dropped can reach it through stateListener_.
void SyncDiscovery::Shutdown() {
  Tracker::Controller::Instance().Unregister(this);
  if (auto listener = stateListener_.lock()) listener->ClearTrackerErrors();
  stateListener_.reset();
  DropAllPeers();
  unknownPeers_.clear();
  if (listenInproc_) {
    if (InProcPool* pool = ConnectionFactory::GetInProcPool()) pool->StopListening(GetPeerID());
  }
}

const PeerID& SyncDiscovery::GetPeerID() const {
  return key_->GetPeerIDOrEmpty();
}

const ByteVector* SyncDiscovery::Tag() const {
  return &key_->GetLogTag();
}

void SyncDiscovery::SetStateListener(std::weak_ptr<SyncDiscoveryStateListener> listener) {
  stateListener_ = std::move(listener);
}

// ---- The second.

bool SyncDiscovery::UsesTrackers() const {
  return settings_->GetSettings()->GetBool(TransferSettings::kFolderDefaultsUseTracker);
}

// Three cases are kept apart. No policy list registers with an empty vector, a filled list
// registers with its peers, and a list that is present but empty takes the registration back.
// Without that last test, a policy naming nobody would look the same to Register as no policy at
// all.
void SyncDiscovery::RegisterWithTrackers() {
  std::optional<std::vector<PeerID>> peers = settings_->GetPolicyPeers();
  Tracker::Controller& trackers = Tracker::Controller::Instance();
  if (peers.has_value() && peers->empty()) {
    trackers.Unregister(this);
    return;
  }
  trackers.Register(key_, this, peers.value_or(std::vector<PeerID>()));
}

// The order of the steps matters. Dead peers leave first, so their places can be given out in the
// same second. The waiting hosts are renewed before the two admissions, so they still stand in the
// queue when it is served, and held checks come after the new peers are in the table.
void SyncDiscovery::SecondsTick() {
  ExpirePeers(false);
  QueueLanPing();
  // The pings and listed peers kept for hosts that wait are their hosts'
  // requests standing: they wait their turn however long the list ahead.
  const int64_t nowMs = AddressShares::NowMs();
  for (const auto& [host, claim] : lanClaims_) peerShares_.KeepWaiting(host, nowMs);
  for (const auto& [host, index] : trackerHosts_) peerShares_.KeepWaiting(host, nowMs);
  AdmitTrackerListed(kTrackerAsksPerSecond);
  AdmitLanClaims();
  StartHeldTunnelChecks();
  // SetMode only sets this flag; the work is done here with the new mode in place, and once,
  // because the flag is cleared first. When trackers have been switched off, the errors shown for
  // them are cleared, since no later reply would do it.
  if (restart_) {
    restart_ = false;
    if (listenInproc_) ListenInproc();
    Tracker::Controller::Instance().Unregister(this);
    if (UsesTrackers()) {
      RegisterWithTrackers();
    } else if (auto listener = stateListener_.lock()) {
      listener->ClearTrackerErrors();
    }
  }
  Tick();
}

void SyncDiscovery::TickAll() {
  SnapshotClock();
  // A copy: a discovery's second may destroy another, whose slot the last
  // one then takes; a discovery gone meanwhile is skipped.
  for (SyncDiscovery* discovery : RegisteredDiscoveries()) {
    if (IsRegistered(discovery)) discovery->SecondsTick();
  }
  // A discovery's second only adds its share to the queue, so the flush has to come after the loop
  // to cover the pings of all of them.
  LanPingQueue::Instance().Flush(NetworkIsUp());
  Tracker::Controller::Instance().Tick();
}

void SyncDiscovery::ListenInproc() {
  InProcPool* pool = ConnectionFactory::GetInProcPool();
  if (pool == nullptr) return;
  const SockAddr address = pool->Listen(GetPeerID()).address;
  LogDebug(LogCategory::kPeerDiscovery, "SD[%R]: listening inproc %A", Tag(), &address);
  // The others are collected under the mutex and called after it is released, so no peer is made
  // while the registry is locked. They learn this address here, while this discovery isn't told
  // theirs.
  std::vector<SyncDiscovery*> others;
  {
    auto& registry = Registry();
    std::lock_guard<std::mutex> guard(registry.mutex);
    auto [first, last] = registry.byShareId.equal_range(key_->GetShareId());
    for (; first != last; ++first) {
      if (first->second != this) others.push_back(first->second);
    }
  }
  for (SyncDiscovery* other : others) other->AddUnknownPeer(address);
}

// ---- Peers.

SyncDiscovery::PeerPtr SyncDiscovery::NewPeer(const PeerID& id, const SockAddr& namedBy) {
  // Null means refused, by the policy or by the mode, and callers must test for it. The new peer
  // isn't in the table yet: the caller stores it in peers_.
  if (settings_->IsPeerDisallowed(id) || !mode_->AllowNewPeer(id)) return PeerPtr();
  PeerPtr peer(new DiscoveryPeer(settingsRef_, id, key_, owner_, this, settings_));
  peer->SetNamedBy(namedBy);
  return peer;
}

// Makes a peer that is known by its address alone, until MergePeer moves it to peers_. There is no
// id to ask the policy or the mode about, so neither is asked. Null means that some peer has the
// address already, so hearing of it twice doesn't make two peers.
SyncDiscovery::PeerPtr SyncDiscovery::AddUnknownPeer(const SockAddr& address) {
  auto has = [&address](const PeerPtr& peer) {
    return peer->HasAddress(address) || peer->GetAddedAddresses().count(address) != 0;
  };
  for (const auto& entry : peers_) {
    if (has(entry.second)) return PeerPtr();
  }
  for (const PeerPtr& peer : unknownPeers_) {
    if (has(peer)) return PeerPtr();
  }
  PeerPtr peer(new DiscoveryPeer(settingsRef_, PeerID(), key_, owner_, this, settings_));
  unknownPeers_.push_back(peer);
  peer->AddAddress(address, true);
  peer->GetLog()->AddSource(address, kSourceKnownHost);
  peer->NoteAddedAddress(address);
  return peer;
}

// Returns the entry after the erased one, so loops can drop peers while they walk the table. The
// log is handed over before the erase, which may destroy the peer.
SyncDiscovery::PeerTable::iterator SyncDiscovery::ExpireKnownPeer(PeerTable::iterator entry) {
  const PeerID id = entry->first;
  RememberGoneLog(id, entry->second->GetLog());
  const std::string text = id.ToHex();
  LogDebug(LogCategory::kPeerDiscovery, "SD[%R]: peer %s expired", Tag(), text.c_str());
  return peers_.erase(entry);
}

// Decides whether one more peer may go into peers_, and takes an idle one out if that is needed.
// Peers with a tunnel and the unknown ones can't be displaced; the places left over are shared out
// among the hosts by peerShares_. A peer that gave way is gone even if the caller then adds none,
// so the LAN and tunnel paths ask the policy and the mode before they come here.
bool SyncDiscovery::MakeRoomForPeer(const SockAddr& source, bool proven) {
  const size_t limit = settings_->GetMaxPeers();
  size_t staying = unknownPeers_.size();
  for (const auto& [id, peer] : peers_) {
    if (!peer->GetTunnels().Empty()) ++staying;
  }
  // With a limit of 100, 3 unknown peers and 90 with a tunnel, 7 places are left to share out.
  // From 100 staying on there is nothing to give away, and the return also keeps limit - staying
  // below from wrapping under zero.
  if (staying >= limit) return false;
  // Counted anew each time (a peer's tunnels come and go), but those
  // waiting for a place keep their turn.
  peerShares_.ClearEntries();
  // The first bound is a quarter of the limit but not less than kIdlePeersPerHost: a limit of 200
  // gives 50, or the constant if that is larger. The second is at least 1 after the test above.
  peerShares_.SetBounds(std::max(kIdlePeersPerHost, limit / 4), limit - staying);
  // A verdict names a peer by its serial number, and this map leads back to the table entry. The
  // iterators stay valid because nothing is erased before the verdict is used.
  std::map<uint64_t, PeerTable::iterator> bySerial;
  for (auto entry = peers_.begin(); entry != peers_.end(); ++entry) {
    const DiscoveryPeer& peer = *entry->second;
    if (!peer.GetTunnels().Empty()) continue;
    // One whose check was answered, or whose tunnel is in its handshake
    // (which takes seconds on a busy machine), keeps its place against pings.
    peerShares_.Add(PartyAddressOf(peer.GetHost()), peer.GetSerial(), peer.GetMadeAtMs(),
                    peer.HasAnsweredCheck() || peer.GetInitialisingCount() != 0);
    bySerial.emplace(peer.GetSerial(), entry);
  }
  const AddressShares::Verdict verdict =
      peerShares_.Consider(PartyAddressOf(source), AddressShares::NowMs(), proven);
  if (!verdict.admit) return false;
  if (!verdict.givesWay) return true;
  // Reached when the newcomer gets in at another's cost. The serial must be one of those added
  // above, since at() throws for an unknown one.
  const PeerTable::iterator oldest = bySerial.at(verdict.entry);
  // Count gives 0 when the line is to be left out, and otherwise the number of times it came up
  // since it was last written, so a flood of newcomers doesn't become a flood of lines.
  if (const uint64_t count = gaveWayLine_.Count()) {
    LogDebug(LogCategory::kPeerDiscovery,
             "SD[%R]: Peer %H of %a, which held the most peers without a tunnel, gave way to a "
             "new one: %z peers at most (%t since the last such line)",
             Tag(), oldest->first.data(), &*verdict.givesWay, limit, count);
  }
  RememberGoneLog(oldest->first, oldest->second->GetLog());
  peers_.erase(oldest);
  return true;
}

// With force set, the peers go whether dead or not. Known ones pass through ExpireKnownPeer, which
// keeps their log under their id; unknown ones have no entry in the table and are just dropped.
void SyncDiscovery::ExpirePeers(bool force) {
  for (auto entry = peers_.begin(); entry != peers_.end();) {
    entry = force || entry->second->IsDead() ? ExpireKnownPeer(entry) : std::next(entry);
  }
  unknownPeers_.remove_if([force](const PeerPtr& peer) { return force || peer->IsDead(); });
}

// For an unknown peer that has learnt its id. It becomes the known peer of that id, or hands what
// it has to the one already there, so peers_ keeps one peer for an id.
void SyncDiscovery::MergePeer(DiscoveryPeer* unknownPeer) {
  const auto found =
      std::find_if(unknownPeers_.begin(), unknownPeers_.end(),
                   [unknownPeer](const PeerPtr& peer) { return peer.get() == unknownPeer; });
  if (found == unknownPeers_.end()) {
    LogDebug(LogCategory::kPeerDiscovery,
             "??? peer merge called for object that's not an unknown peer");
    return;
  }
  // Keeps the object alive to the end of the method, although it leaves unknownPeers_ and, after a
  // merge, may have no other holder.
  const PeerPtr held = *found;
  const PeerID id = unknownPeer->GetPeerID();
  const auto known = peers_.find(id);
  if (known != peers_.end()) {
    known->second->MergeFrom(*unknownPeer);
    // Its removal is no loss of a peer.
    unknownPeer->SetPeerID(PeerID());
  } else {
    peers_[id] = held;
  }
  unknownPeers_.erase(found);
}

TunnelledSocket* SyncDiscovery::ConnectToPeer(const PeerID& id, const PipeFactory& factory,
                                              TunnelCommand command, const ByteVector& shareId) {
  const auto found = peers_.find(id);
  if (found == peers_.end()) {
    LogDebug(LogCategory::kPeerDiscovery, "SD[%R]: Peer %04X not found", Tag(),
             DiscoveryPeer::ShortId(id));
    return nullptr;
  }
  // Holds the peer through the call, even if the factory or the tunnel leads to its removal from
  // the table.
  const PeerPtr held = found->second;
  return OpenTunnelledConnection(*held, factory, command, shareId);
}

TunnelledSocket* SyncDiscovery::OpenTunnelledConnection(DiscoveryPeer& peer,
                                                        const PipeFactory& factory,
                                                        TunnelCommand command,
                                                        const ByteVector& shareId) {
  // The shared pointer keeps the tunnel alive while the factory runs, because the factory is given
  // just a plain pointer to it.
  const std::shared_ptr<TunnelConnection> tunnel = peer.GetBestTunnel();
  if (tunnel == nullptr) {
    LogDebug(LogCategory::kPeerDiscovery,
             "SD[%R]: Failed to open tunneled connection to peer[%04X]: there are no tunnels",
             Tag(), peer.GetShortId());
    return nullptr;
  }
  DataPipe* upper = factory(tunnel.get());
  if (upper == nullptr) {
    LogDebug(LogCategory::kPeerDiscovery, "SD[%R]: Failed to create listener", Tag());
    return nullptr;
  }
  // The share id goes only to agents of the own kind and key tail.
  const ByteVector sent = peer.GetPeerID().SamePrefix(GetPeerID()) ? shareId : ByteVector();
  return tunnel->ConnectVirtualSocket(upper, command, sent, TunnelledSocket::Timeout::kDefault);
}

// The shared pointers are copied, so a caller can go on using the tunnels after the peer has
// dropped them. An unknown id gives an empty vector.
std::vector<std::shared_ptr<TunnelConnection>> SyncDiscovery::GetTunnels(const PeerID& id) const {
  const auto found = peers_.find(id);
  if (found == peers_.end()) return {};
  const TunnelList& tunnels = found->second->GetTunnels();
  return std::vector<std::shared_ptr<TunnelConnection>>(tunnels.begin(), tunnels.end());
}

// ---- Modes.

void SyncDiscovery::SetMode(int32_t modeId) {
  if (modeId == mode_->GetId()) return;
  // The present mode decides what may follow it. On null it stays, and no peer is pruned.
  std::unique_ptr<Mode> next = mode_->Transition(modeId);
  if (next == nullptr) return;
  mode_ = std::move(next);
  if (modeId == Mode::kExternalLeader) {
    // A copy of the pointers, so the walk doesn't depend on peers_ staying unchanged while tunnels
    // are dropped.
    std::vector<PeerPtr> peers;
    for (const auto& entry : peers_) peers.push_back(entry.second);
    for (const PeerPtr& peer : peers) {
      if (peer->GetClusterId().has_value() && !peer->GetPeerID().SamePrefix(GetPeerID())) {
        peer->DropAllTunnels();
      }
    }
    // The next tick listens in process and registers with the trackers again. The counter at 0
    // makes QueueLanPing add the share every second once more, as after the start.
    restart_ = true;
    lanPingCounter_ = 0;
  }
  PruneByMode();
}

void SyncDiscovery::PruneByMode() {
  // AllowPeer expects the flag word of a handshake, so it is rebuilt from the stored leader bit: 0
  // gives 0 and 1 gives kLeaderFlag. Peers already held are thus judged by the same rule as the
  // connections in RefuseConnection.
  auto allowed = [this](const PeerPtr& peer) {
    return mode_->AllowPeer(int64_t{peer->GetLeaderBit()} * Mode::kLeaderFlag, peer->GetPeerID());
  };
  for (auto entry = peers_.begin(); entry != peers_.end();) {
    entry = allowed(entry->second) ? std::next(entry) : ExpireKnownPeer(entry);
  }
  unknownPeers_.remove_if([&allowed](const PeerPtr& peer) { return !allowed(peer); });
}

// True means that the caller must stop, as OnTunnelConnect does. The general test comes first,
// then the mode's on the "cf" flags, where a handshake without them counts as 0.
bool SyncDiscovery::RefuseConnection(TunnelCheckConnection* pipe, const PeerID& id,
                                     const BencodedDict& handshake) {
  if (!CheckIncomingTunnel(pipe, id)) return true;
  const int64_t flags = handshake.GetInt64("cf", 0);
  if (mode_->AllowPeer(flags, id)) return false;
  LogDebug(LogCategory::kPeerDiscovery,
           "SD[%R]: connection %p from %04X disabled by mode %d hasCM=%d cf=%d", Tag(),
           static_cast<void*>(pipe), DiscoveryPeer::ShortId(id), mode_->GetId(),
           handshake.Find("cm") != nullptr ? 1 : 0, static_cast<int>(flags));
  RejectPeer(id, pipe);
  return true;
}

void SyncDiscovery::WriteModeKeys(BencodedDict& handshake) {
  mode_->WriteKeys(handshake);
}

// For an external member of cluster A, a peer of A is kOwnCluster, a peer of B is kOtherLeader
// with its leader bit set and kOtherMember without, and a peer that names no cluster is kOutside.
// The other modes don't look at the arguments.
SyncPeerType SyncDiscovery::GetPeerType(const std::optional<Scaleout::RemoteClusterID>& cluster,
                                        uint8_t leaderBit) {
  switch (mode_->GetId()) {
    case Mode::kNormal:
      return SyncPeerTypes::kOutside;
    case Mode::kExternalFollower:
    case Mode::kExternalLeader:
      if (!cluster.has_value()) return SyncPeerTypes::kOutside;
      if (clusterId_.has_value() && *clusterId_ == *cluster) return SyncPeerTypes::kOwnCluster;
      return leaderBit != 0 ? SyncPeerTypes::kOtherLeader : SyncPeerTypes::kOtherMember;
    case Mode::kInternalFollower:
    case Mode::kInternalLeader:
      return SyncPeerTypes::kOwnCluster;
    default:
      ASSERT_FATAL();
  }
}

// ---- Tunnel checks.

void SyncDiscovery::OnTunnelCheckData(TunnelCheckConnection* /*check*/) {}

void SyncDiscovery::OnTunnelCheckReply(TunnelCheckConnection* check, const BencodedDict& reply) {
  OnTunnelConnect(check, reply);
}

void SyncDiscovery::OnTunnelCheckConnected(TunnelCheckConnection* /*check*/) {}

void SyncDiscovery::OnTunnelCheckError(TunnelCheckConnection* check, const DataPipeError& error) {
  OnTunnelCheckFailed(check, error);
}

void SyncDiscovery::OnTunnelCheckFailed(TunnelCheckConnection* check, const DataPipeError& error) {
  if (owner_ != nullptr) {
    owner_->OnConnectionError(check->GetRemotePeer(), DiscoveryPeer::RemoteOf(*check),
                              check->GetTransport(), error.code, error.ToString());
  }
  // Comes last, because the registry may hold the last reference and the report above still reads
  // from the check.
  TunnelCheckConnection::DropFromRegistry(check);
}

std::shared_ptr<TunnelCheckConnection> SyncDiscovery::StartTunnelCheck(DiscoveryPeer* peer,
                                                                       const PeerID& id,
                                                                       const SockAddr& address,
                                                                       TRANSPORT transport,
                                                                       uint16_t port) {
  // The peer hears its check's events: the initiator's half of the
  // handshake is its own.
  std::shared_ptr<TunnelCheckConnection> check =
      TunnelCheckConnection::Connect(address, transport, port, peer, key_, id, settingsRef_);
  // The gate is told only of checks that were really made, so a failed attempt isn't entered as
  // started.
  if (check != nullptr) checkGate_.Started(id, address, transport, check);
  return check;
}

void SyncDiscovery::StartHeldTunnelChecks() {
  if (NetworkState::Get().type == NetworkState::NO_NETWORK) return;
  checkGate_.StartDue(DiscoveryClock::Get(),
                      [this](const PeerID& id, const SockAddr& address, TRANSPORT transport) {
                        // An id leads straight to its peer. An empty one stands for a peer known
                        // by address only, so the unknown ones are asked in turn until one takes
                        // the check.
                        if (!id.IsEmpty()) {
                          // A copy: a started check may report at once.
                          const PeerPtr peer = LookUpPeer(id);
                          if (peer != nullptr) peer->StartHeldCheck(address, transport);
                          return;
                        }
                        const UnknownPeers unknown = unknownPeers_;
                        for (const PeerPtr& peer : unknown) {
                          if (peer->StartHeldCheck(address, transport)) return;
                        }
                      });
}

bool SyncDiscovery::MayStartTunnelCheck(const PeerID& id, const SockAddr& address,
                                        TRANSPORT transport) {
  const TunnelCheckGate::Verdict verdict =
      checkGate_.MayStart(id, address, transport, DiscoveryClock::Get());
  if (verdict == TunnelCheckGate::Verdict::kStart) return true;
  // Whatever is not kStart is a refusal, but only the limit per host goes on to the line below;
  // the other verdicts return without a word.
  if (verdict != TunnelCheckGate::Verdict::kHostRate) return false;
  if (const uint64_t count = checkRateLine_.Count()) {
    LogDebug(LogCategory::kPeerDiscovery,
             "SD[%R]: Tunnel checks to %a wait: %z a second to a host (%t since the last such "
             "line)",
             Tag(), &address, TunnelCheckGate::kChecksPerHostSecond, count);
  }
  return false;
}

// Takes an incoming handshake to the peer it belongs to, making that peer if there is room. Until
// TakeFromRegistry the check is held by TunnelCheckConnection's registry, so a refusal decided in
// this method closes the check or drops it there before it returns.
void SyncDiscovery::OnTunnelConnect(TunnelCheckConnection* check, const BencodedDict& handshake) {
  PeerID id;
  // The initiator's id is outside input: one that is not 20 bytes, or is
  // all zero (no agent's), is refused at once rather than left to time out.
  if (!SyncDiscoveryReadPeer(handshake, "p", &id) || id.IsEmpty()) {
    // A check that ended before its handshake has nobody left to tell.
    if (check->GetState() >= DataPipe::kError) {
      TunnelCheckConnection::DropFromRegistry(check);
      return;
    }
    LogDebug(LogCategory::kPeerDiscovery,
             "SD[%R]: Tunnel request with an invalid peer id, closing %p", Tag(),
             static_cast<void*>(check));
    check->CloseWithError(
        DataPipeError::WithText(SE_NET_STREAM_ERROR, "SyncDiscovery", "invalid peer id"));
    return;
  }
  if (!CheckIncomingTunnel(check, id) || RefuseConnection(check, id, handshake)) return;
  const DataPipe::State state = check->GetState();
  const bool connected = state == DataPipe::kConnected || state == DataPipe::kReady;
  // Only an incoming connection that is still up and asks for "tunnel_connect" goes further. For
  // outgoing checks the peer itself is the callback, as StartTunnelCheck sets it up.
  if (!connected || check->IsOutgoing() || handshake.GetString("m") != "tunnel_connect") {
    TunnelCheckConnection::DropFromRegistry(check);
    return;
  }
  // The count comes first because peers_[id] alone would put an empty pointer into the table for
  // an id that isn't there.
  PeerPtr peer = peers_.count(id) != 0 ? peers_[id] : PeerPtr();
  if (peer == nullptr) {
    if (settings_->IsPeerDisallowed(id) || !mode_->AllowNewPeer(id)) {
      TunnelCheckConnection::DropFromRegistry(check);
      return;
    }
    // It came through the folder's encrypted handshake: more than a ping.
    if (MakeRoomForPeer(DiscoveryPeer::RemoteOf(*check), true)) {
      peer = NewPeer(id, DiscoveryPeer::RemoteOf(*check));
      // A null must not be stored: the loops over peers_ follow the pointers without a test.
      if (peer != nullptr) peers_[id] = peer;
    } else {
      if (const uint64_t count = maxPeersLine_.Count()) {
        LogDebug(LogCategory::kPeerDiscovery,
                 "SD[%R]: Peers limit reached: %d %d (%t since the last such line)", Tag(),
                 static_cast<int>(PeerCount()), static_cast<int>(settings_->GetMaxPeers()), count);
      }
    }
  }
  if (peer == nullptr) {
    TunnelCheckConnection::DropFromRegistry(check);
    return;
  }
  const std::string version = handshake.GetString("v");
  peer->SetVersion(version.empty()
                       ? PeerVersion(DiscoveryPeer::kVersionWithoutV)
                       : PeerVersion(static_cast<uint32_t>(ParseVersionString(version))));
  // Both ends have a part in the priority: that of the interface the check came in on is added to
  // the "ifp" the other side sent, or to the default if it sent none.
  const int32_t priority = GetInterfacePriority(*check) +
                           handshake.GetInt("ifp", DiscoveryPeer::kDefaultInterfacePriority);
  bool ok = false;
  const SockAddr called = CompactAddress(handshake.GetStringView("a"), &ok);
  // Done before the tunnel is handed over, so the peer has its cluster details by the time
  // OnTunnelConnect runs.
  peer->ReadClusterKeys(handshake);
  // Ownership moves here from the registry to this pointer and then on to the peer. Null would
  // mean that the registry lost a check whose handshake is being handled, so it is asserted.
  std::shared_ptr<TunnelCheckConnection> held = TunnelCheckConnection::TakeFromRegistry(check);
  if (held == nullptr) {
    ASSERT_FAILED();
    return;
  }
  peer->OnTunnelConnect(ok ? called : SockAddr(), handshake, std::move(held), priority);
}

// ---- LAN pings.

void SyncDiscovery::QueueLanPing() {
  // The counter stands still while there is no network or LAN connections are not allowed, so the
  // dense pings of the beginning aren't used up unsent.
  if (!NetworkIsUp() || !CoreSettings().net_allow_lan_connections.load()) return;
  ++lanPingCounter_;
  // The share is added every second up to tick kLanPingSeconds, and after that only when a whole
  // number of kLanPingRepeatSeconds has passed: with 10 and 30 as examples, at ticks 1 to 10 and
  // then at 40, 70 and so on.
  if (lanPingCounter_ > kLanPingSeconds &&
      (lanPingCounter_ - kLanPingSeconds) % kLanPingRepeatSeconds != 0) {
    return;
  }
  LanPingQueue::Instance().Add(GetPeerID(), key_->GetShareId(), settings_->GetSettings());
}

// Puts the discoveries back into the phase in which QueueLanPing adds their share every second.
// Just a number is set, so the next tick does the work.
void SyncDiscovery::ResetLanPings() {
  for (SyncDiscovery* discovery : RegisteredDiscoveries()) discovery->lanPingCounter_ = 0;
}

void SyncDiscovery::RegisterAllWithTrackers() {
  for (SyncDiscovery* discovery : RegisteredDiscoveries()) {
    // A discovery that doesn't use trackers is passed over and not unregistered here; that is done
    // by the restart in SecondsTick.
    if (IsRegistered(discovery) && discovery->UsesTrackers()) discovery->RegisterWithTrackers();
  }
}

bool SyncDiscovery::DispatchLanPacket(const BencodedDict& dictionary, const SyncPacketInfo& info) {
  bool taken = false;
  for (SyncDiscovery* discovery : RegisteredDiscoveries()) {
    // The loop goes on after a hit, because one packet can list several shares and one share can
    // have several discoveries.
    if (IsRegistered(discovery) && discovery->OnLanPacket(dictionary, info)) taken = true;
  }
  return taken;
}

// True says that the packet was a ping naming this share, even if OnLanPing then refuses its
// sender. A single "share" is tried first, and the "shares" list is searched only when that one
// doesn't match.
bool SyncDiscovery::OnLanPacket(const BencodedDict& dictionary, const SyncPacketInfo& info) {
  if (IsFeatureEnabled(kSyncDiscoveryFeatureNoLan)) return false;
  const ByteVector& shareId = key_->GetShareId();
  bool ours = false;
  if (const BencEntity* share = dictionary.Find("share"); share != nullptr) {
    ours = StringEquals(*share, shareId);
  }
  if (!ours) {
    const BencEntity* shares = dictionary.Find("shares");
    if (shares == nullptr || !shares->IsList()) return false;
    for (size_t i = 0; i < shares->AsList().GetCount() && !ours; ++i) {
      const BencEntity* item = shares->AsList().ElementAt(i);
      ours = item != nullptr && StringEquals(*item, shareId);
    }
  }
  if (!ours || dictionary.GetString("m") != "ping") return false;
  OnLanPing(dictionary, info);
  return true;
}

void SyncDiscovery::OnLanPing(const BencodedDict& dictionary, const SyncPacketInfo& info) {
  // Dead peers leave first, so they don't hold places against the sender of this ping.
  ExpirePeers(false);
  const int32_t mode =
      settings_->GetSettings()->GetInt(TransferSettings::kFolderDefaultsLanDiscoveryMode);
  if (!LANDiscovery::AcceptsDestination(static_cast<uint32_t>(mode), info.destination)) return;
  PeerID id;
  // An all-zero id names no agent: a tunnel could never be opened to it.
  if (!SyncDiscoveryReadPeer(dictionary, "peer", &id) || !id.IsSet()) {
    RefuseLanPing(info);
    return;
  }
  // A ping under the own id, such as an own broadcast heard again, is dropped without a line.
  if (id == GetPeerID()) return;
  SockAddr address = info.source;
  const int64_t port = dictionary.GetInt64("port", 0);
  // The source port belongs to the socket that sent the ping. A "port" from 1 to 65535 replaces
  // it; with 0, 70000 or none at all the source port stays.
  if (port > 0 && port <= 0xFFFF) address.SetPort(static_cast<uint16_t>(port));
  // Anyone on the LAN can send pings by the thousand, in any id's name: every
  // line they cause is counted, one a second per kind (per peer for the
  // peers that are kept).
  if (settings_->IsPeerDisallowed(id)) {
    if (const uint64_t count = refusedPingLine_.Count()) {
      LogDebug(LogCategory::kPeerDiscovery,
               "SD[%R]: Got ping from disallowed peer %A (%H) (%t refused since the last such "
               "line)",
               Tag(), &address, id.data(), count);
    }
    return;
  }
  PeerPtr peer = peers_.count(id) != 0 ? peers_[id] : PeerPtr();
  if (peer == nullptr) {
    if (!mode_->AllowNewPeer(id)) {
      if (const uint64_t count = refusedPingLine_.Count()) {
        LogDebug(LogCategory::kPeerDiscovery,
                 "SD[%R]: Got ping from peer disallowed by discovery mode %A (%H) (%t refused "
                 "since the last such line)",
                 Tag(), &address, id.data(), count);
      }
      return;
    }
    // A host that waits for its turn gets it from the list, not by pinging
    // again: its ping only renews its claim, so that a thousand waiting
    // hosts pinging cost no count of the table each.
    const SockAddr host = PartyAddressOf(address);
    // Both must hold. A host that stands in the queue without a kept ping still goes the full way,
    // so that this ping can be kept for its turn.
    const bool waits = peerShares_.IsWaiting(host) && lanClaims_.count(host) != 0;
    // Room first: a peer made and dropped would be reported lost.
    if (waits || !MakeRoomForPeer(address)) {
      if (const uint64_t count = maxPeersLine_.Count()) {
        LogDebug(
            LogCategory::kPeerDiscovery,
            "SD[%R]: Max peers reached, skipping ping from peer %A (%t since the last such line)",
            Tag(), &info.source, count);
      }
      // A waiting host skipped MakeRoomForPeer and with it the call of Consider, so its wait has
      // to be renewed here.
      if (waits) peerShares_.KeepWaiting(host, AddressShares::NowMs());
      KeepLanClaim({id, address, info.kind});
      AdmitLanClaimsOfPings();
      return;
    }
    peer = NewPeer(id, address);
    if (peer == nullptr) return;
    peers_[id] = peer;
  }
  TakeLanPing(*peer, address, info.kind);
  AdmitLanClaimsOfPings();
}

void SyncDiscovery::AdmitLanClaimsOfPings() {
  // Each round counts the table anew: pings give places out a bounded
  // number of times a second however many hosts ping.
  const int64_t nowMs = AddressShares::NowMs();
  // A value below zero means that no round has run yet, so the first one goes ahead at once. The
  // tick calls AdmitLanClaims directly and isn't held back by this interval.
  if (lanAdmittedAtMs_ >= 0 && nowMs - lanAdmittedAtMs_ < kLanAdmitEveryMs) return;
  lanAdmittedAtMs_ = nowMs;
  AdmitLanClaims();
}

void SyncDiscovery::KeepLanClaim(const LanClaim& claim) {
  const SockAddr host = PartyAddressOf(claim.address);
  // A host outside the queue gets no turn, so a ping kept for it would only take up space.
  if (!peerShares_.IsWaiting(host)) return;
  // The ping of every host in the list of those waiting is kept, however
  // many wait: the claims of hosts that left the list make room.
  if (lanClaims_.size() >= peerShares_.WaitingBound()) {
    std::erase_if(lanClaims_,
                  [this](const auto& entry) { return !peerShares_.IsWaiting(entry.first); });
    if (lanClaims_.size() >= peerShares_.WaitingBound()) return;
  }
  // One claim is kept for a host: a later ping replaces the earlier one, even if it comes under
  // another id.
  lanClaims_[host] = claim;
}

void SyncDiscovery::AdmitLanClaims() {
  // Every place that has aged goes to those waiting, in their turn: the list
  // goes round as fast as the places age, however the pings that call this
  // are spread or bunched. Each round takes a claim or a listed host, or
  // ends.
  const size_t rounds = lanClaims_.size() + trackerHosts_.size();
  for (size_t i = 0; i < rounds; ++i) {
    const SockAddr* first = peerShares_.FirstWaiting(AddressShares::NowMs());
    if (first == nullptr) return;
    // A ping kept for the host goes before what a tracker listed for it.
    auto claim = lanClaims_.find(*first);
    if (claim == lanClaims_.end()) {
      // A host the tracker listed, or one that asks again itself (an
      // incoming tunnel).
      const SockAddr host = *first;
      auto listed = trackerHosts_.find(host);
      if (listed == trackerHosts_.end()) return;
      // False means that no place was free, so the round ends with the host still listed, to be
      // tried again later. The host was copied above because first points into the queue, which
      // the admission may change.
      if (!AdmitTrackerEntry(trackerListed_[listed->second])) return;
      trackerHosts_.erase(listed);
      // Known already, or refused by the policy: its host waits no more.
      peerShares_.LeaveWaiting(host);
      continue;
    }
    const LanClaim taken = claim->second;
    // Things may have changed since the ping was kept: the id may have come in another way, or be
    // refused by now. The host then gives up its turn, and the next one is served in the same
    // call.
    if (peers_.count(taken.id) != 0 || settings_->IsPeerDisallowed(taken.id) ||
        !mode_->AllowNewPeer(taken.id)) {
      peerShares_.LeaveWaiting(*first);
      lanClaims_.erase(claim);
      continue;
    }
    // When the head of the queue finds no place, the round ends, so those behind it don't overtake
    // it.
    if (!MakeRoomForPeer(taken.address)) return;
    // Removed before the peer is made, so a claim is used once even if NewPeer refuses it.
    lanClaims_.erase(PartyAddressOf(taken.address));
    PeerPtr peer = NewPeer(taken.id, taken.address);
    if (peer == nullptr) continue;
    peers_[taken.id] = peer;
    TakeLanPing(*peer, taken.address, taken.kind);
  }
}

void SyncDiscovery::TakeLanPing(DiscoveryPeer& peer, const SockAddr& address, int kind) {
  const PeerID& id = peer.GetPeerID();
  if (const uint64_t count = pingLine_.Count()) {
    LogDebug(LogCategory::kPeerDiscovery,
             "SD[%R]: Got ping from peer %A (%H) (%t since the last such line)", Tag(), &address,
             id.data(), count);
  }
  // Only a peer whose version is still unset gets one from the kind of ping, so the version that a
  // tunnel's handshake gave is not overwritten by a rougher one.
  if (peer.GetVersion().Packed() == PeerVersion::kNewPeer) {
    uint32_t version = kLanOtherKindVersion;
    if (kind == 1) {
      version = kLanKind1Version;
    } else if (kind == 2) {
      version = kLanKind2Version;
    } else {
      ASSERT_FAILED();
    }
    peer.SetVersion(PeerVersion(version));
  }
  peer.AddAddress(address, true);
  peer.GetLog()->AddSource(address, kSourceLan);
  // Has to come before CheckTunnels: the peers that leave pass on what was tried at this address,
  // and only then can this peer take it into account before it starts checks.
  RemovePeersWithAddress(address, peer);
  peer.CheckTunnels();
  peer.RemoveExhaustedAddresses();
  if (TunnelConnection* best = peer.GetTunnels().Best()) best->ActiveTunnelKeepAliveTimerTick();
}

// Writes one line per second of the clock at most and carries the rest over. From a zero count,
// five bad pings in second 10 write one line saying 0 and count four; the next bad ping in second
// 11 writes a line saying 4 and clears the count.
void SyncDiscovery::RefuseLanPing(const SyncPacketInfo& info) {
  const int64_t now = DiscoveryClock::Get();
  if (now == refusedPingSecond_) {
    ++refusedPings_;
    return;
  }
  refusedPingSecond_ = now;
  LogMessage(LogCategory::kPeerDiscovery,
             "SD[%R]: Refused LAN ping from %A without a valid peer id (%Lu more refused since "
             "the last line)",
             Tag(), &info.source, refusedPings_);
  refusedPings_ = 0;
}

void SyncDiscovery::RemovePeersWithAddress(const SockAddr& address, DiscoveryPeer& keep) {
  // A ping's sender is not checked (share ids travel in clear): a peer that
  // holds a tunnel stays whatever a ping claims.
  auto stale = [&address, &keep](const PeerPtr& peer) {
    return peer.get() != &keep && peer->GetTunnels().Empty() && peer->HasAddress(address);
  };
  // The peer that takes the address takes its place as it stands: what
  // was tried there counts as tried, so that new ids at one address start
  // no checks of their own.
  auto note = [this, &address, &keep](const PeerPtr& peer) {
    // The notes must be taken before the caller removes the peer, because the removal may destroy
    // it and its attempts with it.
    keep.InheritAttempts(address, *peer);
    if (const uint64_t count = removingLine_.Count()) {
      LogDebug(LogCategory::kPeerDiscovery,
               "SD[%R]: Removing peer %H - has the same addr as %H/%A (%t since the last such "
               "line)",
               Tag(), peer->GetPeerID().data(), keep.GetPeerID().data(), &address, count);
    }
  };
  for (auto entry = peers_.begin(); entry != peers_.end();) {
    if (stale(entry->second)) {
      note(entry->second);
      entry = peers_.erase(entry);
    } else {
      ++entry;
    }
  }
  unknownPeers_.remove_if([&](const PeerPtr& peer) {
    if (!stale(peer)) return false;
    note(peer);
    return true;
  });
}

// ---- Trackers.

void SyncDiscovery::OnTrackerError(const TrackerAddress& server,
                                   const SyncDiscoveryStateListener::TrackerErrors& status) {
  OnTrackerStatus(server, status);
}

void SyncDiscovery::OnTrackerMessage(const TrackerAddress& server, const BencEntity& reply) {
  OnTrackerPeers(server, reply);
}

void SyncDiscovery::OnTrackerStatus(const TrackerAddress& server,
                                    const SyncDiscoveryStateListener::TrackerErrors& status) {
  if (auto listener = stateListener_.lock()) listener->OnTrackerStatus(server, status);
}

// Known peers get their new addresses at once, while new ids are collected, shuffled and put in
// place of the former list. Those that find no place stay in trackerListed_ for the ticks to come,
// until the next reply replaces them. A reply without a list leaves the former one standing.
void SyncDiscovery::OnTrackerPeers(const TrackerAddress& server, const BencEntity& reply) {
  ExpirePeers(false);
  const BencEntity* list = reply.IsDict() ? reply.AsDict().Find("peers") : nullptr;
  if (list == nullptr || !list->IsList()) {
    // The tracker's doing: nothing of ours is wrong.
    LogDebug(LogCategory::kPeerDiscovery, "SD[%R]: tracker reply without a list of peers, ignored",
             Tag());
    return;
  }
  const size_t count = list->AsList().GetCount();
  LogDebug(LogCategory::kPeerDiscovery, "SD[%R]: Got list of %d peers", Tag(),
           static_cast<int>(count));
  const size_t read = std::min(count, kMaxTrackerReplyPeers);
  // Whoever answers for the tracker chooses the list's order, and may change
  // it between replies: a longer one is read from a place drawn anew at each
  // reply, so that no order keeps an entry out of every part read.
  size_t from = 0;
  if (read < count) {
    from = RandomInRange(0, static_cast<uint32_t>(count - 1));
    LogDebug(LogCategory::kPeerDiscovery, "SD[%R]: reading %d peers of the list from peer %d",
             Tag(), static_cast<int>(read), static_cast<int>(from));
  }
  const std::string stubText =
      settings_->GetSettings()->GetString(TransferSettings::kMgmtServerPeerStubAddr);
  bool stubOk = false;
  const SockAddr stub = SockAddr::Parse(stubText.c_str(), &stubOk);
  const SockAddr external = ManagedClient::GetExternalAddress();
  // The lines about the entries: the first ones are written, the rest only
  // counted, so that one reply writes a bounded number.
  size_t linesLeft = kMaxTrackerReplyLines;
  size_t linesLeftOut = 0;
  auto line = [&linesLeft, &linesLeftOut] {
    if (linesLeft == 0) {
      ++linesLeftOut;
      return false;
    }
    --linesLeft;
    return true;
  };
  std::vector<TrackerListed> fresh;
  uint64_t accepted = 0;
  for (size_t i = 0; i < read; ++i) {
    // With 10 entries, 4 to read and a start at 8, places 8, 9, 0 and 1 are read. None is read
    // twice, since read is at most count, and an empty list doesn't get as far as this division.
    const size_t at = (from + i) % count;
    const BencEntity* item = list->AsList().ElementAt(at);
    const int index = static_cast<int>(at);
    PeerID id;
    if (item == nullptr || !item->IsDict() || !SyncDiscoveryReadPeer(item->AsDict(), "p", &id)) {
      if (line()) {
        LogDebug(LogCategory::kPeerDiscovery, "SD[%R]: Peer %d - no 20-byte id, skipped", Tag(),
                 index);
      }
      continue;
    }
    if (id == GetPeerID()) continue;
    if (settings_->IsPeerDisallowed(id) || !mode_->AllowNewPeer(id)) {
      if (line()) {
        LogDebug(LogCategory::kPeerDiscovery, "SD[%R]: Peer %d - id: %H - disallowed", Tag(), index,
                 id.data());
      }
      continue;
    }
    if (line()) {
      LogDebug(LogCategory::kPeerDiscovery, "SD[%R]: Peer %d - id: %H", Tag(), index, id.data());
    }
    // Counts the entries that passed the policy and the mode, whether or not they get a place
    // later. This is the number the listener is told.
    ++accepted;
    TrackerListed entry{id, {}, SockAddr()};
    for (SockAddr address : TrackerEntryAddresses(item->AsDict())) {
      if (address.IsAnyAddress()) continue;
      // The port is left out of the comparison and carried over: the stub at port 4000 becomes the
      // external address at port 4000. While no external address is known, the entry's address is
      // left out. A setting that can't be parsed turns the replacement off.
      if (stubOk && address.CompareAddressBytes(stub) == 0) {
        const uint16_t port = address.GetPort();
        if (external.IsAnyAddress() || !external.IsSet()) continue;
        address = external;
        address.SetPort(port);
      }
      // Tested after the replacement, so the address put in for the stub has to pass as well.
      if (address.IsLoopback()) continue;
      if (line()) {
        LogDebug(LogCategory::kPeerDiscovery, "SD[%R]: Peer %d - addr: %A", Tag(), index, &address);
      }
      // The first usable address gives the host whose share of places the entry counts against. An
      // entry with no usable address is still taken, as TakeTrackerEntry can add relay addresses
      // to its peer.
      if (entry.addresses.empty()) entry.host = DiscoveryPeer::HostOf(address);
      entry.addresses.push_back(address);
    }
    auto known = peers_.find(id);
    if (known != peers_.end()) {
      // A known peer already has its place, so its addresses are taken without asking for room.
      TakeTrackerEntry(*known->second, entry);
    } else {
      fresh.push_back(std::move(entry));
    }
  }
  if (linesLeftOut != 0) {
    LogDebug(LogCategory::kPeerDiscovery, "SD[%R]: %d more lines about this list left out", Tag(),
             static_cast<int>(linesLeftOut));
  }
  // Whoever answers for the tracker chooses the list and its order: the new
  // ones are tried in an order drawn anew at each reply, and take places
  // under the rule over peers without a tunnel, so that listed ones that
  // never answer give way by age to those not tried yet.
  for (size_t i = fresh.size(); i > 1; --i) {
    // Going down from the end, each place is swapped with one drawn from those up to and including
    // itself, which gives every order the same chance if the draws are even. With fewer than two
    // entries nothing is done.
    std::swap(fresh[i - 1], fresh[RandomInRange(0, static_cast<uint32_t>(i - 1))]);
  }
  trackerListed_ = std::move(fresh);
  trackerNext_ = 0;
  // The map holds indexes into trackerListed_, so it must be rebuilt whenever the list is
  // replaced: an old index could lead to another peer or past the end.
  trackerHosts_.clear();
  for (size_t i = 0; i < trackerListed_.size(); ++i) {
    // emplace leaves an existing key alone, so a host with several listed ids waits with the first
    // of them in the shuffled order.
    trackerHosts_.emplace(PartyAddressOf(trackerListed_[i].host), i);
  }
  // Asks once for the whole list now. What found no place is asked for again by the ticks,
  // kTrackerAsksPerSecond entries at a time.
  AdmitTrackerListed(trackerListed_.size());
  if (auto listener = stateListener_.lock()) listener->OnTrackerPeers(server, accepted);
}

void SyncDiscovery::TakeTrackerEntry(DiscoveryPeer& peer, const TrackerListed& entry) {
  for (const SockAddr& address : entry.addresses) {
    peer.AddAddress(address, true);
    peer.GetLog()->AddSource(address, kSourceTracker);
  }
  // Used-up addresses go before the relays are added, so that HasDirectAddress judges by those
  // that are left.
  peer.RemoveExhaustedAddresses();
  if (folderConfig_ != nullptr) {
    peer.AddRelayAddresses(peer.HasDirectAddress() ? 5 : 0, *folderConfig_);
  }
  peer.CheckTunnels();
  peer.RemoveExhaustedAddresses();
}

// True means that the entry is settled: its peer is known, was added or is refused. False means
// that there was no room and that asking again makes sense. AdmitLanClaims ends its round on
// false, while AdmitTrackerListed goes on to the next entry.
bool SyncDiscovery::AdmitTrackerEntry(const TrackerListed& entry) {
  if (peers_.count(entry.id) != 0) return true;
  if (!MakeRoomForPeer(entry.host)) return false;
  PeerPtr peer = NewPeer(entry.id, entry.host);
  if (peer == nullptr) return true;
  peers_[entry.id] = peer;
  TakeTrackerEntry(*peer, entry);
  return true;
}

void SyncDiscovery::AdmitTrackerListed(size_t asks) {
  // Each new one asks in turn, the list going round: one that gave way
  // comes again after the others had theirs.
  for (size_t i = 0; i < asks && i < trackerListed_.size(); ++i) {
    AdmitTrackerEntry(trackerListed_[trackerNext_]);
    // The place is kept from call to call: with 5 entries and 2 asks, the calls take 0 and 1, then
    // 2 and 3, then 4 and 0. An empty list ends the loop before the division.
    trackerNext_ = (trackerNext_ + 1) % trackerListed_.size();
  }
}

// ---- The registry's look-ups.

std::shared_ptr<FolderKey> SyncDiscovery::FindKeyByShareId(const ByteVector& shareId) {
  auto& registry = Registry();
  std::lock_guard<std::mutex> guard(registry.mutex);
  const auto found = registry.byShareId.find(shareId);
  if (found == registry.byShareId.end()) return nullptr;
  // FindKeyByShareHash tries this key before it goes through the list.
  registry.lastHit = found->second->key_;
  return found->second->key_;
}

std::shared_ptr<FolderKey> SyncDiscovery::FindKeyByShareHash(const uint8_t* identity, size_t length,
                                                             bool* badLength) {
  // The flag is written only for a wrong length, so the caller has to clear it beforehand. Null
  // without the flag means that no key matched.
  if (length != kShareHashSize) {
    *badLength = true;
    return nullptr;
  }
  auto& registry = Registry();
  std::lock_guard<std::mutex> guard(registry.mutex);
  // Locking the weak pointer keeps the key alive while it is hashed. If the key is gone or doesn't
  // match, the whole list is tried.
  if (auto cached = registry.lastHit.lock(); cached && HashMatches(identity, *cached)) {
    return cached;
  }
  // A salted digest can't be looked up in byShareId, so the search costs one hash for each
  // discovery until one matches.
  for (const SyncDiscovery* discovery : registry.discoveries) {
    if (HashMatches(identity, *discovery->key_)) {
      registry.lastHit = discovery->key_;
      return discovery->key_;
    }
  }
  return nullptr;
}

SyncDiscovery* SyncDiscovery::FindForIncoming(const ByteVector& shareId, const PeerID& wanted) {
  auto& registry = Registry();
  std::lock_guard<std::mutex> guard(registry.mutex);
  auto [first, last] = registry.byShareId.equal_range(shareId);
  for (; first != last; ++first) {
    // An empty id accepts the first discovery of the share. Otherwise the id decides between
    // discoveries that serve the same share.
    if (wanted.IsEmpty() || first->second->GetPeerID() == wanted) return first->second;
  }
  return nullptr;
}

uint8_t* SyncDiscovery::MakeShareHash(const ByteVector& shareId, size_t* length) {
  // The buffer comes from OpenSSL's allocator, so the caller has to give it back through
  // FreeShareHash and not with delete or free.
  auto* hash = static_cast<uint8_t*>(OPENSSL_malloc(kShareHashSize));
  if (hash == nullptr) return nullptr;
  const auto sha = CreateSha2();
  // The salt must be in the buffer before it is hashed, and the || keeps that order. A fresh salt
  // makes two identities of the same share differ, and the receiver repeats the hash with the salt
  // from the front, as HashMatches does. After a short read or a failed hash the buffer is freed
  // and *length stays unwritten.
  if (ReadRandomBytes(hash, kShareHashSaltSize) != kShareHashSaltSize ||
      !sha->Update(hash, kShareHashSaltSize)
           .Update(shareId)
           .Final(hash + kShareHashSaltSize, kShareHashSize - kShareHashSaltSize)) {
    OPENSSL_free(hash);
    return nullptr;
  }
  *length = kShareHashSize;
  return hash;
}

void SyncDiscovery::FreeShareHash(uint8_t* hash) {
  OPENSSL_free(hash);
}
