#pragma once

#include <string>

#include "fs/Worker.h"
#include "gui/webui/desktop/BaseJSApi.h"
#include "util/BencEntity.h"

// A long action's work: the body runs on a disk I/O or worker thread, the
// completion on the core thread, which fires OnLongRunningTaskResult with
// {"value": {"task_id", "result"}} unless the core is shutting down. The
// subclass fills result() in its body or in CompleteTask.
class BaseJSApi::BaseLongRunningJsApiTask : public Worker::Job {
 public:
  BaseLongRunningJsApiTask();
  ~BaseLongRunningJsApiTask() override;

  bool Complete() override;
  // Core thread, just before the result event.
  virtual void CompleteTask() {}

  const std::string& GetTaskId() const { return taskId_; }
  const BencEntity& GetReply() const { return reply_; }

 protected:
  BencodedDict& result() { return *result_; }

 private:
  std::string taskId_;
  BencEntity reply_{BENC_DICT};
  BencodedDict* result_ = nullptr;
};
