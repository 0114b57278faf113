#pragma once

#include <memory>

#include "fs/WorkCompleter.h"
#include "fs/Worker.h"

// The host-name resolver: one worker thread of its own ("dns"), on which its
// look-up jobs run, and the completer of those jobs, whose completion queue
// the core thread registers at its start and drains on every pass. The
// core's run context holds it by shared pointer.
//
// Threads: AddJob from any thread; the owner destroys it, which stops and
// joins the thread.
class DnsResolver : public WorkCompleter {
 public:
  DnsResolver();
  ~DnsResolver() override;

  // Queues a look-up job with the resolver's default completion queue.
  void AddJob(std::unique_ptr<Worker::Job> job);
  Worker& GetWorker() { return worker_; }

 private:
  Worker worker_;
};
