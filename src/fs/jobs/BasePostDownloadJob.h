#pragma once

#include <memory>

#include "fs/jobs/BaseEntryJob.h"

class BaseTorrentFile;

// The work that ends a finished download: the downloaded data becomes the
// entry's file, after which the job reports to the files controller
// (OnPostDownloadWorkFinished). The apply jobs that move the data are not
// built yet: the job says so at debug level and reports a failure, so the
// entry is announced again rather than taken as downloaded. Core thread.
class BasePostDownloadJob : public BaseEntryJob {
 public:
  BasePostDownloadJob(SyncFileEntry* entry, SyncFilesController& controller)
      : BaseEntryJob(controller, entry) {}

  void SetTorrent(std::shared_ptr<BaseTorrentFile> torrent) { torrent_ = std::move(torrent); }
  const std::shared_ptr<BaseTorrentFile>& GetTorrent() const { return torrent_; }
  int32_t GetNextStep(SyncFilesController& controller) override;

 private:
  std::shared_ptr<BaseTorrentFile> torrent_;
};
