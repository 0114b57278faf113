/*
 * Adapts two callables to a job, Execute running the work and Complete the finish; an empty
 * callable is skipped and both return true.
 */
#include <utility>

#include "torrent/TorrentJob.h"

TorrentJob::AnonJob::AnonJob(BaseTorrentFile* torrent, std::function<void()> work,
                             std::function<void()> finish)
    : TorrentJob(torrent, 0, kActivityTorrent),
      work_(std::move(work)),
      finish_(std::move(finish)) {}

bool TorrentJob::AnonJob::Execute() {
  if (work_) work_();
  return true;
}

bool TorrentJob::AnonJob::Complete() {
  if (finish_) finish_();
  return true;
}
