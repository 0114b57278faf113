#pragma once

#include <cstdint>
#include <string>

#include "fs/jobs/BaseEntryJob.h"

// Removes a local path that the folder's tree does not know.
class RemoveUnknownPathJob : public BaseEntryJob {
 public:
  int32_t GetNextStep(SyncFilesController& /*controller*/) override { return SkipAsNotBuilt(); }
  RemoveUnknownPathJob(SyncFilesController& controller, std::string fullPath, uint32_t entryType)
      : BaseEntryJob(controller, std::string_view(fullPath)),
        fullPath_(std::move(fullPath)),
        entryType_(entryType) {}
  const std::string& GetFullPath() const { return fullPath_; }
  uint32_t GetEntryType() const { return entryType_; }

 private:
  std::string fullPath_;
  uint32_t entryType_;
};
