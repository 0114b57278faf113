#pragma once

#include <cstdint>
#include <string>

#include "fs/jobs/BaseEntryJob.h"

// Removes a local path that the folder's tree does not know.
class RemoveUnknownPathJob : public BaseEntryJob {
 public:
  RemoveUnknownPathJob(SyncFilesController& controller, std::string path, uint32_t entryType)
      : BaseEntryJob(controller, nullptr, std::move(path)), entryType_(entryType) {}
  uint32_t GetEntryType() const { return entryType_; }

 private:
  uint32_t entryType_;
};
