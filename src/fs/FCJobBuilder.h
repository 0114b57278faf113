#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "fs/SyncFilesController.h"
#include "fs/jobs/BaseEntryJob.h"
#include "fs/jobs/UniqueBaseEntryMessage.h"
#include "fs/util/PathVector.h"
#include "logging/Log.h"

// Entry jobs that carry a few lines of the controller's code through the
// entry-job queue as function objects, so that small work runs on the disk
// pool or on the core thread in queue order without a job class of its own.
// Threads: as every entry job; a job's functions run one at a time, each on
// the thread of its step.

// One function on the core thread, in queue order, run alone (it locks the
// folder root). Made by SyncFilesController::QueueMessage.
class AnonMessage : public UniqueBaseEntryMessage {
 public:
  AnonMessage(SyncFilesController& controller, std::function<void()> function, FCPriority priority)
      : UniqueBaseEntryMessage(controller), function_(std::move(function)), priority_(priority) {}

  // An empty function throws std::bad_function_call.
  void Process(SyncFilesController& /*controller*/) override { function_(); }
  FCPriority GetPriority() const override { return priority_; }

 private:
  std::function<void()> function_;
  FCPriority priority_;
};

// A function on the folder's disk pool, then one on the core thread; a job
// for the controller alone, so it runs while no other path is locked.
class AnonJob : public BaseEntryJob {
 public:
  AnonJob(SyncFilesController& controller, std::function<void()> diskFunction,
          std::function<void()> completion, FCPriority priority, const char* name)
      : BaseEntryJob(controller),
        diskFunction_(std::move(diskFunction)),
        completion_(std::move(completion)),
        priority_(priority),
        name_(name != nullptr ? name : "AnonJob") {}

  int32_t GetNextStep(SyncFilesController& /*controller*/) override { return PERFORM_DISK; }
  // An empty disk function throws std::bad_function_call.
  bool Perform(SyncFilesController& /*controller*/) override {
    diskFunction_();
    return true;
  }
  bool Complete(SyncFilesController& /*controller*/) override {
    if (completion_) completion_();
    return true;
  }
  using BaseEntryJob::Complete;
  FCPriority GetPriority() const override { return priority_; }
  const char* GetName() const override { return name_.c_str(); }

 private:
  std::function<void()> diskFunction_;
  std::function<void()> completion_;
  FCPriority priority_;
  std::string name_;
};

// The context of a builder whose functions share nothing.
struct NoContext {};

// Makes a TemplateJob: up to five functions sharing one context value, bound
// to an entry, a path or the controller alone, so that the job takes part in
// path locking and the outdated test like any other entry job. Fill the
// fields, then Queue; the job keeps a copy of the builder.
template <class Ctx>
class FCJobBuilder {
 public:
  using StepFunction = std::function<int32_t(Ctx&)>;
  using Function = std::function<void(Ctx&)>;
  // notStarted: the job never reached its first step (dropped unrun).
  using FinalFunction = std::function<void(Ctx&, bool notStarted)>;

  class TemplateJob;

  FCPriority priority = 3;
  // The job's name; "AnonJob" when null.
  const char* name = nullptr;
  // The job is made for the entry when set, else for path (absolute) when
  // not empty, else for the controller alone.
  SyncFileEntry* entry = nullptr;
  std::string path;
  PathVector targetPath;
  // Chooses the step each time the queue asks; without it the job performs
  // on the disk pool when it has work, else completes at once.
  StepFunction nextStep;
  Function work;
  Function completion;
  Function outdated;
  FinalFunction final;
  Ctx context{};

  // Makes the job and queues it with activity 15 and params.
  void Queue(SyncFilesController& controller, const QueueJobParams& params) const {
    controller.QueueJob(15, std::make_unique<TemplateJob>(controller, *this), params);
  }
};

template <class Ctx>
class FCJobBuilder<Ctx>::TemplateJob : public BaseEntryJob {
 public:
  TemplateJob(SyncFilesController& controller, const FCJobBuilder& builder)
      : BaseEntryJob(MakeBase(controller, builder)), builder_(builder) {
    if (!builder_.targetPath.IsEmpty()) SetTargetPath(PathVector(builder_.targetPath));
    // A job that does nothing is a mistake of its maker; it runs all the same.
    if (!builder_.nextStep && !builder_.work && !builder_.completion && !builder_.final) {
      ASSERT_FAILED();
    }
  }
  ~TemplateJob() override {
    if (builder_.final) builder_.final(builder_.context, notStarted_);
  }

  int32_t GetNextStep(SyncFilesController& /*controller*/) override {
    notStarted_ = false;
    if (builder_.nextStep) return builder_.nextStep(builder_.context);
    return builder_.work ? PERFORM_DISK : COMPLETE;
  }
  bool Perform(SyncFilesController& /*controller*/) override {
    builder_.work(builder_.context);
    return true;
  }
  bool Complete(SyncFilesController& /*controller*/) override {
    if (builder_.completion) builder_.completion(builder_.context);
    return true;
  }
  using BaseEntryJob::Complete;
  void OnOutdated(SyncFilesController& /*controller*/) override {
    if (builder_.outdated) builder_.outdated(builder_.context);
  }
  FCPriority GetPriority() const override { return builder_.priority; }
  const char* GetName() const override {
    return builder_.name != nullptr ? builder_.name : "AnonJob";
  }
  Ctx& GetContext() { return builder_.context; }

 private:
  // The base part as the builder binds it.
  static BaseEntryJob MakeBase(SyncFilesController& controller, const FCJobBuilder& builder) {
    if (builder.entry != nullptr) return BaseEntryJob(controller, builder.entry);
    if (!builder.path.empty()) return BaseEntryJob(controller, std::string_view(builder.path));
    return BaseEntryJob(controller);
  }

  FCJobBuilder builder_;
  bool notStarted_ = true;
};
