#pragma once

#include <cstdint>
#include <string>

#include "fs/FSMeta.h"
#include "fs/jobs/BaseEntryJob.h"

// Writes a hashed file's metadata record to its stored object, on storages
// whose bridge can (SupportsFSMetaWrite), and stamps the modification time
// the write left as the entry's remote modification time. A write refused
// for a changed or missing object has the file examined again; other
// failures are only logged.
//
// Threads: core thread but for Perform (disk thread), which uses only what
// was taken at dispatch.
class WriteFSMetaJob : public BaseEntryJob {
 public:
  WriteFSMetaJob(SyncFilesController& controller, SyncFileEntry* entry)
      : BaseEntryJob(controller, entry) {}

  const char* GetName() const override { return "WriteFSMetaJob"; }
  FCPriority GetPriority() const override { return 4; }
  int32_t GetNextStep(SyncFilesController& controller) override;
  bool Perform(SyncFilesController& controller) override;
  bool Complete(SyncFilesController& controller) override;
  using BaseEntryJob::Complete;

 private:
  // The time the storage holds after a write that changed it without
  // saying to what; false (logged) when it cannot be read.
  bool ReadBackTime(SyncFilesController& controller);

  FSMeta meta_;
  std::string fullPath_;
  int64_t size_ = 0;
  int64_t mtime_ = -1;
  bool written_ = false;
  bool reexamine_ = false;
};
