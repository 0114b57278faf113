// The torrent's data model and lifecycle: construction, loading, the state
// machine, the periodic step and status line, storage references, removal
// and destruction.

#include "torrent/TorrentFile.h"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <utility>

#include "core/CoreClock.h"
#include "core/FileEntryError.h"
#include "core/HashProvider.h"
#include "core/SettingsRecords.h"
#include "core/TransferSettings.h"
#include "fs/DiskCacheEntry.h"
#include "fs/DiskIO.h"
#include "fs/DiskIOCache.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/TorrentHasher.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "torrent/CompleteIndexingJob.h"
#include "torrent/FileStorage.h"
#include "torrent/PartialDownloadsStore.h"
#include "torrent/TorrentJob.h"
#include "util/FormatArgs.h"
#include "util/Interceptor.h"

namespace {

// The status line is written when more than this many seconds passed.
constexpr int64_t kStatusInterval = 10;

}  // namespace

const char* TorrentFile::FileErrorName(int32_t code) {
  switch (code) {
    case ERROR_NO_ERROR:
      return "ERROR_NO_ERROR";
    case 1:
      return "ERROR_PARENT_CHANGED";
    case ERROR_FILE_CHANGED:
      return "ERROR_FILE_CHANGED";
    case 3:
      return "ERROR_PARENT_REMOVED";
    case 4:
      return "ERROR_FILE_REMOVED";
    case ERROR_BAD_FILE_HASH:
      return "ERROR_BAD_FILE_HASH";
    case ERROR_FIX_SUFFIX_FILE:
      return "ERROR_FIX_SUFFIX_FILE";
    case ERROR_RECHECK:
      return "ERROR_RECHECK";
    case ERROR_BAD_PIECE_HASH:
      return "ERROR_BAD_PIECE_HASH";
    case ERROR_WRITE_TO_DISK:
      return "ERROR_WRITE_TO_DISK";
    case 11:
      return "ERROR_SOURCE_HAS_PROBLEM";
    case ERROR_INACTIVE_TIMEOUT:
      return "ERROR_INACTIVE_TIMEOUT";
    default:
      return "";
  }
}

TorrentFile::TorrentFile(std::string name, ByteVector shareId, bool hashRequired,
                         std::shared_ptr<const TransferSettings> settings)
    : BaseTorrentFile(std::move(settings)) {
  // The engine's torrent is loading from its construction on.
  state_ = LOAD;
  name_ = std::move(name);
  share_id_ = std::move(shareId);
  hash_required_ = hashRequired;
  last_activity_ = CachedMonotonicSeconds();
  last_status_ = last_activity_;
  file_storage_ = std::make_unique<FileStorage>(this);
  ReadSettings();
  prefer_net_ =
      settings_.prefer_net_over_disk_operations || settings_.prefer_net_over_disk_operations_forced;
}

void TorrentFile::ReadSettings() {
  if (transfer_settings_ == nullptr) return;
  const CoreSettingsRecord& global = CoreSettings();
  settings_.max_chunk_size = static_cast<uint64_t>(std::max(0, global.max_chunk_size.load()));
  settings_.partial_piece_ttl = global.partial_piece_ttl.load();
  settings_.advanced_preallocate = global.advanced_preallocate.load();
  settings_.unbuffered_io = global.unbuffered_io.load();
  settings_.max_torrent_metadata_size =
      static_cast<uint64_t>(std::max(0, global.max_torrent_metadata_size.load()));
  const TransferSettings& transfer = *transfer_settings_;
  settings_.peer_inactive_timeout = transfer.GetInt(TransferSettings::kPeerInactiveTimeout);
  settings_.peer_inactive_synced_timeout =
      transfer.GetInt(TransferSettings::kPeerInactiveSyncedTimeout);
  settings_.torrent_inactive_timeout = transfer.GetInt(TransferSettings::kTorrentInactiveTimeout);
  // Bytes, widened with their sign as the range layout compares them.
  settings_.torrent_disk_write_aggregation = static_cast<uint64_t>(
      static_cast<int64_t>(transfer.GetInt(TransferSettings::kTorrentDiskWriteAggregation)));
  settings_.torrent_can_download_sequentially =
      transfer.GetBool(TransferSettings::kTorrentCanDownloadSequentially);
  settings_.force_sequential_download =
      transfer.GetBool(TransferSettings::kForceSequentialDownload);
  settings_.prefer_net_over_disk_operations =
      transfer.GetBool(TransferSettings::kPreferNetOverDiskOperations);
  settings_.prefer_net_over_disk_operations_forced =
      transfer.GetBool(TransferSettings::kPreferNetOverDiskOperationsForced);
  settings_.preallocate = transfer.GetBool(TransferSettings::kPreallocate);
  // The setting alone is not enough: the folder's storage must have passed
  // its asynchronous I/O probe (the files controller's answer).
  settings_.async_io = IsAsyncIOEnabled();
  settings_.seed_partially_completed_files =
      transfer.GetBool(TransferSettings::kSeedPartiallyCompletedFiles);
  settings_.file_deduplication = transfer.GetBool(TransferSettings::kFileDeduplication);
  settings_.torrent_rolling_checksum = transfer.GetBool(TransferSettings::kTorrentRollingChecksum);
  settings_.torrent_check_job_limit = transfer.GetInt(TransferSettings::kTorrentCheckJobLimit);
  settings_.transfer_job_verify_downloaded_files =
      transfer.GetBool(TransferSettings::kTransferJobVerifyDownloadedFiles);
  settings_.transfer_job_force_owner_to_hash_file =
      transfer.GetBool(TransferSettings::kTransferJobForceOwnerToHashFile);
  settings_.disk_worker_pool_size = transfer.GetInt(TransferSettings::kDiskWorkerPoolSize);
}

void TorrentFile::SetServices(Services services) {
  services_ = std::move(services);
  SetDiskPools(services_.disk_io, services_.drive_id,
               static_cast<int32_t>(services_.completion_queue));
}

void TorrentFile::PipeConnectionOnState(PipeConnection<Memory::ArenaSpan>*, DataPipe::State,
                                        const DataPipeError&) {
  ASSERT_FATAL();
}

void TorrentFile::PipeConnectionOnPacket(PipeConnection<Memory::ArenaSpan>*, Memory::ArenaSpan&&) {
  ASSERT_FATAL();
}

void TorrentFile::SwitchState(int32_t state) {
  if (IsDeleted()) return;
  LogTf("switching state %s -> %s", StateName(state_), StateName(state));
  AssignState(state);
  switch (state) {
    case REC_METADATA:
    case DOWNLOAD:
    case SEED:
      ForEachEstablished([](TorrentPeer& peer) { peer.OnTick(); });
      ConnectPendingPeers();
      break;
    case LOOKUP_LOCAL_COPY:
      CheckGlobalCache();
      break;
    case RECHECK:
      BeginRecheckRescan();
      break;
    case POST_DOWNLOAD_WORK:
      LogTf("performing postdownloadwork right after start - have all pieces");
      SetupPostDownloadWork(false);
      break;
    default:
      break;
  }
}

void TorrentFile::StartRecheck() {
  AssignState(RECHECK);
  ASSERT_OR_REPORT(download_pieces_.empty());
  if (recheck_result_.completed) {
    OnRecheckCompleted(InitialRecheckJob::Result(recheck_result_));
    return;
  }
  std::shared_ptr<SyncFilesController> controller = controller_;
  if (target_entry_ == nullptr || controller == nullptr) {
    static bool said = false;
    if (!said) {
      said = true;
      LogTf("no entry to recheck: going on with the present pieces");
    }
    SwitchState(exists_on_disk_ ? SEED : DOWNLOAD);
    return;
  }
  const SyncFileEntry noParent;
  // The job holds a storage reference: the torrent outlives its completion.
  auto job = std::make_unique<InitialRecheckJob>(
      this, *target_entry_, parent_entry_ != nullptr ? *parent_entry_ : noParent,
      std::move(controller),
      [this](InitialRecheckJob::Result&& result) { OnRecheckCompleted(std::move(result)); });
  if (!QueueDiskJob(std::move(job), false)) LogTf("recheck job could not be queued");
}

void TorrentFile::OnRecheckCompleted(InitialRecheckJob::Result&& result) {
  if (IsDeleted()) return;
  recheck_result_ = result;
  if (result.error.IsError() || result.rejected) {
    NotifyPeersOfError(SE_TORRENT_FILE_CANT_SEED);
    if (result.file_error != nullptr) {
      ReportFileError(result.file_error->GetKind(), result.file_error->GetError());
    } else if (error_ == nullptr) {
      ReportFileError(ERROR_RECHECK, result.error);
    }
    return;
  }
  const bool entryHasPieces = target_entry_ != nullptr && target_entry_->IsFileLike() &&
                              target_entry_->GetSize() != 0 && target_entry_->GetHavePieces() != 0;
  if (!exists_on_disk_ && entryHasPieces && !result.suffix_exists) {
    // The pieces the entry records are gone with their download file.
    ResetHave();
    // Nothing is broken when the service keeps no upload to resume (or
    // will not list its parts): the file starts anew at once, where the
    // error would hold it until the download error reset.
    const bool resumeRefused = file_storage_->TakeRefusedResume();
    if (resumeRefused) {
      LogTf("upload of the download file cannot be resumed, downloading it anew");
    } else {
      LogTf("missing or broken suffix file");
    }
    NotifyPeersOfError(SE_TORRENT_FILE_NOT_FOUND);
    if (!resumeRefused) {
      ReportFileError(ERROR_FIX_SUFFIX_FILE, ENOENT);
      return;
    }
  }
  DropUnconfirmedRanges();
  int32_t next = DOWNLOAD;
  if (!HasMeta() && (flags_ & kWantMeta) != 0) {
    next = REC_METADATA;
  } else if (exists_on_disk_) {
    next = SEED;
  } else if (result.suffix_exists) {
    const bool recheckDone = target_entry_ != nullptr &&
                             target_entry_->HasFlag(2, SyncFileEntry::kTorrentRecheckCompleted);
    if (!download_pieces_.empty() || entryHasPieces || recheckDone) {
      if (partial_pieces_store_ != nullptr) LoadPartialPieces(*partial_pieces_store_);
      next = DOWNLOAD;
      // Every piece was recorded before the end of the download was handled
      // (the entry is told one piece less until then): it is handled now.
      if (piece_count_ != 0 && have_count_ == piece_count_ && (HasMeta() || !hash_required_)) {
        next = POST_DOWNLOAD_WORK;
      }
    } else {
      next = RECHECK;
    }
  } else {
    // The next recheck of the entry goes straight to the download.
    if (SyncFileEntry* entry = entry_ref_.Get(); entry != nullptr) {
      entry->SetFlag(2, SyncFileEntry::kTorrentRecheckCompleted, true);
    }
    next = LOOKUP_LOCAL_COPY;
  }
  SwitchState(next);
}

void TorrentFile::OnMetadataLoaded() {
  // Stored bytes that did not parse are no start for an assembly.
  if (!HasMeta()) metadata_buffer_.clear();
  const bool partial = !partial_metadata_.empty();
  const bool isMetaPartial = partial;
  if (expected_hash_.empty() || (!HasMeta() && exists_on_disk_)) {
    lazy_indexing_ = true;
  } else {
    lazy_indexing_ = partial;
  }
  LogTf("torrent loaded, meta:%d, is_meta_partial:%d, want_meta: %d, lazy_indexing:%d",
        HasMeta() ? 1 : 0, isMetaPartial ? 1 : 0, (flags_ & kWantMeta) ? 1 : 0,
        lazy_indexing_ ? 1 : 0);
  UpdateLazyIndexing();
  if (lazy_indexing_) {
    InitPartialMetadata();
    if (!HasMeta() && (flags_ & kWantMeta) && have_count_ == 0) {
      SwitchState(REC_METADATA);
      return;
    }
  } else if (HasMeta() || !(flags_ & kWantMeta)) {
    StartRecheck();
    return;
  } else if (have_count_ == 0) {
    SwitchState(REC_METADATA);
    return;
  }
  if (!lazy_indexing_ || exists_on_disk_ || have_count_ != 0) {
    StartRecheck();
  } else {
    SwitchState(DOWNLOAD);
  }
}

void TorrentFile::Start() {
  if (piece_count_ == 0) {
    LogTf("no pieces to move: the torrent waits");
    return;
  }
  LoadMetadata();
}

void TorrentFile::LoadMetadata() {
  if (controller_ == nullptr) {
    // A torrent outside a folder has no database to load from: the piece
    // hashes it was given are its metadata.
    SetState(LOADED);
    OnMetadataLoaded();
    return;
  }
  if (exists_on_disk_ && piece_count_ == 1 && expected_hash_.empty()) {
    // One piece of a file on disk: its hash is that of the file itself,
    // computed as it is served.
    if (ParseMetadata()) OnMetadataLoaded();
    return;
  }
  BaseTorrentFile::LoadMetadata();
}

void TorrentFile::UpdateLazyIndexing() {
  if (!lazy_indexing_) {
    recheck_on_metadata_ = true;
    return;
  }
  if (exists_on_disk_) {
    // Without a folder's entry no metadata can be made for the file.
    if (target_entry_ == nullptr || !ShouldCreateMetadata()) {
      LogTf("lazy indexing disabled, metadata not required");
      lazy_indexing_ = false;
    }
    recheck_on_metadata_ = true;
    return;
  }
  if (hash_required_) {
    recheck_on_metadata_ = false;
    return;
  }
  LogTf("disable lazy indexing as metadata in not required to complete download");
  lazy_indexing_ = false;
  recheck_on_metadata_ = true;
}

void TorrentFile::InitPartialMetadata() {
  const uint64_t digest =
      services_.hash_provider != nullptr ? services_.hash_provider->GetDigestSize() : 0;
  const ByteVector& partial = partial_metadata_;
  const uint64_t expected = piece_count_ * digest;
  bool usable = digest != 0;
  if (partial.empty()) {
    LogTf("partial meta not found or out of date");
    usable = false;
  } else if (partial.size() != expected) {
    LogTf("invalid partial meta, wrong size: %z != %z", uint64_t{partial.size()}, expected);
    usable = false;
  }
  const auto slice = [&](uint64_t piece) {
    return ByteVector(partial.data() + piece * digest, digest);
  };
  const auto isZero = [&](uint64_t piece) {
    const uint8_t* at = partial.data() + piece * digest;
    return std::all_of(at, at + digest, [](uint8_t byte) { return byte == 0; });
  };
  if (!exists_on_disk_) {
    for (uint64_t i = 0; usable && i < piece_count_; ++i) {
      if (HasPiece(i) && isZero(i)) {
        LogTf("invalid partial meta, empty hash of piece %z", i);
        usable = false;
      }
    }
    if (usable) {
      for (uint64_t i = 0; i < piece_count_; ++i) {
        if (HasPiece(i)) piece_hashes_[i].computed_hash = slice(i);
      }
      return;
    }
    // Pieces whose hashes are lost are downloaded again.
    const SyncFileEntry* entry = entry_ref_.Get();
    if (entry != nullptr && entry->IsFileLike() && entry->GetSize() != 0 &&
        entry->GetHavePieces() != 0) {
      ResetHave();
    }
    return;
  }
  hasher_ = std::make_shared<TorrentHasher>();
  if (services_.hash_provider == nullptr ||
      !hasher_->Init(*services_.hash_provider, file_size_, piece_size_, false)) {
    hasher_.reset();
    return;
  }
  indexed_pieces_ = 0;
  if (!usable) return;
  for (uint64_t i = 0; i < piece_count_; ++i) {
    if (isZero(i)) continue;
    piece_hashes_[i].index_state = PieceHashIndex::kHashKnown;
    hasher_->SetPieceDigest(i, slice(i));
    ++indexed_pieces_;
  }
  if (indexed_pieces_ == piece_count_) CompleteIndexing([] {});
}

void TorrentFile::CompleteIndexing(std::function<void()> done) {
  auto job = std::make_unique<CompleteIndexingJob>(
      this, kOriginalFile, hasher_,
      [this, done = std::move(done)](const SyncFileInfo& info, const ErrorInfo& error,
                                     ByteVector&& metadata, ByteVector&& fileHash) {
        done();
        OnIndexingCompleted(info, error, std::move(metadata), std::move(fileHash));
      });
  if (!QueueDiskJob(std::move(job), false)) LogTf("complete indexing job could not be queued");
}

void TorrentFile::OnIndexingCompleted(const SyncFileInfo& info, const ErrorInfo& error,
                                      ByteVector&& metadata, ByteVector&& fileHash) {
  if (IsDeleted()) return;
  if (fileHash.empty()) {
    // The hashes could not be made into a file hash: the file is not
    // served as indexed.
    ReportFileError(ERROR_RECHECK, error.IsError() ? error : ErrorInfo::FromSystemError(EINVAL));
    return;
  }
  if (entry_ref_.Get() == nullptr) {
    DisconnectPeers("entry changed");
    return;
  }
  if (CheckSeedFileUnchanged(info, error)) return;
  LogTf("last piece indexed");
  if (Interceptor::IsOpen()) {
    static constexpr char kIndexed[] = "{\"id\": 10}";
    Interceptor::Exchange(kIndexed, sizeof(kIndexed) - 1);
  }
  metadata_buffer_ = std::move(metadata);
  if (target_entry_ == nullptr || target_entry_->IsHashEmpty()) {
    if (target_entry_ != nullptr) {
      auto hashed = std::make_shared<SyncFileEntry>(*target_entry_);
      hashed->SetHash(fileHash, file_size_, static_cast<uint32_t>(piece_count_));
      hashed->SetOwner(0);
      target_entry_ = std::move(hashed);
    }
    expected_hash_ = fileHash;
    if (!ParseMetadata()) ASSERT_FATAL();
    ForEachEstablished([](TorrentPeer& peer) { peer.SendFileEntry(); });
    // The tree entry takes the hash and the metadata is stored under it.
    UpdateSyncTreeFileEntry(nullptr, static_cast<uint32_t>(piece_count_));
  } else if (target_entry_->GetHashVector() != fileHash) {
    const ByteVector expected = target_entry_->GetHashVector();
    LogTf(
        "looks like file content has been changed, calculated file hash %B differs from "
        "expected %B",
        &fileHash, &expected);
    // The entry's hash says one content, the disk another: the path is
    // checked again (a full indexing would skip an entry that has a hash).
    if (SyncFileEntry* entry = entry_ref_.Get(); entry != nullptr && controller_ != nullptr) {
      entry->SetModified(true);
      controller_->UpdateChangedFile(entry, info);
    }
    // The peers first: the error would close them without a reason.
    DisconnectPeers("entry changed");
    ReportFileError(ERROR_FILE_CHANGED, ErrorInfo());
    return;
  } else {
    if (!ParseMetadata()) ASSERT_FATAL();
    if (controller_ != nullptr) controller_->StoreTorrentMetadata(fileHash, metadata_buffer_);
    NotifyConnectionsMetadataLoaded();
  }
  lazy_indexing_ = false;
}

void TorrentFile::SetError(std::shared_ptr<BaseFileEntryError> error) {
  if (error_ != nullptr || error == nullptr) return;
  DisconnectPeers(std::string());
  BaseTorrentFile::SetError(std::move(error));
}

const ErrorInfo* TorrentFile::GetErrorInfo() const {
  return error_ != nullptr ? &error_->GetError() : nullptr;
}

void TorrentFile::ReportFileError(int32_t fileErrorCode, const ErrorInfo& err) {
  if (error_ != nullptr) return;
  SetError(std::make_shared<FileEntryError>(fileErrorCode, err));
}

void TorrentFile::ReportFileError(int32_t fileErrorCode, int32_t systemError) {
  ReportFileError(fileErrorCode, ErrorInfo::FromSystemError(systemError));
}

bool TorrentFile::IsActive() const {
  return CachedMonotonicSeconds() - last_activity_ <= settings_.torrent_inactive_timeout;
}

bool TorrentFile::CanUnload() const {
  if (!IsActive()) return true;
  if (!connections_.empty() || file_storage_ == nullptr || file_storage_->GetRefs() != 0) {
    return false;
  }
  // Unloaded in between, a download loses its state with it (in a cloud
  // folder, the upload its written parts went to).
  return !last_connection_left_.has_value() ||
         CachedMonotonicSeconds() - *last_connection_left_ > kReconnectGraceSeconds;
}

void TorrentFile::OnTick() {
  ReadSettings();
  if (!IsActive() && state_ != SEED && error_ == nullptr) {
    ReportFileError(ERROR_INACTIVE_TIMEOUT, ErrorInfo(SE_NO_ERROR, "inactive timeout"));
  }
  if (IsDeleted()) return;
  const int64_t now = CachedMonotonicSeconds();
  // Closing a connection unlinks it: step to the next node first.
  for (auto it = connections_.begin(); it != connections_.end();) {
    std::shared_ptr<TorrentPeer> peer = *it++;
    if (!peer->IsEstablished()) continue;
    const auto idle = static_cast<int32_t>(now - peer->GetLastSendTime());
    if (idle > settings_.peer_inactive_timeout) {
      peer->Disconnect("Timeout due to inactivity");
      continue;
    }
    peer->OnTick();
    if (idle > settings_.peer_inactive_synced_timeout) peer->CheckDone();
  }
  if (!IsDeleted()) DropDeadPending();
}

void TorrentFile::LogStatus() {
  const int64_t now = CachedMonotonicSeconds();
  if (now - last_status_ <= kStatusInterval) return;
  last_status_ = now;
  const int32_t io = file_storage_ != nullptr ? static_cast<int32_t>(file_storage_->GetRefs()) : -1;
  LogTf("state:%s error:%s meta:%d conns:%z io:%d active:%d deleted:%d", StateName(state_),
        error_ != nullptr ? FileErrorName(GetErrorKind()) : "", HasMeta() ? 1 : 0,
        static_cast<uint64_t>(connections_.size()), io, IsActive() ? 1 : 0, IsDeleted() ? 1 : 0);
}

uint64_t TorrentFile::GetBytesLeft() const {
  if (exists_on_disk_) return 0;
  if (state_ <= RECHECK) return file_size_;
  const uint64_t s = PieceSize(0);
  uint64_t covered = s / 2;
  for (uint64_t i = piece_count_; i-- > 0;) {
    if (HasPiece(i)) {
      covered += (i + 1) * s;
      break;
    }
  }
  return covered < file_size_ ? file_size_ - covered : 0;
}

void TorrentFile::UpdatePercentCompleted() {
  if (piece_count_ == 0) return;
  // Reporting a download percentage to the platform does nothing here.
  percent_completed_ = have_count_ * 100 / piece_count_;
}

void TorrentFile::AddIoRef() {
  file_storage_->AddRef();
}

void TorrentFile::ReleaseIoRef() {
  if (IsDeleted() && file_storage_->GetRefs() == 1 && file_storage_->HasOpenHandle()) {
    QueueCloseHandles();
  }
  file_storage_->Release();
}

int32_t TorrentFile::GetIoRefs() const {
  return file_storage_ != nullptr ? static_cast<int32_t>(file_storage_->GetRefs()) : 0;
}

void TorrentFile::QueueCloseHandles() {
  if (closing_handles_) return;
  closing_handles_ = true;
  FileStorage* storage = file_storage_.get();
  // Only a removed torrent closes its handles here, and only once no job
  // holds it: no completion job is left to take an upload held for one, and
  // a hold kept through the close would keep the handle open, so that every
  // close job's release queued another and the torrent was never let go.
  const auto close = [storage] {
    storage->ReleaseUpload();
    storage->CloseAll();
    // The closing job holds one reference itself.
    LogDebug(LogCategory::kFiles, "closed all handles, fs_refs = %d",
             static_cast<int32_t>(storage->GetRefs()) - 1);
  };
  if (!QueueDiskFunction(
          close, [this] { closing_handles_ = false; }, true)) {
    // No disk pool takes the job: the handles close here.
    storage->ReleaseUpload();
    storage->CloseAll();
    closing_handles_ = false;
  }
}

void TorrentFile::Remove(const std::string& reason) {
  if (IsDeleted()) return;
  DisconnectPeers("torrent removed: " + reason);
  LogTf("removing torrent for file: %s, io: %d", reason.c_str(), static_cast<int32_t>(GetIoRefs()));
  ASSERT_OR_REPORT(connections_.empty());
  if (GetIoRefs() == 0 && file_storage_->HasOpenHandle()) QueueCloseHandles();
  MarkRemoved();
  ReleaseOnceIdle();
}

TorrentFile::~TorrentFile() {
  LogTf("unloading up:%Lu/%Lu down:%Lu", bytes_up_, bytes_up_total_, bytes_down_);
  DisconnectPeers(std::string());
  ASSERT_OR_REPORT(connections_.empty());
  // An upload held for a completion job that did not take it: its id stays
  // stored for a later download of the file.
  if (file_storage_->GetRefs() == 0) file_storage_->ReleaseUpload();
  if (file_storage_->GetRefs() != 0 || file_storage_->HasOpenHandle()) ASSERT_FATAL();
  if ((error_ == nullptr || GetErrorKind() == ERROR_INACTIVE_TIMEOUT) &&
      partial_pieces_store_ != nullptr) {
    StorePartialPieces(*partial_pieces_store_);
  }
  for (DownloadPiece* piece : download_pieces_) {
    piece_states_[piece->piece].flags &= ~uint8_t{1};
    piece_states_[piece->piece].download = nullptr;
    delete piece;
  }
  download_pieces_.clear();
  file_storage_.reset();
  if (services_.disk_cache != nullptr) services_.disk_cache->RemoveAll(this);
  if (lazy_indexing_ && controller_ != nullptr) {
    if (const SyncFileEntry* entry = entry_ref_.Get(); entry != nullptr) {
      controller_->StorePartialMetadata(entry, GatheredPieceHashes());
    }
  }
}

ByteVector TorrentFile::GatheredPieceHashes() const {
  if (hasher_ != nullptr) return hasher_->GetPieceDigests();
  const uint64_t digest =
      services_.hash_provider != nullptr ? services_.hash_provider->GetDigestSize() : 0;
  ByteVector hashes;
  hashes.assign(piece_count_ * digest, 0);
  for (uint64_t i = 0; i < piece_count_; ++i) {
    const ByteVector& hash = piece_hashes_[i].computed_hash;
    if (hash.size() == digest) std::copy(hash.begin(), hash.end(), hashes.data() + i * digest);
  }
  return hashes;
}
