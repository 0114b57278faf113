#include "fs/FileAttributesActivityScope.h"

#include <cerrno>
#include <utility>

#include "fs/FSBridgeImplBase.h"
#include "fs/FSMeta.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/jobs-monitor/JobActivityInfo.h"
#include "fs/util/Handle.h"
#include "logging/Log.h"
#include "util/StringSerializable.h"

namespace {

// 13 and 300 keep their lock kinds; any other failure to set times is 5.
uint32_t TimesFailureKind(int systemError) {
  if (systemError == EACCES) return 2;
  if (systemError == SyncFileEntry::kLockedSystemError) return 1;
  return 5;
}

}  // namespace

FileAttributesActivityScope::FileAttributesActivityScope(SyncFilesController& controller,
                                                         const std::string& path, const char* name)
    : ActivityScope(JobActivityInfo::kFileAttributes, controller.jobActivityMonitor,
                    std::string(name) + " " + path),
      controller_(controller),
      path_(path) {}

std::function<void(const std::string&)> FileAttributesActivityScope::GetApplyAclProgressCallback() {
  return [this](const std::string& progress) { SetText(progress + " ACL on " + path_); };
}

FileEntryFSError FileAttributesActivityScope::Write(std::shared_ptr<SyncHandle> handle,
                                                    const std::string& path, SyncFileEntry* entry) {
  const ShareContext& share = controller_.GetShare();
  std::string target = handle != nullptr ? handle->GetPath() : path;
  SyncFileEntry* subject = entry;
  if (entry->GetType() == SyncFileEntry::kTypeStream && entry->GetParent() != nullptr) {
    subject = entry->GetParent();
    target = subject->GetFullPath();
    handle.reset();
  }
  if (subject->GetType() != SyncFileEntry::kTypeSymlink && subject->GetMTime() != -1) {
    const int64_t ctime = share.GetExactCtimeTimestampsMode() == 3 ? -1 : subject->GetCTime();
    const FileEntryFSError times =
        subject->ApplyFileTimes(handle, target, subject->GetMTime(), ctime, share);
    if (times.kind != 0) {
      const FileEntryFSError failure = TimesFailed(subject, target, times);
      if (failure.kind != 0) return failure;
    }
  }
  const FileEntryFSError acls = subject->ApplyAcls(handle.get(), target, share, nullptr);
  if (acls.kind != 0) {
    LogDebug(LogCategory::kFiles,
             "FC[%R]: SyncFileEntry: Failed to apply acl (%s) to file \"%s\" - %d", &share.logTag,
             "all", target.c_str(), acls.kind);
  }
  return acls;
}

FileEntryFSError FileAttributesActivityScope::WriteMeta(std::shared_ptr<SyncHandle> handle,
                                                        const std::string& path,
                                                        const SyncFileEntry* entry) {
  const ShareContext& share = controller_.GetShare();
  const FSMeta meta = entry->GetFSMeta(share);
  if (meta.IsEmpty()) return {};
  if (handle == nullptr && share.bridge != nullptr) {
    handle = share.bridge->CreateHandle(path, SyncHandle::kTypeFile);
  }
  if (handle == nullptr) return {};
  LogDebug(LogCategory::kFiles, "FC[%R]: Writing fs meta to file \"%s\": %O", &share.logTag,
           path.c_str(), Obj(meta));
  // Unconditional: the object was just written by this download.
  const SyncHandle::FSMetaWrite result =
      handle->WriteFSMeta(meta, static_cast<int64_t>(entry->GetSize()), -1);
  if (result.written) return {};
  const ErrorInfo& error = handle->GetLastError();
  LogDebug(LogCategory::kFiles, "FC[%R]: Failed to write fs meta to file \"%s\" - %O",
           &share.logTag, handle->GetPath().c_str(), Obj(error));
  return SyncFileEntry::MakeFSError(kWriteMetaFailed, share, error);
}

FileEntryFSError FileAttributesActivityScope::TimesFailed(SyncFileEntry* entry,
                                                          const std::string& path,
                                                          const FileEntryFSError& failure) {
  const ShareContext& share = controller_.GetShare();
  const ErrorInfo error = controller_.GetStoredError(failure);
  const int systemError = error.system_error;
  if (share.KeepsRemoteTimes()) {
    const int64_t wantedM = entry->GetMTime();
    const int64_t wantedC = entry->GetCTime();
    const FileEntryFSError read = entry->ReadTimesFromDisk(share, path);
    if (read.kind != 0) {
      LogDebug(LogCategory::kFiles,
               "FC[%R]: SyncFileEntry: Failed to get mtime/ctime for file %s - %O", &share.logTag,
               path.c_str(), &error);
      return SyncFileEntry::MakeFSError(TimesFailureKind(systemError), share, error);
    }
    LogDebug(LogCategory::kFiles,
             "FC[%R]: SyncFileEntry: Can't change mtime/ctime to %t/%t, will use %t/%t - %O",
             &share.logTag, wantedM, wantedC, entry->GetMTime(), entry->GetCTime(), &error);
    return {};
  }
  LogDebug(LogCategory::kFiles,
           "FC[%R]: SyncFileEntry: Failed to write attributes for file %s - %O", &share.logTag,
           path.c_str(), &error);
  return SyncFileEntry::MakeFSError(TimesFailureKind(systemError), share, error);
}
