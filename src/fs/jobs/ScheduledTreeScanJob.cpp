#include "fs/jobs/ScheduledTreeScanJob.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "core/TransferSettings.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/jobs/FixFSErrorJob.h"
#include "fs/jobs/ForceFullIndexingJob.h"
#include "fs/jobs/RecheckLockedFilesJob.h"
#include "fs/jobs/SaveFileEntriesJob.h"
#include "fs/jobs/ScanTreeForFSEventsJob.h"
#include "logging/Log.h"

template <class T>
ScheduledTreeScanJob<T>::ScheduledTreeScanJob(SyncFilesController& controller, IntervalFn interval,
                                              const char* name)
    : ScheduledBaseCoTask(
          interval ? interval : IntervalFn([] { return -1; }),
          [this](CoUtil::Scheduler& scheduler) { return Scan(scheduler); }, name, kSliceMask),
      interval_(std::move(interval)),
      name_(name),
      controller_(controller) {}

template <class T>
ScheduledTreeScanJob<T>::~ScheduledTreeScanJob() = default;

template <class T>
void ScheduledTreeScanJob<T>::OnJobReleased() {
  if (outstandingJobs_ == 0) ASSERT_FATAL();
  --outstandingJobs_;
  if (IsSleeping() && T::CanQueueMore(outstandingJobs_, controller_)) WakeUp();
}

template <class T>
bool ScheduledTreeScanJob<T>::Queue(std::unique_ptr<T> job) {
  ++outstandingJobs_;
  job->callback = this;
  controller_.QueueEntryJob(std::move(job), T::GetQueueJobParams(controller_));
  // A job dropped while queueing was counted back already.
  return !T::CanQueueMore(outstandingJobs_, controller_);
}

template <class T>
bool ScheduledTreeScanJob<T>::QueueBatch(bool endsWalk) {
  if constexpr (T::kBatched) {
    std::vector<TreeEntryRef> batch = std::move(pendingEntries_);
    pendingEntries_.clear();
    return Queue(std::make_unique<T>(controller_, std::move(batch), endsWalk));
  }
  return false;
}

template <class T>
typename ScheduledTreeScanJob<T>::Task ScheduledTreeScanJob<T>::Scan(CoUtil::Scheduler& scheduler) {
  SyncFileEntry* root = controller_.GetRootEntry();
  if (root == nullptr) co_return;
  if constexpr (T::kBatched) T::OnWalkStarted(controller_, outstandingJobs_);
  SaveFileEntriesFilter saveFilter;
  SyncFileEntry::d_iterator walk(root, T::kBatched ? &saveFilter : nullptr);
  [[maybe_unused]] bool whole = true;
  while (walk.Current() != nullptr) {
    SyncFileEntry* entry = walk.Current();
    bool sleep = false;
    if (T::ShouldScanEntry(*entry)) {
      if constexpr (T::kBatched) {
        pendingEntries_.push_back(TreeEntryRef{FileEntryWeakPtr(entry), entry->GetRelativePath()});
        const int32_t limit =
            controller_.GetSettings().GetInt(TransferSettings::kDbSaveFilesCountLimit);
        // A negative limit reads as a huge one: a single job at the end.
        if (pendingEntries_.size() >= static_cast<uint32_t>(limit)) sleep = QueueBatch(false);
      } else {
        sleep = Queue(std::make_unique<T>(controller_, entry));
      }
    }
    const bool yield = scheduler.CountPollAndYield();
    if (sleep || yield) {
      // The tree may change before the walk resumes: the entry and its
      // folders are held weakly and checked before the walk reads them.
      const FileEntryChain chain(entry);
      if (sleep) co_await CoTask::Sleep{};
      if (yield) co_await std::suspend_always{};
      const FileEntryChain::State state = chain.Check();
      if (state == FileEntryChain::State::kFolderGone) {
        LogDebug(LogCategory::kFiles, "FC[%R]: %s: folders changed under the walk, stopped",
                 &controller_.GetShare().logTag, name_.c_str());
        // What is left of the walk's folders is visited by the next save.
        SyncFileEntry* survivor = chain.SurvivingFolder();
        SyncFileEntry* marked = survivor != nullptr ? survivor : root;
        saveFilter.Abandon();
        if (T::kBatched) marked->SetChildrenModified(true);
        whole = false;
        break;
      }
      if (state == FileEntryChain::State::kEntryGone) {
        walk.SkipCurrent();
        continue;
      }
    }
    walk.Next();
  }
  if constexpr (T::kBatched) {
    // Every batch before the last has been let go of by now: the walk slept
    // until it was.
    if (!pendingEntries_.empty() || (whole && T::WantsWalkEnd(controller_))) QueueBatch(whole);
  }
}

template class ScheduledTreeScanJob<SaveFileEntriesJob>;
template class ScheduledTreeScanJob<RecheckLockedFilesJob>;
template class ScheduledTreeScanJob<ScanTreeForFSEventsJob>;
template class ScheduledTreeScanJob<ForceFullIndexingJob>;
template class ScheduledTreeScanJob<FixFSErrorJob>;

bool SaveFileEntriesFilter::Accept(SyncFileEntry* /*entry*/) {
  return true;
}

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
