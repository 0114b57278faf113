#include "core/file-policy/FilePolicyApplyJob.h"

#include <chrono>
#include <map>
#include <optional>

#include "core/file-policy/FilePolicyCacheController.h"
#include "fs/FileEntryIterators.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/WorkerPool.h"
#include "logging/Log.h"
#include "util/CoUtil.h"

FilePolicyApplyJob::FilePolicyApplyJob(SyncFilesController& controller,
                                       FilePolicyCacheController& cache, WorkerPool& pool)
    : BaseEntryCoJob(controller), cache_(&cache), pool_(pool) {
  ResetToEntry(controller.GetRootEntry());
}

FilePolicyApplyJob::~FilePolicyApplyJob() {
  // A worker must never classify freed items.
  for (Batch& batch : batches_) {
    if (batch.result.valid()) batch.result.wait();
  }
  if (!cancelled_ && cache_ != nullptr) cache_->DetachApplyJob(this);
}

bool FilePolicyApplyJob::Batch::IsReady() const {
  return result.valid() && result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

void FilePolicyApplyJob::Batch::Reset() {
  std::future<void> done = std::move(result);
  items.clear();
  if (done.valid()) done.get();
}

bool FilePolicyApplyJob::HasQueueRoom(const SyncFilesController& controller) {
  return controller.GetCounter(static_cast<FCPriority>(FilePolicyCacheController::GetJobPriority(
             true))) < kMaxQueuedUrgentJobs;
}

int32_t FilePolicyApplyJob::GetFirstStep(SyncFilesController&) { return COMPLETE; }

QM_COROUTINE FilePolicyApplyJob::Task FilePolicyApplyJob::CoPerform(SyncFilesController&,
                                                                    CoUtil::Scheduler&) {
  // Never reached: the first step is COMPLETE.
  ASSERT_FAILED();
  co_return;
}

QM_COROUTINE FilePolicyApplyJob::Task FilePolicyApplyJob::CoComplete(
    SyncFilesController& controller, CoUtil::Scheduler& scheduler) {
  const ByteVector& tag = controller.GetShare().logTag;
  if (cancelled_) {
    LogDebug(LogCategory::kFiles, "FilePolicyApplyJob[%R]: cancelled", &tag);
    co_return;
  }
  std::map<int32_t, uint64_t> counts;
  bool ignoredChanged = false;
  bool selectionChanged = false;
  bool backPressure = false;
  const std::shared_ptr<FilePolicyCacheController> worker = cache_->MakeWorkerCopy();
  const char separator = controller.GetSeparator() == '\\' ? '\\' : '/';
  const int32_t threads = pool_.GetThreadCount();
  batches_.resize(threads > 0 ? static_cast<size_t>(threads) : 0);
  for (Batch& batch : batches_) batch.items.reserve(kBatchSize);
  SyncFileEntry::d_iterator walk(controller.GetRootEntry());
  bool walkOver = walk.Current() == nullptr;
  // Around a pause away from the walk: its place is held weakly, and an
  // entry or folder removed meanwhile is stepped over or ends the walk.
  const auto hold = [&walk, &walkOver] {
    return !walkOver && walk.Current() != nullptr
               ? std::optional<FileEntryChain>(std::in_place, walk.Current())
               : std::nullopt;
  };
  const auto resume = [&walk, &walkOver](const std::optional<FileEntryChain>& place) {
    if (!place) return;
    const FileEntryChain::State state = place->Check();
    if (state == FileEntryChain::State::kFolderGone) {
      walkOver = true;
    } else if (state == FileEntryChain::State::kEntryGone) {
      walk.SkipCurrent();
      if (walk.Current() == nullptr) walkOver = true;
    }
  };

  for (;;) {
    bool pending = false;
    for (Batch& batch : batches_) {
      if (batch.IsReady()) {
        batch.result.get();
        bool dropped = false;
        for (Item& item : batch.items) {
          if (cancelled_) {
            if (!dropped) LogDebug(LogCategory::kFiles, "FilePolicyApplyJob[%R]: cancelled", &tag);
            dropped = true;
            break;
          }
          SyncFileEntry* entry = item.entry.Get();
          if (item.kind == kFilePolicyInvalid || !cache_->IsPolicyEntry(entry)) continue;
          if (backPressure && !HasQueueRoom(controller)) {
            const std::optional<FileEntryChain> place = hold();
            co_await std::suspend_always{};
            resume(place);
            entry = item.entry.Get();
            if (entry == nullptr || cancelled_) continue;
          }
          const bool wasIgnored = entry->IsIgnored();
          const bool wasSelected = entry->IsSelectedForDownload();
          const bool wasPinned = entry->IsAlwaysSelectedSelf();
          const auto kind = static_cast<FilePolicyKind>(item.kind);
          cache_->ApplyKind(entry, kind, true, true);
          ++counts[kind];
          if (entry->IsIgnored() != wasIgnored) ignoredChanged = true;
          if ((!wasSelected && entry->IsSelectedForDownload()) ||
              (!wasPinned && entry->IsAlwaysSelectedSelf())) {
            selectionChanged = true;
          }
          if (kind != kFilePolicyPinning && wasPinned) backPressure = true;
          if (scheduler.CountPollAndYield()) {
            const std::optional<FileEntryChain> place = hold();
            co_await std::suspend_always{};
            resume(place);
          }
        }
        batch.items.clear();
      }
      if (!cancelled_ && batch.IsIdle() && !walkOver) {
        // Fill the batch from the walk, then hand it to a worker.
        while (batch.items.size() < kBatchSize && walk.Current() != nullptr) {
          SyncFileEntry* entry = walk.Current();
          if (cache_->IsPolicyEntry(entry)) {
            Item item;
            item.entry = FileEntryWeakPtr(entry);
            entry->GetPath(separator, item.path);
            item.mayHydrate = !entry->IsSelectedForDownload() && !entry->IsDehydrated();
            batch.items.push_back(std::move(item));
          }
          if (scheduler.CountPollAndYield()) {
            // The tree may change before the next pass.
            const FileEntryChain chain(entry);
            co_await std::suspend_always{};
            const FileEntryChain::State state = chain.Check();
            if (state == FileEntryChain::State::kFolderGone) {
              walkOver = true;
              break;
            }
            if (state == FileEntryChain::State::kEntryGone) {
              walk.SkipCurrent();
              continue;
            }
          }
          walk.Next();
        }
        if (walk.Current() == nullptr) walkOver = true;
        Batch* filling = &batch;
        batch.result = pool_.RunAsync([worker, filling] {
          for (Item& item : filling->items) {
            item.kind = worker->ClassifyPath(item.path, item.mayHydrate);
          }
        });
      }
      pending = pending || !batch.IsIdle();
    }
    const std::optional<FileEntryChain> place = hold();
    co_await std::suspend_always{};
    resume(place);
    if (!pending) break;
  }

  for (const auto& [kind, count] : counts) {
    LogDebug(LogCategory::kFiles, "FilePolicyApplyJob[%R]: %s: %t", &tag,
             FilePolicyCacheController::KindName(kind), count);
  }
  if (ignoredChanged || selectionChanged)
    controller.KickScheduledTask("FilePolicy updated entries state", true);
  if (ignoredChanged) controller.RequestRescan(false, "FilePolicy updated ignore state");
}
