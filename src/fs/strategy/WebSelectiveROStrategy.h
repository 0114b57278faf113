/*
 * Joins the read-only rules to the selective jobs by forwarding selection, cancel, path removal
 * and remote additions to the private second base, which works on the same controller.
 */
#pragma once

#include "fs/strategy/ReadOnlyStrategy.h"
#include "fs/strategy/WebSelectiveStrategyBase.h"

// A selective folder this agent may not change: the read-only rules, and
// entry jobs only for selected entries whose parent is selected.
class WebSelectiveROStrategy : public ReadOnlyStrategy, private WebSelectiveStrategyBase {
 public:
  explicit WebSelectiveROStrategy(SyncFilesController& controller)
      : ReadOnlyStrategy(controller), WebSelectiveStrategyBase(controller) {}

  bool SelectForDownload(SyncFileEntry* entry, bool select) override {
    return WebSelectiveStrategyBase::SelectForDownload(entry, select);
  }
  // The qualified call pins ReadOnlyStrategy's removal and bypasses virtual dispatch. A path
  // without an entry needs no work, hence the null test.
  void OnLocalEntryRemoved(const SyncFileInfo& /*info*/, SyncFileEntry* entry) override {
    if (entry != nullptr) ReadOnlyStrategy::RemoveEntry(entry, false);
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
  // The parent counts as well as the entry, so a selected file under an unselected folder gets no
  // job.
  bool NeedsEntryJob(SyncFileEntry* entry, const PVInfo* remote) override;
};
