#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class JobActivityMonitor;

namespace Worker {

// The unit of background work: made on some thread (as a rule the core
// thread), given a completion queue id, run on a pool's thread and completed
// on the thread that drains its completion queue. Held by one
// std::unique_ptr at a time, so one thread uses it at a time; the job monitor
// reads its name and description from the core thread while it runs.
//
// A job declares what it is doing as an activity number (JobActivityInfo)
// and reports to a JobActivityMonitor, held weakly: the monitor may go while
// jobs still exist, and reports to it then stop.
class Job {
 public:
  Job() = default;
  virtual ~Job() = default;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  // The work, on the pool's thread. True: finished, the job goes to its
  // completion queue. False: the job has passed itself on.
  virtual bool Execute() = 0;
  // The completion step, on the thread that drains the completion queue.
  // True: the queue destroys the job. False: the job lives on by itself.
  virtual bool Complete() = 0;
  virtual void SetCompletionQueueId(int32_t id) { completionQueueId_ = id; }
  // What the job is doing now, for the job monitor; empty by default.
  virtual std::string GetDescription() const { return std::string(); }
  // The demangled name of the job's class, computed once.
  virtual const char* GetName() const;

  // -1 until the pool or the owner sets it.
  int32_t GetCompletionQueueId() const { return completionQueueId_; }
  int32_t GetActivity() const { return activity_; }

  // Called by the owner before queueing. Activity 0 changes nothing. A job
  // with no activity or the generic one takes the new activity, and the
  // given monitor unless its own still lives. A job with another activity
  // keeps it: the generic activity or the same one silently, a different one
  // with the line "Attempt to change activity from %s(%d) to %s(%d)".
  void SetActivity(int32_t activity, const std::weak_ptr<JobActivityMonitor>& monitor);
  // The monitor, kept alive for the caller; empty when the job has no
  // activity or its monitor is gone.
  std::shared_ptr<JobActivityMonitor> GetActivityMonitor() const;

 private:
  int32_t completionQueueId_ = -1;
  int32_t activity_ = 0;
  std::weak_ptr<JobActivityMonitor> monitor_;
  mutable std::once_flag nameOnce_;
  mutable std::string name_;
};

}  // namespace Worker
