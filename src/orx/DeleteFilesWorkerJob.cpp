#include "orx/DeleteFilesWorkerJob.h"

#include <sys/stat.h>

#include <cerrno>

#include "fs/DirectoryEnum.h"
#include "fs/DiskIO.h"
#include "fs/FSBridgeImplBase.h"
#include "fs/SyncFileInfo.h"
#include "fs/util/Handle.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "orx/DiskWriteTestRecords.h"
#include "util/FormatArgs.h"

void DeleteFilesState::Start(std::string folder, uint64_t expected) {
  path = std::move(folder);
  note.clear();
  deletedCount.store(0);
  errorCount.store(0);
  totalCount = expected;
  message.clear();
  done.exchange(false);
  status.exchange(kRunning);
}

void DeleteFilesState::Reset() {
  Start(std::string(), 0);
  status.store(kNotStarted);
}

std::string DeleteFilesState::GetMessage() const {
  return errorCount.load() != 0 ? message : std::string();
}

std::string JoinPath(const std::string& folder, char separator, const std::string& name) {
  return folder + separator + name;
}

DeleteFilesWorkerJob::DeleteFilesWorkerJob(std::shared_ptr<DeleteFilesState> state,
                                           std::shared_ptr<DiskIO> diskIO, int64_t driveKey)
    : state_(std::move(state)),
      path_(state_->path),
      note_(state_->note),
      diskIO_(std::move(diskIO)),
      driveKey_(driveKey),
      // Test folders are local: the disk write test refuses cloud paths.
      bridge_(FSBridge::CreateDefault(FSBridge::kLocal)) {}

DeleteFilesWorkerJob::~DeleteFilesWorkerJob() = default;

void DeleteFilesWorkerJob::Requeue(std::unique_ptr<Job> self) {
  // A job the pool does not take goes with self.
  if (diskIO_) diskIO_->AddJob(driveKey_, self, true);
}

Worker::CoJob::Task DeleteFilesWorkerJob::CoPerform(std::shared_ptr<Context>) {
  return CoExecute();
}

QM_COROUTINE Worker::CoJob::Task DeleteFilesWorkerJob::CoExecute() {
  bool result = false;
  if (bridge_->CreateFileInfo(path_).GetEntryType() == SyncFileInfo::kTypeSymlink) {
    // A link put in place of the test folder goes as a link; what it points
    // to is not the test's.
    std::shared_ptr<SyncHandle> link = bridge_->CreateHandle(path_, SyncFileInfo::kTypeSymlink);
    result = link != nullptr && link->Delete(false, nullptr);
    if (result) {
      state_->deletedCount.fetch_add(1);
    } else {
      std::string text;
      FormatString(text, "DeleteFiles: unable to delete temp folder \"%s\"", path_.c_str());
      RecordFailure(text);
    }
  } else {
    co_await DeleteFiles(path_, result);
  }
  // Gone, by this walk or before it: nothing is left for the next start.
  struct stat record {};
  if (!note_.empty() && lstat(path_.c_str(), &record) != 0 && errno == ENOENT) {
    DiskWriteTestRecords::Remove(note_);
  }
  state_->done.exchange(true);
  int32_t running = DeleteFilesState::kRunning;
  state_->status.compare_exchange_strong(running, DeleteFilesState::kFinished);
  if (!result) LogDebug(LogCategory::kFiles, "Could not delete folder %s", path_.c_str());
}

void DeleteFilesWorkerJob::RecordFailure(const std::string& text) {
  state_->status.exchange(DeleteFilesState::kFailed);
  if (state_->errorCount.load() == 0) state_->message = text;
  state_->errorCount.fetch_add(1);
}

QM_COROUTINE Worker::CoJob::Task DeleteFilesWorkerJob::DeleteFiles(std::string folder,
                                                                   bool& result) {
  result = true;
  std::string text;
  {
    DirectoryEnum listing = bridge_->CreateDirectoryEnum(folder);
    const SyncFileInfo folderInfo = bridge_->CreateFileInfo(folder);
    for (bool more = !listing.IsEmpty(); more; more = listing.MoveNext()) {
      const ErrorInfo& listError = listing->GetError();
      if (listError.IsError()) {
        LogDebug(LogCategory::kFiles, "DeleteFiles: walk dir failed for temp folder");
        result = false;
        FormatString(text, "DeleteFiles: walk dir failed for temp folder \"%s\"", folder.c_str());
        RecordFailure(text);
        co_return;
      }
      const std::string name = listing->GetName();
      const SyncFileInfo entry = bridge_->CreateChildFileInfo(name, folderInfo);
      // The entry's own type (lstat): a link to a folder is a link.
      uint32_t type = entry.GetEntryType();
      if (type != SyncFileInfo::kTypeFolder) {
        if (type == SyncFileInfo::kTypeUnknown) type = SyncFileInfo::kTypeFile;
        const std::string entryPath = JoinPath(folder, '/', name);
        std::shared_ptr<SyncHandle> handle = bridge_->CreateHandle(entryPath, type);
        if (handle == nullptr || !handle->Delete(false, nullptr)) {
          LogDebug(LogCategory::kFiles, "DeleteFiles: unable to delete file \"%s\"",
                   entryPath.c_str());
          result = false;
          FormatString(text, "DeleteFiles: unable to delete file \"%s\"", entryPath.c_str());
          RecordFailure(text);
          co_return;
        }
        state_->deletedCount.fetch_add(1);
        if ((++operations_ & kStepMask) == 0) co_await std::suspend_always();
        continue;
      }
      co_await DeleteFiles(JoinPath(folder, '/', name), result);
      if (!result) {
        FormatString(text, "DeleteFiles: unable to delete subfolder \"%s\"", name.c_str());
        RecordFailure(text);
        co_return;
      }
    }
  }
  std::shared_ptr<SyncHandle> handle = bridge_->CreateHandle(folder, SyncFileInfo::kTypeFolder);
  result = handle != nullptr && handle->Delete(true, nullptr);
  if (!result) {
    LogDebug(LogCategory::kFiles, "DeleteFiles: unable to delete temp folder \"%s\"",
             folder.c_str());
    FormatString(text, "DeleteFiles: unable to delete temp folder \"%s\"", folder.c_str());
    RecordFailure(text);
  }
}
