/*
 * Passes the pipe configuration's calls on to the one HttpMessageThread it creates and owns.
 */
#include "net/http/HttpMsgThreadConfig.h"

#include <utility>

#include "util/ThreadTimer.h"

HttpMsgThreadConfig::HttpMsgThreadConfig(std::shared_ptr<RunContext> context)
    : thread_(std::make_unique<HttpMessageThread>(std::move(context))) {}

HttpMsgThreadConfig::~HttpMsgThreadConfig() {
  // Runs before thread_ is destroyed, so the thread object still exists while it is being stopped.
  thread_->Stop();
}

bool HttpMsgThreadConfig::PostFunction(std::function<void()>&& function) {
  return thread_->Post(std::move(function));
}

bool HttpMsgThreadConfig::IsRunning() {
  return thread_->IsRunning();
}

void HttpMsgThreadConfig::AddTimer(std::shared_ptr<ThreadTimer> timer) {
  // The queue is the thread's own: other threads hand the timer over.
  if (thread_->IsOnThread()) {
    thread_->Timers().Add(std::move(timer));
    return;
  }
  HttpMessageThread* thread = thread_.get();
  // The queued task holds the timer weakly: one whose last owner lets go before the task runs is
  // skipped, not kept alive by the queue.
  std::weak_ptr<ThreadTimer> weak = timer;
  thread_->Post([thread, weak] {
    if (std::shared_ptr<ThreadTimer> live = weak.lock()) thread->Timers().Add(std::move(live));
  });
}

bool HttpMsgThreadConfig::IsOwnThread() {
  return thread_->IsOnThread();
}
