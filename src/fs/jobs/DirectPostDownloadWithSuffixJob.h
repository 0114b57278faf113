#pragma once

#include <string>

#include "fs/jobs/DirectPostDownloadJob.h"

// The post-download work of a direct torrent through the entry's download
// file: the content is written there, and once it is whole the previous
// version goes to the archive and the download file is renamed into place.
// A file found at the destination and kept instead takes the download file
// with it. Storage that cannot rename fails the job (kind 18).
class DirectPostDownloadWithSuffixJob : public DirectPostDownloadJob {
 public:
  DirectPostDownloadWithSuffixJob(SyncFileEntry* entry, SyncFilesController* controller);
  const char* GetName() const override { return "DirectPostDownloadWithSuffixJob"; }

  bool Perform(SyncFilesController& controller) override;
  bool FinishAsync(SyncFilesController& controller) override;
  // It writes the download file, which it then renames into place.
  bool WritesAtDestination() const override { return false; }

 protected:
  bool CompleteEntry(SyncFilesController& controller, SyncFileEntry* live) override;

 private:
  // After a refused rename: the file found at the destination archived and
  // the rename tried again, or kept; false when the download is not in place.
  bool MoveOverUntracked(SyncFilesController& controller, const ErrorInfo& renameError);

  std::string suffixPath_;
};
