#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "fs/jobs/PostDownloadJob.h"

class SyncFileInfo;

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

  // The copy of the entry, and the mark on the live one that a write of
  // this job may create the file at the destination (kept, with the entry's
  // saves, if the agent stops before the job ends).
  int32_t GetNextStep(SyncFilesController& controller) override;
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

  // Whether the job writes the destination itself (a copy onto a storage
  // that cannot rename, a whole file written in place), so that the file
  // there holds nobody's content until the job's write is whole.
  virtual bool WritesAtDestination(SyncFilesController& controller) const;
  // Whether a file that a write of this job (or of an earlier attempt)
  // created is left at the destination without its content; unset while the
  // job changed nothing of that. The entry keeps it (persisted) until the
  // file is gone or a download's content replaces it, so that no scan,
  // before or after a restart, takes the file for a local change.
  std::optional<bool> leftBehind_;
  // The entry's mark before this job set it at its start; unset when the job
  // writes nothing at the destination.
  std::optional<bool> leftoverBefore_;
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
