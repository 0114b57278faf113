#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "fs/ActivityScope.h"
#include "fs/FileEntryFSError.h"

class SyncFileEntry;
class SyncFilesController;
class SyncHandle;

// One write of a file's attributes, reported to the controller's job
// activity monitor (held weakly) as "file_attributes" work for its path. The
// text is the scope's progress, "<progress> ACL on <path>" while ACLs are
// applied. Lives on the disk thread of the job that holds the entry, for
// one write.
class FileAttributesActivityScope : public ActivityScope {
 public:
  // The record kind of a metadata write that failed.
  static constexpr uint32_t kWriteMetaFailed = 21;

  // name: "Write" or "WriteMeta".
  FileAttributesActivityScope(SyncFilesController& controller, const std::string& path,
                              const char* name);

  // The entry's times (not a symlink's; the creation time only where the
  // share can compare it) and ACLs. A stream writes to its file. Times that
  // cannot be set are taken back from the file when the share keeps remote
  // times; else the failure is kind 2 (system error 13), 1 (300) or 5.
  FileEntryFSError Write(std::shared_ptr<SyncHandle> handle, const std::string& path,
                         SyncFileEntry* entry);
  // The entry's metadata (mode, times, hash) written to the stored object,
  // through handle or one the bridge makes; a failure is kind 21.
  FileEntryFSError WriteMeta(std::shared_ptr<SyncHandle> handle, const std::string& path,
                             const SyncFileEntry* entry);
  // Updates the text while ACLs are applied.
  std::function<void(const std::string&)> GetApplyAclProgressCallback();

 private:
  FileEntryFSError TimesFailed(SyncFileEntry* entry, const std::string& path,
                               const FileEntryFSError& failure);

  SyncFilesController& controller_;
  std::string path_;
};
