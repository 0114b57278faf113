/*
 * Feeds missing files to archive torrents, which restore them from local copies. Entries come in
 * through TryRestore, called by the tree scan and by outside callers, and wait in queue_ until
 * ProcessQueue loads a torrent for them, drops them, or hands them back to the ordinary download
 * path. The scan and the queue regulate each other: the scan sleeps at a candidate while the queue
 * is above its low-water mark, and ProcessQueue wakes it once the queue has fallen below. Entries
 * may die while they wait, so they are held weakly and checked before use.
 */
#include "core/ArchiveTorrentsQueue.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/ScheduledTask.h"
#include "core/ScheduledTaskCallback.h"
#include "core/SyncManager.h"
#include "core/SyncMessageThread.h"
#include "core/TransferSettings.h"
#include "fs/FSBridgeImplBase.h"
#include "fs/FileEntryIterators.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/SyncTrashFolder.h"
#include "fs/storage/GlobalFileStorage.h"
#include "logging/Log.h"
#include "torrent/BaseTorrentFile.h"
#include "torrent/TorrentController.h"
#include "transfer/BaseTransfer.h"

namespace {

// The scan yields to the core thread once every this many entries.
constexpr uint64_t kArchiveScanStepMask = 8192 - 1;

// The reason getters return a reference, so the empty answer has to be an object that outlives the
// call.
const std::string& ArchiveQueueNoReason() {
  static const std::string none;
  return none;
}

}  // namespace

ArchiveTorrentsQueue::ArchiveTorrentsQueue(BaseTransfer* transfer) : transfer_(transfer) {
  processTask_ = std::make_shared<ScheduledTask>(
      1,
      std::make_unique<ScheduledTaskCallback<ArchiveTorrentsQueue, &ArchiveTorrentsQueue::ProcessQueue>>(
          this),
      "ArchiveTorrentsQueue::ProcessQueue");
  FindFilesToRestore();
}

ArchiveTorrentsQueue::~ArchiveTorrentsQueue() = default;

void ArchiveTorrentsQueue::FindFilesToRestore() {
  // The old task (and a scan it runs) goes only after the new one exists.
  std::unique_ptr<ScanTask> previous = std::move(scanTask_);
  // The interval is passed as a function, so it is read from the transfer's settings when asked
  // for, not fixed when the task is made.
  scanTask_ = std::make_unique<ScanTask>(
      [this] {
        return static_cast<int32_t>(
            transfer_->SettingsLevel().GetInt(TransferSettings::kTreeScanTaskInterval));
      },
      [this](CoUtil::Scheduler& scheduler) { return CoFindFilesToRestore(scheduler); },
      "ArchiveTorrentsQueue::FindFilesToRestore", kArchiveScanStepMask);
  previous.reset();
}

// The task has to be made anew before it is armed: Clear leaves none behind, and ScheduleScan does
// nothing without one.
void ArchiveTorrentsQueue::OnFilesControllerLoaded() {
  FindFilesToRestore();
  ScheduleScan("OnFilesControllerLoaded");
}

void ArchiveTorrentsQueue::ForceTreeScan() { ScheduleScan("ArchiveTorrentsQueue::ForceTreeScan"); }

void ArchiveTorrentsQueue::ScheduleScan(const char* reason) {
  if (scanTask_ != nullptr) scanTask_->Schedule(reason);
}

// The process task is not cancelled here. If it still fires, ProcessQueue finds the queue empty
// and returns at once.
void ArchiveTorrentsQueue::Clear() {
  queue_.clear();
  scanTask_.reset();
}

const std::string& ArchiveTorrentsQueue::GetScanReason() const {
  return scanTask_ != nullptr ? scanTask_->GetReason() : ArchiveQueueNoReason();
}

bool ArchiveTorrentsQueue::IsProcessArmed() const { return processTask_->IsArmed(); }

const std::string& ArchiveTorrentsQueue::GetProcessReason() const {
  return processTask_->GetReason();
}

// A fifth of the configured queue size, rounded down: 100 gives 20, and 12 gives 2. The scan
// sleeps above the mark and is woken below it, so at exactly 20 entries neither happens.
size_t ArchiveTorrentsQueue::LowWaterMark() const {
  const int64_t size = transfer_->SettingsLevel().GetInt(TransferSettings::kArchiveQueueSize);
  return static_cast<size_t>(static_cast<double>(size) * 0.2);
}

// Needs no lookup in the archive, so it serves as the cheap test before ArchiveHolds. Without a
// hash and without a controller the answer is no.
bool ArchiveTorrentsQueue::IsRestorable(const SyncFileEntry* entry) const {
  if (!entry->IsHashEmpty()) return true;
  const SyncFilesController* controller = transfer_->filesController.get();
  return controller != nullptr && entry->IsRenamedByMe(controller->GetShare());
}

// Asks the trash folder first; the held copies matter only for a cloud folder. A missing
// controller, bridge, manager or storage counts as not held.
bool ArchiveTorrentsQueue::ArchiveHolds(const SyncFileEntry* entry) const {
  const SyncFilesController* controller = transfer_->filesController.get();
  if (controller == nullptr) return false;
  if (controller->trashFolder != nullptr && controller->trashFolder->HasArchivedVersion(*entry)) {
    return true;
  }
  // A cloud folder copies content it holds under another path in its
  // service rather than fetch it again.
  const FSBridgeImplBase* bridge = controller->GetShare().bridge.get();
  if (bridge == nullptr || !bridge->IsCloud()) return false;
  SyncManager* manager = SyncManager::Instance();
  GlobalFileStorage* held = manager != nullptr ? manager->GetGlobalFileStorage().get() : nullptr;
  return held != nullptr && held->FindHeldCopy(*controller, *entry) != nullptr;
}

QM_COROUTINE ArchiveTorrentsQueue::ScanCoroutine ArchiveTorrentsQueue::CoFindFilesToRestore(
    CoUtil::Scheduler& scheduler) {
  if (transfer_->filesController == nullptr) co_return;
  // Held for the scan: the tree lives as long as its controller.
  const std::shared_ptr<SyncFilesController> controller = transfer_->filesController;
  SyncFileEntry::d_iterator walk(controller->GetRootEntry(),
                                 &SyncFileEntry::IteratorSyncableFilter::Instance());
  while (walk.Current() != nullptr) {
    SyncFileEntry* entry = walk.Current();
    const bool candidate = !entry->ExistsOnDisk(false) && IsRestorable(entry);
    // Only a candidate can put the scan to sleep. With a mark of 20 and 21 entries queued, the
    // walk still passes over files that exist or cannot be restored, and stops at the next one
    // that can.
    const bool sleep = candidate && queue_.size() > LowWaterMark();
    // Despite its name, a true IsEntryBusy is what lets a restore go ahead here; TryRestore and
    // ProcessQueue read it the same way.
    if (candidate && !sleep && transfer_->IsEntryBusy(entry)) TryRestore(entry);
    if (sleep || scheduler.CountPollAndYield()) {
      // The tree may change while the scan waits: the entry and its folders
      // are held weakly and checked before the scan reads them again.
      const FileEntryChain chain(entry);
      // The sleep lasts until ProcessQueue wakes the task, whereas the plain suspension only gives
      // the core thread a turn in a long walk.
      if (sleep) {
        co_await CoTask::Sleep();
      } else {
        co_await std::suspend_always{};
      }
      const FileEntryChain::State state = chain.Check();
      // With a folder above the entry gone, the walk has lost its place in the tree, so the scan
      // ends instead of going on from there.
      if (state == FileEntryChain::State::kFolderGone) co_return;
      if (state == FileEntryChain::State::kEntryGone) {
        walk.SkipCurrent();
        continue;
      }
      // Woken from the sleep: the same entry again.
      if (sleep) continue;
    }
    walk.Next();
  }
}

// True tells the caller to leave the file to the archive, even when the queue had no room. The
// queue lookup comes before ArchiveHolds, so offering a queued entry again costs no archive
// search.
bool ArchiveTorrentsQueue::TryRestore(SyncFileEntry* entry) {
  if (entry == nullptr || entry->GetType() != SyncFileEntry::kTypeFile) return false;
  if (!IsRestorable(entry)) return false;
  if (!transfer_->IsEntryBusy(entry)) return false;
  const auto queued = queue_.find(entry);
  if (queued != queue_.end()) {
    if (queued->second.IsValid()) return true;
    // Another entry died at this address: this one is new to the queue.
    queue_.erase(queued);
  }
  if (!ArchiveHolds(entry)) return false;
  const SyncFileEntry::PathFmt path = entry->GetPathFmt();
  LogDebug(LogCategory::kCore, "ARCHIVE[%R]: will try to restore file from archive %O",
           &transfer_->GetLogTag(), Obj(path));
  const int64_t capacity = transfer_->SettingsLevel().GetInt(TransferSettings::kArchiveQueueSize);
  if (static_cast<int64_t>(queue_.size()) < capacity) {
    queue_.emplace(entry, FileEntryWeakPtr(entry));
    // Runs at once, so the entry may already have left the queue when TryRestore returns true.
    ProcessQueue();
  } else {
    // The entry itself is not remembered; the scan armed here will come across it again in the
    // tree.
    ScheduleScan("TryRestore - queue is full");
  }
  return true;
}

// Makes one pass over the queue, taking out each entry it reaches. False is returned only where
// the transfer cannot load archive torrents, and then the process task has been armed and the
// queue is untouched.
bool ArchiveTorrentsQueue::ProcessQueue() {
  if (queue_.empty() || !transfer_->CanStartNewDownloads()) return true;
  if (!transfer_->CanLoadTorrents(BaseTorrentFile::kKindArchive)) {
    processTask_->Schedule("ArchiveTorrentsQueue::ProcessQueue - transfer can't start new downloads");
    return false;
  }
  const std::shared_ptr<SyncFilesController> controller = transfer_->filesController;
  if (controller == nullptr) return true;
  const ByteVector* tag = &transfer_->GetLogTag();
  const bool nested = transfer_->HasNestedFolders();
  const int64_t maxTorrents =
      transfer_->SettingsLevel().GetInt(TransferSettings::kArchiveMaxTorrents);
  // Entries that must be kept are gathered aside: putting them back into the map during the loop
  // could rehash it and invalidate the iterator, or make the loop meet them again.
  std::vector<FileEntryWeakPtr> handBack;
  std::vector<FileEntryWeakPtr> waiting;
  for (auto it = queue_.begin(); it != queue_.end();) {
    // The count is read anew in each round, because the loads in this loop can raise it. Stopping
    // here leaves the remaining entries queued for the scheduled run.
    const TorrentController* torrents = controller->GetTorrentController();
    const uint64_t loaded = torrents != nullptr ? torrents->GetArchiveTorrentCount() : 0;
    if (maxTorrents < static_cast<int64_t>(loaded)) {
      processTask_->Schedule("ArchiveTorrentsQueue::ProcessQueue - max archive torrents");
      break;
    }
    // The pointer is read before the erase, which destroys the weak reference it comes from.
    SyncFileEntry* entry = it->second.Get();
    it = queue_.erase(it);
    // Left the tree while it waited.
    if (entry == nullptr) continue;
    if (nested && transfer_->HasTorrentForOtherEntry(entry)) {
      transfer_->SetDownloadFailed(entry);
      continue;
    }
    const SyncFileEntry::PathFmt path = entry->GetFullPathFmt();
    const std::vector<std::shared_ptr<BaseTorrentFile>> found =
        torrents != nullptr ? torrents->FindTorrentsByPath(entry->GetFullPath())
                            : std::vector<std::shared_ptr<BaseTorrentFile>>();
    // A torrent that is not deleted already deals with this path, so the entry is dropped without
    // being handed back.
    if (std::any_of(found.begin(), found.end(),
                    [](const auto& torrent) { return !torrent->IsDeleted(); })) {
      LogDebug(LogCategory::kCore, "ARCHIVE[%R]: Skip file %O, regular torrent found", tag,
               Obj(path));
      continue;
    }
    if (!transfer_->IsEntryBusy(entry)) {
      LogDebug(LogCategory::kCore, "ARCHIVE[%R]: Skip file %O, can't start download", tag,
               Obj(path));
      continue;
    }
    // A torrent removed when the entry changed stays registered until its
    // last disk job ends; it fetches nothing, and the peers dropped the
    // file once the queue took it: the file waits here for it to go.
    if (!found.empty()) {
      LogDebug(LogCategory::kCore, "ARCHIVE[%R]: File %O waits for its removed torrent to go", tag,
               Obj(path));
      waiting.emplace_back(entry);
      continue;
    }
    // Asked again although TryRestore has checked it, since the archive may have lost the copy
    // while the entry waited.
    if (!ArchiveHolds(entry)) {
      LogDebug(LogCategory::kCore, "ARCHIVE[%R]: Skip file %O, not found in trash", tag, Obj(path));
      handBack.emplace_back(entry);
      continue;
    }
    const bool hashed = !entry->IsHashEmpty();
    // Hash and rename time are copied before the load, so the log lines after it need not read the
    // entry again.
    const ByteVector hash = entry->GetHashVector();
    const uint64_t otime = entry->GetRenameInfo().second;
    if (hashed) {
      LogDebug(LogCategory::kCore,
               "ARCHIVE[%R]: Found file %O with hash %O in trash, will try to load torrent", tag,
               Obj(path), Obj(hash));
    } else {
      LogDebug(LogCategory::kCore,
               "ARCHIVE[%R]: Found file %O with ot %Lu in trash, will try to load torrent", tag,
               Obj(path), otime);
    }
    const SyncFilesController::TorrentAnswer answer =
        controller->LoadTorrentForEntry(entry, BaseTorrentFile::kKindArchive);
    const bool loaded_ok = answer.code == SE_NO_ERROR && answer.torrent != nullptr;
    if (hashed) {
      LogDebug(LogCategory::kCore, "ARCHIVE[%R]: %s torrent for file %O with hash %O%s", tag,
               loaded_ok ? "Loaded" : "Failed to init", Obj(path), Obj(hash),
               loaded_ok ? ", file will be moved from trash" : " to restore from trash, skipping");
    } else {
      LogDebug(LogCategory::kCore, "ARCHIVE[%R]: %s torrent for file %O with ot %Lu%s", tag,
               loaded_ok ? "Loaded" : "Failed to init", Obj(path), otime,
               loaded_ok ? ", file will be moved from trash" : " to restore from trash, skipping");
    }
  }
  for (const FileEntryWeakPtr& ref : waiting) {
    if (SyncFileEntry* entry = ref.Get(); entry != nullptr) queue_.emplace(entry, ref);
  }
  if (!waiting.empty()) {
    processTask_->Schedule("ArchiveTorrentsQueue::ProcessQueue - a removed torrent holds the path");
  }
  if (!handBack.empty()) {
    const uint64_t transferId = transfer_->transferId;
    std::weak_ptr<SyncFilesController> tree = controller;
    // Runs later on the message thread, when the transfer may be gone. It therefore carries the
    // transfer's id and looks it up again, and holds the controller weakly so as not to keep an
    // unloaded tree alive.
    PostFunctionToMessageThread([transferId, tree, handBack = std::move(handBack)] {
      SyncManager* manager = SyncManager::Instance();
      BaseTransfer* transfer =
          manager != nullptr ? manager->FindTransferPosition(transferId, nullptr) : nullptr;
      if (transfer == nullptr) return;
      // The entries live in that controller's tree: after an unload they
      // name nothing.
      const std::shared_ptr<SyncFilesController> held = tree.lock();
      if (held == nullptr || held != transfer->filesController) return;
      for (const FileEntryWeakPtr& ref : handBack) {
        if (SyncFileEntry* entry = ref.Get(); entry != nullptr) transfer->RequestEntryDownload(entry);
      }
    });
  }
  // Entries put back as waiting count here too, so a queue full of them does not wake the scan.
  if (queue_.size() < LowWaterMark() && scanTask_ != nullptr && scanTask_->IsSleeping()) {
    scanTask_->WakeUp();
  }
  return true;
}

// The finished download may have made room under the archive torrent limit, so queued entries get
// another try. Which entry finished does not matter.
void ArchiveTorrentsQueue::OnDownloadFinished(SyncFileEntry*) { ProcessQueue(); }
