#pragma once

#include <cstdint>
#include <string>

#include "fs/ScanContext.h"
#include "fs/SyncFileInfo.h"
#include "fs/jobs/IndexingJob.h"

// Lists the streams (extended attributes) of a file on disk and hands them
// to the files controller (ApplyStreams). The scan it belongs to counts the
// streams listed.
//
// Threads: made, stepped and completed on the core thread, which takes what
// the disk step needs of the entry (its full path, the query flags) at
// construction; the entry itself is held by weak reference and read only on
// the core thread. Perform on a disk thread of the folder's drive.
class ReadStreamsJob : public IndexingJob {
 public:
  // fileInfo: the file's information when the caller has it (the job lists
  // its streams into it), else empty.
  ReadStreamsJob(SyncFilesController& controller, SyncFileEntry* entry,
                 const SyncFileInfo& fileInfo, const ScanContext& context);

  const char* GetName() const override { return "ReadStreamsJob"; }
  std::string GetDescription() const override { return fullPath_; }
  bool Perform(SyncFilesController& controller) override;
  bool Complete(SyncFilesController& controller) override;
  using IndexingJob::Complete;
  FCPriority GetPriority() const override { return context_.GetPriority(); }
  int32_t GetNextStep(SyncFilesController& controller) override;

  const SyncFileInfo& GetFileInfo() const { return fileInfo_; }
  bool AreStreamsListed() const { return streamsListed_; }

 private:
  bool IsAborted() const;
  // The folder's storage error, read under the core lock.
  static bool HasStorageError(SyncFilesController& controller);

  std::string fullPath_;
  uint32_t infoFlags_;
  SyncFileInfo fileInfo_;
  bool streamsListed_ = false;
  ScanContext context_;
};
