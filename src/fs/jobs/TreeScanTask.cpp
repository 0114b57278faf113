#include "fs/jobs/TreeScanTask.h"

#include <algorithm>
#include <utility>

#include "fs/FileEntryIterators.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "logging/Log.h"

TreeScanTask::TreeScanTask(std::shared_ptr<SyncFilesController> controller, EntryFn onEntry,
                           const char* name, bool stopOnShutdown)
    : ScheduledBaseCoTask([this](CoUtil::Scheduler& scheduler) { return Scan(scheduler); }, name,
                          kSliceMask),
      controller_(std::move(controller)),
      onEntry_(std::move(onEntry)),
      name_(name),
      stopOnShutdown_(stopOnShutdown) {
  ForceRun("Init");
}

TreeScanTask::~TreeScanTask() {
  if (!finished_) ASSERT_FATAL();
}

std::vector<std::shared_ptr<TreeScanTask>>& TreeScanTask::List() {
  // Never destroyed: tasks still walking at exit cannot be finished then,
  // and the loop they are polled by is gone.
  static auto* list = new std::vector<std::shared_ptr<TreeScanTask>>();
  return *list;
}

std::weak_ptr<TreeScanTask> TreeScanTask::Register(std::unique_ptr<TreeScanTask> task) {
  std::shared_ptr<TreeScanTask> owned(std::move(task));
  List().push_back(owned);
  return owned;
}

void TreeScanTask::PruneFinished() {
  std::vector<std::shared_ptr<TreeScanTask>>& list = List();
  // Moved out first: a task's destructor must not run while the list is
  // being rearranged.
  std::vector<std::shared_ptr<TreeScanTask>> done;
  auto firstDone = std::stable_partition(list.begin(), list.end(),
                                         [](const auto& task) { return !task->finished_; });
  std::move(firstDone, list.end(), std::back_inserter(done));
  list.erase(firstDone, list.end());
}

bool TreeScanTask::IsTransferShuttingDown() const {
  return finished_ ? shutDownAtEnd_ : ShuttingDown();
}

bool TreeScanTask::ShuttingDown() const {
  return stopOnShutdown_ && controller_ != nullptr && controller_->IsStopped();
}

void TreeScanTask::ProcessEntry(SyncFileEntry* entry) {
  if (!onEntry_) ASSERT_FATAL();
  onEntry_(entry);
}

void TreeScanTask::LogWalk(const char* what) const {
  LogDebug(LogCategory::kFiles, "%s[%R]: %s", name_.c_str(), &controller_->GetShare().logTag, what);
}

TreeScanTask::Task TreeScanTask::Scan(CoUtil::Scheduler& scheduler) {
  SyncFilesController* controller = controller_.get();
  if (controller == nullptr || !controller->databaseLoaded) {
    if (controller != nullptr) LogWalk("Files are not loaded");
  } else {
    SyncFileEntry::d_iterator walk(controller->GetRootEntry());
    while (walk.Current() != nullptr) {
      if (cancelled_) {
        LogWalk("Cancelled");
        break;
      }
      if (ShuttingDown()) {
        LogWalk("Transfer is shutting down");
        Cancel();
        break;
      }
      SyncFileEntry* entry = walk.Current();
      if (ShouldProcess(entry)) ProcessEntry(entry);
      if (scheduler.CountPollAndYield()) {
        // The tree may change before the next pass: the entry and its
        // folders are held weakly and checked before the walk reads them.
        const FileEntryChain chain(entry);
        co_await std::suspend_always{};
        const FileEntryChain::State state = chain.Check();
        if (state == FileEntryChain::State::kFolderGone) {
          LogWalk("Folders changed under the walk, stopped");
          break;
        }
        if (state == FileEntryChain::State::kEntryGone) {
          walk.SkipCurrent();
          continue;
        }
      }
      walk.Next();
    }
  }
  OnFinished();
  finished_ = true;
  // The list keeps a finished task until a later tick prunes it, which a
  // shutdown may never reach: the folder's controller must not stay behind
  // with it.
  shutDownAtEnd_ = ShuttingDown();
  controller_.reset();
}
