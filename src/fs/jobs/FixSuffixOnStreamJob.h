#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "fs/jobs/PostDownloadJob.h"

// The post-download work of a stream (a named stream of a file or folder):
// the download becomes the owner's real stream where the folder syncs
// extended attributes and the entry is not kept in a file, else (or when
// the real stream cannot take it, a value too large for the file system,
// say) a file of the Streams storage named by the content's hash, and the
// entry is marked streamInFile. An owner changed locally during the
// download gives the download up.
class FixSuffixOnStreamJob : public PostDownloadJob {
 public:
  FixSuffixOnStreamJob(SyncFileEntry* entry, SyncFilesController* controller,
                       std::optional<uint64_t> suffixSize);
  const char* GetName() const override { return "FixSuffixOnStreamJob"; }

  bool Perform(SyncFilesController& controller) override;
  bool CompleteInPlace(SyncFilesController* controller);

  bool IsStoredAsFile() const { return storedAsFile_; }

 protected:
  bool CompleteEntry(SyncFilesController& controller, SyncFileEntry* live) override;

 private:
  // The download as a file of the Streams storage; false when it failed.
  bool StoreAsFile(SyncFilesController& controller, const std::string& suffixPath);
  // The owner's attributes again and the owner's remote time on the live
  // parent, after the real stream was written.
  void RefreshOwner(SyncFilesController& controller, const std::string& ownerPath);
  void DeleteSuffix(SyncFilesController& controller, const std::string& suffixPath);

  SyncFileEntry ownerCopy_;
  bool storedAsFile_ = false;
};
