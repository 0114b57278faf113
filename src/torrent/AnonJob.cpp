#include <utility>

#include "torrent/TorrentJob.h"

AnonJob::AnonJob(TorrentFile* torrent, std::function<void()> work, std::function<void()> finish)
    : TorrentJob(torrent, 0, kActivityTorrent), work_(std::move(work)), finish_(std::move(finish)) {}

bool AnonJob::Execute() {
  if (work_) work_();
  return true;
}

bool AnonJob::Complete() {
  if (finish_) finish_();
  return true;
}
