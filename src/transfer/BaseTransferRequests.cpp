// What the folder's peers ask on the message connections they open (and
// answer on the ones this agent opens): "id", the greeting during initial
// indexing and its response, "state_notify", "bad_signature", "peers"; the
// merge's messages go to the merge. Every refusal ends the synchronisation
// of its connection. Core thread.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "core/FolderKey.h"
#include "core/PeerMessageConnection.h"
#include "core/SyncManager.h"
#include "core/SyncPeer.h"
#include "core/SyncSecret.h"
#include "core/TransferSettings.h"
#include "core/entity-query/AgentTags.h"
#include "crypto/Secrets.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "fs/util/SafeDirectory.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "shared-locks/SharedLocksServer.h"
#include "transfer/BaseTransfer.h"
#include "transfer/TransferLocksHost.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"
#include "util/ParseUtil.h"
#include "util/PeerBytesDump.h"
#include "util/SenderRights.h"
#include "util/TimeBase.h"
#include "util/Version.h"

namespace {

// Versions up to 1.0.89 speak no synchronisation this agent understands.
constexpr int32_t kOldestSyncPeerVersion = 0x1000059;
// The size of a folder's public key.
constexpr size_t kPublicKeySize = 32;
// The access mode whose peers hand over the folder's public key.
constexpr int32_t kPublicKeyAccessMode = 2;

// An empty hash on either side stands for zeros (a new folder's root has
// none yet).
bool RequestSameTreeHash(const ByteVector& local, const ByteVector& received) {
  if (!local.empty()) return SyncFileEntryTree::IsSameHash(local, received);
  return std::all_of(received.begin(), received.end(), [](uint8_t byte) { return byte == 0; });
}

bool RequestIsClosed(const BencodedDict& message) {
  return message.AsEntity().GetMapUnchecked().empty();
}

}  // namespace

bool BaseTransfer::OnPeerMessage(PeerMessageConnection* connection, BencodedDict& message) {
  const std::shared_ptr<SyncPeer> peer = connection->GetOwner();
  // A peer that left the folder (removed, expired, another transfer's) is
  // never acted on.
  const bool bound = peer != nullptr && IsOwnPeerConnection(connection);
  if (RequestIsClosed(message)) {
    // What the connection proved to the lock server ends with it.
    if (sharedLocksServer_ != nullptr) {
      sharedLocksServer_->GetServer()->OnConnectionClosed(connection->GetSerial());
    }
    // A merge's connection ends through the merge (its running request
    // first).
    if (OnMergeMessage(connection, message)) return true;
    // A state notify ends when the peer has read it.
    if (bound && peer->NotifyConnection().get() != connection) {
      FinishStateSync(connection);
    } else {
      connection->Close();
    }
    return true;
  }
  // A message without its row of who may send it is taken from no one: on
  // a merge's connection it ends the merge, a stranger's connection is
  // closed, and elsewhere (a newer agent's message) it is ignored.
  if (const BencEntity* named = message.Find("m");
      named != nullptr && named->IsString() &&
      SenderRights::Find(SenderRights::Protocol::kPeerMessage, named->GetStringView()) == nullptr) {
    if (!OnMergeMessage(connection, message) && !bound) connection->Close();
    return true;
  }
  // The peer's own availability exchange goes first: it answers from the
  // peer's own state, whatever the transfer's.
  if (peer != nullptr && peer->OnPeerMessage(connection, message)) return true;
  // The merge refuses (and logs) a merge request of a stranger itself.
  if (!bound) {
    if (!OnMergeMessage(connection, message)) connection->Close();
    return true;
  }
  const BencEntity* kind = message.Find("m");
  if (kind == nullptr || !kind->IsString() || filesController == nullptr ||
      !filesController->initialized) {
    FinishStateSync(connection);
    return true;
  }
  // A high-availability follower takes requests from its siblings only.
  if (filesController->GetShare().clusterRole == 5 &&
      peer->GetPeerType() > SyncPeerTypes::kOwnCluster) {
    FinishStateSync(connection);
    return true;
  }
  const std::string name = kind->GetString();
  LogDebug(LogCategory::kNetwork, "SF[%R] [%04X]: Received request \"%s\"", &GetLogTag(),
           peer->GetPeerID().ShortTag(), name.c_str());
  if (OnPeerRequest(connection, message)) return true;
  // Everything else is the merge's. A message that is none of the merge's
  // opens no merge (the merge names its own), so a connection is not ended
  // by a message of a newer agent that this one does not know.
  if (!OnMergeMessage(connection, message)) {
    LogDebug(LogCategory::kNetwork, "SF[%R] [%04X]: \"%s\" is no request of this agent, ignored",
             &GetLogTag(), peer->GetPeerID().ShortTag(), name.c_str());
  }
  return true;
}

bool BaseTransfer::OnPeerRequest(PeerMessageConnection* connection, BencodedDict& message) {
  const std::shared_ptr<SyncPeer> peer = connection->GetOwner();
  const ByteVector& tag = GetLogTag();
  const uint32_t shortTag = peer->GetPeerID().ShortTag();
  const std::string name = message.GetString("m");
  if (name == "greeting during initial indexing") {
    // The peer indexes first: its greeting stands for the synchronisation
    // this agent must not start meanwhile.
    peer->StateSyncConnection() = connection->shared_from_this();
    BencEntity response(BENC_DICT);
    response.AsDict().InsertString("m", "response - greeting during initial indexing");
    connection->Send(response.AsDict());
    return true;
  }
  if (name == "response - greeting during initial indexing") {
    LogMessage(LogCategory::kNetwork,
               "SF[%R] [%04X]: Received response for greeting during initial indexing", &tag,
               shortTag);
    connection->Close();
    return true;
  }
  if (name == "state_notify") {
    const ByteVector treeHash = message.GetBytes("tree_hash");
    const ByteVector piecesHash = message.GetBytes("have_pieces_hash");
    const PeerBytesDump shownTree(treeHash.data(), treeHash.size());
    const PeerBytesDump shownPieces(piecesHash.data(), piecesHash.size());
    LogDebug(LogCategory::kNetwork, "SF[%R] [%04X]: Got state notify - tree:%O pieces:%O", &tag,
             shortTag, Obj(shownTree), Obj(shownPieces));
    const bool fullAvailability = SettingsLevel().GetBool(TransferSettings::kMergeFullAvailability);
    if (fullAvailability && piecesHash.empty()) {
      LogDebug(LogCategory::kNetwork,
               "SF[%R] [%04X]: Got state notify with empty have_pieces_hash and full availability "
               "enabled",
               &tag, shortTag);
      FinishStateSync(connection);
      return true;
    }
    SyncFileEntryTree& tree = filesController->GetTree();
    const bool needed = tree.IsOwnHash(treeHash) ||
                        !RequestSameTreeHash(tree.CalcEntryTreeHash(false), treeHash) ||
                        (fullAvailability && piecesHash != peer->StateHash(0));
    if (needed && peer->stateSyncTask != nullptr) {
      // A change the peer tells of is merged at once, not at this agent's
      // next state interval: the peer tells at most once its own interval,
      // or once a scan found a change. One told while a synchronisation
      // with the peer runs is merged once that ends, at once when it ends
      // short.
      ScheduledTask& task = *peer->stateSyncTask;
      if (peer->StateSyncConnection() != nullptr) {
        notifiedDuringSync_.insert(peer->GetPeerID());
        task.Schedule("OnReceivedStateNotify");
      } else {
        task.RunNow("OnReceivedStateNotify");
      }
    }
    connection->Close();
    return true;
  }
  if (name == "bad_signature") {
    connection->Close();
    // The path is the peer's: only a path inside the tree is looked up.
    const std::string path = message.GetString("f");
    if (path.empty() || !SafeDirectory::IsPlainRelativePath(path, '/')) {
      LogDebug(LogCategory::kNetwork, "SF[%R] [%04X]: bad signature report for an invalid path",
               &tag, shortTag);
      return true;
    }
    filesController->OnBadSignatureReported(shortTag, path);
    return true;
  }
  if (name == "id") {
    const std::string version = message.GetString("v");
    const ByteVector sender = message.GetBytes("peer");
    const BencEntity* shownName = message.Find("name");
    const std::string deviceName = shownName != nullptr ? shownName->GetString() : std::string();
    LogDebug(LogCategory::kNetwork, "SF[%R] [%04X]: Got id message from peer %s (%B) %s", &tag,
             shortTag, deviceName.c_str(), &sender, version.c_str());
    if (connection->IsIncoming()) {
      if (message.Find("v") == nullptr || ParseVersionString(version) <= kOldestSyncPeerVersion) {
        LogDebug(LogCategory::kNetwork,
                 "SF[%R] [%04X]: Got sync request from unsupported peer version, cancelling", &tag,
                 shortTag);
        FinishStateSync(connection);
        return true;
      }
      if (sender.size() != PeerID::kSize) {
        ASSERT_FAILED();
        FinishStateSync(connection);
        return true;
      }
      // The connection came through the tunnel of its own peer: an id that
      // names any other peer does not move it there.
      const std::shared_ptr<SyncPeer>& named =
          FindPeerOrAlias(PeerID::FromBytes(sender.data(), sender.size()));
      if (named == nullptr || named != peer) {
        LogMessage(LogCategory::kNetwork, "SF[%R] [%04X]: Got id message from unknown peer", &tag,
                   shortTag);
        FinishStateSync(connection);
        return true;
      }
      peer->StateSyncConnection() = connection->shared_from_this();
      SendIdMessage(connection);
      LogDebug(LogCategory::kNetwork, "SF[%R] [%04X]: Got state sync request", &tag, shortTag);
    }
    if (shownName == nullptr) {
      LogMessage(LogCategory::kNetwork, "SF[%R] [%04X]: Got id message without name", &tag,
                 shortTag);
      FinishStateSync(connection);
      return true;
    }
    // Told as a changed peer: the peer's connection was announced before
    // its name was known.
    if (peer->SetName(deviceName)) {
      listeners_.Fire(&SyncCoreListener::OnPeerInfoChanged, this, peer.get(), false);
    }
    const std::shared_ptr<SyncSecret> secret =
        folderKey != nullptr ? folderKey->GetSecret() : nullptr;
    const BencEntity* key = message.Find("pk");
    if (secret != nullptr && secret->GetAccessMode() == kPublicKeyAccessMode && key != nullptr) {
      ByteVector bytes = message.GetBytes("pk");
      if (bytes.size() == kPublicKeySize) {
        secret->SetPublicKey(Secrets::Blob(std::move(bytes)));
      } else {
        LogMessage(LogCategory::kNetwork, "SF[%R] [%04X]: Got pk with wrong size %zu", &tag,
                   shortTag, bytes.size());
      }
    }
    return true;
  }
  if (name == "peers") {
    LogMessage(LogCategory::kNetwork, "SF[%R] [%04X]: Ignoring \"peers\" message", &tag, shortTag);
    return true;
  }
  // "sl" goes to this agent's shared-locks server; without one it is a
  // merge request.
  if (name == "sl" && sharedLocksServer_ != nullptr) {
    std::shared_ptr<SharedLocksServer> server = sharedLocksServer_->GetServer();
    // The peer id is only what the peer announced: the server grants
    // writing on what the connection proves, and bounds what it holds per
    // peer, per address the bytes come from and in all.
    // A peer that sends faster than it is served is read no further
    // meanwhile.
    const std::weak_ptr<PeerMessageConnection> weak = connection->weak_from_this();
    const SharedLocksServer::Caller caller{
        connection->GetSerial(), OwnerKeyFromPeerID(peer->GetPeerID()),
        connection->GetTunnelAddress().AddressToString(), connection->shared_from_this(),
        [weak](bool hold) {
          if (const std::shared_ptr<PeerMessageConnection> held = weak.lock()) {
            held->HoldReading(hold);
          }
        }};
    server->OnMessage(caller, message,
                      [connection](const BencodedDict& reply) { connection->Send(reply); });
    return true;
  }
  return false;
}

void BaseTransfer::SendIdMessage(PeerMessageConnection* connection) {
  BencEntity message(BENC_DICT);
  BencodedDict& dict = message.AsDict();
  dict.InsertString("m", "id");
  const PeerID own = folderKey != nullptr ? folderKey->GetPeerIDOrEmpty() : PeerID();
  dict.InsertByteVector("peer", ByteVector(own.data(), PeerID::kSize));
  const SyncManager* manager = Manager();
  dict.InsertString("name", manager != nullptr ? manager->GetDeviceName() : std::string());
  dict.InsertString("v", Version::Current().ToString(3));
  dict.InsertByteVector("share", folderKey != nullptr ? folderKey->GetShareId() : ByteVector());
  if (folderKey != nullptr && folderKey->GetSecret() != nullptr) {
    const Secrets::Blob& key = folderKey->GetSecret()->GetPublicKey();
    if (!key.empty()) dict.InsertByteVector("pk", key.Bytes());
  }
  dict.Insert("tags",
              manager != nullptr ? manager->GetAgentTags().ToJson() : BencEntity(BENC_LIST));
  connection->Send(dict);
}

void BaseTransfer::OnBadFileSignature(SyncFileEntry* file, const std::shared_ptr<SyncPeer>& peer) {
  const ByteVector& tag = GetLogTag();
  const uint32_t shortTag = peer->GetPeerID().ShortTag();
  // The path inside the folder, '/'-separated: what the peer looks up in
  // its tree.
  const std::string path = file->GetPath('/');
  const int64_t second = GetMonotonicSeconds();
  if (!TakeBadSignatureReport(peer->GetPeerID(), path, second)) return;
  if (const uint64_t count = badSignatureLine_.Count(static_cast<uint64_t>(second) * 1000)) {
    LogDebug(LogCategory::kNetwork,
             "SF[%R] [%04X]: sending bad signature for file %s (%t since the last such line)", &tag,
             shortTag, path.c_str(), count);
  }
  BencEntity message(BENC_DICT);
  message.AsDict().InsertString("m", "bad_signature");
  message.AsDict().InsertString("f", path);
  auto connection = std::make_shared<PeerMessageConnection>(peer, nullptr, "bad signature");
  const bool connected =
      HasDiscovery() && connection->Connect([message](PeerMessageConnection* up) mutable {
        // The peer closes the connection once it has read the report.
        up->Send(message.AsDict());
      });
  if (connected) {
    peer->AddMessageConnection(connection);
  } else {
    LogDebug(LogCategory::kNetwork, "SF[%R] [%04X]: OnBadFileSignature - can't create outgoing req",
             &tag, shortTag);
  }
}

bool BaseTransfer::TakeBadSignatureReport(const PeerID& peer, const std::string& path,
                                          int64_t second) {
  // Ended intervals are swept before anything is looked up: the sweep
  // takes the entries a lookup would find.
  const bool full = badSignatureReports_.size() >= kMaxBadSignatureReports ||
                    badSignatureBudgets_.size() >= kMaxBadSignatureReports;
  if (full && badSignatureSweptAt_ != second) {
    badSignatureSweptAt_ = second;
    std::erase_if(badSignatureReports_, [second](const auto& item) {
      return second - item.second >= kBadSignatureReportSeconds;
    });
    std::erase_if(badSignatureBudgets_, [second](const auto& item) {
      return second - item.second.since >= kBadSignatureReportSeconds;
    });
  }
  const auto key = std::make_pair(peer, path);
  const auto found = badSignatureReports_.find(key);
  if (found != badSignatureReports_.end() && second - found->second < kBadSignatureReportSeconds) {
    return false;
  }
  auto budget = badSignatureBudgets_.find(peer);
  if (budget == badSignatureBudgets_.end()) {
    if (badSignatureBudgets_.size() >= kMaxBadSignatureReports) return false;
  } else if (second - budget->second.since >= kBadSignatureReportSeconds) {
    budget->second = BadSignatureBudget{second, 0};
  } else if (budget->second.sent >= kBadSignatureReportsPerPeer) {
    return false;
  }
  if (found != badSignatureReports_.end()) {
    found->second = second;
  } else if (badSignatureReports_.size() < kMaxBadSignatureReports) {
    badSignatureReports_.emplace(key, second);
  } else {
    return false;
  }
  if (budget == badSignatureBudgets_.end()) {
    budget = badSignatureBudgets_.emplace(peer, BadSignatureBudget{second, 0}).first;
  }
  ++budget->second.sent;
  return true;
}
