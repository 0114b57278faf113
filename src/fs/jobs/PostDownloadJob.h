#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/ErrorInfo.h"
#include "fs/FileEntryFSError.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileInfo.h"
#include "fs/jobs/BaseEntryJob.h"

class BaseTorrentFile;
class FileStorage;
class SyncHandle;

// The work that ends a finished download: the downloaded data becomes the
// entry's file (or stream) on the folder's disk, after which the live entry,
// the torrent and the files controller hear how it went.
//
// GetNextStep takes a copy of the entry on the core thread; Perform (and
// FinishAsync) work from that copy alone on the drive's disk thread and
// write only the job's own fields; Complete, on the core thread, resolves
// the entry again by its reference (a removal meanwhile leaves nothing to
// update) and reports the result to the controller (OnPostDownloadWorkFinished).
// The job holds its torrent from SetTorrent until it is destroyed.
class PostDownloadJob : public BaseEntryJob {
 public:
  // The file-system error kinds the post-download jobs record.
  static constexpr uint32_t kLockBusy = 1;
  static constexpr uint32_t kLockPermissions = 2;
  static constexpr uint32_t kWriteFile = 13;
  static constexpr uint32_t kMoveFileToArchive = 16;
  static constexpr uint32_t kCantDeleteArchiveFile = 17;
  static constexpr uint32_t kCantMoveSuffix = 18;
  static constexpr uint32_t kCreateFile = 19;
  static constexpr uint32_t kFileUpdateCollision = 22;

  PostDownloadJob(SyncFileEntry* entry, SyncFilesController* controller,
                  std::optional<uint64_t> suffixSize);
  ~PostDownloadJob() override;

  // Keeps the torrent and holds it; once, by the creator, before queuing.
  void SetTorrent(std::shared_ptr<BaseTorrentFile> torrent);
  const std::shared_ptr<BaseTorrentFile>& GetTorrent() const { return torrent_; }

  FCPriority GetPriority() const override { return 4; }
  int32_t GetNextStep(SyncFilesController& controller) override;
  // After a success, the destination's information read anew.
  bool Perform(SyncFilesController& controller) override;
  // Resolves the entry once (its reference stops resolving as soon as the
  // completion marks it present) and hands it to CompleteEntry.
  bool Complete(SyncFilesController& controller) final;

  // The download file must hold exactly the entry's size: a longer one is
  // cut to it; a shorter one (or one that cannot be sized or cut) is kind 18
  // and false, and is not moved into place, since it would count as a whole
  // download.
  bool CheckSuffixSize(SyncFilesController* controller, const std::string& suffixPath,
                       FileStorage* storage);
  bool CheckSuffixSizeOfHandle(SyncFilesController* controller,
                               const std::shared_ptr<SyncHandle>& handle);
  bool TruncateSuffix(SyncFilesController* controller, const std::shared_ptr<SyncHandle>& handle,
                      ErrorInfo openError);

  bool Succeeded() const { return succeeded_; }
  const FileEntryFSError& GetFSError() const { return fsError_; }

 protected:
  // The completion with the live entry (null: removed meanwhile); each
  // class adds its own steps and ends with its base's.
  virtual bool CompleteEntry(SyncFilesController& controller, SyncFileEntry* live);
  // The job's error: kind with error kept in the share's error storage.
  void SetFSError(SyncFilesController& controller, uint32_t kind, const ErrorInfo& error);
  void ClearFSError() { fsError_ = FileEntryFSError(); }
  // Unless the job succeeded, on storage that ignores case, the
  // destination's information for the conflicting-name check.
  void ReadFailureInfo(SyncFilesController& controller);
  // The file-information flags of a destination query (4 for the file id
  // where the controller tracks them, 1 with fix_conflicting_paths).
  static uint32_t DestinationQueryFlags(SyncFilesController& controller);
  // Moves the suffix at suffixPath onto path by the storage's rename.
  static bool MoveSuffix(SyncFilesController& controller, const std::string& suffixPath,
                         const std::string& path, ErrorInfo* error);
  // Deletes the file at path through a closed handle; false with error set.
  static bool DeletePath(SyncFilesController& controller, const std::string& path,
                         ErrorInfo* error);
  // The torrent wrote the destination itself through its storage's upload
  // handle: flushed, sized and closed; false with the failure recorded.
  // completed, when given, says whether the flush completed the upload (the
  // file then stands at the destination, whatever failed after).
  bool FlushInPlace(SyncFilesController& controller, std::shared_ptr<SyncHandle>& handle,
                    bool* completed = nullptr);

  SyncFileEntry entryCopy_;
  SyncFileInfo destinationInfo_ = SyncFileInfo::CreateEmpty();
  SyncFileInfo failureInfo_ = SyncFileInfo::CreateEmpty();
  // An object store's object as a full read shows it once the work (content
  // and metadata) is done: its entity tag is recorded as this job's version,
  // so that another client's write made before the next scan is not taken
  // for it.
  SyncFileInfo storeInfo_ = SyncFileInfo::CreateEmpty();
  bool succeeded_ = false;
  FileEntryFSError fsError_;
  std::optional<uint64_t> suffixSize_;

 private:
  // A suffix shorter than the entry is refused (kind 18): true then.
  bool RefusesShortSuffix(SyncFilesController& controller, const std::string& path);
  // The copy's remote time and name on disk go to the live entry.
  void TakeCopyNames(SyncFilesController& controller, SyncFileEntry& live);

  std::shared_ptr<BaseTorrentFile> torrent_;
};
