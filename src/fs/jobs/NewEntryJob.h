#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "core/ErrorInfo.h"
#include "fs/FSEvent.h"
#include "fs/FileEntryFSError.h"
#include "fs/FileEntryWeakPtr.h"
#include "fs/ScanContext.h"
#include "fs/jobs/BaseIndexingJob.h"
#include "fs/jobs/TridentJob.h"
#include "fs/util/PathVector.h"
#include "util/ByteVector.h"

class DiskIO;
class FolderKey;
class FullFileIndexer;
class OtimeReservation;
class SyncFileEntry;
class SyncFileInfo;
class SyncHandle;

// Turns one item found on disk (file, empty file, folder, symlink or a
// file's stream) into a new entry of the folder's tree: decides whether it
// must be hashed, hashes it through the full-file indexer on its drive's
// disk thread, builds and signs the entry and hands it to the controller.
// Large new files (above fs_sequential_indexing_threshold) are registered at
// the folder root, so that they are hashed alone. The hashing gives way to
// waiting jobs of a higher queue class: the job then ends, and a fresh job
// queued at the front of its list resumes the same indexer.
//
// Threads: made, prepared, completed and destroyed on the core thread;
// PerformDisk and PerformIndexing on the drive's disk thread; the indexer's
// callbacks on its threads; PerformWorker on the worker pool or inline. One
// holder at a time; entries are reached by weak reference, off the core
// thread only under the core lock.
class NewEntryJob : public BaseIndexingJob, public TridentJob {
 public:
  // entryType: 1 file, 2 folder, 3 symlink, 4 empty file, 5 stream; mode 0
  // for the controller's own jobs. An event without file information is a
  // caller's bug (fatal).
  NewEntryJob(SyncFilesController& controller, const FSEvent& event, uint32_t entryType,
              const ScanContext& scanContext, uint32_t mode);
  // Takes over a paused job: its indexer, event, context, entry, times and
  // flags; other is left without them.
  NewEntryJob(SyncFilesController& controller, NewEntryJob& other);
  ~NewEntryJob() override;

  virtual bool HasValidStoredHash(SyncFilesController& controller) const;
  bool Prepare(const std::shared_ptr<SyncFilesController>& controller) override;
  int32_t PerformMain(SyncFilesController& controller) override;
  int32_t PerformDisk(SyncFilesController& controller) override;
  int32_t PerformWorker(SyncFilesController& controller) override;
  uint8_t GetDiskPriority() const override { return 1; }
  bool Complete(SyncFilesController& controller) override;
  using TridentJob::Complete;
  // Drops the job's information and queues a fresh check of the path.
  virtual void RequeueCheck(SyncFilesController& controller);
  void OnOutdated(SyncFilesController& controller) override { RequeueCheck(controller); }
  const char* GetName() const override { return "NewEntryJob"; }
  FCPriority GetPriority() const override { return scanContext_.GetPriority(); }
  // Starts hashing; disk thread.
  int32_t PerformIndexing(SyncFilesController& controller);

  // Whether the item is hashed, as PerformMain decided.
  bool NeedsHashingNow() const { return needsHashing_; }

 protected:
  // The entry's name on disk when the path's last component differs.
  virtual void ApplyNameOnDisk(SyncFileEntry& entry);
  // A paused job re-queued: the fresh job that resumes it.
  virtual std::unique_ptr<NewEntryJob> MakeResumingJob(SyncFilesController& controller);
  // For jobs that must hash the file whatever the known entry says: the
  // known version is not reused, and the hashing decision is made again.
  void ForgetKnownVersion(SyncFilesController& controller);
  const FullFileIndexer* GetIndexer() const { return indexer_.get(); }
  bool IsIndexingPaused() const { return indexingPaused_; }
  bool HasFileVanished() const { return fileVanished_; }

  FSEvent event_;
  uint32_t entryType_;
  PathVector treePath_;
  std::string name_;
  ScanContext scanContext_;
  bool skipLockedFiles_;
  ErrorInfo error_;

 private:
  bool NeedsHashing(SyncFilesController& controller) const;
  // The bytes of the item: a stream's as its file's listing gives them, else
  // the file's; 0 for information of nothing.
  uint64_t ItemSize() const;
  // A large file to hash is registered at the folder root, to be hashed
  // alone.
  void ApplySequentialIndexing(SyncFilesController& controller);
  bool NeedsDiskRead(SyncFilesController& controller) const;
  // The known entry of the path describes the file as it is now.
  bool IsUnchangedSinceKnown() const;
  // The previous run of the transfer job hashed the file as it is now.
  bool IsUnchangedSincePreviousRun() const;
  // Core thread: what the previous run's entry of the tree path holds, and
  // its removal once this job is done with it.
  void TakePreviousRunEntry(SyncFilesController& controller);
  void DropPreviousRunEntry(SyncFilesController& controller);
  int64_t ChooseEntryTime(SyncFilesController& controller) const;
  int32_t ContinueWithEntry(SyncFilesController& controller);
  void OnIndexingDone(FullFileIndexer& indexer);
  // After a successful run: the file's information taken again, or null
  // when its change stamp is still the one the job started from (a file of
  // the controller's own jobs only). With whole-second times, a last change
  // in a second of the hashing could hide another in that second: the file
  // counts as changed, and the next run waits for the second to pass.
  std::shared_ptr<SyncFileInfo> TakeChangedFileInfo(SyncFilesController& controller);
  // The file changed, or may have, while it was hashed: its hash is
  // dropped, and it is hashed again by a fresh job, or after kMaxChangedRuns
  // such runs it gets the indexing error.
  int32_t OnChangedWhileIndexed(SyncFilesController& controller,
                                std::shared_ptr<SyncFileInfo> fresh);
  // The indexer's hash describes the file the job stands for.
  bool HasUsableIndexerHash() const;
  int32_t ShouldStopIndexing(FullFileIndexer& indexer);
  void StartOrResumeIndexer(SyncFilesController& controller, bool resume,
                            std::shared_ptr<DiskIO> pool, std::shared_ptr<SyncHandle> handle,
                            uint64_t size);
  bool MustStop(SyncFilesController& controller) const;
  FileEntryFSError IndexingFSError(SyncFilesController& controller) const;
  void Repost(SyncFilesController& controller, const char* why);
  // Core thread: the failed item's entry and its error record.
  void RecordFailure(SyncFilesController& controller);
  void HandOver(SyncFilesController& controller);
  // A hashing of a file whose entry recorded a version this agent held in
  // full (its own, or one it downloaded) that found just that version:
  // content, size, modification time and permission. Nothing changed on
  // disk, so it is no new version: the entry stands, or, when a peer's
  // version or removal took its place during the hashing, that one does
  // (true then); false when the path lost its entry, the file being new.
  bool FoundTheRecordedVersion() const;
  bool KeepTheRecordedVersion(SyncFilesController& controller);
  // Complete's work: false when the entry went nowhere (dropped, failed).
  bool CompleteEntry(SyncFilesController& controller);

  std::shared_ptr<FolderKey> folderKey_;
  std::unique_ptr<FullFileIndexer> indexer_;
  // The new entry's otime, reserved from its signing to the job's Complete.
  std::unique_ptr<OtimeReservation> otimeReservation_;
  FileEntryWeakPtr parentRef_;
  int64_t indexingStartTime_ = -1;
  // When the indexer last started, on the clock file times are stamped with.
  timespec indexingStart_{-1, 0};
  // A run that could not tell a change within the second of the file's last
  // change: the next run starts once the clock has reached rehashAfter_.
  bool rehashWaits_ = false;
  timespec rehashAfter_{-1, 0};
  int64_t entryTime_ = -1;
  bool needsHashing_ = false;
  bool signEntries_ = false;
  bool indexingPaused_ = false;
  bool fileVanished_ = false;
  bool poolGone_ = false;
  // Runs that found the file changed at their end; reindex_ asks Complete
  // for a fresh job, and indexerStale_ marks the indexer's hash as one of a
  // file that has changed since.
  static constexpr uint32_t kMaxChangedRuns = 3;
  uint32_t changedRuns_ = 0;
  bool reindex_ = false;
  bool indexerStale_ = false;
  uint32_t mode_;
  FileEntryFSError fsError_;
  // The hash, pieces and size of the known entry when the file is unchanged
  // since it (no hashing then).
  bool reuseKnown_ = false;
  ByteVector knownHash_;
  uint32_t knownPieces_ = 0;
  // The entry's version when the job was made, when this agent held all of
  // its bytes; the entry's otime and owner tell whether it still stands.
  struct RecordedVersion {
    ByteVector hash;
    uint64_t size = 0;
    int64_t mtime = -1;
    uint32_t perm = 0;
    uint64_t otime = 0;
    uint32_t owner = 0;
  };
  std::optional<RecordedVersion> recorded_;
  // A copy of the previous run's entry for the tree path (file or stream),
  // taken on the core thread; the entry itself is found again by path.
  bool hasPreviousRunEntry_ = false;
  ByteVector previousRunHash_;
  uint32_t previousRunPieces_ = 0;
  uint64_t previousRunSize_ = 0;
  int64_t previousRunMTime_ = -1;
  // Bytes hashed when the indexer last started or resumed: a pause waits
  // for more, so every resume makes progress.
  std::atomic<uint64_t> bytesAtResume_{0};
  std::unique_ptr<SyncFileEntry> newEntry_;
};
