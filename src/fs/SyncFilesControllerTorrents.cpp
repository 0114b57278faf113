// The controller's side of the torrents of its entries: admission, creation
// and connection of torrents, the end of a download, metadata repair, bad
// signatures, the carrying over of an entry's state and version, the
// storage switches and the job counters the torrent jobs use.

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/CoreClock.h"
#include "core/ErrorInfo.h"
#include "core/FileEntryError.h"
#include "core/FolderKey.h"
#include "core/PeerVersion.h"
#include "core/RunContext.h"
#include "core/SettingsRecords.h"
#include "core/SyncManager.h"
#include "core/SyncSecret.h"
#include "core/TransferSettings.h"
#include "fs/FSBridgeImplBase.h"
#include "fs/FSProbes.h"
#include "fs/FileEntryWeakPtr.h"
#include "fs/FilesControllerListener.h"
#include "fs/FullFileIndexer.h"
#include "fs/JobInfoTree.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/SharedScanState.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/SyncMutexFile.h"
#include "fs/SyncTrashFolder.h"
#include "fs/jobs/CalcMetadataJob.h"
#include "fs/jobs/DirectPostDownloadJob.h"
#include "fs/jobs/DirectPostDownloadWithSuffixJob.h"
#include "fs/jobs/FixSuffixOnFileJob.h"
#include "fs/jobs/FixSuffixOnStreamJob.h"
#include "fs/jobs/ReadStreamsJob.h"
#include "fs/storage/GlobalFileStorage.h"
#include "fs/storage/HaveBitfieldStorage.h"
#include "fs/storage/SyncDb.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "fs/util/Handle.h"
#include "logging/Log.h"
#include "torrent/ArchiveTorrent.h"
#include "torrent/DirectTorrent.h"
#include "torrent/PartialDownloadsStore.h"
#include "torrent/TorrentController.h"
#include "torrent/TorrentFile.h"
#include "torrent/TorrentLoginRequisites.h"
#include "util/BencEntity.h"
#include "util/StringSerializable.h"

namespace {

// The kind of the controller's own work.
constexpr int32_t kTorrentsActivity = 15;
// ERROR_CONFLICT_FILENAME.
constexpr uint32_t kConflictFileName = 7;
// The cluster role of a follower, which never loads torrents.
// The longest name a peer may hand for a file on disk.
constexpr size_t kMaxRemoteNameLength = 255;

// The whole file is on disk: nothing is left to download.
bool IsCompleteOnDisk(const SyncFileEntry& entry) {
  return entry.ExistsOnDisk(false) && !entry.IsDownloadIncomplete();
}

bool IsAbsoluteDiskName(std::string_view name) {
  return !name.empty() && name.front() == '/';
}

}  // namespace

// The controller's own torrent controller goes first, then the one of the process-wide manager.
// The result is null when neither exists, and CanLoadTorrent then counts zero torrents and zero
// unwritten bytes.
TorrentController* SyncFilesController::GetTorrentController() const {
  if (torrentController != nullptr) return torrentController;
  SyncManager* manager = SyncManager::Instance();
  return manager != nullptr ? &manager->GetTorrentController() : nullptr;
}

// ---- Owner-hash rules

namespace {

bool IsUnhashed(const SyncFileEntry* entry) {
  return entry != nullptr && entry->GetType() == SyncFileEntry::kTypeFile &&
         entry->GetSize() != 0 && entry->IsHashEmpty();
}

}  // namespace

bool SyncFilesController::NeedsOwnerHash(const SyncFileEntry* entry) const {
  return IsUnhashed(entry) &&
         Settings().GetBool(TransferSettings::kTransferJobForceOwnerToHashFile);
}

// Narrower than NeedsOwnerHash: a file this agent renamed is not waited for. With the forcing
// setting on, a 10-byte file without a hash gives true here, and false once it counts as renamed
// by this agent.
bool SyncFilesController::IsWaitingOwnerHash(const SyncFileEntry* entry) const {
  return NeedsOwnerHash(entry) && !entry->IsRenamedByMe(*share_);
}

// Returns the given value and not a yes or no. With value 500, an unhashed file gives 500 and any
// other entry, null included, gives 0, so a caller that passes 0 cannot tell them apart.
int64_t SyncFilesController::IsUnhashedFile(const SyncFileEntry* entry, int64_t value) const {
  return IsUnhashed(entry) ? value : 0;
}

// ---- Admission

SYNC_ERROR SyncFilesController::CanLoadTorrent(SyncFileEntry* entry,
                                               const BaseTorrentFile* torrent) {
  if (IsStopped() || pendingStrategyChanges > 0) return SE_TORRENT_INIT_ERROR;
  if (GetMutexFileError() != SE_NO_ERROR || share_->clusterRole == kClusterFollowerRole) {
    return SE_TORRENT_INIT_ERROR;
  }
  const ByteVector* tag = &share_->logTag;
  const SyncFileEntry::PathFmt path = entry->GetFullPathFmt();
  // Logs the reason and hands the code back, so each test below stays short. Two codes are used:
  // file-not-found where the entry is not to be transferred at all, and cannot-seed where its
  // state on disk or its hash is still unsettled.
  const auto refuse = [&](const char* why, SYNC_ERROR code) {
    LogDebug(LogCategory::kFiles, "FC[%R]: skipping load torrent for file %O - %s", tag, Obj(path),
             why);
    return code;
  };
  if (!entry->IsCreated(true)) return refuse("file should not exists", SE_TORRENT_FILE_NOT_FOUND);
  if (entry->GetType() != SyncFileEntry::kTypeFile || entry->GetSize() == 0) {
    return refuse("file type can't be downloaded", SE_TORRENT_FILE_NOT_FOUND);
  }
  if (entry->IsIgnored()) return refuse("file is in ignore list", SE_TORRENT_FILE_NOT_FOUND);
  if (!entry->IsSelectedForDownload()) {
    return refuse("file is not selected for download", SE_TORRENT_FILE_NOT_FOUND);
  }
  if (entry->IsPendingDiskOperation()) return refuse("has fs error", SE_TORRENT_FILE_CANT_SEED);
  if (entry->IsForceUpdate()) {
    return refuse("file is about to be re-indexed", SE_TORRENT_FILE_CANT_SEED);
  }
  if (entry->HasFlag(2, SyncFileEntry::kPendingFSEvent)) {
    return refuse("file is pending FS event", SE_TORRENT_FILE_CANT_SEED);
  }
  if (entry->ExistsOnDisk(false) && IsWaitingOwnerHash(entry)) {
    return refuse("file is waiting full index from remote", SE_TORRENT_FILE_CANT_SEED);
  }
  // The space and upload limits below are for new torrents only; joining one that is already
  // loaded adds no torrent to the count.
  if (torrent != nullptr) return SE_NO_ERROR;

  const TorrentController* torrents = GetTorrentController();
  if (!IsCompleteOnDisk(*entry)) {
    const uint64_t torrentsUnwritten =
        torrents != nullptr ? torrents->GetUnwrittenBytes(deviceId) : 0;
    // The space asked for covers this entry and what the device's torrents still have to write.
    // With 3 GB unwritten and 2 GB left of this file, the strategy is asked for 5 GB; asking for 2
    // GB alone would promise the same space twice.
    const uint64_t entryUnwritten = entry->GetRemainingBytesEstimate(*share_);
    if (strategy != nullptr && !strategy->CheckFreeSpace(torrentsUnwritten + entryUnwritten)) {
      LogDebug(LogCategory::kFiles,
               "FC[%R]: skipping load torrent for file %O - no disk space, tf_unwritten = %Lu, "
               "fe_unwritten = %Lu",
               tag, Obj(path), torrentsUnwritten, entryUnwritten);
      listener_->SetCurrentDownload(entry, entryUnwritten);
      return SE_TORRENT_INIT_ERROR;
    }
    return SE_NO_ERROR;
  }
  // A negative limit means no limit, and the cast to size_t matters only past that test. Zero
  // refuses every upload; with 4, the fourth upload is admitted at a count of 3 and the fifth
  // refused at 4.
  const int32_t maxUploads = CoreSettings().max_active_uploads.load(std::memory_order_relaxed);
  const size_t uploads = torrents != nullptr ? torrents->CountUploadTorrents() : 0;
  if (maxUploads >= 0 && uploads >= static_cast<size_t>(maxUploads)) {
    LogDebug(LogCategory::kFiles,
             "FC[%R]: skipping load torrent for file %O - max number of uploads reached (%d/%d)",
             tag, Obj(path), static_cast<int32_t>(uploads), maxUploads);
    return SE_TORRENT_INIT_ERROR;
  }
  return SE_NO_ERROR;
}

// Admits, builds, starts and registers a torrent for the entry. The admission check is made with a
// null torrent, so the limits on space and uploads apply. Any code but SE_NO_ERROR comes with a
// null torrent.
SyncFilesController::TorrentAnswer SyncFilesController::LoadTorrentForEntry(SyncFileEntry* entry,
                                                                            int32_t kind) {
  const SYNC_ERROR code = CanLoadTorrent(entry, nullptr);
  if (code != SE_NO_ERROR) return {code, nullptr};
  // CanLoadTorrent refuses a follower before this point.
  if (share_->clusterRole == kClusterFollowerRole) ASSERT_FATAL();
  // A hash is required for every entry except an unhashed file in a folder that does not force the
  // owner to hash: that one may be transferred before its hash is known.
  const bool hashRequired = IsUnhashed(entry) ? NeedsOwnerHash(entry) : true;
  std::shared_ptr<BaseTorrentFile> torrent;
  switch (kind) {
    case BaseTorrentFile::kKindDirect:
    case BaseTorrentFile::kKindDirectV2:
    case BaseTorrentFile::kKindDirectV3:
      torrent = MakeDirectTorrent(kind, entry, hashRequired);
      break;
    case BaseTorrentFile::kKindArchive:
      torrent = std::make_shared<ArchiveTorrent>(settings);
      break;
    default:
      // A negative kind names no torrent: the peer's request does not fit.
      if (kind < 0) return {SE_TORRENT_FILE_NOT_FOUND, nullptr};
      torrent = MakeFileTorrent(entry, hashRequired);
      break;
  }
  // The direct and file torrents were initialised by the methods that made them; the archive kind
  // is the only one left to do here.
  if (torrent->GetType() == BaseTorrentFile::kKindArchive) {
    torrent->SetHashRequired(hashRequired);
    torrent->Init(entry, shared_from_this(), TrafficListener());
  }
  torrent->Start();
  if (TorrentController* torrents = GetTorrentController(); torrents != nullptr) {
    torrents->AddTorrent(torrent);
  }
  if (!IsCompleteOnDisk(*entry)) entry->SetTriedToDownload(true);
  return {SE_NO_ERROR, torrent};
}

TrafficStatListener* SyncFilesController::TrafficListener() const {
  return dynamic_cast<TrafficStatListener*>(listener_);
}

std::shared_ptr<BaseTorrentFile> SyncFilesController::MakeFileTorrent(SyncFileEntry* entry,
                                                                      bool hashRequired) {
  // The torrent reads the folder's settings itself, at every use; a
  // controller without a node of its own has the agent's (which live as
  // long as the process).
  std::shared_ptr<const TransferSettings> chain = settings;
  if (chain == nullptr) {
    // This constructor shares an empty owner, so the pointer counts no references and deletes
    // nothing, yet points at the global settings. A plain shared_ptr to them would try to delete
    // an object it does not own.
    chain = std::shared_ptr<const TransferSettings>(std::shared_ptr<const TransferSettings>(),
                                                    &TransferSettings::Global());
  }
  auto torrent =
      std::make_shared<TorrentFile>(entry->GetFullPath(), shareId, hashRequired, std::move(chain));
  torrent->Init(entry, shared_from_this(), TrafficListener());
  TorrentFile::Services services;
  if (runContext != nullptr) {
    services.disk_io = runContext->diskIO.lock();
    services.workers = runContext->workers.lock().get();
  }
  if (SyncManager* manager = SyncManager::Instance(); manager != nullptr) {
    if (const std::shared_ptr<GlobalFileStorage>& copies = manager->GetGlobalFileStorage();
        copies != nullptr) {
      const std::weak_ptr<GlobalFileStorage> weakCopies = copies;
      // The closure must not keep the index alive, so it holds a weak pointer. When the index is
      // gone the callback still runs, with an empty answer, because the torrent would otherwise
      // wait for a reply that never comes.
      services.lookup_local_copy = [weakCopies](const ByteVector& hash, uint64_t pieceSize,
                                                TorrentFile::Services::LocalCopyCallback callback) {
        const std::shared_ptr<GlobalFileStorage> index = weakCopies.lock();
        if (index != nullptr) {
          index->LookupFile(hash, pieceSize, std::move(callback));
        } else {
          callback(0, nullptr, ByteVector(), ErrorInfo());
        }
      };
      services.drop_local_copy = [weakCopies](const ByteVector& hash) {
        if (const std::shared_ptr<GlobalFileStorage> index = weakCopies.lock()) {
          index->OnFileRemoved(nullptr, hash);
        }
      };
    }
    services.disk_cache = manager->GetDiskIOCache();
    if (services.disk_io == nullptr) services.disk_io = manager->GetDiskIO();
    if (services.workers == nullptr) services.workers = manager->GetWorkers().get();
  }
  services.drive_id = driveId;
  if (const std::shared_ptr<FolderKey>& key = GetFolderKey(); key != nullptr) {
    services.hash_provider = &key->GetHashProvider();
  }
  torrent->SetServices(std::move(services));
  TorrentFile::InitArgs args;
  args.log_tag = share_->logTag;
  args.full_path = entry->GetFullPath();
  args.download_path = entry->GetDownloadPath(*share_);
  args.file_size = entry->GetSize();
  args.piece_size = FullFileIndexer::CalcPieceSizeFromSettings(Settings(), args.file_size);
  args.executable = (entry->GetPerm() & 0111) != 0;
  args.exists_on_disk = IsCompleteOnDisk(*entry);
  const auto [hash, hashLength] = entry->GetHash();
  if (hashLength != 0) args.entry_hash = ByteVector(hash, hashLength);
  if (share_->pieces != nullptr && entry->GetInode() != 0) {
    args.present_bits = share_->pieces->GetPiecesOfVersion(*entry, args.present_bits_of_version);
  }
  args.present_count = entry->GetType() == SyncFileEntry::kTypeFile && entry->GetSize() != 0
                           ? entry->GetHavePieces()
                           : 0;
  // The folder's storage: where the download goes, in what parts, and the
  // handles that reach it (a cloud path is no local file).
  if (const std::shared_ptr<FSBridgeImplBase>& bridge = share_->bridge; bridge != nullptr) {
    args.in_place = UsesInPlaceDownload();
    args.multipart_upload = bridge->UsesMultipartUpload();
    // The bridge's numbers are handled as signed and clamped before the cast, since -1 as uint64_t
    // would become 18446744073709551615. Least size and granularity stop at 1, so neither can be
    // zero; the two maxima stop at 0.
    args.least_part_size = static_cast<uint64_t>(std::max<int64_t>(1, bridge->GetMinPartSize()));
    args.max_part_size = static_cast<uint64_t>(std::max<int64_t>(0, bridge->GetMaxPartSize()));
    args.max_parts = static_cast<uint64_t>(std::max<int64_t>(0, bridge->GetMaxPartsCount()));
    args.part_granularity =
        static_cast<uint64_t>(std::max<int64_t>(1, bridge->GetPartGranularity()));
    args.requires_write_aggregation = bridge->RequiresWriteAggregation();
    args.local_storage = bridge->IsLocalStorage();
    if (bridge->IsCloud()) {
      args.make_handle = [bridge](const std::string& path) {
        return bridge->CreateHandle(path, SyncHandle::kTypeFile);
      };
    }
  }
  // Made on first use and shared by the file torrents of this controller, with the entry's address
  // as the key. The controller keeps the store, so it can outlast a single torrent.
  if (partialPiecesStore_ == nullptr) partialPiecesStore_ = std::make_shared<PartialPiecesStore>();
  args.partial_pieces_store = partialPiecesStore_;
  args.partial_pieces_key = reinterpret_cast<uintptr_t>(entry);
  // A stream's recheck compares its owner file with the disk.
  if (SyncFileEntry* parent = entry->GetParent();
      parent != nullptr && entry->GetType() == SyncFileEntry::kTypeStream) {
    args.parent_entry = std::make_shared<const SyncFileEntry>(*parent);
  }
  // What this side's login names for a peer of a version: the file the
  // torrent was opened for by its path in the folder, this agent and
  // folder, and the entry's requisites. An entry replaced meanwhile (a
  // newer version of another peer's) leaves the torrent's own copy, which
  // still names the file.
  PeerID ownPeerId;
  if (const std::shared_ptr<FolderKey>& key = GetFolderKey(); key != nullptr) {
    ownPeerId = key->GetPeerIDOrEmpty();
  }
  torrent->SetLoginSource([file = FileEntryWeakPtr(entry), path = entry->GetRelativePath(),
                           own = torrent.get(), share = share_, ownPeerId,
                           folderId = shareId](uint32_t peerVersion) {
    // own is a bare pointer because the torrent holds this closure: a shared pointer would make
    // the torrent keep itself alive. kept owns the target entry until the requisites are built;
    // with neither entry left they stay at their default.
    TorrentLoginContent content;
    content.ownPeerId = ownPeerId;
    content.shareId = folderId;
    content.path = path;
    std::shared_ptr<const SyncFileEntry> kept;
    const SyncFileEntry* live = file.Get();
    if (live == nullptr) {
      kept = own->GetTargetEntry();
      live = kept.get();
    }
    if (live != nullptr) content.requisites = TorrentLoginRequisites(*live, peerVersion, *share);
    return content;
  });
  // A VR_FILE_ENTRY carries the torrent's own copy of the entry: the one a
  // newer peer version replaces and lazy indexing gives its hash. It is
  // signed as it goes, as the merge signs what it sends.
  TorrentFile* const own = torrent.get();
  // The signature goes on a copy, so the torrent's own target entry stays as it was. This lambda
  // needs a target entry, which is why both forms below test for one first and otherwise answer
  // with empty bytes or an empty dictionary.
  const auto signedCopy = [own, share = share_] {
    SyncFileEntry copy(*own->GetTargetEntry());
    share->SignForPeers(copy);
    return copy;
  };
  const auto netForm = [own, signedCopy] {
    ByteVector bytes;
    if (own->GetTargetEntry() != nullptr) signedCopy().SerializeToNet(bytes);
    return bytes;
  };
  const auto dictForm = [own, signedCopy, share = share_] {
    BencEntity dict(BENC_DICT);
    if (own->GetTargetEntry() != nullptr) signedCopy().SerializeToBencode(dict, *share);
    return dict;
  };
  torrent->SetFileEntryForms({netForm, dictForm});
  // The entry records the pieces the torrent verified; the folder saves it.
  torrent->SetHaveListener([weakSelf = weak_from_this(), file = FileEntryWeakPtr(entry),
                            share = share_](uint64_t count, const std::vector<uint8_t>& bits) {
    const std::shared_ptr<SyncFilesController> controller = weakSelf.lock();
    SyncFileEntry* target = file.Get();
    if (controller == nullptr || target == nullptr) return;
    // Taken before the update, because the listener is told what the count was. An empty bit list
    // is passed as null, and a falling count is flagged: from 40 to 12 passes true, from 12 to 40
    // false.
    const uint32_t previous = target->GetHavePieces();
    const ByteVector bitfield(bits.data(), bits.size());
    if (target->UpdateHavePieces(static_cast<uint32_t>(count), bits.empty() ? nullptr : &bitfield,
                                 *share, count < previous, true)) {
      controller->GetListener().OnFileProgress(target, previous);
    }
  });
  if (args.piece_size != 0) torrent->Init(args);
  return torrent;
}

// The direct counterpart of MakeFileTorrent. Its callbacks hold the controller and the entry
// weakly, so the callbacks themselves extend the life of neither, and each tests what it needs
// before use.
std::shared_ptr<BaseTorrentFile> SyncFilesController::MakeDirectTorrent(int32_t kind,
                                                                        SyncFileEntry* entry,
                                                                        bool hashRequired) {
  std::shared_ptr<DirectTorrent> torrent;
  if (kind == BaseTorrentFile::kKindDirectV3) {
    torrent = std::make_shared<DirectTorrent_v3>(settings);
  } else if (kind == BaseTorrentFile::kKindDirectV2) {
    torrent = std::make_shared<DirectTorrent_v2>(settings);
  } else {
    torrent = std::make_shared<DirectTorrent>(settings);
  }
  torrent->SetHashRequired(hashRequired);
  torrent->Init(entry, shared_from_this(), TrafficListener());
  DirectTorrent::Args args;
  args.relative_path = entry->GetRelativePath();
  args.file_size = entry->GetSize();
  // An entry without pieces yet gets the folder's piece size.
  if (entry->GetTotalPieces() == 0) {
    args.piece_size = FullFileIndexer::CalcPieceSizeFromSettings(Settings(), args.file_size);
  }
  const auto [hash, hashLength] = entry->GetHash();
  if (hashLength != 0) args.entry_hash = ByteVector(hash, hashLength);
  if (const std::shared_ptr<FolderKey>& key = GetFolderKey(); key != nullptr) {
    args.own_peer_id = key->GetPeerIDOrEmpty();
  }
  args.run_context = runContext;
  if (runContext != nullptr) args.workers = runContext->workers.lock().get();
  if (SyncManager* manager = SyncManager::Instance();
      manager != nullptr && args.workers == nullptr) {
    args.workers = manager->GetWorkers().get();
  }
  args.peer_data_timeout = Settings().GetInt(TransferSettings::kPeerDataTimeout);
  args.max_file_size = static_cast<uint64_t>(
      std::max<int64_t>(0, CoreSettings().direct_torrent_max_file_size.load()));
  // The received content goes to disk as the post-download job opens it.
  args.unbuffered_storage =
      CoreSettings().unbuffered_io.load(std::memory_order_relaxed) && share_->probes != nullptr &&
      share_->probes->Find(FSProbesController::kUnbufferedIo).value_or(0) != 0;
  args.aligned_buffers = strategy != nullptr && strategy->NeedsAlignedBuffers();
  const FileEntryWeakPtr ref(entry);
  const std::shared_ptr<const ShareContext> share = share_;
  args.requisites = [ref, share](uint32_t peerVersion) {
    SyncFileEntry* live = ref.Get();
    return live != nullptr ? TorrentLoginRequisites(*live, peerVersion, *share)
                           : TorrentLoginRequisites();
  };
  std::weak_ptr<SyncFilesController> owner = weak_from_this();
  // The download goes on in OnTorrentFinished, which queues the post-download job. No suffix size
  // is passed, as the jobs for direct torrents take none. If the entry or the controller is gone,
  // the notice is dropped.
  args.on_finished = [owner, ref](DirectTorrent& finished) {
    const std::shared_ptr<SyncFilesController> controller = owner.lock();
    SyncFileEntry* live = ref.Get();
    if (controller == nullptr || live == nullptr) return;
    controller->OnTorrentFinished(live, finished.shared_from_this(), std::nullopt);
  };
  args.store_metadata = [owner](const ByteVector& hash, ByteVector&& metadata) {
    if (const std::shared_ptr<SyncFilesController> controller = owner.lock()) {
      controller->StoreTorrentMetadata(hash, metadata);
    }
  };
  args.bar_direct = [ref] {
    if (SyncFileEntry* live = ref.Get(); live != nullptr) {
      live->SetDirectTorrentDownloadAttemptFailed(true);
    }
  };
  torrent->Configure(std::move(args));
  return torrent;
}

// Three answers are possible. Usable with a torrent: one of this folder's, a deleted one only when
// no live one turned up. Usable with null: the path is free. Not usable: another folder has a
// torrent on the same path that is not seeding, and a second one would put two at work on one
// file.
SyncFilesController::LoadedTorrent SyncFilesController::FindLoadedTorrent(
    const SyncFileEntry* entry) const {
  const TorrentController* torrents = GetTorrentController();
  if (torrents == nullptr) return {};
  // A torrent of ours on its way out yields to a live one of the path: a
  // released seed can have its successor loaded before the controller lets
  // go of it.
  std::shared_ptr<BaseTorrentFile> leaving;
  for (const std::shared_ptr<BaseTorrentFile>& torrent :
       torrents->FindTorrentsByPath(entry->GetFullPath())) {
    if (torrent->GetFilesController() == this) {
      if (!torrent->IsDeleted()) return {true, torrent};
      if (leaving == nullptr) leaving = torrent;
      continue;
    }
    // Another folder's copy of the path: only its seeding leaves it free.
    if (torrent->GetState() != BaseTorrentFile::SEED) return {false, nullptr};
  }
  return {true, std::move(leaving)};
}

// Decides whether a peer may join the entry's torrent, loading one if there is none.
// SE_TORRENT_FILE_NOT_FOUND says the file is not served as asked; SE_TORRENT_INIT_ERROR is used
// where the present state stands in the way, as with another folder's download on the path. A
// refusal carries a null torrent.
SyncFilesController::TorrentAnswer SyncFilesController::GetTorrentForPeer(
    SyncFileEntry* entry, const TorrentLoginRequisites& requisites, int32_t kind,
    uint32_t peerVersion) {
  const ByteVector* tag = &share_->logTag;
  const SyncFileEntry::PathFmt shown = entry->GetFullPathFmt();
  const LoadedTorrent loaded = FindLoadedTorrent(entry);
  if (!loaded.usable) {
    LogDebug(LogCategory::kFiles,
             "FC[%R]: won't connect peer to torrent %O, this path is used by another share", tag,
             Obj(shown));
    return {SE_TORRENT_INIT_ERROR, nullptr};
  }
  const SYNC_ERROR code = CanLoadTorrent(entry, loaded.torrent.get());
  if (code != SE_NO_ERROR) return {code, nullptr};
  // Older peers cannot wait for a lazily indexed file.
  if (!PeerVersion::ServesUnindexedFiles(PeerVersion(peerVersion)) && entry->IsHashEmpty() &&
      IsLazyIndexingEnabled()) {
    // The older peer is refused this time, but its request starts the indexing that should give
    // the file a hash, so a later login can succeed. With a torrent already loaded no indexing is
    // forced.
    if (loaded.torrent == nullptr) ForceFullIndexing(entry);
    return {SE_TORRENT_INIT_ERROR, nullptr};
  }
  const std::string path = entry->GetFullPath();
  const auto refuse = [&](CheckedFormat<const ByteVector*, const char*> format,
                          SYNC_ERROR refusal) {
    log_call::Debug(LogCategory::kFiles, format.text(), tag, path.c_str());
    return TorrentAnswer{refusal, nullptr};
  };
  // The peer's requisites must equal those computed for its version from the present entry. A peer
  // holding other values is turned away here, before a torrent is loaded for it.
  if (TorrentLoginRequisites(*entry, peerVersion, *share_) != requisites) {
    return refuse("FC[%R]: won't load torrent for file \"%s\", wrong login requisites",
                  SE_TORRENT_FILE_NOT_FOUND);
  }
  const bool complete = IsCompleteOnDisk(*entry);
  if (!complete && !Settings().GetBool(TransferSettings::kSeedPartiallyCompletedFiles)) {
    return refuse("FC[%R]: won't load torrent for file \"%s\", can't seed incomplete files",
                  SE_TORRENT_FILE_NOT_FOUND);
  }
  if (entry->HasFlag(1, SyncFileEntry::kIgnoredModified)) {
    return refuse("FC[%R]: won't load torrent for file \"%s\", ignored modified",
                  SE_TORRENT_FILE_NOT_FOUND);
  }
  // A writable folder serves a file it does not fully hold only when continuous transfer is on. A
  // read-only one passes this test, as does a complete file.
  if (!complete && !continuousFileTransfer && HasWriteAccess()) {
    return refuse(
        "FC[%R]: won't load torrent for file \"%s\", file does not exist locally (nc source)",
        SE_TORRENT_INIT_ERROR);
  }
  // The range test relies on the direct kinds being numbered together, with kKindDirectV2 between
  // the two ends; another kind placed among them would be treated as direct too.
  if (!complete && kind >= BaseTorrentFile::kKindDirect && kind <= BaseTorrentFile::kKindDirectV3) {
    return refuse("FC[%R]: won't load direct torrent for file \"%s\", does not exist locally",
                  SE_TORRENT_INIT_ERROR);
  }
  if (loaded.torrent == nullptr) {
    LogDebug(LogCategory::kFiles,
             "FC[%R]: load torrent request, will try to load torrent for file %O", tag, Obj(shown));
    return LoadTorrentForEntry(entry, kind);
  }
  const BaseTorrentFile& torrent = *loaded.torrent;
  // A seed of a complete file still reading it takes the peer: it answers
  // every connection it holds once the read ends, with the file or with
  // the read's error. Refused, a peer that logs in a few milliseconds after
  // another would count the file as missing here until its availability
  // expires.
  if (const auto* direct = dynamic_cast<const DirectTorrent*>(&torrent);
      direct != nullptr && complete && direct->IsReadingToSeed() && torrent.GetErrorKind() == 0 &&
      torrent.IsTypeCompatible(kind)) {
    LogDebug(LogCategory::kFiles, "FC[%R]: peer joins direct torrent %O while it reads the file",
             tag, Obj(shown));
    return {SE_NO_ERROR, loaded.torrent};
  }
  if (torrent.IsDirect() && torrent.GetState() != BaseTorrentFile::SEED) {
    LogDebug(LogCategory::kFiles, "FC[%R]: won't connect peer to non-seeding direct torrent %O",
             tag, Obj(shown));
    return {SE_TORRENT_INIT_ERROR, nullptr};
  }
  if (!torrent.IsTypeCompatible(kind)) {
    LogDebug(LogCategory::kFiles, "FC[%R]: won't connect peer to torrent %O, type mismatch", tag,
             Obj(shown));
    return {SE_TORRENT_INIT_ERROR, nullptr};
  }
  if (torrent.IsDeleted()) {
    // A seed of a complete file released as idle waits for the controller's
    // next pass to go; a peer that asks meanwhile gets a new one. Refused,
    // it would count the file as missing here until its availability
    // expires (partial_availability_timeout, 30 s by default).
    if (torrent.GetState() == BaseTorrentFile::SEED && complete) {
      LogDebug(LogCategory::kFiles,
               "FC[%R]: torrent %O is being released, loading a new one for the peer", tag,
               Obj(shown));
      // This goes through CanLoadTorrent a second time, now without a torrent, so the upload limit
      // applies to the replacement; the earlier pass skipped it.
      return LoadTorrentForEntry(entry, kind);
    }
    LogDebug(LogCategory::kFiles, "FC[%R]: won't connect peer to torrent %O in deleted state", tag,
             Obj(shown));
    return {SE_TORRENT_INIT_ERROR, nullptr};
  }
  if (torrent.GetState() == BaseTorrentFile::POST_DOWNLOAD_WORK) {
    return refuse("FC[%R]: won't connect peer to torrent \"%s\" in post download work state",
                  SE_TORRENT_INIT_ERROR);
  }
  if (torrent.GetErrorKind() != 0) {
    LogDebug(LogCategory::kFiles, "FC[%R]: won't connect peer to torrent \"%s\" with error %d", tag,
             path.c_str(), torrent.GetErrorKind());
    return {SE_TORRENT_INIT_ERROR, nullptr};
  }
  return {SE_NO_ERROR, loaded.torrent};
}

// An empty or unknown path gives SE_NO_ERROR with a null entry, so the caller must test the entry
// and not the code alone; *torrent is then left as it was. Once an entry is found, *torrent is
// overwritten, with null on refusal. The torrent argument itself may be null.
std::pair<SYNC_ERROR, SyncFileEntry*> SyncFilesController::GetTorrentForPeerByPath(
    const std::string& path, const TorrentLoginRequisites& requisites, int32_t kind,
    uint32_t peerVersion, std::shared_ptr<BaseTorrentFile>* torrent) {
  if (path.empty()) return {SE_NO_ERROR, nullptr};
  SyncFileEntry* entry = tree_->FindEntryByPath(&tree_->GetRoot(), path);
  if (entry == nullptr) return {SE_NO_ERROR, nullptr};
  const TorrentLoginRequisites copy = requisites;
  TorrentAnswer answer = GetTorrentForPeer(entry, copy, kind, peerVersion);
  if (torrent != nullptr) *torrent = std::move(answer.torrent);
  return {answer.code, entry};
}

// ---- The end of a download

void SyncFilesController::OnTorrentFinished(SyncFileEntry* entry,
                                            const std::shared_ptr<BaseTorrentFile>& torrent,
                                            std::optional<uint64_t> suffixSize) {
  const SyncFileEntry::PathFmt shown = entry->GetFullPathFmt();
  LogDebug(LogCategory::kFiles, "FC[%R]: torrent finished %O", &share_->logTag, Obj(shown));
  // The kind of torrent is tested before the type of entry, so a stream that came by a direct
  // torrent gets a direct job. suffixSize reaches only the two FixSuffix jobs.
  std::unique_ptr<PostDownloadJob> job;
  if (torrent->IsDirect()) {
    if (Settings().GetBool(TransferSettings::kDirectTorrentUseSuffix)) {
      job = std::make_unique<DirectPostDownloadWithSuffixJob>(entry, this);
    } else {
      job = std::make_unique<DirectPostDownloadJob>(entry, this);
    }
  } else if (entry->GetType() == SyncFileEntry::kTypeStream) {
    job = std::make_unique<FixSuffixOnStreamJob>(entry, this, suffixSize);
  } else {
    job = std::make_unique<FixSuffixOnFileJob>(entry, this, suffixSize);
  }
  job->SetTorrent(torrent);
  QueueJob(kTorrentsActivity, std::move(job), QueueJobParams());
}

void SyncFilesController::OnPostDownloadWorkFinished(SyncFileEntry* entry, bool ok) {
  const SyncFileEntry::PathFmt shown = entry->GetFullPathFmt();
  LogDebug(LogCategory::kFiles, "FC[%R]: Finished post-download-work for entry %O, result: %d",
           &share_->logTag, Obj(shown), ok ? 1 : 0);
  if (!ok) {
    listener_->OnEntryToAnnounce(entry);
    return;
  }
  // The standard log's one line for each file received.
  LogMessage(LogCategory::kFiles, "FC[%R]: Received file %O", &share_->logTag, Obj(shown));
  // FinishDownload may change the count, so the old value is read first and OnFileProgress is
  // called only on a real difference. A download whose pieces were all counted already reports
  // completion without progress.
  const uint32_t previous = entry->GetHavePieces();
  entry->FinishDownload(*share_);
  // The size counters hold the file before its completion is heard of.
  if (entry->GetHavePieces() != previous) listener_->OnFileProgress(entry, previous);
  listener_->OnFileDownloadCompleted(entry, 1);
  entry->ClearPVInfo(*share_);
  SaveFiles(false, true);
  UpdateMaxSyncMTime(entry);
}

// Compares the name found on disk with the entry's own, for storage that ignores case. For an
// entry Readme.txt found at /sync/README.TXT, the last slash is at 5, the name read is README.TXT,
// and error 7 is recorded. Every other outcome for an entry, the setting that fixes such paths
// included, removes the error.
void SyncFilesController::CheckConflictingName(SyncFileEntry* entry, const SyncFileInfo& info) {
  if (entry == nullptr) return;
  const bool ignoresCase = share_->bridge != nullptr && !share_->bridge->IsCaseSensitive();
  if (ignoresCase && !Settings().GetBool(TransferSettings::kFixConflictingPaths) &&
      entry->GetState() == SyncFileEntry::kStateCreated && info.HasPath() && info.Exists()) {
    const std::string& found = info.GetFinalPath().empty() ? info.GetPath() : info.GetFinalPath();
    const size_t slash = found.rfind('/');
    const std::string_view name = slash == std::string::npos
                                      ? std::string_view(found)
                                      : std::string_view(found).substr(slash + 1);
    if (name != entry->GetDiskNameView()) {
      AddEntryFSError(entry, SyncFileEntry::MakeFSError(kConflictFileName, *share_, ErrorInfo()));
      return;
    }
  }
  RemoveEntryFSError(entry, kConflictFileName);
}

// The setting is in MiB and the result in bytes: 1000 becomes 1048576000. Zero and negative
// settings both give 0, tested before the cast so that a negative number cannot turn into a huge
// one.
uint64_t SyncFilesController::GetMaxVersioningSize() const {
  const int64_t mib = Settings().GetInt(TransferSettings::kMaxFileSizeForVersioning);
  return mib <= 0 ? 0 : static_cast<uint64_t>(mib) * 1048576u;
}

bool SyncFilesController::UsesArchive() const {
  return trashFolder != nullptr && trashFolder->GetUseTrash();
}

// The entry may be null: the listener is told, the pump is scheduled and the download check
// queued, and the steps that need an entry are skipped. An entry that is on disk needs no download
// check and is not reported missing to the strategy.
void SyncFilesController::OnTorrentReleased(SyncFileEntry* entry,
                                            const std::shared_ptr<BaseFileEntryError>& error,
                                            const FileEntryFSError& fsError, bool forceIndex,
                                            bool writeMeta) {
  listener_->OnFileDownloadFailed(entry, error, fsError.kind);
  SchedulePump();
  if (entry == nullptr || !entry->ExistsOnDisk(false)) QueueDownloadFilesCheck();
  if (entry == nullptr) return;
  if (strategy != nullptr && !entry->ExistsOnDisk(false)) strategy->OnEntryMissingOnDisk(entry);
  if (forceIndex && entry->IsHashEmpty()) ForceFullIndexing(entry);
  if (writeMeta) QueueWriteFSMetaIfChanged(entry, nullptr);
}

void SyncFilesController::NotifyArchiveTorrentEvent(SyncFileEntry* entry) {
  listener_->OnFileRemoved(entry);
}

void SyncFilesController::NotifyDownloadError(uint64_t bytes, uint32_t value) {
  listener_->AddDiskTraffic(bytes, value);
}

// ---- Metadata

void SyncFilesController::QueueMetadataCalculation(SyncFileEntry* entry) {
  QueueJob(kTorrentsActivity, std::make_unique<CalcMetadataJob>(*this, entry), QueueJobParams());
}

// The answer tells whether the load may go on. Metadata present and applied: true. Present but
// unusable: an incomplete file drops the record and goes on, a complete one is queued for
// calculation and refused. Absent: true for an incomplete file, while a complete file torrent
// needs its metadata calculated first, unless lazy indexing or the torrent itself allows for its
// absence. A null entry gives false.
bool SyncFilesController::OnEntryMetadataLoaded(const BaseTorrentFile* torrent,
                                                SyncFileEntry* entry, bool metadataPresent,
                                                bool metadataApplied) {
  if (entry == nullptr) return false;
  if (metadataPresent && metadataApplied) return true;
  const ByteVector* tag = &share_->logTag;
  const SyncFileEntry::PathFmt shown = entry->GetFullPathFmt();
  const bool complete = IsCompleteOnDisk(*entry);
  if (metadataPresent) {
    if (!complete) {
      LogDebug(
          LogCategory::kFiles,
          "FC[%R]: LoadTorrent: failed to load torrent for file %O, looks like meta is broken, "
          "will be redownloaded",
          tag, Obj(shown));
      // The broken metadata goes, so the download fetches it again.
      const ByteVector hash = entry->GetHashVector();
      // The hash is copied into the job, so the deletion does not depend on the entry still
      // existing when the job runs. The database is tested inside, at the time of use, and an
      // entry without a hash has no record to delete.
      QueueJob(
          [this, hash] {
            if (database != nullptr && !hash.empty()) database->QueueDelete(SyncDb::kMeta, hash);
          },
          [] {}, 3, QueueJobParams());
      return true;
    }
    LogDebug(LogCategory::kFiles,
             "FC[%R]: LoadTorrent: failed to load torrent for file %O, looks like meta is broken, "
             "will rescan file",
             tag, Obj(shown));
    QueueMetadataCalculation(entry);
    return false;
  }
  if (!complete) return true;
  if ((IsLazyIndexingEnabled() && entry->IsHashEmpty()) || torrent == nullptr ||
      torrent->GetType() != BaseTorrentFile::kKindFile || torrent->IsReadyWithoutMetadata()) {
    return true;
  }
  const uint64_t have = entry->GetHavePieces();
  // A calculation already registered for this path is enough. Without this test each load attempt
  // would queue another job for the same file.
  if (jobTree_.HasFlags(entry->GetPathVector(), CalcMetadataJob::kPathFlag)) {
    LogDebug(LogCategory::kFiles,
             "FC[%R]: LoadTorrent: wrong number of pieces %Lu for file %O without metadata", tag,
             have, Obj(shown));
    return false;
  }
  LogDebug(LogCategory::kFiles,
           "FC[%R]: LoadTorrent: wrong number of pieces %Lu for file %O without metadata, will be "
           "calculated",
           tag, have, Obj(shown));
  QueueMetadataCalculation(entry);
  return false;
}

void SyncFilesController::StoreTorrentMetadata(const ByteVector& key, const ByteVector& metadata) {
  // An empty key is fatal even without a database, so callers must have a hash; records stored
  // under an empty key could not be told apart.
  if (key.empty()) ASSERT_FATAL();
  if (database == nullptr) return;
  database->QueueKeyValue(SyncDb::kMeta, key, metadata);
}

void SyncFilesController::StorePartialMetadata(const SyncFileEntry* entry,
                                               const ByteVector& hashes) {
  if (database == nullptr || entry == nullptr) return;
  // The view below points into ident's bytes, so ident must stay alive until QueuePartialMeta
  // returns. The record goes under the path's hash together with the version key, so hashes of an
  // older version of the same path can be told from these.
  const ByteVector ident = entry->GetVersionKey();
  database->QueuePartialMeta(
      entry->GetPathHash(),
      std::string_view(reinterpret_cast<const char*>(ident.data()), ident.size()), hashes);
}

// ---- Signatures

void SyncFilesController::OnBadSignatureReported(uint32_t peerShortId, const std::string& path) {
  // Acts on a peer's report of a bad signature only after checking the signature here. Each report
  // is counted first, ignored ones too, and the count decides only whether a line is logged: the
  // actions below do not depend on it.
  const ByteVector* tag = &share_->logTag;
  // Non-zero when this report's line is due: the reports it stands for.
  const uint64_t lines = badSignatureReportLine.Count();
  if (!share_->VerifiesEntries()) {
    if (lines != 0) {
      LogDebug(LogCategory::kFiles,
               "FC[%R]: [%04X] got bad signature for file \"%s\" - ignore, file signing is turned "
               "off (%t since the last such line)",
               tag, peerShortId, path.c_str(), lines);
    }
    return;
  }
  SyncFileEntry* entry = path.empty() ? nullptr : tree_->FindEntryByPath(&tree_->GetRoot(), path);
  if (entry == nullptr || entry->GetParentRaw() == nullptr) {
    if (lines != 0) {
      LogDebug(LogCategory::kFiles,
               "FC[%R]: [%04X] got bad signature for file \"%s\" - ignore, path not found (%t "
               "since the last such line)",
               tag, peerShortId, path.c_str(), lines);
    }
    return;
  }
  const SyncFileEntry::PathFmt shown = entry->GetFullPathFmt();
  const std::shared_ptr<FolderKey>& key = GetFolderKey();
  // A read-only folder without the public key yet cannot tell a writer's
  // entry from an unsigned one: any peer could name entries it keeps.
  const std::shared_ptr<SyncSecret> secret = key != nullptr ? key->GetSecret() : nullptr;
  if (secret == nullptr || !secret->CanVerify()) {
    if (lines != 0) {
      LogDebug(LogCategory::kFiles,
               "FC[%R]: [%04X] got bad signature for file %O - ignore, no key to check it (%t "
               "since the last such line)",
               tag, peerShortId, Obj(shown), lines);
    }
    return;
  }
  if (key->VerifyEntrySignature(*entry, *share_, share_->GetHashingMode())) {
    if (lines != 0) {
      LogDebug(LogCategory::kFiles,
               "FC[%R]: [%04X] got bad signature for file %O - ignore, signature is valid (%t "
               "since the last such line)",
               tag, peerShortId, Obj(shown), lines);
    }
    return;
  }
  // A read-only folder cannot make a new signature, so its entry is dropped. Otherwise the entry
  // stays and is signed again.
  if (strategy != nullptr && strategy->IsReadOnly()) {
    if (lines != 0) {
      LogDebug(LogCategory::kFiles,
               "FC[%R]: [%04X] got bad signature for file %O - will remove entry from files tree "
               "(%t since the last such line)",
               tag, peerShortId, Obj(shown), lines);
    }
    RemoveEntryFromTree(entry);
    return;
  }
  if (lines != 0) {
    LogDebug(LogCategory::kFiles,
             "FC[%R]: [%04X] got bad signature for file %O - will fix signature and update owner "
             "time (%t since the last such line)",
             tag, peerShortId, Obj(shown), lines);
  }
  // The owner time is raised before signing, so the signature is made for the entry in the form
  // that is kept. SaveFiles follows once the entry is final.
  entry->IncrementOTime();
  entry->MarkChildrenModifiedUpwards();
  ResignEntry(entry);
  SaveFiles(false, true);
}

void SyncFilesController::ResignEntry(SyncFileEntry* entry) {
  if (entry->GetParentRaw() == nullptr) ASSERT_FATAL();
  // Without write access the entry is left as it is. Otherwise the tree is told of the owner time
  // in both cases, signed or not, after the entry has its final value.
  if (!HasWriteAccess()) return;
  const std::shared_ptr<FolderKey>& key = GetFolderKey();
  if (share_->SignsEntries()) {
    key->SignEntry(*entry, *share_, share_->GetHashingMode(), true);
  } else {
    entry->UpdateOTime();
  }
  tree_->UpdateOwnerTime(entry);
}

void SyncFilesController::AdoptEntryVersion(SyncFileEntry* local, const SyncFileEntry& other,
                                            bool /*keep*/) {
  // The same content under a newer version: a tree entry's pieces stay its
  // own (a copy's adoption leaves the tree's record to the tree entry).
  PiecesStorage* pieces = local->IsInTree() ? share_->pieces.get() : nullptr;
  // Asked while local still has its old hash: after SetHash the stored pieces could no longer be
  // matched to the version they belong to. RenameVersion then moves them to the new version, but
  // only if they were this entry's before.
  const bool piecesFollow = pieces != nullptr && pieces->IsOfVersion(*local);
  const std::pair<const uint8_t*, size_t> hash = other.GetHash();
  local->SetHash(ByteVector(hash.first, hash.second), other.GetSize(), other.GetTotalPieces());
  local->SetOTime(other.GetOTime());
  local->SetOwner(other.GetOwner());
  if (piecesFollow) pieces->RenameVersion(*local);
  if (const uint8_t* signature = other.GetSignature(); signature != nullptr) {
    local->SetSignature(signature);
    // With tracing on, an adopted signature must verify against the values just copied, and below
    // both entries must have equal digests. A difference is fatal, as it means that a field that
    // counts was not carried over.
    if (traceJobs.load()) {
      const std::shared_ptr<FolderKey>& key = GetFolderKey();
      if (key != nullptr && !key->VerifyEntrySignature(*local, *share_, share_->GetHashingMode())) {
        ASSERT_FATAL();
      }
    }
  }
  if (traceJobs.load() && local->ComputeDigest(*share_) != other.ComputeDigest(*share_)) {
    ASSERT_FATAL();
  }
  local->SetModified(true);
}

// ---- Local state

bool SyncFilesController::IsSafeRemoteName(std::string_view name) {
  // The name must be a single path component: 255 bytes pass and 256 do not, a..b passes while ..
  // does not. The zero byte is refused because C file calls end a name there, so notes, a zero
  // byte and .txt would open as notes.
  return !name.empty() && name != "." && name != ".." && name.size() <= kMaxRemoteNameLength &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// Carries the local facts of source over to destination. False means only that the name on disk
// was refused; everything else has been copied all the same, so it is no sign that nothing
// changed.
bool SyncFilesController::CopyEntryState(const SyncFileEntry& source, SyncFileEntry* destination,
                                         bool fromDisk, bool localCall) {
  destination->CopyFSErrorsFrom(source);
  destination->SetInode(source.GetInode());
  destination->SetSystemPlaceholder(source.IsSystemPlaceholder());
  // The selection marks pass only between entries of the same type; when a file takes the place of
  // a folder, or the reverse, both start off.
  if (source.GetType() == destination->GetType()) {
    destination->SetAlwaysSelectedForDownload(source.IsAlwaysSelectedForDownload(false));
    destination->SetAlwaysSelectedSelf(source.IsAlwaysSelectedSelf());
  } else {
    destination->SetAlwaysSelectedForDownload(false);
    destination->SetAlwaysSelectedSelf(false);
  }
  const bool populated = source.HasFlag(2, SyncFileEntry::kSystemPlaceholderPopulated);
  // A created folder does not take the populated mark from a source that is no folder. With a
  // populated file as source the result is true && !(true && true), which is false; with a
  // populated folder it is true.
  const bool createdFolder = destination->IsFolder() && destination->IsCreated(false);
  destination->SetSystemPlaceholderPopulated(populated && !(createdFolder && !source.IsFolder()));
  // Without fromDisk the PV info is taken over as it is. With it, a source that is on disk or is a
  // placeholder gives info made afresh; a created one that is absent passes on its recorded info
  // if the type is not 0; otherwise the destination's is cleared.
  if (!fromDisk) {
    destination->SetPVInfo(source.GetPVInfo(), *share_);
  } else if (source.ExistsOnDisk(false) || source.IsSystemPlaceholder()) {
    destination->SetPVInfo(PVInfo::FromEntry(source, *share_, false), *share_);
  } else if (source.IsCreated(false) && source.GetPVInfo().type != 0) {
    destination->SetPVInfo(source.GetPVInfo(), *share_);
  } else {
    destination->ClearPVInfo(*share_);
  }
  bool nameTaken = true;
  if (source.HasNameOnDisk()) {
    const std::string_view name = source.GetNameOnDiskView();
    // Only the virtual kind's own calls name absolute places on disk; any
    // other name must stay one component of the folder.
    if (IsSafeRemoteName(name) || (localCall && IsVirtualKind() && IsAbsoluteDiskName(name))) {
      destination->SetNameOnDisk(name);
    } else {
      nameTaken = false;
      const SyncFileEntry::PathFmt shown = destination->GetFullPathFmt();
      LogMessage(LogCategory::kFiles,
                 "FC[%R]: refusing name on disk of %O: not one component of the folder",
                 &share_->logTag, Obj(shown));
    }
  }
  if (const SyncFileId id = source.GetFileId(); id.IsValid()) destination->SetFileId(id);
  if (source.IsInvalidated() != destination->IsInvalidated()) {
    destination->SetInvalidated(*share_, source.IsInvalidated());
  }
  destination->SetWaitingFullIndexFromRemote(false);
  if (source.HasFlag(1, SyncFileEntry::kIgnoredModified)) {
    destination->MarkIgnoredModified(*share_);
  }
  return nameTaken;
}

// ---- Download remains

bool SyncFilesController::UsesInPlaceDownload() const {
  // In place means the storage takes uploads in parts but cannot rename, so a finished download
  // could not be moved from a temporary name to its own.
  const FSBridgeImplBase* bridge = share_->bridge.get();
  return bridge != nullptr && bridge->UsesMultipartUpload() && !bridge->SupportsRename();
}

bool SyncFilesController::DeleteTempFiles(const std::string& fullPath,
                                          const std::string& downloadPath) {
  const FSBridgeImplBase* bridge = share_->bridge.get();
  if (bridge != nullptr && bridge->UsesMultipartUpload()) {
    const std::shared_ptr<SyncHandle> handle =
        bridge->CreateHandle(fullPath, SyncFileEntry::kTypeFile);
    ErrorInfo error;
    // The unfinished upload is discarded before the download file is deleted. Finding none is not
    // a failure. Any other error returns false before the download file is touched, so the call
    // can be made again.
    if (handle != nullptr && !handle->DiscardUpload(downloadPath, &error) &&
        !error.IsFileNotFound()) {
      return false;
    }
  }
  return DeleteDownloadFileAt(fullPath, downloadPath);
}

// ---- Storage switches

bool SyncFilesController::AreOppLocksEnabled() const {
  // Both must agree: the probe of what the storage can do and the setting that allows it. Without
  // probes the answer is no.
  return share_->probes != nullptr && share_->probes->GetBool(FSProbesController::kOpplocks) &&
         Settings().GetBool(TransferSettings::kFsOpplocksEnabled);
}

bool SyncFilesController::IsAsyncIOEnabled() const {
  return share_->probes != nullptr && share_->probes->GetBool(FSProbesController::kAsyncIo) &&
         Settings().GetBool(TransferSettings::kAsyncIo);
}

bool SyncFilesController::IsAsyncFullFileIndexingEnabled() const {
  return Settings().GetBool(TransferSettings::kAsyncFullFileIndexing) && IsAsyncIOEnabled();
}

bool SyncFilesController::IsStreamSyncEnabled() const {
  if (!Settings().GetBool(TransferSettings::kSyncExtendedAttributes)) return false;
  // Only a probe that ran and found streams counts.
  if (share_->probes == nullptr ||
      share_->probes->Find(FSProbesController::kAlternateDataStreams).value_or(0) == 0) {
    return false;
  }
  // The last word is the strategy's, and without one streams are not synced. RebuildStrategy
  // forgets the read mark because this answer can change with it.
  return strategy != nullptr && strategy->AllowsStreamSync();
}

bool SyncFilesController::AreStreamsKnownCurrent(const SyncFileInfo& info) const {
  // Example: with a mark of 1000 and a later clock, a change time of 999 counts as already read.
  // 1000 does not, because times are compared in whole seconds and a change could have come later
  // in that same second. A mark of 0 says nothing is known.
  const struct stat* record = info.GetNativeStat();
  // A mark later than the clock says the clock went back: inode times no
  // longer order against it.
  return record != nullptr && streamsReadBefore_ != 0 &&
         streamsReadBefore_ <= CachedWallClockSeconds() &&
         record->st_ctim.tv_sec < streamsReadBefore_;
}

// Clears the mark and also flags each scan still alive, so one that began before the call counts
// its stream reading as incomplete. Weak pointers that no longer lock are skipped.
void SyncFilesController::ForgetStreamsRead() {
  streamsReadBefore_ = 0;
  for (const std::weak_ptr<SharedScanState>& scan : liveScans) {
    if (const std::shared_ptr<SharedScanState> state = scan.lock()) state->streamsMissed = true;
  }
}

void SyncFilesController::QueueReadStreamsJob(const FSEvent& event, const ScanContext& context) {
  // Streams that are not read here are recorded as missed on the scan; otherwise it would look as
  // if it had read them all. An event may come without a scan, hence the null test.
  if (!IsStreamSyncEnabled() || event.info == nullptr) {
    if (context.scanState != nullptr) context.scanState->streamsMissed = true;
    return;
  }
  QueueJob(kTorrentsActivity,
           std::make_unique<ReadStreamsJob>(*this, event.entry, *event.info, context),
           QueueJobParams());
}

// ---- Counters (any thread)

void SyncFilesController::OnTorrentJobCreated() {
  // The calls for creation and destruction must come in pairs: each moves both counters by one,
  // and a missed one would leave the controller counting work that is not there.
  liveTorrentJobs_.fetch_add(1);
  AddHighPriorityWork(1);
}

void SyncFilesController::OnTorrentJobDestroyed() {
  liveTorrentJobs_.fetch_sub(1);
  AddHighPriorityWork(-1);
}

void SyncFilesController::OnEntryJobCounted(uint8_t queueClass) {
  CountLiveJob(queueClass, 1);
}

void SyncFilesController::OnEntryJobUncounted(uint8_t queueClass) {
  CountLiveJob(queueClass, -1);
}

void SyncFilesController::SetHasRemoteCopy(SyncFileEntry* entry) {
  // The first sighting does all the work; later calls return at once, so the strategy is not told
  // again. The flag is set before the strategy is called, so it already sees the entry with its
  // remote copy.
  if (entry->HasFlag(1, SyncFileEntry::kHasRemoteCopy)) return;
  entry->SetFlag(1, SyncFileEntry::kHasRemoteCopy, true);
  entry->SetModified(true);
  if (strategy != nullptr) strategy->OnRemoteCopyFound(entry, true);
}
