#pragma once

#include "fs/strategy/ReadWriteStrategy.h"
#include "fs/strategy/WebSelectiveStrategyBase.h"

// A selective folder this agent may write: it holds the whole tree but
// downloads only selected entries; a removal on disk unselects the subtree
// instead of deleting it.
class WebSelectiveRWStrategy : public ReadWriteStrategy, private WebSelectiveStrategyBase {
 public:
  explicit WebSelectiveRWStrategy(SyncFilesController& controller)
      : ReadWriteStrategy(controller), WebSelectiveStrategyBase(controller) {}

  bool SelectForDownload(SyncFileEntry* entry, bool select) override {
    return WebSelectiveStrategyBase::SelectForDownload(entry, select);
  }
  void OnLocalEntryRemoved(const SyncFileInfo& /*info*/, SyncFileEntry* entry) override {
    if (entry != nullptr) RemoveEntry(entry, false);
  }
  void QueueRemovePath(SyncFileEntry* entry, bool fromAll) override {
    WebSelectiveStrategyBase::QueueRemovePath(entry, fromAll);
  }
  void StopDownloading(SyncFileEntry* entry) override {
    WebSelectiveStrategyBase::StopDownloading(entry);
  }
  void OnRemoteEntryAdded(SyncFileEntry* existing, SyncFileEntry* added) override {
    WebSelectiveStrategyBase::OnRemoteEntryAdded(existing, added);
  }
  bool IsSelective() const override { return true; }
  bool CanCreateNonDownloadable() const override { return false; }
  bool NeedsHashBeforeApply(SyncFileEntry* /*entry*/, uint32_t /*jobCount*/) override {
    return false;
  }
};
