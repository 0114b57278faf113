#include "fs/jobs/BaseEntryJob.h"

#include <algorithm>
#include <utility>

#include "fs/FSEvent.h"
#include "fs/FileEntryPath.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "logging/Log.h"

BaseEntryJob::BaseEntryJob(SyncFilesController& controller)
    : controller_(controller), flags_(kPathJob | kValid), path_(controller.GetSeparator()) {}

BaseEntryJob::BaseEntryJob(SyncFilesController& controller, SyncFileEntry* entry)
    : controller_(controller), flags_(kValid), path_(controller.GetSeparator()) {
  if (entry == nullptr) return;
  path_ = EntryPath(*entry);
  if (entry->IsInTree() && !entry->IsTreeRoot()) entry_.Assign(entry);
}

BaseEntryJob::BaseEntryJob(SyncFilesController& controller, std::string_view path,
                           const FileEntryWeakPtr& entry)
    : controller_(controller),
      flags_(kValid),
      path_(PathVector::FromString(path, controller.GetSeparator())),
      entry_(entry) {}

BaseEntryJob::BaseEntryJob(SyncFilesController& controller, const FileEntryPath& path)
    : controller_(controller),
      flags_(kPathJob | kValid),
      path_(path.pathVector),
      entry_(path.entry) {}

BaseEntryJob::BaseEntryJob(SyncFilesController& controller, const FSEvent& event)
    : controller_(controller),
      flags_(kPathJob | kValid),
      path_(event.relative),
      entry_(event.entry) {}

BaseEntryJob::BaseEntryJob(SyncFilesController& controller, std::string_view absolutePath)
    : controller_(controller),
      flags_(kPathJob | kValid),
      path_(PathVector::FromString(controller.MakeRelativePath(std::string(absolutePath)),
                                   controller.GetSeparator())) {
  if (!path_.IsEmpty()) entry_.Assign(controller.FindEntryByPathVector(path_));
}

BaseEntryJob::BaseEntryJob(const BaseEntryJob& other)
    : Worker::Job(),
      controller_(other.controller_),
      flags_(static_cast<uint8_t>(kValid | (other.flags_ & kPathJob))),
      path_(other.path_),
      targetPath_(other.targetPath_ ? std::make_unique<PathVector>(*other.targetPath_) : nullptr),
      entry_(other.entry_) {}

BaseEntryJob::~BaseEntryJob() {
  if (IsPrepared()) controller_.ReleaseEntryJob(*this);
  CountOut();
}

void BaseEntryJob::CountOut() {
  if (queueClass_ == kNotCounted) return;
  controller_.CountLiveJob(queueClass_, -1);
  queueClass_ = kNotCounted;
}

bool BaseEntryJob::Perform(SyncFilesController& /*controller*/) {
  return true;
}

bool BaseEntryJob::FinishAsync(SyncFilesController& /*controller*/) {
  return true;
}

bool BaseEntryJob::Complete(SyncFilesController& /*controller*/) {
  return true;
}

int32_t BaseEntryJob::GetNextStep(SyncFilesController& /*controller*/) {
  return PERFORM_DISK;
}

bool BaseEntryJob::Prepare(const std::shared_ptr<SyncFilesController>& /*controller*/) {
  flags_ |= kRegistered;
  if (!controller_.IsEntryJobOutdated(entry_, path_, IsPathJob())) return true;
  entry_.Reset();
  OnOutdated(controller_);
  return false;
}

std::string BaseEntryJob::GetDescription() const {
  const SyncFileEntry* entry = entry_.IsNull() ? nullptr : entry_.Get();
  return entry != nullptr ? entry->GetFullPath() : std::string();
}

void BaseEntryJob::SetTargetPath(PathVector&& path) {
  targetPath_ = std::make_unique<PathVector>(std::move(path));
}

PathVector BaseEntryJob::EntryPath(const SyncFileEntry& entry) {
  return entry.GetFullPathVector();
}

PathVector BaseEntryJob::GetLockPath() const {
  if (targetPath_ != nullptr) return *targetPath_;
  return GetWorkPath();
}

PathVector BaseEntryJob::GetWorkPath() const {
  if (!path_.IsEmpty()) return path_;
  const SyncFileEntry* entry = entry_.IsNull() ? nullptr : entry_.Get();
  if (entry != nullptr) return EntryPath(*entry);
  return PathVector(controller_.GetSeparator());
}

std::string BaseEntryJob::GetLogPath() const {
  if (!path_.IsEmpty()) return path_.GetText();
  if (targetPath_ != nullptr) return targetPath_->GetText();
  const SyncFileEntry* entry = entry_.IsNull() ? nullptr : entry_.Get();
  return entry != nullptr ? entry->GetPath('/') : std::string();
}

void BaseEntryJob::SetKept(bool keep) {
  flags_ = keep ? (flags_ | kKeep) : (flags_ & ~kKeep);
}

void BaseEntryJob::OnQueued() {
  if (!CountsAsPending() || queueClass_ != kNotCounted) return;
  queueClass_ = static_cast<uint8_t>(std::min<FCPriority>(GetPriority(), 5));
  controller_.CountLiveJob(queueClass_, 1);
}

void BaseEntryJob::Detach() {
  if (IsPrepared()) controller_.ReleaseJobSlot(*this);
  flags_ &= ~kRegistered;
  CountOut();
}

int32_t BaseEntryJob::SkipAsNotBuilt() const {
  LogDebug(LogCategory::kFiles, "FC[%R]: %s is not built yet, nothing done",
           &controller_.GetShare().logTag, GetName());
  return SKIP;
}

const char* EntryJobStepName(int32_t step) {
  switch (step) {
    case BaseEntryJob::SKIP:
      return "SKIP";
    case BaseEntryJob::PERFORM:
      return "PERFORM";
    case BaseEntryJob::PERFORM_DISK:
      return "PERFORM_DISK";
    case BaseEntryJob::COMPLETE:
      return "COMPLETE";
    default:
      return "UNKNOWN";
  }
}
