#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "fs/SyncFileInfo.h"
#include "fs/jobs/PostDownloadJob.h"

// The post-download work of a file that a piece-wise torrent (or an archive
// restore) left in a download file: the previous version at the destination
// goes to the archive (or is deleted when too large for it), a version
// changed locally meanwhile is kept instead of the download (whose file then
// goes), the download file is moved into place (renamed, or copied where the
// storage cannot rename) and the entry's attributes are written to it. A
// rename refused before the destination was looked at is retried once after
// a look.
class FixSuffixOnFileJob : public PostDownloadJob {
 public:
  FixSuffixOnFileJob(SyncFileEntry* entry, SyncFilesController* controller,
                     std::optional<uint64_t> suffixSize);
  const char* GetName() const override { return "FixSuffixOnFileJob"; }
  std::string GetDescription() const override;

  bool Perform(SyncFilesController& controller) override;

  // The whole fix; its outcome is in the job's fields.
  bool FixSuffix(SyncFilesController* controller, const std::string& destination,
                 const std::string& suffixPath, bool inPlace, bool retry);
  bool CompleteInPlace(SyncFilesController* controller);
  bool WriteAttributes(const std::string& destination, SyncFilesController* controller);

  bool IsMoved() const { return moved_; }
  bool IsLocalVersionKept() const { return localVersionKept_; }
  bool HaveAttributesFailed() const { return attributesFailed_; }
  bool IsDestinationKept() const { return destinationKept_; }

 protected:
  bool CompleteEntry(SyncFilesController& controller, SyncFileEntry* live) override;
  // Kind 22 for a locked file (300), else 16, with the log line.
  void RecordArchiveError(SyncFilesController* controller, const std::string& path,
                          const ErrorInfo& error);
  // The move of the previous version found at destination (info) out of the
  // way; false with the failure recorded.
  bool ArchiveFoundVersion(SyncFilesController* controller, const std::string& destination,
                           const SyncFileInfo& info, bool inPlace);
  // An entry whose copy records nothing at its path yet takes a free name
  // on disk before anything is written (a file differing only in case, or
  // a sibling's name on disk, may hold its own).
  void FixConflictNameIfNew(SyncFilesController& controller);
  // The file found at the destination stays instead of the download: what
  // the download wrote at suffixPath (a download file; empty for one written
  // in place) is never moved there, so it goes now rather than at the
  // folder's next start.
  void DropKeptOverDownload(SyncFilesController& controller, const std::string& suffixPath);

  // Whether the job's writes create the file at the destination itself (a
  // copy onto a storage that cannot rename, a whole file written there), so
  // that the file holds nobody's content until the write is whole.
  virtual bool WritesAtDestination() const { return true; }
  // From the disk step, just before a write that may create the file at the
  // destination (which is free): the live entry marked, through the core
  // thread, and its row with the mark committed to the folder's database,
  // so that a stop or a kill during the write leaves the mark, also across
  // a restart, and a stop before it leaves the entry as it was. False, with
  // the reason in error (ECANCELED: the core thread could not take it, the
  // agent is stopping; else the database's failure, the mark undone), when
  // the job must not write.
  bool MarkBeforeWrite(ErrorInfo* error);
  // The mark as it was before MarkBeforeWrite (core thread; the second form
  // from the disk step, which stores the row again), for a write that
  // created nothing.
  void RestoreMark(SyncFileEntry* live);
  void RestoreMarkNow();
  // The write is whole: succeeded_ set, the entry's mark cleared and its
  // row stored without it (disk step), then PostDownloadJob::Perform.
  void ReportWhole(SyncFilesController& controller);
  // The file at destination is what the failed write left: marked with its
  // identity when the job completes.
  void NoteLeftBehind(SyncFilesController& controller, const std::string& destination);
  // Whether a file that a write of this job (or of an earlier attempt)
  // created is left at the destination without its content; unset while the
  // job changed nothing of that. The entry keeps it (persisted) until the
  // file is gone or a download's content replaces it, so that no scan,
  // before or after a restart, takes the file for a local change.
  std::optional<bool> leftBehind_;
  SyncFileInfo leftoverInfo_ = SyncFileInfo::CreateEmpty();
  // The entry's mark before MarkBeforeWrite set it; unset when the job set
  // none.
  std::optional<SyncFileEntry::AttemptMark> markBefore_;
  bool destinationKept_ = false;
  bool moved_ = false;
  bool localVersionKept_ = false;
  bool attributesFailed_ = false;

 private:
  // Moves or copies the suffix onto destination; moved_ and the error set.
  // A failed copy removes what it wrote when destinationFree (nothing of
  // the file's own stood there).
  void MoveIntoPlace(SyncFilesController* controller, const std::string& destination,
                     const std::string& suffixPath, bool inPlace, bool destinationFree);
};
