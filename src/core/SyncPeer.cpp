/*
 * Builds the peer object for one remote agent, keeps its identity and reachability, and writes and
 * reads its stored record. A nonzero port in address_ is what counts as online: SetAddress brings
 * a peer up and may start its download tasks, while OnAddressLost takes it down but keeps
 * lastAddress_ for the record. Construction ends in InitQueues, which sizes the queues from the
 * settings and needs a transfer for the rest of its work. Detach clears the transfer pointer,
 * after which the methods that need the transfer do nothing or return false.
 */
#include "core/SyncPeer.h"

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/ClusterFollowerPeer.h"
#include "core/ClusterLeaderPeer.h"
#include "core/CoreClock.h"
#include "core/PartialFilesAvailability.h"
#include "core/TransferSettings.h"
#include "logging/Log.h"
#include "logging/LogSecrets.h"
#include "net/util/NetworkInterfaces.h"
#include "torrent/RequestIssuer.h"
#include "transfer/BaseTransfer.h"
#include "util/Base32.h"
#include "util/BencStreamWriter.h"
#include "util/BencodedDict.h"

namespace {

bool IsClusterPeerType(SyncPeerType type) {
  return type == SyncPeer::kLeader || type == SyncPeer::kFollower;
}

}  // namespace

std::shared_ptr<SyncPeer> SyncPeer::Create(std::shared_ptr<TransferSettings> settings,
                                           const PeerID& id, BaseTransfer* transfer,
                                           SyncPeerType type,
                                           const Scaleout::RemoteClusterID* clusterId) {
  constexpr int32_t kLeaderAndFollowers = 1;
  // Without a transfer, or with one of another cluster kind, even a leader or follower type yields
  // a plain SyncPeer.
  if (transfer != nullptr && transfer->GetClusterKind() == kLeaderAndFollowers) {
    if (type == kLeader) {
      return std::make_shared<ClusterLeaderPeer>(std::move(settings), id, transfer, type,
                                                 clusterId);
    }
    if (type == kFollower) {
      return std::make_shared<ClusterFollowerPeer>(std::move(settings), id, transfer, type,
                                                   clusterId);
    }
  }
  return std::make_shared<SyncPeer>(std::move(settings), id, transfer, type, clusterId);
}

std::shared_ptr<SyncPeer> SyncPeer::CreateFromRecord(std::shared_ptr<TransferSettings> settings,
                                                     const BencodedDict& record,
                                                     BaseTransfer* transfer) {
  const PeerID id = PeerID::FromBytes(record.GetBytes("id"));
  if (!id.IsSet()) return nullptr;
  // kStoredPeer is neither cluster role, so Create makes a plain peer here even on a cluster's
  // transfer.
  std::shared_ptr<SyncPeer> peer = Create(std::move(settings), id, transfer, kStoredPeer, nullptr);
  peer->lastSyncCompleted_ = record.GetInt64("last_sync_completed", 0);
  peer->lastSeen_ = record.GetInt64("last_seen", 0);
  peer->lastDataSent_ = record.GetInt64("last_data_sent", 0);
  peer->lastDataReceived_ = record.GetInt64("last_data_recv", 0);
  peer->SetName(record.GetString("name"));
  peer->userId_ = record.GetBytes("user_id");
  // The stored address goes to lastAddress_ only. The restored peer stays offline, its address_
  // having port 0, until SetAddress is called.
  if (record.Find("last_addr") != nullptr) {
    bool decoded = false;
    const SockAddr address = SockAddr::FromCompact(record.GetBytes("last_addr"), &decoded);
    if (decoded) {
      peer->lastAddress_ = address;
    } else {
      ASSERT_FAILED();
    }
  }
  return peer;
}

std::optional<uint64_t> SyncPeer::GetOTimeHeld(uint32_t owner) const {
  // oTimesHeldMutex_ guards oTimesHeld_ in all three accessors, so a reader cannot see a list half
  // replaced by SetOTimesHeld.
  const std::lock_guard<std::mutex> guard(oTimesHeldMutex_);
  return oTimesHeld_.For(owner);
}

OwnerTimesHeld SyncPeer::GetOTimesHeld() const {
  const std::lock_guard<std::mutex> guard(oTimesHeldMutex_);
  // The result is copied before the guard is released, so the caller gets a snapshot and no
  // reference into guarded state.
  return oTimesHeld_;
}

void SyncPeer::SetOTimesHeld(OwnerTimesHeld held) {
  const std::lock_guard<std::mutex> guard(oTimesHeldMutex_);
  oTimesHeld_ = std::move(held);
}

SyncPeer::SyncPeer(const PeerID& id) : SyncPeer(nullptr, id, nullptr, 2, nullptr) {}

SyncPeer::SyncPeer(std::shared_ptr<TransferSettings> settings, const PeerID& id,
                   BaseTransfer* transfer, SyncPeerType type,
                   const Scaleout::RemoteClusterID* clusterId)
    : settings_(settings != nullptr ? std::move(settings) : TransferSettings::Global().GetRoot()),
      address_(SockAddr::Any(false)),
      lastAddress_(SockAddr::Any(false)),
      peerId_(id),
      transfer_(transfer),
      peerType_(type) {
  // The id is copied, so the caller's object need not outlive the constructor.
  if (clusterId != nullptr) clusterId_ = *clusterId;
  // Read through settings_, because the settings parameter has been moved from by now and may have
  // been null to begin with.
  choked_ = settings_->GetBool(TransferSettings::kChokePeers);
  queueLimit_ = static_cast<uint32_t>(settings_->GetInt(TransferSettings::kPeerMinQueue));
  // Must follow the initialisers, as it reads settings_ and transfer_.
  InitQueues();
}

// Defined here because the header only declares FilesAvailability, and the unique_ptr holding it
// needs the complete type to delete it.
SyncPeer::~SyncPeer() = default;

void SyncPeer::InitQueues() {
  requestIssuer_ = std::make_shared<RequestIssuer>(this);
  downloadQueueCapacity_ =
      static_cast<uint32_t>(settings_->GetInt(TransferSettings::kPeerDownloadQueueSize));
  resolveQueueCapacity_ =
      static_cast<uint32_t>(settings_->GetInt(TransferSettings::kPeerResolveQueueSize));
  notifyQueueCapacity_ =
      static_cast<uint32_t>(settings_->GetInt(TransferSettings::kPeerNotifyQueueSize));
  ReserveQueues();
  if (transfer_ == nullptr) return;
  if (settings_->HasOverride(TransferSettings::kPeerMaxSeedQueueMb)) {
    const auto megabytes =
        static_cast<uint32_t>(settings_->GetInt(TransferSettings::kPeerMaxSeedQueueMb));
    // Megabytes to bytes: 16 becomes 16777216. Widening before the shift matters from 4096 up,
    // where the result, 4294967296, no longer fits 32 bits.
    requestIssuer_->SetMaxWindow(uint64_t{megabytes} << 20);
  }
  if (transfer_->filesController != nullptr) CreateAvailability(*transfer_->filesController);
}

void SyncPeer::Serialize(BencStreamWriter& writer) const {
  // Nothing at all is written for a cluster peer, not even an empty dictionary.
  if (IsClusterPeerType(peerType_)) return;
  writer.AddToken("d");
  writer.AddString("id").AddBytes(peerId_.data(), PeerID::kSize);
  writer.AddString("last_sync_completed").AddInt64(lastSyncCompleted_);
  // An offline peer is stored with the address it last had. Port 0 in both means none is known,
  // and the key is left out.
  const SockAddr& stored = address_.GetPort() != 0 ? address_ : lastAddress_;
  if (stored.GetPort() != 0) writer.AddString("last_addr").AddAddress(stored);
  if (!name_.empty()) writer.AddString("name").AddString(name_.c_str());
  // Leaving out a zero loses nothing, as CreateFromRecord reads a missing time as 0.
  if (lastSeen_ != 0) writer.AddString("last_seen").AddInt64(lastSeen_);
  writer.AddString("last_data_sent").AddInt64(lastDataSent_);
  writer.AddString("last_data_recv").AddInt64(lastDataReceived_);
  writer.AddString("user_id").AddByteVector(userId_);
  writer.AddToken("e");
}

// ---- Identity and status

SyncPeerType SyncPeer::SetPeerType(SyncPeerType type) {
  const SyncPeerType previous = peerType_;
  // Changes among the plain types pass, and so does setting a cluster type again. Crossing the
  // line would leave an object whose class does not fit its type.
  if (type != previous && (IsClusterPeerType(type) || IsClusterPeerType(previous))) {
    ASSERT_FATAL();
  }
  peerType_ = type;
  return previous;
}

bool SyncPeer::IsSameKind(SyncPeerType type) const {
  return type == peerType_ || (!IsClusterPeerType(type) && !IsClusterPeerType(peerType_));
}

bool SyncPeer::SetName(std::string name) {
  // Masked before the comparison, since name_ holds the masked form. Otherwise a name containing a
  // secret would count as changed at every report.
  LogSecrets::Instance().Mask(name);
  if (name == name_) return false;
  name_ = std::move(name);
  return true;
}

std::string SyncPeer::GetName() const {
  return name_.empty() ? address_.ToString() : name_;
}

std::string SyncPeer::GetUserIdText() const {
  return EncodeBase32(userId_);
}

void SyncPeer::SetPeerVersion(const PeerVersion& version) {
  peerVersion_ = version;
  // The partial availability keeps its own version setting, so it has to be told of each change.
  // With a full availability the pointer is null.
  if (partialAvailability_ != nullptr) partialAvailability_->SetPeerVersion(version);
}

std::string SyncPeer::LogPrefix() const {
  std::string tag;
  if (transfer_ != nullptr) {
    const ByteVector& folderTag = transfer_->GetLogTag();
    tag.assign(reinterpret_cast<const char*>(folderTag.data()), folderTag.size());
  }
  char shortTag[8];
  // Pads to at least four hex digits, so 0x2F prints as 002F. A leader's line then starts with the
  // folder tag, [002F] and [L].
  snprintf(shortTag, sizeof(shortTag), "%04X", peerId_.ShortTag());
  const char* suffix = peerType_ == kLeader ? " [L]" : peerType_ == kFollower ? " [F]" : "";
  return "SP[" + tag + "] [" + shortTag + "]" + suffix + ": ";
}

void SyncPeer::UpdateLastSeen() {
  lastSeen_ = CachedWallClockSeconds();
}

void SyncPeer::OnDataReceived(uint64_t bytes) {
  rateMeter_.Add(bytes, 0);
  // Relaxed order is enough: the counter is a plain total, and no other data is published through
  // it.
  totalDownloaded_.fetch_add(bytes, std::memory_order_relaxed);
  lastDataReceived_ = CachedWallClockSeconds();
}

void SyncPeer::OnDataSent(uint64_t bytes) {
  rateMeter_.Add(0, bytes);
  totalUploaded_.fetch_add(bytes, std::memory_order_relaxed);
  lastDataSent_ = CachedWallClockSeconds();
}

// ---- Reachability

void SyncPeer::SetAddress(const SockAddr& address, TRANSPORT transport, const PeerVersion& version,
                          const ByteVector& userId, SyncPeerType type) {
  // Has to be read before address_ is overwritten, since IsOnline looks at its port.
  const bool wasOnline = IsOnline();
  address_ = address;
  if (NetworkInterfaces::IsAddressAllowed(address_)) SetPriority(kLanPriority);
  transport_ = transport;
  lastAddress_ = address_;
  // GetUserId hands out a reference to userId_, so a caller may pass the peer's own id back;
  // copying it onto itself is skipped.
  if (&userId != &userId_) userId_ = userId;
  SetPeerVersion(version);
  SetPeerType(type);
  // Only the step from offline to online starts the tasks. A new address for a peer already online
  // leaves them as they are.
  if (!wasOnline && IsOnline() && transfer_ != nullptr && transfer_->CanStartNewDownloads()) {
    StartDownloadTasks();
  }
}

void SyncPeer::OnAddressLost() {
  // A repeated loss changes nothing.
  if (!IsOnline()) return;
  address_ = SockAddr::Any(false);
  transport_ = TRANSPORT::UNKNOWN;
  stateUnknown = true;
  stateHashes_[0].clear();
  stateHashes_[1].clear();
  // The tasks stop before the queues they work on lose their room.
  StopDownloadTasks();
  ReleaseQueues();
}

void SyncPeer::Detach() {
  // Cleared first, so that whatever runs during the closes below already finds no transfer.
  transfer_ = nullptr;
  for (std::shared_ptr<PeerMessageConnection>* slot : {&notifyConnection_, &stateSyncConnection_}) {
    if (*slot == nullptr) continue;
    // Moving empties the slot before Close, so a callback finds nothing left to reset there, while
    // the local pointer keeps the connection alive through the call.
    const std::shared_ptr<PeerMessageConnection> connection = std::move(*slot);
    connection->Close();
  }
  for (const std::shared_ptr<PeerMessageConnection>& connection : messageConnections_) {
    // Disowned before closing, because a call to OnMessageConnectionClosed would erase from the
    // list this loop is walking.
    connection->Disown();
    connection->Close();
  }
  stateSyncTask.reset();
}

// ---- Message connections

bool SyncPeer::ConnectTunnel(TunnelSocketFactory factory, TunnelCommand command) {
  if (transfer_ == nullptr) return false;
  return transfer_->ConnectTunnelForPeer(this, std::move(factory), command);
}

void SyncPeer::AddMessageConnection(std::shared_ptr<PeerMessageConnection> connection) {
  messageConnections_.push_back(std::move(connection));
}

void SyncPeer::OnMessageConnectionClosed(PeerMessageConnection* connection) {
  // This may release the connection's last owner, so below the pointer is only compared, never
  // dereferenced.
  messageConnections_.remove_if([connection](const std::shared_ptr<PeerMessageConnection>& held) {
    return held.get() == connection;
  });
  if (stateSyncConnection_.get() == connection) stateSyncConnection_.reset();
  if (notifyConnection_.get() == connection) notifyConnection_.reset();
  if (availabilityRequest_.get() == connection) {
    // Emptied before the next request is sent, since SendAvailabilityMergeRequest sends only when
    // none is out.
    availabilityRequest_.reset();
    if (partialAvailability_ != nullptr) {
      partialAvailability_->AbortRequest();
      // The next request follows at once, not at the merge task's tick;
      // with the tasks stopped none goes out, and the queued entries wait
      // for the tasks to start.
      if (mergeTask_ != nullptr) SendAvailabilityMergeRequest();
    }
  }
}

// ---- Cluster roles

std::shared_ptr<SyncPeer> SyncPeer::ToFollowerPeer() {
  ASSERT_FATAL();
  return nullptr;
}

std::shared_ptr<SyncPeer> SyncPeer::ToLeaderPeer() {
  ASSERT_FATAL();
  return nullptr;
}

std::shared_ptr<SyncPeer> SyncPeer::MakeRoleReplacement(SyncPeerType type) const {
  std::shared_ptr<SyncPeer> replacement = Create(settings_, peerId_, transfer_, type, nullptr);
  // The state comes first: TryStartDownloadTasks checks the port of the copied address, and a
  // fresh peer without it would count as offline.
  replacement->CopyStateFrom(*this);
  replacement->TryStartDownloadTasks();
  return replacement;
}

void SyncPeer::CopyStateFrom(const SyncPeer& other) {
  priorityServer_ = other.priorityServer_;
  address_ = other.address_;
  lastAddress_ = other.lastAddress_;
  transport_ = other.transport_;
  if (&other.userId_ != &userId_) userId_ = other.userId_;
  // Goes through the setter so that a partial availability this peer already has learns the
  // version too.
  SetPeerVersion(other.peerVersion_);
  SetPriority(other.GetPriority());
}

void SyncPeer::TryStartDownloadTasks() {
  // Unlike SetAddress, this does not ask whether the peer was offline before; StartDownloadTasks
  // does nothing while the tasks run.
  if (IsOnline() && transfer_ != nullptr && transfer_->CanStartNewDownloads()) {
    StartDownloadTasks();
  }
}
