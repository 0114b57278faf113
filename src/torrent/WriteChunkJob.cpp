/*
 * Reports the outcome of writing one block of a torrent's file. Completion hands the job's error
 * to the caller's callback, while the logging helpers print that same error with the path when an
 * open, write or truncate fails.
 */
#include <utility>

#include "fs/DiskBuffer.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "torrent/TorrentJob.h"

WriteChunkJob::WriteChunkJob(TorrentFile* torrent, Done done, uint64_t offset,
                             std::shared_ptr<DiskBuffer> data)
    : TorrentWriteJob(torrent, offset, std::move(data)), done_(std::move(done)) {}

bool WriteChunkJob::Complete() {
  // May be empty: WriteHashedChunkJob passes null to this constructor and reports through a
  // callback of its own.
  if (done_) done_(error_);
  return true;
}

void WriteChunkJob::LogOpenFailure(const std::string& path) const {
  LogDebug(LogCategory::kFiles, "WriteJob: unable to get handle to file \"%s\" - %O", path.c_str(),
           &error_);
}

void WriteChunkJob::LogWriteFailure(const std::string& path) const {
  LogDebug(LogCategory::kFiles, "WriteJob: unable to write to file \"%s\" %Lu(%z) - %O",
           path.c_str(), offset_, static_cast<uint64_t>(data_->Size()), &error_);
}

void WriteChunkJob::LogTruncateFailure(const std::string& path) const {
  LogDebug(LogCategory::kFiles, "WriteChunkJob: unable to truncate file \"%s\" - %O", path.c_str(),
           &error_);
}
