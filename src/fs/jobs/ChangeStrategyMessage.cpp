#include "fs/jobs/ChangeStrategyMessage.h"

#include "core/FolderKey.h"
#include "fs/SyncFilesController.h"
#include "torrent/TorrentController.h"

ChangeStrategyMessage::ChangeStrategyMessage(SyncFilesController& controller)
    : UniqueBaseEntryMessage(controller) {
  SetKept(true);
  const std::shared_ptr<FolderKey>& key = controller.GetFolderKey();
  TorrentController* torrents = controller.GetTorrentController();
  if (key != nullptr && torrents != nullptr) {
    torrents->RemoveTorrentsOfShare(key->GetShareId(), "strategy change");
  }
  ++controller.pendingStrategyChanges;
}

ChangeStrategyMessage::~ChangeStrategyMessage() {
  SyncFilesController& controller = GetController();
  if (--controller.pendingStrategyChanges == 0 && !controller.IsStopped()) {
    controller.ProcessFilesFromRemote();
  }
}
