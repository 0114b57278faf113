#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/ErrorInfo.h"
#include "fs/FSMeta.h"
#include "fs/FileEntryFSError.h"
#include "fs/FileEntryWeakPtr.h"
#include "fs/Worker.h"
#include "fs/jobs/BaseEntryJob.h"
#include "fs/util/PathVector.h"
#include "net/PipeConnection.h"
#include "torrent/TorrentHashIndex.h"
#include "util/ByteVector.h"
#include "util/CheckedFormat.h"
#include "util/MemArena.h"

class BaseFileEntryError;
class TorrentController;
class BencEntity;
class DiskIO;
class FileStorage;
class FolderKey;
class PeerID;
class SyncFileEntry;
class SyncFileInfo;
class SyncFilesController;
class SyncPeer;
class TrafficStatListener;
class TransferSettings;

// The torrent that moves one file entry of a folder between agents: one
// object per entry while it is downloaded, seeded or restored. The kinds
// (the three direct torrents, the piece-wise torrent and the archive
// restore) share what is here: the entry it serves, its state, its first
// error, the I/O references that keep it alive while disk work is in flight,
// its load priority, the metadata buffers and piece geometry, and the
// routines that load the metadata and queue disk and files-controller work.
//
// Made by the folder's files controller (constructor, then Init), owned by
// the torrent controller, which starts, ticks and removes it and lets it go
// once IsRemovedAndIdle holds. Core thread only; disk steps run on disk
// threads and report back through the core thread's completion queue, and
// `removed_` is read by disk threads.
class BaseTorrentFile : public std::enable_shared_from_this<BaseTorrentFile>,
                        private PipeConnection<Memory::ArenaSpan>::ConnectionListener {
 public:
  // The connection of a direct torrent with one peer (BaseTorrentFileSocket.h).
  class Socket;

  enum State : int32_t {
    INVALID = 0,
    LOAD = 1,
    LOADED = 2,
    REC_METADATA = 3,
    LOOKUP_LOCAL_COPY = 4,
    RECHECK = 5,
    DOWNLOAD = 6,
    STATE_VERIFY_DATA = 7,
    POST_DOWNLOAD_WORK = 8,
    SEED = 9,
  };
  // "INVALID" for 0 and for any value outside 1-9.
  static const char* StateName(int32_t state);

  // Kinds, as GetType answers them.
  static constexpr int32_t kKindDirect = 0;
  static constexpr int32_t kKindDirectV2 = 1;
  static constexpr int32_t kKindDirectV3 = 2;
  static constexpr int32_t kKindFile = 3;
  static constexpr int32_t kKindArchive = 4;

  // The lowest load priority: a torrent's before Init, the controller's top
  // without torrents.
  static constexpr int32_t kLowestPriority = INT32_MIN;

  // ---- Files-controller jobs of a torrent (BaseTorrentFileJobs.cpp)
  // An entry job of the torrent's files controller, ordered among the jobs
  // of the torrent's path. Without a disk step its completion runs at set-up.
  // This form does not keep the torrent alive: its caller guarantees that.
  class FCUnsafeJob : public BaseEntryJob {
   public:
    using Step = std::function<void(SyncFilesController&)>;
    FCUnsafeJob(BaseTorrentFile* torrent, SyncFilesController& controller, Step diskStep,
                Step completion);

    const char* GetName() const override { return "TorrentJob"; }
    // With a disk step PERFORM_DISK; without one the completion runs here
    // and the job ends (SKIP).
    int32_t GetNextStep(SyncFilesController& controller) override;
    bool Perform(SyncFilesController& controller) override;
    bool Complete(SyncFilesController& controller) override;
    using BaseEntryJob::Complete;

   protected:
    // Runs the completion once; false when it had run already.
    bool RunCompletion(SyncFilesController& controller);

    BaseTorrentFile* torrent_;
    Step disk_step_;
    Step completion_;
  };
  // Holds one I/O reference of the torrent, released when destroyed.
  class FCJob : public FCUnsafeJob {
   public:
    FCJob(BaseTorrentFile* torrent, SyncFilesController& controller, Step diskStep,
          Step completion);
    ~FCJob() override;
  };
  // Holds one I/O reference of the torrent; once the completion ran (or the
  // job goes without it) the reference is released and the torrent
  // controller lets the torrent go when it is done.
  class FCFinishWithTorrentJob : public FCUnsafeJob {
   public:
    FCFinishWithTorrentJob(BaseTorrentFile* torrent, SyncFilesController& controller, Step diskStep,
                           Step completion);
    ~FCFinishWithTorrentJob() override;
    bool Complete(SyncFilesController& controller) override;
    using BaseEntryJob::Complete;

   private:
    void Release();
    bool released_ = false;
  };

  explicit BaseTorrentFile(std::shared_ptr<const TransferSettings> settings);
  virtual ~BaseTorrentFile();
  BaseTorrentFile(const BaseTorrentFile&) = delete;
  BaseTorrentFile& operator=(const BaseTorrentFile&) = delete;

  // ---- Virtual operations, in slot order after the socket listener's two
  // Whether this agent computes and stores the file's metadata.
  virtual bool ShouldCreateMetadata();
  // Keeps the first error; never replaced once set.
  virtual void SetError(std::shared_ptr<BaseFileEntryError> error);
  // Parses the loaded metadata; the base just takes the torrent to LOADED.
  virtual bool ParseMetadata();
  virtual void OnMetadataLoaded() = 0;
  virtual void Start() = 0;
  // Logs the kind's removal line, stops the work and sets `removed_`.
  virtual void Remove(const std::string& reason) = 0;
  virtual void OnTick() = 0;
  // One state line when the core clock is more than 10 s past the last one.
  virtual void LogStatus() = 0;
  virtual bool NeedsPeers() const = 0;
  virtual bool CanUnload() const = 0;
  // The last activity is within the kind's time-out.
  virtual bool IsActive() const { return true; }
  virtual bool ConnectPeer(const std::shared_ptr<SyncPeer>& peer) = 0;
  // The file content a direct transfer holds in memory, placed as the
  // folder's storage writes it; empty for the kinds that write to disk.
  virtual std::span<const uint8_t> GetReceivedData() const { return {}; }
  virtual void DisconnectPeers(const std::string& reason) = 0;
  virtual std::vector<std::shared_ptr<SyncPeer>> GetPeers() const = 0;
  // Tells the connected peers that this side failed.
  virtual void NotifyPeersOfError(int64_t code) { (void)code; }
  virtual void AddIoRef();
  // Below zero is a fatal internal error.
  virtual void ReleaseIoRef();
  virtual int32_t GetIoRefs() const { return io_refs_; }
  virtual int32_t GetType() const = 0;
  // A peer's newer version of the entry with the same content: a kind that
  // takes it over answers true, and the caller writes it into the tree and
  // calls RefreshEntryRef.
  virtual bool AcceptNewerEntry(const std::shared_ptr<SyncPeer>& peer, const SyncFileEntry* entry);
  virtual uint64_t GetBytesLeft() const = 0;
  // The file the content is written to or read from during the transfer:
  // empty on storage that writes in place, else the entry's download file.
  virtual std::string GetTransferPath() const;
  // After a successful move into place; only the archive restore acts.
  virtual void ReleaseArchivedCopy() {}
  // Object-storage metadata the move applies to the file; empty here.
  virtual FSMeta GetFSMeta() const { return FSMeta(); }

  // ---- What the piece-wise torrent alone answers
  // Its readiness over its peer connections for a file without metadata.
  virtual bool IsReadyWithoutMetadata() const { return false; }
  // Stops taking pieces from one peer; true when it did.
  virtual bool StopDownloadingFromPeer(const std::shared_ptr<SyncPeer>& peer,
                                       const std::string& reason);
  // The storage of its handles; null for the others.
  virtual FileStorage* GetFileStorage() const { return nullptr; }

  // ---- Non-virtual operations
  // Binds the torrent to its tree entry and folder; the files controller
  // calls it right after construction.
  void Init(SyncFileEntry* entry, std::shared_ptr<SyncFilesController> controller,
            TrafficStatListener* trafficListener);
  void SetState(int32_t state);
  int32_t GetState() const { return state_; }
  // The controller that counts this torrent's entries into and out of SEED
  // while it is loaded there; null otherwise.
  void SetSeedCounter(TorrentController* counter) { seed_counter_ = counter; }
  // A new error of the kind, with an empty error value.
  void SetFileError(int32_t kind);
  // Keeps the first file-system error record.
  void SetFsError(const FileEntryFSError& record);
  const FileEntryFSError& GetFsError() const { return fs_error_; }
  // The error's code; 0 without an error.
  uint64_t GetErrorCode() const;
  // The ERROR_* name of the error's kind; empty without an error.
  std::string GetErrorName() const;
  // The error's kind; 0 (ERROR_NO_ERROR) without one.
  int32_t GetErrorKind() const;
  const std::shared_ptr<BaseFileEntryError>& GetError() const { return error_; }
  void SetPriority(int32_t priority);
  int32_t GetPriority() const { return priority_; }
  // A peer that counts this torrent among its downloads hears of its
  // removal (SyncPeer::OnTorrentRemoved), connected or not. Core thread.
  void AddDownloadingPeer(std::weak_ptr<SyncPeer> peer);
  // Set by Remove; disk threads read it.
  bool IsDeleted() const { return removed_.load(std::memory_order_acquire); }
  bool IsRemovedAndIdle() const { return IsDeleted() && GetIoRefs() == 0; }
  // A removed torrent no job holds any more leaves the controller on the core
  // thread's next turn instead of at the next tick, so that it stops counting
  // as a loaded download or upload.
  void ReleaseOnceIdle();
  bool HasSameHash(const SyncFileEntry& entry) const;
  // The kind, or a direct v2 request served by a direct v3 torrent.
  bool IsTypeCompatible(int32_t type) const;
  bool IsDirect() const { return GetType() >= kKindDirect && GetType() <= kKindDirectV3; }
  bool IsAsyncIOEnabled() const;
  // Takes the entry reference again after the entry changed in the tree on
  // the torrent's behalf.
  void RefreshEntryRef();
  // Bytes a download of the entry still needs on disk: 0 when it is there.
  static uint64_t GetBytesNeededOnDisk(const SyncFileEntry& entry);
  // Looks the metadata up (cache, then a LoadMetadataJob), parses it and
  // asks the files controller whether to go on.
  void LoadMetadata();
  // From the kinds' OnTick: a timeout error once the torrent is inactive.
  void CheckInactivityTimeout();
  // After a seeding read: true when the file changed (ERROR_FILE_CHANGED).
  bool CheckSeedFileUnchanged(const SyncFileInfo& info, const ErrorInfo& readError);
  // The file being served no longer holds its entry's version: the entry is
  // marked for a fresh look and its path checked, so that the scan hashes it
  // again (its size and time may equal the entry's). Core thread.
  void IndexChangedFileAgain();
  // A removed torrent queues no job unless forced; false when the job was
  // not taken (it is destroyed).
  bool QueueDiskJob(std::unique_ptr<Worker::Job> job, bool force);
  bool QueueDiskFunction(std::function<void()> diskStep, std::function<void()> completion,
                         bool force);

  // Queues an entry job that writes the torrent's entry copy into the tree
  // (InsertEntryFromPeer) among the jobs of its path.
  void UpdateSyncTreeFileEntry(const std::shared_ptr<SyncPeer>& peer, uint32_t have);
  // True when the entry was inserted.
  bool InsertEntryFromPeer(const std::shared_ptr<SyncPeer>& peer, uint32_t have);
  // A peer's entry in its bencoded or binary form, detached; failed tells
  // whether it passed the integrity and signature checks.
  static SyncFileEntry EntryFromDict(BaseTorrentFile* torrent, const BencEntity& dict,
                                     bool* failed);
  static SyncFileEntry EntryFromBinary(BaseTorrentFile* torrent, const uint8_t* bytes,
                                       size_t length, const PeerID& peer, bool* failed);

  // ---- Read access
  const std::string& GetName() const { return name_; }
  const ByteVector& GetShareId() const { return share_id_; }
  const ByteVector& GetLogTag() const { return log_tag_; }
  const FileEntryWeakPtr& GetEntryRef() const { return entry_ref_; }
  // The entry as the torrent was bound to it (detached copy); null before
  // Init.
  const std::shared_ptr<const SyncFileEntry>& GetTargetEntry() const { return target_entry_; }
  const std::shared_ptr<SyncFilesController>& GetController() const { return controller_; }
  const SyncFilesController* GetFilesController() const { return controller_.get(); }
  const std::shared_ptr<const TransferSettings>& GetTransferSettings() const {
    return transfer_settings_;
  }
  TrafficStatListener* GetTrafficListener() const { return traffic_listener_; }
  bool IsSeedSide() const { return is_seed_side_; }
  bool IsHashRequired() const { return hash_required_; }
  void SetHashRequired(bool required) { hash_required_ = required; }
  bool WritesInPlace() const { return writes_in_place_; }
  const std::string& GetControllerKey() const { return controller_key_; }
  void SetControllerKey(std::string key) { controller_key_ = std::move(key); }
  const ByteVector& GetMetadata() const { return metadata_buffer_; }
  const ByteVector& GetPartialMetadata() const { return partial_metadata_; }
  uint64_t GetPieceCount() const { return piece_count_; }
  uint64_t GetPieceSize() const { return piece_size_; }
  int64_t GetDriveId() const { return drive_id_; }
  // The disk pool and drive its jobs run on and the queue their completions
  // take, for a torrent made without a folder (Init takes the folder's).
  void SetDiskPools(std::shared_ptr<DiskIO> diskIO, int64_t driveId, int32_t completionQueue);
  // A test's or a kind's own binding of the entry reference.
  void SetEntryRef(SyncFileEntry* entry) { entry_ref_.Assign(entry); }
  void SetReindexOnRelease(bool value) { reindex_on_release_ = value; }
  void SetWriteHashMetaOnRelease(bool value) { write_hash_meta_on_release_ = value; }

 protected:
  // "TF[%R] [%p][%s]: " and the line, at debug level of the files category;
  // the format is checked against the arguments (CheckedFormat).
  template <typename... Args>
  void LogTf(FormatFor<Args...> format, Args... args) const {
    LogTfFormatted(format.text(), args...);
  }
  void LogTfFormatted(const char* format, ...) const;
  // The metadata looked up: parse it and ask the files controller whether
  // to go on.
  void OnMetadataLookedUp();
  // Hands the hash registration back to the tree's node index.
  void ReleaseHashRegistration();

  // Disk jobs, files-controller jobs and file-storage users holding the
  // torrent; it is deleted only at 0.
  int32_t io_refs_ = 0;
  // The folder's settings; the kinds read their time-outs there.
  std::shared_ptr<const TransferSettings> transfer_settings_;
  ByteVector log_tag_;
  // Every change of state_ after construction goes through here, so that
  // the controller's count of seeding torrents follows it.
  void AssignState(int32_t state);
  int32_t state_ = INVALID;
  TorrentController* seed_counter_ = nullptr;
  int32_t priority_ = kLowestPriority;
  std::shared_ptr<BaseFileEntryError> error_;
  FileEntryFSError fs_error_;
  std::atomic<bool> removed_{false};
  // Sets removed_ and tells the downloading peers; every kind's Remove
  // marks the torrent removed here.
  void MarkRemoved();
  std::vector<std::weak_ptr<SyncPeer>> downloading_peers_;
  bool is_seed_side_ = false;
  bool hash_required_ = true;
  bool writes_in_place_ = false;
  bool reindex_on_release_ = false;
  bool write_hash_meta_on_release_ = false;
  // The entry's absolute on-disk path: the "%s" of the torrent's lines.
  std::string name_;
  std::shared_ptr<FolderKey> folder_key_;
  ByteVector share_id_;
  FileEntryWeakPtr entry_ref_;
  // The tree entry the torrent was bound to, whose torrent mark the release
  // clears.
  SyncFileEntry* bound_entry_ = nullptr;
  PathVector path_;
  // Detached copies of the entry and of its parent (a stream's owner).
  std::shared_ptr<const SyncFileEntry> target_entry_;
  std::shared_ptr<const SyncFileEntry> parent_entry_;
  std::shared_ptr<SyncFilesController> controller_;
  std::shared_ptr<DiskIO> disk_io_;
  TrafficStatListener* traffic_listener_ = nullptr;
  int64_t drive_id_ = -1;
  // The completion queue of the torrent's disk jobs; -1: the core thread's
  // disk I/O queue.
  int32_t completion_queue_ = -1;
  ByteVector metadata_buffer_;
  ByteVector partial_metadata_;
  PieceHashIndex piece_hashes_;
  // Where the bencoded "info" value lies in metadata_buffer_.
  uint64_t metadata_info_offset_ = 0;
  uint64_t metadata_size_ = 0;
  uint64_t piece_size_ = 0;
  uint64_t piece_count_ = 0;
  std::string controller_key_;
  // The content hash put into the tree's node index on the torrent's
  // behalf; released before a new one and at destruction.
  std::unique_ptr<ByteVector> hash_registration_;
  // Core seconds of the last status line.
  int64_t last_status_ = 0;
};
