#include "posix/MainLoop.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "core/MainLoopCommand.h"
#include "core/SyncManager.h"
#include "util/ExitStatus.h"

namespace {

struct MainLoopMessage {
  uint32_t code;
  uint32_t commandId;
  void* argument;
};

// The queue: any thread appends under the mutex, the main thread takes the
// oldest message.
class MainLoopQueue {
 public:
  void Post(const MainLoopMessage& message) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      messages_.push_back(message);
    }
    wake_.notify_one();
  }

  MainLoopMessage Take() {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait(lock, [this] { return !messages_.empty(); });
    const MainLoopMessage message = messages_.front();
    messages_.pop_front();
    return message;
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<MainLoopMessage> messages_;
};

std::atomic<MainLoopQueue*> gQueue{nullptr};
std::atomic<bool> gShuttingDown{false};

bool PostCommand(uint32_t command, void* argument) {
  return PostMainLoopMessage(kMsgCommand, command, argument);
}

void PostQuit() {
  PostCommand(kCmdQuit, nullptr);
}

void QuitUnlessShuttingDown() {
  if (!IsShuttingDown()) RequestMainLoopQuit();
}

void HandleCommand(const MainLoopMessage& message) {
  if (message.commandId == kCmdQuit) QuitUnlessShuttingDown();
}

void Dispatch(const MainLoopMessage& message) {
  switch (message.code) {
    case kMsgCommand:
      HandleCommand(message);
      break;
    case kCmdQuit:
    case kMsgQuitRequest:
      QuitUnlessShuttingDown();
      break;
    default:
      break;
  }
}

}  // namespace

void CreateMainLoopQueue() {
  if (gQueue.load() == nullptr) gQueue.store(new MainLoopQueue());
  SetMainLoopPoster(PostCommand);
  SetQuitCommandPoster(PostQuit);
}

bool PostMainLoopMessage(uint32_t code, uint32_t commandId, void* argument) {
  MainLoopQueue* queue = gQueue.load();
  if (queue == nullptr) return false;
  queue->Post({code, commandId, argument});
  return true;
}

void RequestMainLoopQuit() {
  SetShuttingDown(true);
  PostMainLoopMessage(kMsgExitLoop, 0, nullptr);
}

bool IsShuttingDown() {
  return gShuttingDown.load();
}

void SetShuttingDown(bool value) {
  gShuttingDown.store(value);
}

int RunMainLoop() {
  MainLoopQueue* queue = gQueue.load();
  if (queue != nullptr) {
    for (MainLoopMessage message = queue->Take(); message.code != kMsgExitLoop;
         message = queue->Take()) {
      Dispatch(message);
    }
  }
  SyncManager::Destroy();
  const int status = ReportExitStatus();
  SetShuttingDown(false);
  return status;
}
