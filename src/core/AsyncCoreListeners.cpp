/*
 * Passes core events on to listeners on worker threads, so that the core thread does not wait for
 * them. Core callbacks turn transfers and peers into snapshots, queue events that refer to these,
 * and arm the drain task. That task moves the whole queue into one worker job, and the job's
 * completion arms it again if more has arrived. Stop ends this cycle, waits for the running job
 * and delivers what is left on the calling thread.
 */
#include "core/AsyncCoreListeners.h"

#include <time.h>

#include <cerrno>
#include <utility>

#include "core/CoreLock.h"
#include "core/ScheduledTask.h"
#include "core/ScheduledTaskCallback.h"
#include "core/SyncManager.h"
#include "core/SyncPeer.h"
#include "fs/SyncFilesController.h"
#include "fs/Worker.h"
#include "fs/WorkerPool.h"
#include "logging/Log.h"
#include "transfer/BaseTransfer.h"
#include "transfer/TransferJob.h"
#include "util/JsonSerializer.h"
#include "util/string/Utf8.h"

// The delivery job of one batch. It runs the batch on a worker thread and is
// deleted on the core thread by the pool's completion pass, so the records
// are freed there.
class AsyncCoreListeners::InvokeAsyncEventsTask final : public Worker::Job {
 public:
  InvokeAsyncEventsTask(AsyncCoreListeners* owner, EventQueue events)
      : events_(std::move(events)), owner_(owner) {}
  // Lowering the count here rather than in Complete covers a job that was never run as well, so
  // Stop does not wait for it forever.
  ~InvokeAsyncEventsTask() override { --owner_->jobsInFlight_; }

  bool Execute() override {
    owner_->DispatchEvent(events_);
    return true;
  }
  bool Complete() override {
    owner_->OnJobCompleted();
    return true;
  }
  const char* GetName() const override { return "InvokeAsyncEventsTask"; }

 private:
  EventQueue events_;
  AsyncCoreListeners* owner_;
};

AsyncCoreListeners::AsyncCoreListeners(std::shared_ptr<WorkerPool> workerPool) {
  ListenerList<SyncCoreListener*>::Entry(this, "AsyncCoreListeners").Register();
  ScopedCoreLock lock;
  drainTask_ = std::make_shared<ScheduledTask>(
      1,
      std::make_unique<ScheduledTaskVoidCallback<AsyncCoreListeners,
                                                 &AsyncCoreListeners::OnDrainEventsQueueTask>>(
          this),
      "QueueEvents");
  workerPool_ = std::move(workerPool);
}

AsyncCoreListeners::~AsyncCoreListeners() {
  // Without Stop (a start that failed half-way) the registration goes here.
  ListenerList<SyncCoreListener*>::Entry::Unregister(this);
  listeners_.Clear();
  ScopedCoreLock lock;
  drainTask_.reset();
  workerPool_.reset();
  queue_.clear();
  transferInfos_.clear();
  peerInfos_.clear();
}

void AsyncCoreListeners::AddListener(AsyncListener* listener, const std::string& name) {
  listeners_.Add(ListenerList<AsyncListener*>::Entry(listener, name));
}

void AsyncCoreListeners::RemoveListener(AsyncListener* listener) {
  listeners_.Remove(listener);
}

// The order matters: unregistering and dropping the drain task keep new batches from starting, the
// wait lets the current one finish, and only then is the rest delivered, so events keep their
// order. The event of kind 1 comes last.
void AsyncCoreListeners::Stop() {
  AssertCoreLockNotHeld();
  {
    ScopedCoreLock lock;
    ListenerList<SyncCoreListener*>::Entry::Unregister(this);
    drainTask_.reset();
  }
  // The jobs complete on the core thread, which needs the lock this thread
  // does not hold.
  const timespec tenMilliseconds{0, 10 * 1000 * 1000};
  while (jobsInFlight_.load() != 0) {
    timespec left = tenMilliseconds;
    // An interrupted sleep goes on with the time left: after a signal at 4 ms, it sleeps the other
    // 6.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  }
  // Moved out under the lock but delivered after it is released, so listeners do not run with this
  // scope's core lock held.
  EventQueue rest;
  {
    ScopedCoreLock lock;
    rest = std::move(queue_);
    queue_.clear();
  }
  rest.push_back(std::make_unique<Event>(1));
  DispatchEvent(rest);
}

// Without a drain task, as after Stop has dropped it, the event is only stored.
void AsyncCoreListeners::EnqueueEvent(std::unique_ptr<Event> event) {
  queue_.push_back(std::move(event));
  if (drainTask_ != nullptr) drainTask_->Schedule("");
}

void AsyncCoreListeners::OnDrainEventsQueueTask() {
  // One batch at a time keeps batches in queue order: the pool may run jobs
  // on several threads at once. The job's completion arms the task again.
  if (queue_.empty() || jobsInFlight_.load() != 0) return;
  // Counted before the job exists, because the job's destructor takes it off again on every path.
  ++jobsInFlight_;
  // The exchange leaves an empty queue behind. Three events that arrive while this batch runs
  // collect there and go out together in the next one.
  std::unique_ptr<Worker::Job> job =
      std::make_unique<InvokeAsyncEventsTask>(this, std::exchange(queue_, EventQueue()));
  if (workerPool_ != nullptr) {
    workerPool_->Dispatch(job, static_cast<uint32_t>(workerPool_->GetDefaultCompletionQueue()));
  }
  // A stopped pool (or none) leaves the job here: it goes undelivered.
  job.reset();
}

// With nothing queued the task stays unarmed; the next EnqueueEvent arms it.
void AsyncCoreListeners::OnJobCompleted() {
  if (!queue_.empty() && drainTask_ != nullptr) drainTask_->Schedule("");
}

// Each event goes to the listeners before the next one is looked at. A kind outside 0 to
// kKindCount - 1 is fatal.
void AsyncCoreListeners::DispatchEvent(const EventQueue& events) {
  for (const std::unique_ptr<Event>& event : events) {
    if (event->kind < 0 || event->kind >= kKindCount) ASSERT_FATAL();
    listeners_.Notify([&event](AsyncListener* listener) { Deliver(listener, *event); });
  }
}

// Builds the key from bytes 12 to 19 of the id, with byte 12 lowest: if byte 12 is 1, byte 13 is 2
// and the others are 0, the key is 0x0201.
uint64_t AsyncCoreListeners::PeerKey(const PeerID& id) {
  uint64_t key = 0;
  for (int i = 19; i >= 12; --i) key = key << 8 | id.data()[i];
  return key;
}

AsyncCoreListeners::TransferInfoPtr AsyncCoreListeners::FindTransferInfo(uint64_t id) const {
  const auto found = transferInfos_.find(id);
  return found != transferInfos_.end() ? found->second : nullptr;
}

AsyncCoreListeners::PeerInfoPtr AsyncCoreListeners::FindPeerInfo(uint64_t key) const {
  const auto found = peerInfos_.find(key);
  return found != peerInfos_.end() ? found->second : nullptr;
}

// Returns the cached snapshot even if the transfer has changed since; callers that need current
// values use MakeTransferInfo.
AsyncCoreListeners::TransferInfoPtr AsyncCoreListeners::GetTransferInfo(BaseTransfer* transfer) {
  TransferInfoPtr found = FindTransferInfo(transfer->transferId);
  return found != nullptr ? found : MakeTransferInfo(transfer);
}

// Builds a new object and replaces the cache entry instead of changing the old one, which queued
// events may still share and a worker thread may be reading. Without a files controller, the root
// path, access and share fields keep their defaults.
AsyncCoreListeners::TransferInfoPtr AsyncCoreListeners::MakeTransferInfo(BaseTransfer* transfer) {
  auto info = std::make_shared<TransferInfo>();
  info->id = transfer->transferId;
  info->is_transfer_job = transfer->IsTransferJob();
  const auto* job = dynamic_cast<const TransferJob*>(transfer);
  if (info->is_transfer_job && job != nullptr) info->job_type = job->GetJobType();
  info->name = transfer->GetName();
  info->path = transfer->GetPath();
  info->metadata = transfer->eventMeta;
  const std::shared_ptr<SyncFilesController>& controller = transfer->filesController;
  if (controller != nullptr) {
    info->root_path = controller->GetFolderRootPath();
    info->root_path_utf8 = ToUtf8String(info->root_path);
    info->read_write = controller->strategy != nullptr && !controller->strategy->IsReadOnly();
    info->share_context = controller->GetSharePtr();
  }
  info->date_added = transfer->GetDateAdded();
  transferInfos_[info->id] = info;
  return info;
}

AsyncCoreListeners::PeerInfoPtr AsyncCoreListeners::GetPeerInfo(SyncPeer* peer) {
  PeerInfoPtr found = FindPeerInfo(PeerKey(peer->GetPeerID()));
  return found != nullptr ? found : MakePeerInfo(peer);
}

// Replaces the cached record as a whole, for the same reason as MakeTransferInfo.
AsyncCoreListeners::PeerInfoPtr AsyncCoreListeners::MakePeerInfo(SyncPeer* peer) {
  auto info = std::make_shared<PeerInfo>();
  info->peer_id = peer->GetPeerID();
  info->key = PeerKey(info->peer_id);
  info->peer_id_base32 = info->peer_id.ToBase32();
  info->peer_id_text = info->peer_id.ToString();
  info->name = peer->GetReportedName();
  info->name_utf8 = ToUtf8String(info->name);
  info->display_name = peer->GetName();
  info->display_name_utf8 = ToUtf8String(info->display_name);
  info->version = peer->GetPeerVersion().Packed();
  peerInfos_[info->key] = info;
  return info;
}

// An empty root path is left out, and so is the access of a transfer job of type 3. A read-only
// folder at /a gives path "/a" and access "RO".
ByteVector AsyncCoreListeners::TransferInfo::ToJson() const {
  JsonSerializer json{ByteVector()};
  json.BeginObject();
  if (!root_path_utf8.empty()) json.WriteString("path").WriteString(root_path_utf8);
  if (!(is_transfer_job && job_type == 3)) {
    json.WriteString("access").WriteString(read_write ? "RW" : "RO");
  }
  json.EndObject();
  return json.TakeText();
}

// Fills the caches with what exists already and queues a single event of kind 0 after that, with
// no separate event for each transfer.
void AsyncCoreListeners::OnCoreStarted() {
  coreStarted_ = true;
  SyncManager* manager = SyncManager::Instance();
  if (manager != nullptr) {
    for (BaseTransfer* transfer : manager->GetAllTransfers()) {
      GetTransferInfo(transfer);
      const std::shared_ptr<const FilesControllerListener::PeerList> peers = transfer->GetPeers();
      if (peers == nullptr) continue;
      for (const std::shared_ptr<SyncPeer>& peer : *peers) {
        if (FindPeerInfo(PeerKey(peer->GetPeerID())) == nullptr) MakePeerInfo(peer.get());
      }
    }
  }
  EnqueueEvent(std::make_unique<Event>(0));
}

void AsyncCoreListeners::OnTransferAdded(BaseTransfer* transfer) {
  // Transfers added before the start are skipped here; OnCoreStarted picks them up.
  if (coreStarted_) EnqueueEvent(std::make_unique<TransferEvent>(6, GetTransferInfo(transfer)));
}

void AsyncCoreListeners::OnTransferRemoved(BaseTransfer* transfer) {
  // The snapshot is fetched before the erase, and the event's shared pointer keeps it alive until
  // delivery. In the other order, GetTransferInfo would put a new record into the cache for a
  // transfer that is going away.
  EnqueueEvent(std::make_unique<TransferEvent>(7, GetTransferInfo(transfer)));
  transferInfos_.erase(transfer->transferId);
}

// Queues no event: later events carry the new snapshot, while those already queued keep the old
// one.
void AsyncCoreListeners::OnTransferInfoChanged(BaseTransfer* transfer) {
  MakeTransferInfo(transfer);
}

void AsyncCoreListeners::OnTransferPathChanged(BaseTransfer* transfer, int /*reason*/) {
  MakeTransferInfo(transfer);
}

void AsyncCoreListeners::OnPeerInfoChanged(BaseTransfer* transfer, SyncPeer* peer,
                                           bool /*flag*/) {
  // Refreshed before the event is queued, so the cache already holds the peer's new names by then.
  MakePeerInfo(peer);
  QueuePeerEvent(47, transfer, peer);
}
