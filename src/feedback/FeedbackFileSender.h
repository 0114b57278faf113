#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "feedback/BaseFeedbackSender.h"

class BaseHash;
class DiskIO;

// Uploads one file of a report in slices of the report's part size, one
// POST per slice ("&file_name=&part=&total_parts="), each slice read by a
// job on a disk I/O thread just before its request; the last slice's
// requests carry the SHA-256 of the whole file ("&hash="), fed slice by
// slice as they are read. Each slice has its own four attempts. The file's
// size and modification time are taken with the first slice: a later slice
// that finds either changed fails its attempt rather than mix two versions
// of the file. With delete after send the file goes when the sender ends.
//
// Threads: core thread, but for LoadPart, which runs on a disk I/O thread
// while nothing else touches the sender.
class FeedbackFileSender final : public BaseFeedbackSender {
 public:
  FeedbackFileSender(const std::shared_ptr<BaseFeedback>& report, std::string path,
                     bool deleteAfterSend);
  ~FeedbackFileSender() override;

  void Cancel() override;
  // Reads the current slice into the body; clears request ready when it
  // cannot.
  void LoadPart();

  const std::string& GetPath() const { return path_; }

 protected:
  bool PrepareRequest() override;
  std::string GetUrl() override;
  void OnFinished() override;
  void OnSendingCompleted(bool success) override;

 private:
  class LoadFileJob;
  void FailLoad();

  std::shared_ptr<DiskIO> diskIO_;
  uint32_t completionQueueId_;
  std::string path_;
  bool deleteAfterSend_;
  uint64_t partSize_;
  uint64_t totalParts_ = 1;
  uint64_t currentPart_ = 1;
  std::unique_ptr<BaseHash> hash_;
  std::string hashText_;
  bool hashPending_ = true;
  // The file as the first slice found it.
  int64_t firstSize_ = -1;
  int64_t firstModified_ = 0;
  int64_t firstModifiedNs_ = 0;
  // No disk pool at all: nothing can be read, so the file is left alone.
  bool noPool_ = false;
};
