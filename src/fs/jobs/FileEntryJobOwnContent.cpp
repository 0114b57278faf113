#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/CoreLock.h"
#include "core/FilesAvailability.h"
#include "core/SyncPeer.h"
#include "core/ErrorInfo.h"
#include "fs/DiskStampIndex.h"
#include "fs/FSBridgeImplBase.h"
#include "fs/FSEvent.h"
#include "fs/FileChangeStamp.h"
#include "fs/FileEntryIterators.h"
#include "fs/FilesControllerListener.h"
#include "fs/FullFileIndexer.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileInfo.h"
#include "fs/SyncFilesController.h"
#include "fs/SyncTrashFolder.h"
#include "fs/SyncTrashFolderKey.h"
#include "fs/TorrentHasher.h"
#include "fs/jobs/FileEntryJob.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "fs/util/Handle.h"
#include "fs/util/OsFile.h"
#include "logging/Log.h"
#include "util/StringSerializable.h"

// The owner of a version is the one agent that is sure to hold it. Without a
// record of its own (a database lost to a kill before its save, or gone), the
// owner takes a peer's record of its version as one to fetch: from a peer
// that holds it, as any download. A peer that took the record but never the
// content (the owner renamed the file before that peer's download, and was
// killed before a scan saw the rename) holds none of it, and asks the owner in
// vain for good. The content is then in this folder under the new name: a
// copy of that file is the version. Taken for a removal at once, the record
// would delete the peers' copies whenever an agent is restored with its
// identity and without its database.
//
// The content may also be only in the archive: the renamed file went there
// when a peer's version replaced it at its new path, filed under the hash of
// the version recorded there, not under its own. Archived copies of its size
// are then candidates, and a copy placed from one must hash to the version's
// hash. The archive keeps its copy: what its index says of it stays true.
//
// Found in neither, the version is nowhere: the bytes were renamed onto a
// file that changed again, and the user's act was a removal of the path.
// What the disk shows is then recorded, a removal, as a scan records one, and
// the peers put their bytes at the path in their archives as for any removal.
// Only under all of: the sender reported none of it, no other peer is
// connected (one would be asked what it holds), the whole tree and archive
// were searched and every copy of its size shown to hash otherwise. A peer
// that holds the version (an agent restored with its identity and without
// its database) reports its pieces, and the version is downloaded from it
// instead.

namespace {

// Archived copies tried per version: each costs a copy and a hash.
constexpr size_t kMaxArchivedCandidates = 4;
// Entries of the archive looked at for copies its index does not hold.
constexpr size_t kMaxArchiveEntriesVisited = 20000;

// Whether the file at path hashes to version's content hash, in the pieces
// that hash was made of; nothing when it could not be read or hashed whole.
std::optional<bool> HashesToVersion(const SyncFilesController& controller,
                                    const std::string& path, const SyncFileEntry& version) {
  const ShareContext& share = controller.GetShare();
  const uint64_t size = version.GetSize();
  if (controller.runContext == nullptr || share.key == nullptr || share.bridge == nullptr ||
      size == 0 || version.GetTotalPieces() == 0) {
    return std::nullopt;
  }
  const uint64_t pieceSize = FullFileIndexer::CalcPieceSize(size, version.GetTotalPieces());
  // No content of this size hashes into that many pieces.
  if (pieceSize == 0 || pieceSize > FullFileIndexer::kMaxValidPieceSize) return false;
  TorrentHasher hasher;
  if (!hasher.Init(controller.runContext, *share.key, size, pieceSize)) return std::nullopt;
  if (hasher.GetPieceCount() != version.GetTotalPieces()) return false;
  const std::shared_ptr<SyncHandle> file = share.bridge->CreateHandle(path, SyncHandle::kTypeFile);
  if (file == nullptr || !file->Open(0)) return std::nullopt;
  constexpr uint64_t kChunk = 4 * 1024 * 1024;
  const uint64_t bufferSize = pieceSize * std::max<uint64_t>(1, kChunk / pieceSize);
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min(bufferSize, size)));
  uint64_t offset = 0;
  bool ok = true;
  while (ok && offset < size) {
    const uint64_t wanted = std::min<uint64_t>(buffer.size(), size - offset);
    uint64_t filled = 0;
    while (filled < wanted) {
      const uint32_t read =
          file->Read(buffer.data() + filled, static_cast<uint32_t>(wanted - filled));
      if (read == 0) break;
      filled += read;
    }
    uint64_t hashed = 0;
    ok = filled == wanted && hasher.HashRange(buffer.data(), filled, offset, &hashed) &&
         hashed == filled;
    offset += filled;
  }
  file->Close();
  ByteVector info;
  ByteVector hash;
  if (!ok || !hasher.BuildInfoDict(info, hash)) return std::nullopt;
  return hash == version.GetHashVector();
}

}  // namespace

void FileEntryJob::FindOwnContentElsewhere(SyncFilesController& controller,
                                           const SyncFileEntry& local) {
  if (local.GetType() != SyncFileEntry::kTypeFile || !local.IsNonEmptyFile() ||
      local.IsHashEmpty() || local.ExistsOnDisk(false) || !local.IsSelectedForDownload() ||
      local.IsIgnored() || local.HasAbsoluteDiskPath()) {
    return;
  }
  const ShareContext& share = controller.GetShare();
  if (share.bridge == nullptr || !share.bridge->IsLocalStorage()) return;
  for (SyncFileEntry::PostOrderIterator walk(&controller.GetTree().GetRoot());
       walk.Current() != nullptr; walk.Next()) {
    SyncFileEntry* entry = walk.Current();
    if (entry == &local || entry->GetType() != SyncFileEntry::kTypeFile ||
        entry->GetSize() != local.GetSize() || entry->IsHashEmpty() || !entry->HasSameHash(local) ||
        !entry->IsCreated(true) || !entry->ExistsOnDisk(false)) {
      continue;
    }
    if (!entry->HasAllPieces() || entry->IsPendingDiskOperation() || entry->IsIgnored() ||
        entry->HasAbsoluteDiskPath()) {
      // On disk with its hash, not a source to copy: the version is not
      // gone for all that.
      ownContentUnsure_ = true;
      continue;
    }
    ownContentSource_ = FileEntryWeakPtr(entry);
    ownContentSourcePath_ = entry->GetFullPath();
    return;
  }
  if (controller.trashFolder == nullptr) return;
  ownContentInArchive_ = true;
  const std::vector<SyncTrashFolder::ArchivedVersion> filed =
      controller.trashFolder->FindVersionsOfSize(SyncTrashFolderKey(local.GetHashVector()),
                                                 local.GetSize(), kMaxArchivedCandidates);
  if (filed.size() == kMaxArchivedCandidates) ownContentUnsure_ = true;
  for (const SyncTrashFolder::ArchivedVersion& version : filed) {
    if (version.path.empty()) {
      ownContentUnsure_ = true;
    } else {
      ownContentArchived_.emplace_back(version.path, version.mtime);
    }
  }
}

bool FileEntryJob::CopyOwnContent(SyncFilesController& controller, const std::string& source,
                                  const std::string& temporary,
                                  std::optional<int64_t> archivedMTime, bool& ruledOut) {
  const ShareContext& share = controller.GetShare();
  const SyncFileEntry& copy = GetRemoteEntry();
  const bool archived = archivedMTime.has_value();
  ruledOut = false;
  const SyncFileInfo before = controller.GetFileInfo(source, 4);
  if (!before.Exists() || !before.IsFile() ||
      static_cast<uint64_t>(before.GetSize()) != copy.GetSize()) {
    ruledOut = before.Exists() || before.GetError().IsFileNotFound();
    return false;
  }
  const FileChangeStamp stamp = before.GetChangeStamp();
  if (archived) {
    // Touched since it was archived: not the copy the index knows.
    if (before.GetMTime() != *archivedMTime) return false;
  } else {
    // Only bytes this agent hashed under that hash, unchanged since.
    ScopedCoreLock lock;
    const SyncFileEntry* holder = ownContentSource_.Get();
    if (holder == nullptr || !holder->ExistsOnDisk(false) || !holder->HasSameHash(copy) ||
        controller.GetDiskStamps().Check(holder->GetInode(), stamp) !=
            DiskStampIndex::Verdict::kSame) {
      return false;
    }
  }
  const std::shared_ptr<SyncHandle> written =
      share.bridge->CreateHandle(temporary, SyncHandle::kTypeFile);
  if (written == nullptr) return false;
  const SyncFileInfo copied = written->CopyFrom(source, SyncHandle::kTypeFile, 0)
                                  ? controller.GetFileInfo(temporary, 0)
                                  : SyncFileInfo();
  const bool whole = copied.Exists() && static_cast<uint64_t>(copied.GetSize()) == copy.GetSize();
  // The archive's copy is filed by another key, or changed in place: only
  // the bytes copied tell what they are.
  bool same = false;
  if (archived) {
    const std::optional<bool> hashes =
        whole ? HashesToVersion(controller, temporary, copy) : std::nullopt;
    same = hashes.value_or(false);
    ruledOut = hashes.has_value() && !*hashes;
  } else {
    same = whole && controller.GetFileInfo(source, 4).GetChangeStamp().IsSameAs(stamp);
  }
  if (same) return true;
  written->Delete(false, nullptr);
  return false;
}

bool FileEntryJob::PlaceOwnContentCopy(SyncFilesController& controller, SyncFileInfo& info) {
  if (ownContentSourcePath_.empty() && !ownContentInArchive_) return false;
  const ShareContext& share = controller.GetShare();
  SyncFileEntry& copy = MutableRemoteEntry();
  if (share.bridge == nullptr || copy.GetType() != SyncFileEntry::kTypeFile) return false;
  const std::string temporary = copy.GetDownloadPath(share);
  const SyncFileInfo existing = controller.GetFileInfo(temporary, 0);
  // A download file of the path is a download's, never overwritten.
  if (existing.Exists() ||
      (existing.GetError().IsError() && !existing.GetError().IsFileNotFound())) {
    return false;
  }
  std::string source;
  bool ruledOut = false;
  if (!ownContentSourcePath_.empty()) {
    if (CopyOwnContent(controller, ownContentSourcePath_, temporary, std::nullopt, ruledOut)) {
      source = ownContentSourcePath_;
    }
  } else if (controller.trashFolder != nullptr) {
    std::vector<std::pair<std::string, int64_t>> candidates = ownContentArchived_;
    // Every copy that might hold it, tried and shown not to: the version
    // is nowhere.
    bool searchedAll = !ownContentUnsure_;
    if (candidates.size() < kMaxArchivedCandidates) {
      bool walkedAll = false;
      for (auto& unindexed : controller.trashFolder->FindUnindexedFilesOfSize(
               copy.GetSize(), kMaxArchivedCandidates - candidates.size(),
               kMaxArchiveEntriesVisited, &walkedAll)) {
        candidates.push_back(std::move(unindexed));
      }
      searchedAll = searchedAll && walkedAll;
    } else {
      searchedAll = false;
    }
    for (const auto& [path, mtime] : candidates) {
      if (CopyOwnContent(controller, path, temporary, mtime, ruledOut)) {
        source = path;
        break;
      }
      searchedAll = searchedAll && ruledOut;
    }
    if (source.empty() && searchedAll) {
      ownVersionGone_ = true;
      const SyncFileEntry::PathFmt path = copy.GetFullPathFmt();
      LogDebug(LogCategory::kFiles,
               "FC[%R]: own version %O that no peer offers is neither in the folder nor in its "
               "archive",
               &share.logTag, Obj(path));
      SetPerformed(true);
      return true;
    }
  }
  if (source.empty()) return false;
  const std::shared_ptr<SyncHandle> written =
      share.bridge->CreateHandle(temporary, SyncHandle::kTypeFile);
  const auto discard = [&] {
    if (written != nullptr) written->Delete(false, nullptr);
    return false;
  };
  if (controller.ApplyFileAttributes(nullptr, temporary, &copy).kind != 0) return discard();
  ErrorInfo error;
  // What came to the path meanwhile stays.
  if (!share.bridge->MoveFile(temporary, copy.GetFullPath(), &error)) return discard();
  info = controller.GetFileInfo(copy.GetFullPath(), 4);
  fileId_ = info.GetFileId();
  fileInfo_ = std::make_shared<SyncFileInfo>(info);
  const PVInfo disk = PVInfo::FromFileInfo(info, share);
  const SyncFileEntry::PathFmt path = copy.GetFullPathFmt();
  if (!info.Exists() || !HasDesiredStateOnDisk(controller, disk)) {
    // The times did not take: the copy is indexed as the file it is.
    LogDebug(LogCategory::kFiles,
             "FC[%R]: own version %O made from \"%s\" is not the version on disk: index it",
             &share.logTag, Obj(path), source.c_str());
    SetCancelled(true);
    notifyChanged_ = true;
    return true;
  }
  LogDebug(LogCategory::kFiles,
           "FC[%R]: own version %O that no peer offers made from \"%s\", which holds its content",
           &share.logTag, Obj(path), source.c_str());
  ScopedCoreLock lock;
  OnDesiredStateFound(controller, disk, info.GetObjectKind());
  placedOwnContent_ = true;
  SetPerformed(true);
  return true;
}

void FileEntryJob::RecordOwnVersionGone(SyncFilesController& controller, SyncFileEntry* local) {
  const ShareContext& share = controller.GetShare();
  const SyncFileEntry& copy = GetRemoteEntry();
  const SyncFileEntry::PathFmt path = local->GetFullPathFmt();
  // What came meanwhile decides instead: the file on disk again, another
  // version, pieces of it here or at a peer that answered since.
  bool held = !local->IsCreated(true) || !local->IsOwnedByMe(share) ||
              local->GetOTime() != copy.GetOTime() || !local->HasSameHash(copy) ||
              local->ExistsOnDisk(false) || local->GetHavePieces() != 0 || local->IsIgnored() ||
              local->IsPendingDiskOperation();
  if (const std::shared_ptr<const FilesControllerListener::PeerList> peers =
          controller.GetListener().GetPeers();
      !held && peers != nullptr) {
    // Another connected peer was asked what it holds and has not answered
    // yet: one that holds the version would lose it to the removal when its
    // archive does not keep it (off, or the file too large for it).
    for (const std::shared_ptr<SyncPeer>& peer : *peers) {
      if (peer == nullptr || peer == GetContext()) continue;
      FilesAvailability* availability = peer->GetAvailability();
      if (peer->IsOnline() ||
          (availability != nullptr && availability->CountDownloadablePieces(*local, false, true))) {
        held = true;
        break;
      }
    }
  }
  if (held) {
    LogDebug(LogCategory::kFiles,
             "FC[%R]: own version %O found nowhere, but the tree changed since or another peer "
             "may hold it: no removal",
             &share.logTag, Obj(path));
    return;
  }
  LogDebug(LogCategory::kFiles,
           "FC[%R]: own version %O is gone from this disk and no copy holds it: recorded as "
           "removed here",
           &share.logTag, Obj(path));
  // As a scan records a file gone from the disk: a new version, the removal.
  FSEvent event;
  event.InitFromEntry(controller, local);
  controller.ProcessFSRemoval(event);
}
