#include "core/ReferencePeerAvailabilityResolver.h"

#include <string>
#include <utility>

#include "core/AvailabilityInfo.h"
#include "core/FolderKey.h"
#include "core/PeerMessageConnection.h"
#include "core/PeerVersion.h"
#include "core/SyncPeer.h"
#include "fs/SyncFilesController.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "transfer/MasterTransferJob.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"

namespace {

const std::shared_ptr<SyncFilesController>& ResolverControllerOf(const MasterTransferJob* job) {
  static const std::shared_ptr<SyncFilesController> none;
  return job != nullptr ? job->filesController : none;
}

}  // namespace

ReferencePeerAvailabilityResolver::ReferencePeerAvailabilityResolver(MasterTransferJob* job)
    : folderKey_(job != nullptr ? job->folderKey : nullptr),
      job_(job),
      availability_(ResolverControllerOf(job) != nullptr ? ResolverControllerOf(job)->GetSharePtr()
                                                         : nullptr) {}

ReferencePeerAvailabilityResolver::~ReferencePeerAvailabilityResolver() {
  // The connection lives on in the peer's list and would call back here.
  if (const std::shared_ptr<PeerMessageConnection> connection = connection_.lock()) {
    connection->Disown();
    connection->Close();
  }
}

bool ReferencePeerAvailabilityResolver::HasFile(const SyncFileEntry& entry) {
  return availability_.HasAllPieces(entry, true);
}

const ByteVector& ReferencePeerAvailabilityResolver::LogTag() const {
  static const ByteVector none;
  return folderKey_ != nullptr ? folderKey_->GetLogTag() : none;
}

ByteVector ReferencePeerAvailabilityResolver::LocalTreeHash() const {
  const std::shared_ptr<SyncFilesController>& controller = ResolverControllerOf(job_);
  return controller != nullptr ? controller->GetTree().CalcEntryTreeHash(false) : ByteVector();
}

bool ReferencePeerAvailabilityResolver::Connect(const std::shared_ptr<SyncPeer>& peer) {
  state_ = kIdle;
  if (SyncFileEntryTree::IsUncalculatedHash(LocalTreeHash())) {
    LogDebug(LogCategory::kCore,
             "AVR[%R]: ReferencePeerAvailabilityResolver::Connect - tree hash is not calculated",
             &LogTag());
    return false;
  }
  auto connection = std::make_shared<PeerMessageConnection>(peer, this, "get_full_availability");
  if (!connection->Connect()) {
    LogDebug(LogCategory::kCore,
             "AVR[%R]: ReferencePeerAvailabilityResolver::Connect - can't create outgoing req to "
             "[%04X]",
             &LogTag(), peer->GetPeerID().ShortTag());
    return false;
  }
  peer->AddMessageConnection(connection);
  connection_ = connection;
  state_ = kRequested;
  return true;
}

void ReferencePeerAvailabilityResolver::OnPeerMessageConnected(PeerMessageConnection* connection) {
  const std::shared_ptr<SyncPeer>& peer = connection->GetOwner();
  LogDebug(LogCategory::kCore, "AVR[%R]: sending full availability request to peer [%04X]",
           &LogTag(), peer != nullptr ? peer->GetPeerID().ShortTag() : 0);
  BencEntity request(BENC_DICT);
  request.AsDict().InsertString("m", "get_full_availability");
  request.AsDict().InsertByteVector("tree_hash", LocalTreeHash());
  connection->Send(request.AsDict());
}

bool ReferencePeerAvailabilityResolver::OnPeerMessage(PeerMessageConnection* connection,
                                                      BencodedDict& message) {
  // The connection may hold the last reference to its owner.
  const std::shared_ptr<SyncPeer> peer = connection->GetOwner();
  const int tag = peer != nullptr ? peer->GetPeerID().ShortTag() : 0;
  const bool wasResolved = state_ == kResolved;
  if (!wasResolved) state_ = kIdle;
  const std::shared_ptr<SyncFilesController>& controller = ResolverControllerOf(job_);
  if (controller == nullptr) {
    connection->Close();
    return true;
  }
  const BencEntity* record = message.Find("full_availability");
  if (record == nullptr) {
    if (!wasResolved) {
      const std::string json = message.AsEntity().ToJson();
      LogDebug(LogCategory::kCore,
               "AVR[%R]: will retry to resolve availability with [%04X] - no full_availability in "
               "response: %s",
               &LogTag(), tag, json.c_str());
    }
    connection->Close();
    return true;
  }
  const ByteVector remoteHash = message.GetBytes("tree_hash");
  if (SyncFileEntryTree::IsUncalculatedHash(remoteHash)) {
    LogDebug(LogCategory::kCore,
             "AVR[%R]: will retry to resolve availability with [%04X] - remote tree hash is not "
             "calculated",
             &LogTag(), tag);
    return true;
  }
  const ByteVector localHash = LocalTreeHash();
  if (remoteHash != localHash) {
    LogDebug(LogCategory::kCore,
             "AVR[%R]: will retry to resolve availability with [%04X] - remote tree hash %O is "
             "different from local %O",
             &LogTag(), tag, Obj(remoteHash), Obj(localHash));
    return true;
  }
  ByteVector bytes;
  if (record->IsString()) {
    const std::string_view view = record->GetStringView();
    bytes.assign(view.begin(), view.end());
  }
  // The record is the peer's: an empty or damaged one is refused with its
  // line and asked for again, never asserted.
  if (bytes.empty()) {
    LogDebug(LogCategory::kCore,
             "AVR[%R]: will retry to resolve availability with [%04X] - empty full_availability "
             "in response",
             &LogTag(), tag);
    return true;
  }
  const int version = PeerVersion::AvailabilityInfoVersion(peer != nullptr ? peer->GetPeerVersion()
                                                                           : PeerVersion(0));
  std::unique_ptr<AvailabilityInfo> reader = AvailabilityInfo::CreateReader(
      version, localHash, std::move(bytes),
      folderKey_ != nullptr ? &folderKey_->GetHashProvider() : nullptr);
  const std::string className = "AvailabilityInfo_v" + std::to_string(version);
  LogDebug(LogCategory::kCore, "AVR[%R]: parsing availability info %S from peer [%04X]", &LogTag(),
           className.c_str(), tag);
  if (const SyncFileEntry* invalid =
          availability_.ReadTreeRecord(*reader, controller->GetTree(), false)) {
    const SyncFileEntry::PathFmt path = invalid->GetPathFmt();
    LogDebug(LogCategory::kCore, "AVR[%R]: invalid have_pieces info for entry %O fro peer [%04X]",
             &LogTag(), Obj(path), tag);
    return true;
  }
  state_ = kResolved;
  // A later answer refreshes the records but starts no second clean-up.
  if (!wasResolved && job_->AreReferencePeersResolved()) job_->Cleanup();
  connection->Close();
  return true;
}
