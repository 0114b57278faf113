#include "fs/jobs/ScheduledTreeScanJob.h"

#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "logging/Log.h"

void ScheduledTreeScanJob::Schedule(const std::string& reason) {
  reason_ = reason;
  LogDebug(2, "FC[%R]: %s scheduled, reason \"%s\"; the tree walk is not built yet",
           &controller_.GetShare().logTag, name_.c_str(), reason.c_str());
}

bool ScheduledTreeScanJob::Cancel() {
  const bool armed = reason_.has_value();
  reason_.reset();
  return armed;
}

bool SaveFileEntriesFilter::Accept(SyncFileEntry* /*entry*/) { return true; }

bool SaveFileEntriesFilter::ShouldEnter(SyncFileEntry* entry) {
  return entry->IsChildrenModified();
}

void SaveFileEntriesFilter::OnEnter(SyncFileEntry* folder) {
  folder->SetChildrenModified(false);
  currentFolder_ = folder;
}

void SaveFileEntriesFilter::OnLeave(SyncFileEntry* folder) {
  if (folder != currentFolder_) ASSERT_FATAL();
  currentFolder_ = folder->GetParentRaw();
}

// Marking a folder marks its cleared ancestors too, so the next walk
// reaches it.
void SaveFileEntriesFilter::OnChildrenChanged(SyncFileEntry* folder) {
  folder->SetChildrenModified(true);
}

SaveFileEntriesFilter::~SaveFileEntriesFilter() {
  if (currentFolder_ != nullptr) currentFolder_->SetChildrenModified(true);
}
