// How the two agents of a merge keep each other's peer and ACL tables in
// step: the identifier keys of "get_root" and "root" say how much of the
// other's tables each side holds, the table keys carry the missing part, and
// the receiver maps the remote's ids to its own in the conversion tables.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/PeerVersion.h"
#include "core/SyncFolderMergeController.h"
#include "core/SyncPeer.h"
#include "fs/ShareContext.h"
#include "fs/acl/FSAcl.h"
#include "fs/acl/FSAclBase.h"
#include "fs/storage/ConversionTableStorage.h"
#include "fs/storage/FSAclStorage.h"
#include "fs/storage/PeerIDStorage.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "util/BencodedDict.h"
#include "util/BencodedList.h"
#include "util/PeerBytesDump.h"
#include "util/StringSerializable.h"

namespace {

// A wire id: the low 32 bits of the integer; none when missing.
uint32_t MergeReadId(const BencodedDict& message, const char* key) {
  // A missing key and a value of another type both give kNoId, which the callers treat as a table
  // the sender holds nothing of. An integer wider than 32 bits is cut rather than refused:
  // 4294967301 reads as 5, and -1 reads as 4294967295.
  const BencEntity* value = message.Find(key);
  if (value == nullptr || !value->IsInteger()) return SyncFolderMergeController::kNoId;
  return static_cast<uint32_t>(value->GetInt64(0));
}

}  // namespace

// The "your_" keys describe what this side has stored of the remote's tables, the "my_" keys its
// own tables. Reading them in CheckRemoteIdentifierKeys, the receiver compares the "your_" pair
// with its own tables to choose what to send. A remote version without conversion tables gets none
// of these keys.
void SyncFolderMergeController::WriteIdentifierKeys(BencodedDict& out) {
  if (!PeerVersion::SupportsConversionTables(remoteVersion_)) return;
  ConversionTableStorage& tables = *share_->conversionTables;
  const auto [peersMax, peersHash] =
      tables.GetTableInfo(ConversionTableStorage::kOwnerRow, remoteOwnerIndex_);
  const auto [aclsMax, aclsHash] =
      tables.GetTableInfo(ConversionTableStorage::kAclRow, remoteOwnerIndex_);
  const auto [ownPeersMax, ownPeersHash] = share_->peerIds->GetTableInfo();
  const auto [ownAclsMax, ownAclsHash] = share_->acls->GetTableInfo();
  // -1 (no table) is none on the wire.
  out.InsertInt64("your_peers_max_id", static_cast<uint32_t>(peersMax));
  out.InsertByteVector("your_peers_hash", peersHash);
  out.InsertInt64("my_peers_max_id", static_cast<uint32_t>(ownPeersMax));
  out.InsertByteVector("my_peers_hash", ownPeersHash);
  out.InsertInt64("your_fs_acl_max_id", static_cast<uint32_t>(aclsMax));
  out.InsertByteVector("your_fs_acl_hash", aclsHash);
  out.InsertInt64("my_fs_acl_max_id", static_cast<uint32_t>(ownAclsMax));
  out.InsertByteVector("my_fs_acl_hash", ownAclsHash);
}

// Returns true only when something was written; with no ids from first onwards the message stays
// untouched. The list carries no ids of its own: an element's id is first plus its position, so a
// list of two starting at 3 means ids 3 and 4.
bool SyncFolderMergeController::WritePeerIds(BencodedDict& out, uint32_t first) {
  const std::vector<const PeerID*> ids = share_->peerIds->GetIdsFrom(first);
  if (ids.empty()) return false;
  out.InsertInt64("first_peer_id", first);
  // The digest is that of the whole table even when only its tail is sent, because the receiver
  // checks its complete table after adding the tail.
  out.InsertByteVector("my_peers_hash", share_->peerIds->GetTableInfo().second);
  BencodedList& list = out.InsertList("peer_ids")->AsList();
  for (const PeerID* id : ids) list.AppendBytes(ByteVector(id->data(), PeerID::kSize));
  LogDebug(LogCategory::kMergeController, "%ssending %z peers starting from id %u",
           logPrefix_.c_str(), ids.size(), first);
  return true;
}

// Works like WritePeerIds: ids follow from the position in the list, the digest covers the whole
// table, and false means that nothing was added to the message.
bool SyncFolderMergeController::WriteFsAcls(BencodedDict& out, uint32_t first) {
  const std::vector<const BencEntity*> acls = share_->acls->GetAclsFrom(first);
  if (acls.empty()) return false;
  out.InsertInt64("first_fs_acl_id", first);
  out.InsertByteVector("my_fs_acl_hash", share_->acls->GetTableInfo().second);
  BencodedList& list = out.InsertList("fs_acls")->AsList();
  for (const BencEntity* acl : acls) list.Append(BencEntity(*acl));
  LogDebug(LogCategory::kMergeController, "%ssending %z fs_acls starting from id %u",
           logPrefix_.c_str(), acls.size(), first);
  return true;
}

// Returns true when the remote lacks nothing this side could send, false when the response now
// carries a part of either table. Both tables are handled in one pass, so a single response can
// bring both up to date.
bool SyncFolderMergeController::CheckRemoteIdentifierKeys(Request& request) {
  if (!PeerVersion::SupportsConversionTables(remoteVersion_)) return true;
  const BencodedDict& message = request.message.AsDict();
  BencodedDict& out = request.response.AsDict();
  const uint32_t remotePeers = MergeReadId(message, "your_peers_max_id");
  const ByteVector remotePeersHash = message.GetBytes("your_peers_hash");
  const uint32_t remoteAcls = MergeReadId(message, "your_fs_acl_max_id");
  const ByteVector remoteAclsHash = message.GetBytes("your_fs_acl_hash");
  const auto [ownPeersMax, ownPeersHash] = share_->peerIds->GetTableInfo();
  const auto [ownAclsMax, ownAclsHash] = share_->acls->GetTableInfo();
  // An empty table of this side has -1 as its highest id, which becomes 4294967295 here. Any real
  // id from the remote is then lower and takes the branch for a missing tail, where an empty list
  // writes nothing and leaves the result true.
  const uint32_t ownPeers = static_cast<uint32_t>(ownPeersMax);
  const uint32_t ownAcls = static_cast<uint32_t>(ownAclsMax);
  // The remote's digests are its bytes, of any length: shown bounded.
  const PeerBytesDump shownPeersHash(remotePeersHash.data(), remotePeersHash.size());
  const PeerBytesDump shownAclsHash(remoteAclsHash.data(), remoteAclsHash.size());
  LogDebug(LogCategory::kMergeController,
           "%sgot conv table ids (rem-cached/actual), peers: %u/%u %O/%O, fs_acls: %u/%u %O/%O",
           logPrefix_.c_str(), remotePeers, ownPeers, Obj(shownPeersHash), Obj(ownPeersHash),
           remoteAcls, ownAcls, Obj(shownAclsHash), Obj(ownAclsHash));
  // The write calls stand on the right of &=, which does not short-circuit, so the ACL table is
  // still written after the peer table has made this false.
  bool complete = true;
  if (remotePeers == kNoId) {
    complete &= !WritePeerIds(out, 0);
  } else if (remotePeers < ownPeers) {
    // With 4 from the remote and 6 here, ids 5 and 6 are sent. The remote's digest is not compared
    // in this branch: a difference in the earlier ids shows up when the receiver verifies its
    // whole table.
    complete &= !WritePeerIds(out, remotePeers + 1);
  } else if (remotePeersHash != ownPeersHash) {
    LogDebug(LogCategory::kMergeController,
             "%sgot unexpected peer_id table hash/size (%O/%u) from remote peer, sending full list",
             logPrefix_.c_str(), Obj(shownPeersHash), remotePeers);
    // Equal or higher ids with another digest mean the contents differ at an unknown place, so no
    // tail would be enough and the list starts again at 0.
    complete &= !WritePeerIds(out, 0);
  }
  // An empty ACL table on this side leaves nothing to send: that is not a
  // lack on the remote's side.
  if (remoteAcls == kNoId) {
    complete &= !WriteFsAcls(out, 0);
  } else if (remoteAcls < ownAcls) {
    complete &= !WriteFsAcls(out, remoteAcls + 1);
  } else if (remoteAclsHash != ownAclsHash) {
    LogDebug(LogCategory::kMergeController,
             "%sgot unexpected fs_acls table hash/size (%O/%u) from remote peer, sending full list",
             logPrefix_.c_str(), Obj(shownAclsHash), remoteAcls);
    complete &= !WriteFsAcls(out, 0);
  }
  // Remembers how far the own tables have been offered, so that WriteNewIdentifiers sends only ids
  // added since. It is set whether or not anything had to be written.
  knownPeerId_ = ownPeers;
  knownAclId_ = ownAcls;
  return complete;
}

// Sends the ids that appeared after the last offer, without asking the remote what it holds. With
// 6 known and 8 now present, the list starts at 7; a second call with unchanged tables writes
// nothing.
void SyncFolderMergeController::WriteNewIdentifiers(BencodedDict& out) {
  if (!PeerVersion::SupportsConversionTables(remoteVersion_)) return;
  const uint32_t ownPeers = static_cast<uint32_t>(share_->peerIds->GetTableInfo().first);
  const uint32_t ownAcls = static_cast<uint32_t>(share_->acls->GetTableInfo().first);
  if (knownPeerId_ == kNoId) {
    WritePeerIds(out, 0);
  } else if (knownPeerId_ < ownPeers) {
    WritePeerIds(out, knownPeerId_ + 1);
  }
  if (knownAclId_ == kNoId) {
    WriteFsAcls(out, 0);
  } else if (knownAclId_ < ownAcls) {
    WriteFsAcls(out, knownAclId_ + 1);
  }
  // Moved on only after both tables were compared with the old marks; doing it earlier would make
  // every new id look already sent.
  knownPeerId_ = ownPeers;
  knownAclId_ = ownAcls;
}

// Shared by both table readers. The returned list belongs to the request's message and is usable
// only as long as that message is; null means the request has already been rejected, so the caller
// just returns.
const BencodedList* SyncFolderMergeController::ReadTableKeys(Request& request,
                                                             const TableKeyNames& names,
                                                             uint32_t& first, ByteVector& hash) {
  const BencodedDict& message = request.message.AsDict();
  first = MergeReadId(message, names.first);
  hash = message.GetBytes(names.hash);
  const BencEntity* list = message.Find(names.list);
  // An empty digest is refused along with a missing list, since the finished table could not be
  // verified without it. An unreadable first id is not refused here: it goes on to the caller as
  // kNoId.
  if (list == nullptr || !list->IsList() || hash.empty()) {
    RejectBadMessage(request);
    return nullptr;
  }
  const PeerBytesDump shownHash(hash.data(), hash.size());
  LogDebug(LogCategory::kMergeController,
           "%sreceived conv table for %s: start_id = %u, size = %z, hash = %O", logPrefix_.c_str(),
           names.what, first, list->AsList().GetCount(), Obj(shownHash));
  return &list->AsList();
}

bool SyncFolderMergeController::VerifyAndSaveTable(Request& request, uint32_t row,
                                                   const ByteVector& hash) {
  ConversionTableStorage& tables = *share_->conversionTables;
  // Runs after the received part has been mapped, as the digest covers the table as a whole. The
  // table is saved only once it matches.
  if (tables.VerifyTable(*share_, row, remoteOwnerIndex_, hash)) {
    tables.SaveTable(row, remoteOwnerIndex_);
    return true;
  }
  const bool peers = row == ConversionTableStorage::kOwnerRow;
  LogDebug(LogCategory::kMergeController,
           "%s%s table doesn't match after merge, will reset cache and start over next time",
           logPrefix_.c_str(), peers ? "peer_id" : "fs_acls");
  // A mismatch stops this merge but does not go through RejectBadMessage: the message was well
  // formed, only the resulting tables disagree.
  request.keepGoing = false;
  return false;
}

bool SyncFolderMergeController::ReceivePeerTable(Request& request) {
  uint32_t first = 0;
  ByteVector hash;
  const BencodedList* list =
      ReadTableKeys(request, {"first_peer_id", "my_peers_hash", "peer_ids", "peers"}, first, hash);
  if (list == nullptr) return false;
  const BencodedList& ids = *list;
  // All ids are parsed before any is mapped, so a malformed element rejects the message without
  // touching the conversion table.
  std::vector<PeerID> received;
  received.reserve(ids.GetCount());
  for (size_t j = 0; j < ids.GetCount(); ++j) {
    const BencEntity* element = ids.ElementAt(j);
    // The length must be exact, since the bytes are turned into a PeerID as they stand.
    if (element == nullptr || !element->IsString() ||
        element->GetStringView().size() != PeerID::kSize) {
      RejectBadMessage(request);
      return false;
    }
    const std::string_view bytes = element->GetStringView();
    received.push_back(PeerID::FromBytes(bytes.data(), bytes.size()));
  }
  // An empty result means every id was mapped; otherwise it holds the remote id that was refused,
  // which is logged beside the last id known.
  const std::optional<uint32_t> refused = share_->MapRemotePeerIDs(remotePeerId_, received, first);
  if (refused.has_value()) {
    const int32_t last =
        share_->conversionTables->GetTableInfo(ConversionTableStorage::kOwnerRow, remoteOwnerIndex_)
            .first;
    LogDebug(LogCategory::kMergeController,
             "%sgot unexpected first_peer_id %u, last known id is %u", logPrefix_.c_str(), *refused,
             static_cast<uint32_t>(last));
    RejectBadMessage(request);
    return false;
  }
  return VerifyAndSaveTable(request, ConversionTableStorage::kOwnerRow, hash);
}

// Unlike the peer table, ACLs are checked, added and mapped one at a time, so when an element is
// rejected those before it have already been added.
bool SyncFolderMergeController::ReceiveAclTable(Request& request) {
  uint32_t first = 0;
  ByteVector hash;
  const BencodedList* list = ReadTableKeys(
      request, {"first_fs_acl_id", "my_fs_acl_hash", "fs_acls", "fs_acls"}, first, hash);
  if (list == nullptr) return false;
  const BencodedList& acls = *list;
  for (size_t i = 0; i < acls.GetCount(); ++i) {
    const BencEntity* element = acls.ElementAt(i);
    if (element == nullptr || !element->IsDict()) {
      RejectBadMessage(request);
      return false;
    }
    // The ACL outlives the request, so the entity moved into it must hold its own data and not
    // lean on the message.
    BencEntity copy(*element);
    copy.MakeOwned();
    std::unique_ptr<FSAclBase> acl = FSAcl::Create(std::move(copy));
    // Validity is tested against this share before AddAcl, so a refused ACL never enters the
    // table.
    if (acl == nullptr || !acl->IsValid(*share_)) {
      // The peer's ACL as text is made only for a line that is written,
      // and shown bounded.
      if (IsLogEnabled(LogCategory::kMergeController)) {
        const std::string text = element->ToJsonString();
        const PeerBytesDump shown(text.data(), text.size(), PeerBytesDump::Form::kText);
        LogDebug(LogCategory::kMergeController, "%scan't parse acl: %O", logPrefix_.c_str(),
                 Obj(shown));
      }
      RejectBadMessage(request);
      return false;
    }
    const uint32_t local = share_->acls->AddAcl(acl, *share_).first;
    // The remote's id for this ACL, independent of the local one: with first 4, the third element
    // is remote id 6, whatever local id AddAcl returned.
    const uint32_t position = first + static_cast<uint32_t>(i);
    if (!share_->conversionTables->Set(ConversionTableStorage::kAclRow, remoteOwnerIndex_, local,
                                       position)) {
      const int32_t last =
          share_->conversionTables->GetTableInfo(ConversionTableStorage::kAclRow, remoteOwnerIndex_)
              .first;
      LogDebug(LogCategory::kMergeController,
               "%sgot unexpected first_fs_acl_id %u, last known id is %u", logPrefix_.c_str(),
               position, static_cast<uint32_t>(last));
      RejectBadMessage(request);
      return false;
    }
  }
  return VerifyAndSaveTable(request, ConversionTableStorage::kAclRow, hash);
}

// Either table may be absent, and a message with neither succeeds. Peers come first, so those sent
// in the same message are mapped before its ACLs are checked; if the peer table fails, the ACLs
// are not read.
bool SyncFolderMergeController::ReceiveConvTable(Request& request) {
  const BencodedDict& message = request.message.AsDict();
  if (message.Find("first_peer_id") != nullptr && !ReceivePeerTable(request)) return false;
  if (message.Find("first_fs_acl_id") != nullptr && !ReceiveAclTable(request)) return false;
  request.keepGoing = true;
  return true;
}

// Answers a received table by starting the exchange. The tables must be taken in first, because
// owner times are listed by owner index and the other side reads them through its conversion
// table.
QM_COROUTINE SyncFolderMergeController::Task SyncFolderMergeController::OnConvTable(
    RequestPtr request) {
  if (!ReceiveConvTable(*request)) {
    request->keepGoing = false;
    co_return;
  }
  BencodedDict& out = request->response.AsDict();
  out.InsertString("m", "start_full_merge");
  // Without owner times the receiver's OnStartFullMerge goes straight to the root nodes, which is
  // what a peer that has already fallen back needs. With them, the same message can begin a fast
  // merge.
  if (!peer_->HasFellBackToFullMerge()) WriteOwnerTimes(out);
  SyncFileEntryTree::WriteHash(out, "hash", OwnRootHash(), treeHashLength_);
  request->keepGoing = true;
}
