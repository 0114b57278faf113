#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "fs/FSMeta.h"
#include "fs/jobs/FixSuffixOnFileJob.h"
#include "fs/util/Handle.h"

class DiskIO;

// The post-download work of a direct torrent, which holds the whole file in
// memory: the previous version the tree knows of goes to the archive (or is
// deleted when too large for it or empty, while it still stands as recorded),
// the destination is created exclusively and
// written in one write, then its attributes. A file that appeared at the
// destination meanwhile is archived and the create tried once more, or, in
// a continuous transfer that accepts it, kept instead of the download. The
// write is asynchronous where the folder uses asynchronous I/O: the disk
// thread parks the job and FinishAsync ends it. Every failure sets the
// entry's directTorrentDownloadAttemptFailed.
class DirectPostDownloadJob : public FixSuffixOnFileJob {
 public:
  DirectPostDownloadJob(SyncFileEntry* entry, SyncFilesController* controller);
  const char* GetName() const override { return "DirectPostDownloadJob"; }
  bool UsesAsyncIO() const override { return asynchronous_; }

  bool Perform(SyncFilesController& controller) override;
  bool FinishAsync(SyncFilesController& controller) override;

  // The version the tree records at the destination out of the way; false
  // with the failure recorded.
  bool ArchivePreviousVersion(SyncFilesController& controller);
  // Opens handle with mode (6: create exclusively, done here where the file
  // system cannot); false with error set.
  bool OpenTarget(const std::shared_ptr<SyncHandle>& handle, int32_t mode,
                  SyncFilesController& controller, ErrorInfo* error);

 protected:
  bool CompleteEntry(SyncFilesController& controller, SyncFileEntry* live) override;
  // The job has nothing to wait for: the disk thread completes it.
  void EndWithoutWrite(SyncFilesController& controller);
  // The mark could not be stored before the write (MarkBeforeWrite's
  // error): the attempt fails unwritten, as a refused create does, unless
  // the agent is stopping.
  void EndUnmarked(SyncFilesController& controller, const ErrorInfo& error);
  // Issues the write of the torrent's content through handle_.
  void WriteContent(SyncFilesController& controller);
  // Whether the content is on disk whole (and flushed); a failure is
  // recorded as the job's error (kind 2, 1 or 13).
  static constexpr int kWritten = 0;
  static constexpr int kWriteFailed = 1;
  static constexpr int kFlushFailed = 2;
  int CheckWritten(SyncFilesController& controller);
  // Removes the destination after its write failed; true when it is gone.
  // The job created it exclusively, so it holds only what this attempt
  // wrote: a store that creates an object before its content (zeros, or a
  // prefix) would show it to the next scan as a local change. What cannot
  // be removed is marked on the entry as the attempt's leftover.
  bool RemoveCreated(SyncFilesController& controller);
  // Whether a file found at the destination (not the tree's) goes to the
  // archive: always outside a continuous transfer, else when readable and
  // not acceptable as it is.
  bool ShouldArchiveUntracked(SyncFilesController& controller, const SyncFileInfo& found);
  // Archives that file; 0, or the system error number.
  int ArchiveUntracked(SyncFilesController& controller, const SyncFileInfo& found);
  // Keeps the file found at the destination instead of the download.
  void KeepUntracked(SyncFilesController& controller, const SyncFileInfo& found);

  IOResult write_;
  // The metadata written with the content, kept while the write runs.
  FSMeta meta_;
  std::shared_ptr<SyncHandle> handle_;
  const bool asynchronous_;
  std::string destinationPath_;
  uint32_t queryFlags_ = 0;
  std::shared_ptr<DiskIO> diskIO_;
};
