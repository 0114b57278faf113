#include <utility>

#include "fs/DiskBuffer.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "torrent/FileStorage.h"
#include "torrent/TorrentFile.h"
#include "torrent/TorrentJob.h"

WritePieceJob::WritePieceJob(TorrentFile* torrent, uint64_t offset,
                             std::shared_ptr<DiskBuffer> data, Done done)
    : TorrentWriteJob(torrent, offset, std::move(data)), done_(std::move(done)) {}

bool WritePieceJob::Complete() {
  if (done_) done_(error_);
  return true;
}

uint32_t WritePieceJob::PieceIndex() const {
  const uint64_t pieceSize = torrent_->GetFileStorage()->PieceSize(0);
  return static_cast<uint32_t>(pieceSize == 0 ? 0 : offset_ / pieceSize);
}

void WritePieceJob::LogOpenFailure(const std::string& path) const {
  LogDebug(LogCategory::kFiles,
           "Unable to open suffix file \"%s\" to copy piece %u from local file - %O", path.c_str(),
           PieceIndex(), &error_);
}

void WritePieceJob::LogWriteFailure(const std::string& path) const {
  LogDebug(LogCategory::kFiles,
           "Unable to write to suffix file \"%s\" to copy piece %u from local file - %O",
           path.c_str(), PieceIndex(), &error_);
}

void WritePieceJob::LogTruncateFailure(const std::string& path) const {
  LogDebug(LogCategory::kFiles, "WritePieceJob: unable to truncate file \"%s\" - %O", path.c_str(),
           &error_);
}
