#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "api/SyncCoreListener.h"
#include "fs/storage/SQLite.h"
#include "util/ByteVector.h"

class DiskBuffer;
class BaseTransfer;
class DiskIO;
class ErrorInfo;
class SyncFileEntry;
class SyncFilesController;
class SyncManager;

// The agent's one index from a file's hash to a folder and a path that hold a
// complete copy of it on this device ("storage.db" in the storage folder), so
// that a folder can read a file's pieces from a local copy instead of
// downloading them. It learns of files from the core events of folders whose
// file_deduplication setting is on.
//
// A cloud folder never feeds that index (its copies are no local files to
// read pieces from); the same events keep, in memory, where each cloud
// folder holds each content in its service, so that a new file whose
// content the folder already holds is copied there instead of fetched.
//
// Threads: core events arrive on the core thread and only post jobs; every
// statement runs on the disk I/O service thread, in posting order, except the
// forced state save's Flush. Writes are batched: a transaction is always
// open, committed after 1,000 writes or at the first write or tick more than
// 9 seconds after the last commit. batchMutex_ serialises the batch counters
// and every COMMIT/BEGIN pair. Owned by the core manager through a shared
// pointer; queued jobs hold one too, so the index outlives them.
class GlobalFileStorage final : public SyncCoreListener,
                                public std::enable_shared_from_this<GlobalFileStorage> {
 public:
  // The piece callback of a look-up: the piece's offset, its bytes, their
  // digest and the read stream's error; true asks for the next piece. With
  // no usable copy it is called once with (0, null, empty, no error).
  using PieceCallback = std::function<bool(uint64_t offset, std::shared_ptr<DiskBuffer> piece,
                                           const ByteVector& hash, const ErrorInfo& error)>;

  static constexpr int32_t kMaxBatchWrites = 1000;
  static constexpr int64_t kMaxBatchSeconds = 9;

  // Registers with the core listeners and opens the index; an index that
  // cannot be opened stays in error, and every later statement is skipped.
  GlobalFileStorage(SyncManager* manager, std::shared_ptr<DiskIO> diskIO);
  // Commits the open batch and closes the index.
  ~GlobalFileStorage();
  GlobalFileStorage(const GlobalFileStorage&) = delete;
  GlobalFileStorage& operator=(const GlobalFileStorage&) = delete;

  // Runs work on the disk I/O service thread; completion (may be empty) runs
  // when the job is destroyed after its completion on the core thread.
  void QueueJob(std::function<void()> work, std::function<void()> completion);

  void OnCoreStarted() override {}
  void OnSecondsTick(time_t now) override;
  void OnTransferRemoved(BaseTransfer* transfer) override;
  void OnFileDownloadCompleted(const SyncFileEntry& entry, BaseTransfer* transfer,
                               int code) override;
  void OnLocalFileAdded(const SyncFileEntry& entry, BaseTransfer* transfer) override;
  void OnLocalFileUpdated(const SyncFileEntry& entry, BaseTransfer* transfer) override;
  void OnFileMoved(const SyncFileEntry& entry, BaseTransfer* transfer) override;
  void OnFileRenamed(const SyncFileEntry& entry, const SyncFileEntry& oldEntry,
                     BaseTransfer* transfer) override;
  void OnRemoteFileDeleted(const SyncFileEntry& entry, BaseTransfer* transfer,
                           const PeerID& peer) override;
  void OnLocalFileDeleted(const SyncFileEntry& entry, BaseTransfer* transfer) override;
  void OnFileDeletedNotSynced(const SyncFileEntry& entry, BaseTransfer* transfer) override;
  void OnFileEntryChanged(const SyncFileEntry& entry, BaseTransfer* transfer) override;
  void OnRemoteFileChanged(const SyncFileEntry& entry, const SyncFileEntry& other,
                           BaseTransfer* transfer, const PeerID& peer) override;
  // A copy of the file with that hash at path in the transfer's folder.
  void OnFileAdded(BaseTransfer* transfer, const std::string& path, const ByteVector& hash,
                   uint64_t size) override;
  // The copy of that hash is gone or unusable (transfer may be null).
  void OnFileRemoved(BaseTransfer* transfer, const ByteVector& hash) override;

  // Finds a local copy of the hash and has its pieces read for callback, in
  // pieces of pieceSize bytes, by the copy's folder. The callback runs on
  // the core thread.
  void LookupFile(const ByteVector& hash, uint64_t pieceSize, PieceCallback callback);

  // A file of controller's folder, other than entry, that holds entry's
  // content on storage now by the folder's own tree; null when the folder
  // records none (core thread). A record the tree no longer bears out is
  // dropped.
  const SyncFileEntry* FindHeldCopy(const SyncFilesController& controller,
                                    const SyncFileEntry& entry);
  // Drops the record of hash at path in the folder of shareId.
  void ForgetHeldCopy(const ByteVector& shareId, const ByteVector& hash, const std::string& path);

  // Commits the open batch and begins the next one, now; the forced state
  // save's call (on the core thread, or posted as a job).
  void Flush();
  // Leaves the core listeners and lets the disk I/O go.
  void Shutdown();

  // Commits the batch when it is due; before each write (periodic false,
  // the write counts) and from the tick job (periodic true).
  void CommitIfNeeded(bool periodic);

  // The file of the index: "<storage folder>/storage.db".
  static std::string GetDbPath();

 private:
  class StorageJob;
  class LookupFileJob;

  // A folder's event counts when it is a sync folder.
  static bool IsSyncFolder(const BaseTransfer* transfer);
  static bool IsCloudFolder(const BaseTransfer* transfer);
  void AddEntry(const SyncFileEntry& entry, BaseTransfer* transfer);
  void DropEntryHash(const SyncFileEntry& entry, BaseTransfer* transfer);
  // COMMIT then BEGIN, under batchMutex_; a failed COMMIT is rolled back so
  // that the index keeps working.
  void CommitLocked();
  // After a write's statement: true when it succeeded; a failure is logged
  // and cleared, so that one failed write does not silence the index.
  bool EndWrite(const char* what);
  void Open();

  SyncManager* manager_;
  std::shared_ptr<DiskIO> diskIO_;
  SQLite db_;
  int32_t pendingWrites_ = 0;
  bool tickJobQueued_ = false;
  int64_t lastCommitTime_ = 0;
  // Core thread: share id -> hash -> the relative path of one file of that
  // cloud folder holding it.
  std::map<ByteVector, std::map<ByteVector, std::string>> heldInCloud_;
  std::mutex batchMutex_;
};
