// The tree hash task, the pipeline of remote entries with its merge tree,
// and the controller's answers to changes of its settings.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/FolderKey.h"
#include "core/RunContext.h"
#include "core/SyncPeer.h"
#include "core/TransferSettings.h"
#include "core/TransferSettingsValue.h"
#include "fs/FilesControllerListener.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/Worker.h"
#include "fs/WorkerPool.h"
#include "fs/jobs/FileEntryJob.h"
#include "fs/jobs/ScheduledJob.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "util/StringSerializable.h"

namespace {

// The job-activity kind of taking in a merge's entries ("merging_tree").
constexpr int32_t kMergingTreeActivity = 3;

// Sets a re-entry flag for a scope; cleared on every way out.
class FlagScope {
 public:
  explicit FlagScope(bool& flag) : flag_(flag) { flag_ = true; }
  ~FlagScope() { flag_ = false; }
  FlagScope(const FlagScope&) = delete;
  FlagScope& operator=(const FlagScope&) = delete;

 private:
  bool& flag_;
};

template <typename T>
std::optional<T> TreeHashSettingOf(const TransferSettings::BaseVal* value) {
  const auto* typed = dynamic_cast<const TransferSettings::TypedVal<T>*>(value);
  if (typed == nullptr) return std::nullopt;
  return typed->GetValue();
}

// Checks the signatures of one part of a batch of remote entries on the
// worker pool, the parts of a batch on several workers at once; the
// completion of its last part hands the batch back to the controller on the
// core thread. The worker thread touches only its part of the batch's
// entries, the key and the share, and keeps what failed to itself until the
// completion.
class VerifyFileSignatureMessage final : public Worker::Job {
 public:
  VerifyFileSignatureMessage(std::shared_ptr<SyncFilesController> controller,
                             std::shared_ptr<SyncFilesController::RemoteFilesBatch> batch,
                             size_t begin, size_t end)
      : controller_(std::move(controller)),
        batch_(std::move(batch)),
        share_(controller_->GetSharePtr()),
        key_(share_->key),
        verifies_(share_->VerifiesEntries()),
        begin_(begin),
        end_(end) {}

  bool Execute() override {
    if (!verifies_) return true;
    for (size_t i = begin_; i < end_; ++i) {
      const SyncFileEntry& entry = *batch_->entries[i];
      if (share_->TakesRemoteEntry(entry, key_.get())) continue;
      failed_.push_back(i);
      if (const uint64_t count = controller_->unverifiedEntryLine.Count()) {
        const SyncFileEntry::AllFmt dump = entry.GetAllFmt(*share_);
        LogDebug(LogCategory::kFiles,
                 "FC[%R]: failed to verify signature of remote file \"%O\" (%t since the last "
                 "such line)",
                 &share_->logTag, Obj(dump), count);
      }
    }
    return true;
  }
  bool Complete() override {
    SyncFilesController::RemoteFilesBatch& batch = *batch_;
    for (const size_t i : failed_) {
      if (batch.verifiedBits.empty()) batch.verifiedBits.assign(batch.entries.size(), true);
      batch.verifiedBits[i] = false;
      batch.allVerified = false;
    }
    if (--batch.checksLeft > 0) return true;
    batch.ready = true;
    controller_->ProcessFilesFromRemote();
    return true;
  }
  const char* GetName() const override { return "VerifyFileSignatureMessage"; }
  std::string GetDescription() const override { return "Verifying metadata signature"; }

 private:
  std::shared_ptr<SyncFilesController> controller_;
  std::shared_ptr<SyncFilesController::RemoteFilesBatch> batch_;
  std::shared_ptr<ShareContext> share_;
  std::shared_ptr<FolderKey> key_;
  const bool verifies_;
  const size_t begin_;
  const size_t end_;
  std::vector<size_t> failed_;
};

}  // namespace

// ---- Tree hash

QM_COROUTINE SyncFilesController::ListUpdateCoroutine SyncFilesController::CalcTreeHash(
    CoUtil::Scheduler& scheduler) {
  // A hash of a tree that still misses remote changes would only make the
  // peers merge again.
  if (liveEntryJobs > 0 || !remoteFilesQueue.empty() || processingRemoteFiles ||
      MergeTreeHasEntries()) {
    treeHashTask->Schedule("postponed, processing remote files");
    co_return;
  }
  if (initialPeriodic) {
    treeHashTask->Schedule("postponed, initial scan");
    co_return;
  }
  LogDebug(LogCategory::kFiles, "FC[%R]: start calculating tree hash", &share_->logTag);
  SyncFileEntryTree& tree = *tree_;
  const ByteVector before = tree.GetCachedRootHash();
  co_await tree.CalcTreeHash(scheduler);
  // The marker while the tree changed during the run.
  const ByteVector after = tree.CalcEntryTreeHash(false);
  LogDebug(LogCategory::kFiles, "FC[%R]: end calculating tree hash - %B", &share_->logTag, &after);
  if (before != after) listener_->OnTreeHashUpdated();
}

void SyncFilesController::UpdateTreeHashTask() {
  const bool onDemand = IsMergeFullAvailability();
  if (tree_ != nullptr) tree_->SetMergeFullAvailability(onDemand);
  treeHashTask.reset();
  if (onDemand) return;
  treeHashTask = std::make_unique<ListUpdateTask>(
      [this] { return GetSettings().GetInt(TransferSettings::kTreeHashCalcInterval); },
      [this](CoUtil::Scheduler& scheduler) { return CalcTreeHash(scheduler); },
      "SyncFilesController::CalcTreeHash");
}

void SyncFilesController::RestartTreeHashTask() {
  if (treeHashTask == nullptr) return;
  treeHashTask.reset();
  UpdateTreeHashTask();
}

void SyncFilesController::CalcTreeHashNow(const char* reason) {
  if (treeHashTask != nullptr) treeHashTask->ForceRun(reason);
}

bool SyncFilesController::IsMergeFullAvailability() const {
  return GetSettings().GetBool(TransferSettings::kMergeFullAvailability);
}

// ---- Remote entries

void SyncFilesController::OnFilesFromRemote(std::vector<std::unique_ptr<SyncFileEntry>> files,
                                            const std::shared_ptr<SyncPeer>& mergePeer,
                                            const SockAddr& address) {
  // A merge may finish before the folder is loaded or after it began to
  // unload; the peer sends the entries again with its next merge.
  if (!initialized || stopped_.load()) {
    LogDebug(LogCategory::kFiles, "FC[%R]: dropped %z files from remote (%A), folder is %s",
             &share_->logTag, files.size(), &address,
             initialized ? "shutting down" : "not initialized");
    if (mergePeer != nullptr) mergePeer->SetFullMergeRequired(true);
    return;
  }
  LogDebug(LogCategory::kFiles, "FC[%R]: got %z files from remote (%A)", &share_->logTag,
           files.size(), &address);
  if (checkMutexTask != nullptr) checkMutexTask->GetTask().Schedule("files from remote");
  if (files.empty()) return;
  const std::shared_ptr<SyncFilesController> self = weak_from_this().lock();
  const std::shared_ptr<WorkerPool> workers = runContext ? runContext->workers.lock() : nullptr;
  if (self == nullptr || workers == nullptr) {
    LogDebug(LogCategory::kFiles, "FC[%R]: no worker pool to verify files from remote, dropped",
             &share_->logTag);
    if (mergePeer != nullptr) mergePeer->SetFullMergeRequired(true);
    return;
  }
  auto batch = std::make_shared<RemoteFilesBatch>();
  batch->mergePeer = mergePeer;
  batch->entries = std::move(files);
  batch->allVerified = true;
  remoteFilesQueue.push_back(batch);
  // The parts are checked side by side: one worker checking a whole batch
  // of a thousand signatures held the merge's next message back for about
  // 80 ms.
  const size_t count = batch->entries.size();
  for (size_t begin = 0; begin < count; begin += kSignatureCheckPart) {
    ++batch->checksLeft;
    auto job = std::make_unique<VerifyFileSignatureMessage>(
        self, batch, begin, std::min(count, begin + kSignatureCheckPart));
    job->SetCompletionQueueId(workers->GetDefaultCompletionQueue());
    job->SetActivity(kMergingTreeActivity, jobActivityMonitor);
    workers->AddJob(std::move(job));
  }
  currentMergePeer = mergePeer;
  mergeInProgress = true;
}

std::unique_ptr<BaseEntryJob> SyncFilesController::MakeFileEntryJob(
    SyncFileEntry& entry, const std::shared_ptr<SyncPeer>& peer) {
  // The job takes its own copy of a detached entry.
  return std::make_unique<FileEntryJob>(*this, &entry, peer);
}

void SyncFilesController::QueueRemoteEntryJob(SyncFileEntry& entry,
                                              const std::shared_ptr<SyncPeer>& peer) {
  QueueJobParams params;
  params.dispatchMode = 1;
  QueueJob(kMergingTreeActivity, MakeFileEntryJob(entry, peer), params);
}

void SyncFilesController::ProcessFilesFromRemote() {
  if (stopped_.load() || processingRemoteFiles || pendingStrategyChanges > 0) return;
  {
    const FlagScope processing(processingRemoteFiles);
    const size_t queuedBefore = remoteFilesQueue.size();
    while (liveEntryJobs <= kMaxLiveEntryJobs && !remoteFilesQueue.empty()) {
      const std::shared_ptr<RemoteFilesBatch> batch = remoteFilesQueue.front();
      // Later batches wait behind one still being checked.
      if (!batch->ready) break;
      CheckRemainingMergeFiles(true);
      if (liveEntryJobs > kMaxLiveEntryJobs) break;
      remoteFilesQueue.pop_front();
      if (batch->allVerified) {
        for (const std::unique_ptr<SyncFileEntry>& entry : batch->entries) {
          QueueRemoteEntryJob(*entry, batch->mergePeer);
        }
        continue;
      }
      // One bad signature drops the whole batch: the good entries come
      // again with a later merge.
      const SyncFileEntry* firstRefused = nullptr;
      uint64_t refused = 0;
      for (size_t i = 0; i < batch->entries.size(); ++i) {
        if (i < batch->verifiedBits.size() && !batch->verifiedBits[i]) {
          if (firstRefused == nullptr) firstRefused = batch->entries[i].get();
          ++refused;
          listener_->OnBadFileSignature(batch->entries[i].get(), batch->mergePeer);
        }
      }
      LogRefusedChanges(firstRefused, refused, batch->mergePeer.get());
    }
    if (remoteFilesQueue.size() != queuedBefore) {
      QueueJob(kMergingTreeActivity, nullptr, QueueJobParams());
      if (remoteFilesQueue.size() <= kMergeResumeQueueLength) listener_->OnExclusiveMergeResumed();
    }
  }
  // Jobs that ended inside the dispatch above found processing under way:
  // entries waiting for a folder they brought are restored now.
  CheckRemainingMergeFiles(false);
  ReportMergeIfIdle();
  CheckRemoteQueueDrained();
}

void SyncFilesController::LogRefusedChanges(const SyncFileEntry* first, uint64_t count,
                                            const SyncPeer* peer) {
  refusedChangesUnlogged_ += count;
  const int64_t now = CachedMonotonicSeconds();
  if (first == nullptr ||
      (refusedChangesLogTime_ != 0 && now - refusedChangesLogTime_ < kRefusedChangesLogSeconds)) {
    return;
  }
  uint32_t shortId = 0;
  if (peer != nullptr) {
    const PeerID& id = peer->GetPeerID();
    shortId = (static_cast<uint32_t>(id.data()[18]) << 8) | id.data()[19];
  }
  const SyncFileEntry::PathFmt path = first->GetPathFmt();
  LogMessage(LogCategory::kFiles,
             "FC[%R]: [%04X] refused changes not signed with the folder's read-write key: %O and "
             "%Lu more since the last such line",
             &share_->logTag, shortId, Obj(path), refusedChangesUnlogged_ - 1);
  refusedChangesLogTime_ = now;
  refusedChangesUnlogged_ = 0;
}

void SyncFilesController::ReportMergeIfIdle() {
  if (liveEntryJobs > 0) return;
  if (liveEntryJobs < 0) ASSERT_FAILED();
  if (remoteFilesQueue.empty() && !processingRemoteFiles && !MergeTreeHasEntries()) {
    listener_->OnExclusiveMergeFinished();
  }
}

bool SyncFilesController::MergeTreeHasEntries() const {
  return mergeTree_ != nullptr && !mergeTree_->GetRoot().GetChildren().IsEmpty();
}

int32_t SyncFilesController::RestoreFromMergeTree(int32_t budget) {
  // Each frame: a merge-tree folder whose path the folder tree holds, that
  // folder's entry there, and the next child to look at.
  struct Frame {
    SyncFileEntry* node;
    SyncFileEntry* local;
    uint32_t next;
  };
  std::vector<Frame> stack{Frame{&mergeTree_->GetRoot(), &tree_->GetRoot(), 0}};
  // Placeholders that may be left empty, children before their folders.
  std::vector<SyncFileEntry*> prune;
  int32_t handed = 0;
  while (!stack.empty()) {
    Frame& frame = stack.back();
    const FileEntryArray& children = frame.node->GetChildren();
    if (frame.next >= children.Size()) {
      if (stack.size() > 1) prune.push_back(frame.node);
      stack.pop_back();
      continue;
    }
    if (budget <= 0 && liveEntryJobs > kMaxLiveEntryJobs) break;
    SyncFileEntry* child = children.At(frame.next++);
    if (!SyncFileEntryTree::IsStub(*child)) {
      // A detached copy keeps the node's path below the folder root.
      SyncFileEntry copy(*child);
      QueueRemoteEntryJob(copy, currentMergePeer);
      mergeTree_->ConvertToStub(child);
      ++handed;
      --budget;
    }
    if (child->GetChildren().IsEmpty()) {
      prune.push_back(child);
      continue;
    }
    const FileEntryArray* localChildren = frame.local->GetChildrenArray();
    SyncFileEntry* local =
        localChildren != nullptr ? localChildren->Find(child->GetName()) : nullptr;
    if (local != nullptr) stack.push_back(Frame{child, local, 0});
  }
  for (SyncFileEntry* node : prune) {
    if (SyncFileEntryTree::IsStub(*node) && node->GetChildren().IsEmpty()) {
      mergeTree_->RemoveEntry(node);
    }
  }
  return handed;
}

void SyncFilesController::CheckRemainingMergeFiles(bool force) {
  if (!force && (liveEntryJobs > 0 || processingRemoteFiles || !remoteFilesQueue.empty())) return;
  if (stopped_.load() || restoringMergeTree || !MergeTreeHasEntries()) return;
  const FlagScope restoring(restoringMergeTree);
  const int32_t handed = RestoreFromMergeTree(force ? kMergeRestoreBudget : 0);
  if (handed > 0) QueueJob(kMergingTreeActivity, nullptr, QueueJobParams());
  const int32_t remaining = static_cast<int32_t>(mergeTree_->GetEntryCount()) - 1;
  LogDebug(LogCategory::kFiles, "FC[%R]: restored %d items from merge tree, %d remaining",
           &share_->logTag, handed, remaining);
  if (mergeInProgress || liveEntryJobs != 0 || !remoteFilesQueue.empty() ||
      !MergeTreeHasEntries()) {
    return;
  }
  // The parents of what is left never arrived: the next merge with the peer
  // is a full one, which brings them again.
  LogDebug(LogCategory::kFiles, "FC[%R]: flushing merge tree with %d remaining files",
           &share_->logTag, remaining);
  ResetMergeTree();
  if (currentMergePeer != nullptr) currentMergePeer->SetFullMergeRequired(true);
}

void SyncFilesController::ResetMergeTree() {
  mergeTree_ = MakeEntryTree();
}

void SyncFilesController::OnEntryJobDestroyed() {
  --liveEntryJobs;
  if (stopped_.load()) return;
  CheckRemainingMergeFiles(false);
  ProcessFilesFromRemote();
  ReportMergeIfIdle();
  CheckRemoteQueueDrained();
}

void SyncFilesController::CheckRemoteQueueDrained() {
  if (mergeInProgress || liveEntryJobs >= 1 || !remoteFilesQueue.empty() || processingRemoteFiles ||
      MergeTreeHasEntries()) {
    return;
  }
  if (currentMergePeer != nullptr && currentMergePeer->HasFellBackToFullMerge() &&
      GetSettings().GetInt(TransferSettings::kMergeFull) == 0) {
    LogDebug(LogCategory::kFiles,
             "FC[%R]: last merge was a fallback from fast to full, need to recalc fast merge list",
             &share_->logTag);
    tree_->RecalcFastMergeList();
  }
  currentMergePeer.reset();
}

void SyncFilesController::OnMergeFinished() {
  mergeInProgress = false;
  CheckRemainingMergeFiles(false);
  CheckRemoteQueueDrained();
}

bool SyncFilesController::IsRemoteQueueIdle() const {
  if (liveEntryJobs < 1 && remoteFilesQueue.empty() && !processingRemoteFiles &&
      !MergeTreeHasEntries()) {
    return true;
  }
  return !GetSettings().GetBool(TransferSettings::kMergeBlocksDownloads);
}

uint64_t SyncFilesController::GetPendingRemoteEntryCount() const {
  uint64_t count = liveEntryJobs > 0 ? static_cast<uint64_t>(liveEntryJobs) : 0;
  for (const std::shared_ptr<RemoteFilesBatch>& batch : remoteFilesQueue) {
    count += batch->entries.size();
  }
  return count;
}

void SyncFilesController::ResetRemotePipeline() {
  remoteFilesQueue.clear();
  mergeInProgress = false;
  ResetMergeTree();
}

// ---- Setting changes

void SyncFilesController::OnTransferSettingsChanged(uint64_t index,
                                                    const TransferSettings::BaseVal* newValue,
                                                    const TransferSettings::BaseVal* oldValue) {
  // Settings change on any thread.
  const ScopedCoreLock lock;
  // The next merge compares the new value, not the digest of the old one.
  if (newValue != nullptr && (newValue->GetFlags() & TS_FLAG_COMPARED) != 0) {
    share_->settingsDigest.clear();
  }
  if (OnDownloadSettingChanged(index, newValue, oldValue)) return;
  switch (index) {
    case TransferSettings::kOverwriteChanges:
      if (tree_ != nullptr && strategy != nullptr) {
        const int32_t mode = TreeHashSettingOf<int>(newValue).value_or(0);
        QueueMessage(
            [this, mode] {
              if (strategy != nullptr) strategy->SetOverwriteMode(mode);
            },
            5, false);
      }
      break;
    case TransferSettings::kScannerMinFileAge:
    case TransferSettings::kScannerMaxFileAge:
      OnScannerSettingsChanged(newValue, oldValue);
      break;
    case TransferSettings::kFsQueryFileId:
      OnFsQueryFileIdChanged(oldValue != nullptr ? TreeHashSettingOf<bool>(oldValue)
                                                 : std::nullopt);
      break;
    case TransferSettings::kFsEnableMeta:
      share_->metadataEnabled = TreeHashSettingOf<bool>(newValue).value_or(false);
      break;
    case TransferSettings::kMergeFullAvailability:
      UpdateTreeHashTask();
      break;
    case TransferSettings::kMergeFull:
      if (TreeHashSettingOf<int>(oldValue) == 1) {
        LogDebug(LogCategory::kFiles,
                 "FC[%R]: switching merge from always full to %d, need to recalc fast merge list",
                 &share_->logTag, TreeHashSettingOf<int>(newValue).value_or(0));
        if (tree_ != nullptr) tree_->RecalcFastMergeList();
      }
      break;
    case TransferSettings::kLowLevelIgnorelist:
    case TransferSettings::kCreateIgnorelist:
      OnIgnoreSettingChanged(index);
      break;
    case TransferSettings::kEnableFileSystemNotifications:
      OnNotifySettingChanged(index, newValue);
      break;
    case TransferSettings::kUseSynctrashFolder:
      OnUseSyncTrashFolderChanged(TreeHashSettingOf<bool>(newValue),
                                  TreeHashSettingOf<bool>(oldValue));
      break;
    default:
      break;
  }
}
