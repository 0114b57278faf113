#include "fs/jobs/SelectForDownloadJob.h"

#include <coroutine>
#include <utility>

#include "fs/FileEntryIterators.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "logging/Log.h"
#include "util/StringSerializable.h"

namespace {

// The record kind an always-selected entry no longer carries.
constexpr uint32_t kNotSelectedErrorKind = 0x80000001u;

}  // namespace

SelectForDownloadJob::SelectForDownloadJob(SyncFilesController& controller, SyncFileEntry* entry,
                                           bool alwaysSelected, std::optional<std::string> logName)
    : BaseEntryCoJob(controller, entry),
      chain_(MakeChain(entry)),
      logName_(std::move(logName)),
      alwaysSelected_(alwaysSelected) {
  entry_.Assign(entry);
  entryPath_ = entry->GetFullPathVector().Join(0, '/');
  if (!controller.selectiveSync) ASSERT_FATAL();
  const SyncFileEntry::PathFmt path = entry->GetPathFmt();
  const ByteVector& tag = controller.GetShare().logTag;
  if (chain_.size() <= 1) {
    LogDebug(LogCategory::kFiles,
             "SelectForDownloadJob[%R]: %O will be selected for download, asfd=%d", &tag, Obj(path),
             alwaysSelected_ ? 1 : 0);
    return;
  }
  SyncFileEntry* topmost = chain_.back();
  const SyncFileEntry::PathFmt top = topmost->GetPathFmt();
  LogDebug(LogCategory::kFiles,
           "SelectForDownloadJob[%R]: %O will be selected for download, asfd=%d, starts from %O",
           &tag, Obj(path), alwaysSelected_ ? 1 : 0, Obj(top));
  ResetToEntry(topmost->GetParentRaw());
}

std::deque<SyncFileEntry*> SelectForDownloadJob::MakeChain(SyncFileEntry* entry) {
  std::deque<SyncFileEntry*> chain;
  for (SyncFileEntry* at = entry; at != nullptr && !at->IsTreeRoot(); at = at->GetParentRaw()) {
    if (at != entry && at->IsSelectedForDownload() && !at->IsPendingDiskOperation()) break;
    chain.push_back(at);
  }
  return chain;
}

SyncFileEntry* SelectForDownloadJob::FindEntry(SyncFilesController& controller) const {
  SyncFileEntry* entry = entry_.Get();
  return entry != nullptr ? entry : controller.FindEntry(entryPath_);
}

void SelectForDownloadJob::Select(SyncFilesController& controller, SyncFileEntry* entry) {
  if (entry->IsSelectedForDownload()) return;
  // An entry that was not selected has nothing of its own here: it carries
  // the sender's piece count and version. Left, the file looks whole, so
  // nothing fetches it, and once the scan finds it absent it reads as
  // deleted here (and is unselected again).
  if (entry->IsNonEmptyFile()) {
    controller.ClearEntryPieces(entry);
    entry->ClearPVInfo(controller.GetShare());
  }
  controller.UpdateEntryFlag(entry, true);
}

void SelectForDownloadJob::MarkAlwaysSelected(SyncFileEntry* entry) const {
  entry->SetAlwaysSelectedForDownload(true);
  entry->RemoveFSError(kNotSelectedErrorKind);
}

int32_t SelectForDownloadJob::GetFirstStep(SyncFilesController& controller) {
  SyncFileEntry* entry = FindEntry(controller);
  if (entry == nullptr) return SKIP;
  chain_ = MakeChain(entry);
  for (auto at = chain_.rbegin(); at != chain_.rend(); ++at) {
    Select(controller, *at);
    controller.QueueFileEntryJob(*at);
  }
  if (alwaysSelected_) MarkAlwaysSelected(entry);
  return COMPLETE;
}

QM_COROUTINE SelectForDownloadJob::Task SelectForDownloadJob::CoPerform(
    SyncFilesController& /*controller*/, CoUtil::Scheduler& /*scheduler*/) {
  // Never reached: the first step is COMPLETE.
  ASSERT_FAILED();
  co_return;
}

QM_COROUTINE SelectForDownloadJob::Task SelectForDownloadJob::CoComplete(
    SyncFilesController& controller, CoUtil::Scheduler& scheduler) {
  bool selectedAny = false;
  SyncFileEntry* start = FindEntry(controller);
  SyncFileEntry::d_iterator walk(start);
  if (start != nullptr) walk.Next();
  while (start != nullptr && walk.Current() != nullptr) {
    SyncFileEntry* entry = walk.Current();
    if (entry->IsCreated(false) && !entry->IsIgnored()) {
      if (alwaysSelected_) MarkAlwaysSelected(entry);
      if (!entry->IsSelectedForDownload()) {
        Select(controller, entry);
        entry->SetPendingDiskOperation(true);
        selectedAny = true;
      }
    }
    walk.Next();
    if (walk.Current() == nullptr || !scheduler.CountPollAndYield()) continue;
    FileEntryWeakPtr place(walk.Current());
    co_await std::suspend_always{};
    // The tree may have changed between passes: the walk goes on where it
    // stood only while that entry is still the same, else starts over.
    start = FindEntry(controller);
    if (place.Get() == nullptr && start != nullptr) {
      walk = SyncFileEntry::d_iterator(start);
      walk.Next();
    }
  }
  if (selectedAny) controller.KickScheduledTask("SelectForDownloadJob", false);
  controller.SaveFilesNow();
}
