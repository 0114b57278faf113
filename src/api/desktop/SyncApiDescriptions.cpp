/*
 * Turns folders, transfer jobs and file entries into the named values that the API answers with.
 * The public functions are thin entries over templates that write the same keys to either a
 * dictionary or a JSON builder, so the two outputs cannot drift apart. WriteFolder puts the common
 * transfer values first through WriteTransfer, which in turn adds the error lists and the
 * controller's state. Everything is read from the live objects at the time of the call and nothing
 * is kept. Several keys appear only in certain states, such as the tree hash, which needs a files
 * controller.
 */
#include "api/desktop/SyncApiDescriptions.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>

#include "core/BaseTransferError.h"
#include "core/FolderKey.h"
#include "core/FolderState.h"
#include "core/PeerID.h"
#include "core/SyncSecret.h"
#include "core/TransferSettings.h"
#include "core/TransferSize.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/storage/FSAclStorage.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "shared-locks/SharedLocksServer.h"
#include "transfer/BaseTransfer.h"
#include "transfer/SyncFolder.h"
#include "util/Base32.h"
#include "util/BencEntity.h"
#include "util/JsonObjectBuilder.h"
#include "util/string/HexText.h"

namespace SyncApi {
namespace {

// These texts are part of the API's answers, so clients may compare them. WriteTransfer passes 0
// for a transfer without a secret, which therefore shows as "invalid".
const char* AccessModeText(int32_t mode) {
  switch (mode) {
    case 0:
      return "invalid";
    case 1:
      return "read_write";
    case 2:
      return "read_only";
    default:
      return "unknown";
  }
}

std::string Hex(const ByteVector& bytes) {
  return UpperHex(bytes.data(), bytes.size());
}

// Writes a byte size and a file count as a pair under two keys. The size is cast to the signed
// 64-bit integer the output takes.
template <typename Out>
void InsertCounter(Out& out, const char* sizeKey, const char* filesKey,
                   const TransferSize::Counter& counter) {
  out.InsertInt64(sizeKey, static_cast<int64_t>(counter.GetSize()));
  out.InsertInt64(filesKey, counter.GetFiles());
}

// Each active error or warning in its own API form, in list order.
template <typename Out>
void InsertErrors(BaseTransfer& transfer, Out& out) {
  BencEntity errors(BENC_LIST);
  BencEntity warnings(BENC_LIST);
  const FolderState& state = *transfer.folderState;
  for (const std::shared_ptr<BaseTransferError>& item : state.GetErrorList()) {
    // Empty, ignored and inactive items are left out, so a client sees only what currently needs
    // attention.
    if (item == nullptr || item->IsIgnored() || !item->IsActive()) continue;
    BencEntity described(BENC_DICT);
    item->SerializeShown(described, &transfer, true, state.GetEntriesLimit());
    // The words the page shows, the file and the system's reason among them.
    described.InsertString("message", item->ShownDescription());
    // Only kWarning goes to the warnings; any other type counts as an error.
    BencEntity& list = item->type == BaseError::kWarning ? warnings : errors;
    list.AsList().Append(std::move(described));
  }
  // Both lists are written even when empty, so their keys are there in every description.
  out.Insert("errors", std::move(errors));
  out.Insert("warnings", std::move(warnings));
}

// What the files controller knows: indexing, loaded, cluster role, tree
// hash and time, and the shared locks server's tree hash.
template <typename Out>
void InsertControllerState(BaseTransfer& transfer, Out& out) {
  // Held for the time it is read: the transfer may drop its controller.
  const std::shared_ptr<SyncFilesController> controller = transfer.filesController;
  // Without a controller the transfer reads as loaded, idle and not indexing, with cluster role 0.
  // The tree keys are missing altogether in this case, not empty.
  if (controller == nullptr) {
    out.InsertInt("indexing", 0);
    out.InsertInt("idle", 1);
    out.InsertInt("loaded", 1);
    out.InsertInt("cluster_role", 0);
    return;
  }
  // Either source is enough: a running indexing job of the controller, or the transfer's own
  // indexing state.
  const bool indexing = controller->liveIndexingJobs.load() > 0 || transfer.IsIndexing();
  out.InsertInt("indexing", indexing ? 1 : 0);
  out.InsertInt("idle", transfer.IsIdle() ? 1 : 0);
  out.InsertInt("loaded", controller->initialized ? 1 : 0);
  const int32_t role = controller->GetShare().clusterRole;
  out.InsertInt("cluster_role", role);
  // The cluster keys exist only for a non-zero role; with role 0 a client finds just cluster_role.
  if (role != 0) {
    // No cluster information names a cluster id yet.
    out.InsertString("cluster_id", "");
    // The current peer's id is the fallback. An id kept in the folder key wins when it is not
    // empty.
    PeerID own = PeerID::GetCurrent();
    if (transfer.folderKey != nullptr && !transfer.folderKey->GetPeerIDOrEmpty().IsEmpty()) {
      own = transfer.folderKey->GetPeerIDOrEmpty();
    }
    out.InsertString("cluster_peerid", own.ToHex());
  }
  SyncFileEntryTree& tree = controller->GetTree();
  // Not forced: the controller's own task recomputes a stale hash and tells
  // the peers when it changed, which it would not see if a reader had
  // computed it first. A stale tree shows the pending marker meanwhile.
  const ByteVector& hash = tree.CalcEntryTreeHash(false);
  // The pending marker has the width of a real hash, two hex digits for each byte: a hash length
  // of 20 gives 40 zeros.
  out.InsertString("tree_hash", hash.empty()
                                    ? std::string(2 * controller->GetShare().treeHashLength, '0')
                                    : Hex(hash));
  out.InsertInt64("tree_ts", tree.GetMaxTime());
  // The lock server's hash is added only once the controller is initialized and the transfer has
  // such a server. Otherwise the key is absent.
  if (controller->initialized) {
    if (const std::shared_ptr<SharedLocksServer> locks = transfer.GetSharedLocksServer()) {
      out.InsertString("sls_tree_hash", Hex(locks->GetTreeHash()));
    }
  }
}

// 0 missing on disk, 1 present with the explicit-folder flag, 2 present
// without it.
int32_t FolderPresence(const SyncFileEntry& entry) {
  // Asked first, so the flag of a folder that is not on disk does not matter: the answer is 0 with
  // or without it.
  if (!entry.ExistsOnDisk(false)) return 0;
  return entry.HasFlag(3, SyncFileEntry::kFolderExists) ? 1 : 2;
}

// One member per ACL type, named by the type's decimal text; of two ACLs of
// one type the later one counts.
void InsertAcls(const SyncFileEntry& entry, const ShareContext* share, BencodedDict& out) {
  // Inserted before the early return, so "acls" is present, if empty, when there is no share or no
  // ACL store.
  BencEntity* acls = out.InsertDict("acls");
  if (share == nullptr || share->acls == nullptr) return;
  // Holds pointers into the ACL store; the dictionaries are copied only in the last loop. For ids
  // whose types are 2, 5 and 2 the result has the members "2", from the third id, and "5". An ACL
  // without a type counts as type 0.
  std::map<int64_t, const BencEntity*> byType;
  for (uint32_t id : entry.GetAclIds()) {
    const BencEntity& acl = share->acls->GetAclDict(id);
    byType[acl.AsDict().GetInt64("type", 0)] = &acl;
  }
  for (const auto& [type, acl] : byType) acls->InsertCopy(std::to_string(type), *acl);
}

// The descriptions for either output: a dictionary, or the JSON text of one
// written straight away.
template <typename Out>
void WriteTransfer(BaseTransfer& transfer, Out& out) {
  out.InsertInt64("id", static_cast<int64_t>(transfer.transferId));
  // Fetched once and held for the whole description, so share id, secret and type all come from
  // the same key. Without a key or secret the first two are empty texts and the type is "invalid".
  const std::shared_ptr<SyncSecret> secret =
      transfer.folderKey != nullptr ? transfer.folderKey->GetSecret() : nullptr;
  out.InsertString("share_id", secret != nullptr ? EncodeBase32(secret->GetShareId()) : "");
  const TransferSize& size = transfer.GetTransferSizeOrEmpty();
  InsertCounter(out, "size", "files", size.PayloadSizeOnDisk());
  InsertCounter(out, "total_size", "total_files", size.TotalFolderSize());
  InsertCounter(out, "selected_size", "selected_files", size.SelectedSizeOnPeer());
  InsertCounter(out, "current_size", "current_files", size.CurrentSizeOnDisk());
  out.InsertInt64("files_hashed", transfer.filesIndexed.load());
  // Only the code of the last error; the active errors with their texts follow in the "errors"
  // list.
  out.InsertInt64("error",
                  static_cast<int64_t>(transfer.folderState->GetLastErrorInfo().sync_error));
  out.InsertInt64("up_speed", transfer.upRate);
  out.InsertInt64("down_speed", transfer.downRate);
  out.InsertInt64("up_data_bytes", transfer.upTransferred);
  out.InsertInt64("down_data_bytes", transfer.downTransferred);
  out.InsertInt64("bytes_written", transfer.GetBytesWritten());
  out.InsertInt("paused", transfer.IsPaused() ? 1 : 0);
  out.InsertString("secret", secret != nullptr ? secret->GetSecretWithHost().Text() : "");
  out.InsertString("type", AccessModeText(secret != nullptr ? secret->GetAccessMode() : 0));
  InsertErrors(transfer, out);
  InsertControllerState(transfer, out);
}

template <typename Out>
void WriteFolder(SyncFolder* folder, Out& out) {
  // A null folder writes nothing at all, which leaves the caller's output as it was.
  if (folder == nullptr) return;
  WriteTransfer(*folder, out);
  out.InsertString("dir", folder->GetPath());
  out.InsertString("virtual_dir", folder->GetVirtualFolder());
  out.InsertInt64("up_diff", folder->stats.diffUp);
  out.InsertInt64("down_diff", folder->stats.diffDown);
  const bool selective = folder->IsSelectiveSync();
  out.InsertInt("selective", selective ? 1 : 0);
  // The placeholder setting counts only for a selective folder: with selective sync off is_tss is
  // 0 whatever the setting says.
  const bool tss =
      selective && folder->SettingsLevel().GetBool(TransferSettings::kSystemNativePlaceholders);
  out.InsertInt("is_tss", tss ? 1 : 0);
}

}  // namespace

void DescribeTransfer(BaseTransfer& transfer, BencodedDict& out) {
  WriteTransfer(transfer, out);
}

void DescribeFolder(SyncFolder* folder, BencodedDict& out) {
  WriteFolder(folder, out);
}

// Gives the same keys as the dictionary form, but without building a dictionary first.
void DescribeFolder(SyncFolder* folder, JsonObjectBuilder& out) {
  WriteFolder(folder, out);
}

void DescribeFileEntry(const SyncFileEntry& entry, BencodedDict& out,
                       const BaseTransfer& transfer) {
  // Points into the controller of the transfer and is used only during this call. Without a
  // controller it is null, and then the owner is an empty text and the ACL dictionary is empty.
  const ShareContext* share =
      transfer.filesController != nullptr ? &transfer.filesController->GetShare() : nullptr;
  out.InsertString("name", entry.GetName());
  out.InsertString("disk_name", entry.GetDiskName());
  out.InsertString("type", entry.TypeName());
  out.InsertString("state", entry.StateName());
  out.InsertInt("download", entry.IsSelectedForDownload() ? 1 : 0);
  out.InsertInt("always_download",
                entry.HasFlag(0, SyncFileEntry::kAlwaysSelectedForDownload) ? 1 : 0);
  out.InsertInt("invalidated", entry.IsInvalidated() ? 1 : 0);
  out.InsertInt("ignored", entry.IsIgnored() ? 1 : 0);
  out.InsertInt("ignored_modified", entry.HasFlag(1, SyncFileEntry::kIgnoredModified) ? 1 : 0);
  out.InsertInt64("time", entry.GetTime());
  out.InsertInt64("mtime", entry.GetMTime());
  out.InsertInt64("ctime", entry.GetCTime());
  out.InsertInt64("disk_mtime", entry.GetEffectiveMTime());
  // 0 when the entry keeps no change time of the disk.
  out.InsertInt64("disk_ctime", std::max<int64_t>(entry.GetRemoteCTime(), 0));
  out.InsertInt64("inode", static_cast<int64_t>(entry.GetInode()));
  out.InsertInt64("perm", entry.GetPerm());
  out.InsertInt("exists_locally", entry.ExistsOnDisk(false) ? 1 : 0);
  out.InsertString("etag", std::string(entry.GetETag()));
  out.InsertString("hash", Hex(entry.GetHashVector()));
  out.InsertInt("is_system_placeholder", entry.IsSystemPlaceholder() ? 1 : 0);
  const PeerID* owner = share != nullptr ? entry.GetOwnerPeerID(*share) : nullptr;
  out.InsertString("owner", owner != nullptr ? owner->ToHex() : "");
  // Folders only. Unlike exists_locally this tells apart a folder on disk with the explicit flag
  // (1) and one without it (2).
  if (entry.IsFolder()) out.InsertInt("folder_exists_explicitly", FolderPresence(entry));
  // Folders and empty files carry no piece counts and no "size" key, so a reader has to expect
  // these keys to be missing.
  if (entry.IsNonEmptyFile()) {
    out.InsertInt64("have_pieces", entry.GetHavePieces());
    out.InsertInt64("total_pieces", entry.GetTotalPieces());
    out.InsertInt64("size", static_cast<int64_t>(entry.GetSize()));
  }
  // The target is given only for symlinks; for other types the key is left out and not sent empty.
  if (entry.GetType() == SyncFileEntry::kTypeSymlink) {
    out.InsertString("link_target", std::string(entry.GetLinkTarget()));
  }
  InsertAcls(entry, share, out);
}

}  // namespace SyncApi
