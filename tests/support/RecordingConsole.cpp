/*
 * Wires a ManagedClient and an MCActionsHandler to callbacks that store JSON text in two vectors
 * guarded by one mutex. Send parses a request and hands it to the handler, on the core thread if
 * there is one, otherwise on the calling thread. Replies may arrive later from other threads, so
 * Ask clears the record, sends, and waits before it reads.
 */
#include "support/RecordingConsole.h"

#include "core/CoreLock.h"
#include "core/RunContext.h"
#include "core/TransferSettings.h"
#include "fs/DiskIO.h"
#include "fs/WorkerPool.h"
#include "orx/ManagedClient.h"
#include "orx/actions/MCActionsHandler.h"
#include "support/RunningMessageThread.h"
#include "support/WaitFor.h"
#include "util/BencodedDict.h"

RecordingConsole::RecordingConsole(Pools pools) : context_(std::make_shared<RunContext>()) {
  context_->settings = std::make_shared<TransferSettings>(context_->settings.Get());
  int64_t driveId = 0;
  uint32_t completionQueueId = 0;
  if (pools == Pools::kRunning) {
    workers_ = std::make_shared<WorkerPool>("workers", 2);
    diskIO_ = std::make_shared<DiskIO>(context_);
    context_->workers = workers_;
    context_->diskIO = diskIO_;
    driveId = diskIO_->CreateDriveId(1, false);
    // The core thread makes the completion queue as it starts.
    core_ = std::make_unique<RunningMessageThread>(context_);
    // The empty task returns once the core thread has run it, so the thread is past its start and
    // the completion queue read next exists.
    core_->RunAndWait([] {});
    completionQueueId = static_cast<uint32_t>(workers_->GetDefaultCompletionQueue());
  }
  client_ = std::make_shared<ManagedClient>(context_);
  client_->SetMessageSink([this](const BencodedDict& message) {
    std::lock_guard<std::mutex> lock(*mutex_);
    clientMessages_.push_back(message.AsEntity().ToJson());
  });
  handler_ =
      std::make_shared<MCActionsHandler>(client_, diskIO_, driveId, workers_, completionQueueId);
  handler_->SetReplySender([this](BencodedDict& reply) {
    std::lock_guard<std::mutex> lock(*mutex_);
    replies_.push_back(reply.AsEntity().ToJson());
  });
}

RecordingConsole::RecordingConsole(std::shared_ptr<DiskIO> diskIO, int64_t actionDriveId)
    : context_(std::make_shared<RunContext>()) {
  context_->settings = std::make_shared<TransferSettings>(context_->settings.Get());
  context_->diskIO = diskIO;
  client_ = std::make_shared<ManagedClient>(context_);
  client_->SetMessageSink([this](const BencodedDict& message) {
    std::lock_guard<std::mutex> lock(*mutex_);
    clientMessages_.push_back(message.AsEntity().ToJson());
  });
  // The empty weak pointer and queue 0 stand for "no worker pool" here, as in the other
  // constructor without pools.
  handler_ = std::make_shared<MCActionsHandler>(client_, diskIO, actionDriveId,
                                                std::weak_ptr<WorkerPool>(), 0);
  handler_->SetReplySender([this](BencodedDict& reply) {
    std::lock_guard<std::mutex> lock(*mutex_);
    replies_.push_back(reply.AsEntity().ToJson());
  });
}

// The threads stop first, since the callbacks they may run use this object's vectors and mutex.
// Then the handler goes before the client, under the core lock. Without a core thread the members'
// reverse order of declaration gives the same sequence.
RecordingConsole::~RecordingConsole() {
  if (core_) {
    core_->Stop();
    workers_->Stop();
    diskIO_->Stop();
    ScopedCoreLock lock;
    handler_.reset();
    client_.reset();
  }
}

std::vector<std::string> RecordingConsole::Replies() const {
  std::lock_guard<std::mutex> lock(*mutex_);
  return replies_;
}

std::vector<std::string> RecordingConsole::ClientMessages() const {
  std::lock_guard<std::mutex> lock(*mutex_);
  return clientMessages_;
}

void RecordingConsole::Clear() {
  std::lock_guard<std::mutex> lock(*mutex_);
  replies_.clear();
  clientMessages_.clear();
}

bool RecordingConsole::OnCore(std::function<void()> fn) {
  // False without a core thread, and fn is then not run.
  return core_ && core_->RunAndWait(std::move(fn));
}

void RecordingConsole::Send(const std::string& json) {
  BencEntity request = BencodedDict::FromJson(json.c_str());
  // Capturing the request by reference works because OnCore waits for the task, so this stack
  // frame outlives it. The handler is tested inside the task, as DropHandler may have reset it.
  auto deliver = [this, &request] {
    if (handler_) handler_->OnActionMessage(request.AsDict());
  };
  if (core_) {
    OnCore(deliver);
  } else {
    deliver();
  }
}

bool RecordingConsole::WaitForReplies(size_t count) const {
  return WaitFor([this, count] {
    std::lock_guard<std::mutex> lock(*mutex_);
    return replies_.size() >= count;
  });
}

std::string RecordingConsole::Ask(const std::string& json) {
  // Replies of earlier requests must go first, or the wait for one reply would end at once with an
  // old one.
  Clear();
  Send(json);
  if (!WaitForReplies(1)) return std::string();
  std::vector<std::string> replies = Replies();
  return replies.back();
}
