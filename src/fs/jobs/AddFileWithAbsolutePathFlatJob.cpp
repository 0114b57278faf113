#include "fs/jobs/AddFileWithAbsolutePathFlatJob.h"

#include <utility>

#include "core/CoreClock.h"
#include "core/TransferSettings.h"
#include "fs/FSBridgeImplBase.h"
#include "fs/FilesControllerListener.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/jobs/NewEntryWithAbsolutePathJob.h"
#include "fs/tree/FileEntryArray.h"
#include "logging/Log.h"
#include "util/FormatArgs.h"
#include "util/posix/NormalizeUnicode.h"

namespace {

std::string LastComponent(const std::string& path, char separator) {
  const size_t at = path.rfind(separator);
  return at == std::string::npos ? path : path.substr(at + 1);
}

// The error value of a failure with the given message: the code, system
// error and HTTP status of from.
ErrorInfo FailureFrom(const ErrorInfo& from, const char* message) {
  ErrorInfo error;
  error.sync_error = from.sync_error;
  error.system_error = from.system_error;
  error.http_code = from.http_code;
  error.message = message;
  return error;
}

ErrorInfo PlainFailure(const char* message, int32_t systemError) {
  ErrorInfo error;
  error.system_error = systemError;
  error.message = message;
  return error;
}

const StringSerializable* AsText(const ErrorInfo& error) {
  return static_cast<const StringSerializable*>(&error);
}

}  // namespace

AddFileWithAbsolutePathFlatJob::AddFileWithAbsolutePathFlatJob(SyncFilesController& controller,
                                                               SyncFileEntry* entry,
                                                               bool skipLocked, FCPriority priority,
                                                               const ScanContext& context)
    : IndexingJob(controller),
      treePath_(entry->GetFullPathVector()),
      absPath_(entry->GetFullPath()),
      timeSlice_(controller.GetSettings().GetInt(TransferSettings::kFsIndexingFlagDelay)),
      skipLocked_(skipLocked),
      checkItself_(true),
      priority_(priority),
      context_(context) {
  SetTargetPath(PathVector(treePath_));
  SetActivity(1, controller.jobActivityMonitor);
}

AddFileWithAbsolutePathFlatJob::AddFileWithAbsolutePathFlatJob(
    SyncFilesController& controller, std::string absPath, PathVector treePath, std::string rootPath,
    const ScanContext& context, bool skipLocked, bool checkItself)
    : IndexingJob(controller),
      treePath_(std::move(treePath)),
      rootPath_(std::move(rootPath)),
      absPath_(std::move(absPath)),
      timeSlice_(controller.GetSettings().GetInt(TransferSettings::kFsIndexingFlagDelay)),
      skipLocked_(skipLocked),
      checkItself_(checkItself),
      context_(context) {
  SetTargetPath(PathVector(treePath_));
  SetActivity(1, controller.jobActivityMonitor);
}

AddFileWithAbsolutePathFlatJob::AddFileWithAbsolutePathFlatJob(
    AddFileWithAbsolutePathFlatJob& previous)
    : IndexingJob(previous.GetController()),
      treePath_(previous.treePath_),
      rootPath_(previous.rootPath_),
      absPath_(previous.absPath_),
      files_(std::move(previous.files_)),
      folders_(std::move(previous.folders_)),
      skipped_(std::move(previous.skipped_)),
      enumerator_(std::move(previous.enumerator_)),
      timeSlice_(previous.timeSlice_),
      done_(previous.done_),
      skipLocked_(previous.skipLocked_),
      checkItself_(true),
      pathEntry_(previous.pathEntry_),
      context_(previous.context_) {
  SetTargetPath(PathVector(treePath_));
  SetActivity(1, GetController().jobActivityMonitor);
}

AddFileWithAbsolutePathFlatJob::~AddFileWithAbsolutePathFlatJob() = default;

// ---- Core thread: where the item stands in the tree

int32_t AddFileWithAbsolutePathFlatJob::GetNextStep(SyncFilesController& controller) {
  if (done_) return COMPLETE;
  batchLimit_ = static_cast<int64_t>(controller.GetQueueRoom(context_.GetPriority()));
  separator_ = controller.GetSeparator();
  bridge_ = controller.GetShare().bridge;
  infoFlags_ = controller.MakeFileInfoFlags(1);
  listOptions_ = controller.initialPeriodic ? 2 : 0;
  fullChildInfo_ = controller.IsFSAclSyncEnabled() || controller.ShouldFollowSymlinks();
  if (enumerator_ != nullptr) return PERFORM_DISK;
  SyncFileEntry* parent = controller.GetRootEntry();
  const size_t depth = treePath_.IsEmpty() ? 0 : treePath_.Size() - 1;
  for (size_t i = 0; i < depth && parent != nullptr; ++i) {
    const FileEntryArray* children = parent->GetChildrenArray();
    parent = children != nullptr ? children->Find(treePath_[i]) : nullptr;
  }
  if (parent == nullptr) {
    parentEntry_.Reset();
    return SKIP;
  }
  parentEntry_.Assign(parent);
  SyncFileEntry* item = parent;
  if (!treePath_.IsEmpty()) {
    const FileEntryArray* children = parent->GetChildrenArray();
    item = children != nullptr ? children->Find(treePath_.Back()) : nullptr;
  }
  if (item != nullptr) {
    pathEntry_.Assign(item);
  } else {
    pathEntry_.Reset();
  }
  return PERFORM_DISK;
}

// ---- Disk thread: the item and its listing

void AddFileWithAbsolutePathFlatJob::RecordSkipped(const std::string& path, const char* reason,
                                                   const ErrorInfo& error) {
  const std::string text = error.GetMessage();
  std::string message;
  if (text.empty()) {
    message = reason;
  } else {
    FormatString(message, "%s, error = %s", reason, text.c_str());
  }
  skipped_.emplace_back(path, std::move(message));
}

bool AddFileWithAbsolutePathFlatJob::CheckItself(SyncFilesController& controller) {
  const ShareContext& share = controller.GetShare();
  if (!fileInfo_.HasPath()) fileInfo_ = bridge_->CreateFileInfo(absPath_, infoFlags_);
  const ErrorInfo& failure = fileInfo_.GetError();
  const std::string tree = treePath_.GetText();
  if (failure.IsError()) {
    if (!skipLocked_ || absPath_ == rootPath_) {
      LogDebug(LogCategory::kFiles,
               "FC[%R]: unable to add file \"%s\" with tree path \"%s\", error - %O", &share.logTag,
               absPath_.c_str(), tree.c_str(), AsText(failure));
      error_ = FailureFrom(failure, "unable to obtain file info");
      return false;
    }
    LogDebug(LogCategory::kFiles,
             "FC[%R]: unable to add file \"%s\" with tree path \"%s\", error - %O (skipping this "
             "file due to settings)",
             &share.logTag, absPath_.c_str(), tree.c_str(), AsText(failure));
    RecordSkipped(absPath_, "can't access", failure);
  } else if (fileInfo_.GetEntryType() == SyncFileInfo::kTypeUnknown) {
    if (!skipLocked_) {
      LogDebug(LogCategory::kFiles,
               "FC[%R]: unable to add file \"%s\" with tree path \"%s\" - unknown file type",
               &share.logTag, absPath_.c_str(), tree.c_str());
      error_ = PlainFailure("unknown file type", 2);
      return false;
    }
    LogDebug(LogCategory::kFiles,
             "FC[%R]: unable to add file \"%s\" with tree path \"%s\" - unknown file type "
             "(skipping this file due to settings)",
             &share.logTag, absPath_.c_str(), tree.c_str());
    RecordSkipped(absPath_, "unknown file type", ErrorInfo());
  }
  if (!fileInfo_.IsDirectory()) {
    if (treePath_.IsEmpty()) {
      treePath_.Append(
          LastComponent(fileInfo_.HasPath() ? fileInfo_.GetPath() : absPath_, separator_));
    }
    return false;
  }
  if (!treePath_.IsEmpty() && pathEntry_.IsNull() && !error_.IsError()) {
    // The folder's own entry comes first; its scan lists it.
    done_ = true;
    return false;
  }
  return true;
}

bool AddFileWithAbsolutePathFlatJob::Perform(SyncFilesController& controller) {
  const int64_t start = CachedMonotonicSeconds();
  const std::shared_ptr<FSBridgeImplBase> bridge = bridge_;
  if (bridge == nullptr) {
    done_ = true;
    return true;
  }
  if (enumerator_ == nullptr) {
    LogDebug(LogCategory::kFiles, "FC[%R]: add file \"%s\" with tree path \"%s\"",
             &controller.GetShare().logTag, absPath_.c_str(), treePath_.GetText().c_str());
    if (checkItself_ && !CheckItself(controller)) return true;
    DirectoryEnum listing = bridge->CreateDirectoryEnum(absPath_, listOptions_);
    if (listing.IsEmpty()) {
      done_ = true;
      return true;
    }
    enumerator_ = std::make_shared<DirectoryEnum>(std::move(listing));
  }
  List(controller, start);
  return true;
}

void AddFileWithAbsolutePathFlatJob::List(SyncFilesController& controller, int64_t start) {
  const ShareContext& share = controller.GetShare();
  const std::shared_ptr<FSBridgeImplBase> bridge = bridge_;
  const SyncFileInfo folderInfo =
      fullChildInfo_ ? SyncFileInfo::CreateEmpty() : bridge->CreateFileInfo(absPath_);
  uint64_t handled = 0;
  for (;;) {
    // Every pass takes at least one name, so that a pass always advances.
    if (handled != 0 && (CachedMonotonicSeconds() - start >= timeSlice_ ||
                         static_cast<int64_t>(files_.size() + folders_.size()) >= batchLimit_)) {
      return;
    }
    ++handled;
    const ErrorInfo listError = (*enumerator_)->GetError();
    if (listError.IsError()) {
      LogDebug(LogCategory::kFiles, "FC[%R]: scan folder job for path \"%s\" failed, error = %O",
               &share.logTag, absPath_.c_str(), AsText(listError));
      if (skipLocked_ && absPath_ != rootPath_) {
        done_ = true;
        RecordSkipped(absPath_, "failed to list files", listError);
      } else {
        error_ = PlainFailure("unable to list folder children", listError.system_error);
      }
      enumerator_.reset();
      return;
    }
    const std::string name = (*enumerator_)->GetName();
    const std::string childPath = absPath_ + separator_ + name;
    bool ignored = false;
    if (!rootPath_.empty()) {
      // Below the scan's root, in the ignore list's own separators.
      std::string relative = childPath.size() > rootPath_.size() &&
                                     childPath.compare(0, rootPath_.size(), rootPath_) == 0
                                 ? childPath.substr(rootPath_.size() + 1)
                                 : name;
      if (separator_ != '/') {
        for (char& c : relative) {
          if (c == separator_) c = '/';
        }
      }
      ignored = controller.ignoreList.IsIgnored(relative);
    }
    if (!ignored) {
      SyncFileInfo info = fullChildInfo_ ? bridge->CreateFileInfo(childPath, 0)
                                         : bridge->CreateChildFileInfo(name, folderInfo);
      const ErrorInfo& failure = info.GetError();
      if (failure.IsError()) {
        if (!skipLocked_) {
          LogDebug(LogCategory::kFiles,
                   "FC[%R]: unable to obtain file info for path \"%s\", error = %O", &share.logTag,
                   childPath.c_str(), AsText(failure));
          error_ = FailureFrom(failure, "unable to obtain file info");
          return;
        }
        LogDebug(LogCategory::kFiles,
                 "FC[%R]: unable to obtain file info for path \"%s\", error = %O (skipping this "
                 "file due to settings)",
                 &share.logTag, childPath.c_str(), AsText(failure));
        RecordSkipped(childPath, "can't access", failure);
      } else if (info.GetEntryType() == SyncFileInfo::kTypeUnknown) {
        LogDebug(LogCategory::kFiles,
                 "FC[%R]: skip entry with path \"%s\" due to unknown file type", &share.logTag,
                 childPath.c_str());
      } else if (controller.IsFileInfoAcceptable(info)) {
        if (info.IsDirectory()) {
          folders_.push_back(std::move(info));
        } else {
          files_.push_back(std::move(info));
          ++filesAdded_;
        }
      }
    }
    if (!enumerator_->MoveNext()) {
      enumerator_.reset();
      done_ = true;
      return;
    }
  }
}

// ---- Core thread: what the listing means for the tree

int32_t AddFileWithAbsolutePathFlatJob::Compare(SyncFilesController& controller,
                                                SyncFileEntry* folder, const std::string& name,
                                                const SyncFileInfo& info, SyncFileEntry*& child) {
  const FileEntryArray* children = folder->GetChildrenArray();
  child = children != nullptr ? children->Find(name) : nullptr;
  if (child == nullptr || child->IsForceUpdate()) return 0;
  if (!controller.CheckStrategyFilters(child, info)) return 1;
  const SyncFileEntry::PathFmt path = child->GetFullPathFmt();
  LogDebug(LogCategory::kFiles, "FC[%R]: file %O with tree path \"%s\" was changed on disk",
           &controller.GetShare().logTag, static_cast<const StringSerializable*>(&path),
           child->GetRelativePath().c_str());
  error_ = PlainFailure("changed on disk", 2);
  return 2;
}

void AddFileWithAbsolutePathFlatJob::QueueNewEntry(SyncFilesController& controller,
                                                   const SyncFileInfo& info,
                                                   const PathVector& treePath,
                                                   bool useAbsolutePath) {
  ScanContext context = context_;
  if (useAbsolutePath) {
    // The item itself goes one class above its listing.
    context.explicitPriority = GetPriority();
    context.hasExplicitPriority = true;
  }
  controller.QueueEntryJob(std::make_unique<NewEntryWithAbsolutePathJob>(
      controller, info, treePath, context, skipLocked_, useAbsolutePath));
}

void AddFileWithAbsolutePathFlatJob::QueueContinuation(SyncFilesController& controller) {
  QueueJobParams params;
  params.atFront = true;
  controller.QueueEntryJob(std::make_unique<AddFileWithAbsolutePathFlatJob>(*this), params);
}

bool AddFileWithAbsolutePathFlatJob::HandOver(SyncFilesController& controller, InfoList& list) {
  SyncFileEntry* folder = pathEntry_.Get();
  const bool normalize = controller.GetShare().normalizeUnicodePaths;
  while (!list.empty()) {
    // The tree changed under the listing: what is left waits for a new scan.
    if (folder == nullptr) return false;
    const SyncFileInfo info = std::move(list.front());
    list.pop_front();
    std::string name = LastComponent(info.GetPath(), separator_);
    if (normalize) name = NormalizeUnicodeString(name, true);
    PathVector path = treePath_;
    path.Append(name);
    SyncFileEntry* child = nullptr;
    const int32_t found = Compare(controller, folder, name, info, child);
    if (found == 2 && !skipLocked_) {
      controller.GetListener().OnOperationFailed(info.GetPath(), error_);
      return false;
    }
    if (found == 0) {
      QueueNewEntry(controller, info, path, false);
    } else if (info.IsDirectory() && child != nullptr) {
      controller.ScanSubFolder(child, info.GetPath(), context_);
    }
  }
  return true;
}

bool AddFileWithAbsolutePathFlatJob::Complete(SyncFilesController& controller) {
  FilesControllerListener& listener = controller.GetListener();
  if (filesAdded_ > 0) listener.OnFilesScanned(filesAdded_);
  if (error_.IsError()) {
    listener.OnOperationFailed(absPath_, error_);
    return true;
  }
  for (const auto& [path, message] : skipped_) listener.OnFileSkipped(path, message);
  skipped_.clear();
  const bool itemRead = fileInfo_.HasPath() && !fileInfo_.GetError().IsError();
  if (checkItself_ && itemRead && !treePath_.IsEmpty()) {
    SyncFileEntry* parent = parentEntry_.Get();
    if (parent == nullptr) return true;
    SyncFileEntry* child = nullptr;
    const int32_t found =
        Compare(controller, parent, std::string(treePath_.Back()), fileInfo_, child);
    if (found == 2 && !skipLocked_) {
      listener.OnOperationFailed(absPath_, error_);
      return true;
    }
    if (found == 0) {
      QueueNewEntry(controller, fileInfo_, treePath_, true);
      return true;
    }
    if (fileInfo_.IsDirectory()) QueueContinuation(controller);
    return true;
  }
  if (fileInfo_.GetError().IsError()) {
    // An unreadable file keeps the version the tree has.
    SyncFileEntry* known = pathEntry_.Get();
    if (skipLocked_ && known != nullptr && !known->IsTreeRoot()) {
      controller.IgnoreModifiedFile(known, true);
    }
    return true;
  }
  if (!HandOver(controller, files_) || !HandOver(controller, folders_)) return true;
  if (!done_) QueueContinuation(controller);
  return true;
}
