#include "support/RunningMessageThread.h"

#include <chrono>
#include <future>
#include <utility>

#include "core/SyncMessageThread.h"

RunningMessageThread::RunningMessageThread(std::shared_ptr<RunContext> runContext) {
  SyncMessageThread::Instance().Start(thread_, std::move(runContext));
}

RunningMessageThread::~RunningMessageThread() {
  Stop();
}

void RunningMessageThread::Stop() {
  SyncMessageThread::Instance().Stop(thread_);
}

void RunPostedCoreMessages() {
  if (!SyncMessageThread::Exists()) return;
  SyncMessageThread& thread = SyncMessageThread::Instance();
  // Made but never started counts as not stopped: its thread id tells.
  if (thread.IsStopped() || thread.GetThreadId() == pthread_t{}) thread.PumpMessages();
}

bool RunningMessageThread::RunAndWait(std::function<void()> function) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ran = done->get_future();
  const bool posted = PostFunctionToMessageThread([function = std::move(function), done] {
    function();
    done->set_value();
  });
  return posted && ran.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
}
