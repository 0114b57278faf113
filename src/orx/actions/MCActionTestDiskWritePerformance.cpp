#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/RunContext.h"
#include "core/SyncError.h"
#include "core/SyncMessageThread.h"
#include "fs/DiskIO.h"
#include "orx/DeleteFilesWorkerJob.h"
#include "orx/DiskWritePerformanceHolderWorkerJob.h"
#include "orx/DiskWriteTestRecords.h"
#include "orx/ManagedClient.h"
#include "orx/actions/MCActionsHandler.h"
#include "transfer/BaseTransfer.h"
#include "util/BencodedDict.h"
#include "util/posix/PosixUtil.h"

std::optional<std::string> MCActionsHandler::ExpandTestPath(const std::string& token,
                                                            const BencodedDict& message) {
  if (message.Find("path") == nullptr) {
    SendRefusal(token, "'path' key is missing");
    return std::nullopt;
  }
  const std::string path = message.GetString("path");
  // Relative paths lie below the folders storage path here; a NUL is never
  // part of a path.
  if (path.find('\0') != std::string::npos) {
    SendRefusal(token, ManagedClient::LocalPathProblem(path));
    return std::nullopt;
  }
  BaseTransfer::PathMacroResult expanded = BaseTransfer::ExpandPathMacros(path, nullptr);
  if (!expanded.error.empty()) {
    SendRefusal(token, "Failed to resolve path '" + path + "' : " + expanded.error);
    return std::nullopt;
  }
  return std::move(expanded.path);
}

bool MCActionsHandler::ActionTestDiskWritePerformance(const std::string& token,
                                                      const BencodedDict& message) {
  std::shared_ptr<ManagedClient> client = client_.lock();
  const std::optional<std::string> expanded = ExpandTestPath(token, message);
  if (!expanded) return false;
  if (client && client->IsRestrictedAccess()) {
    // Judged where the test will write: a relative path lies below the
    // folders storage path.
    const std::string path = message.GetString("path");
    std::string where = *expanded;
    if (!IsAbsolutePathSized(where.size(), where.c_str())) {
      std::string joined = DefaultRelativePathBase();
      if (joined.empty() || joined.back() != '/') joined += '/';
      where = BaseTransfer::ExpandPathMacros(joined + path, nullptr).path;
    }
    if (!ManagedClient::IsPathAllowed(where)) {
      SendRefusal(token, kPathNotAllowedText);
      return false;
    }
  }
  // Each test deletes its own files: two tests at once must not share one
  // record, or the first clean-up to start stands for both and the other's
  // folder stays. While the previous test's files are being deleted, the
  // phase stays as it is and the new test waits for that clean-up.
  std::shared_ptr<const DeleteFilesState> earlier = std::move(deleteFilesState_);
  deleteFilesState_ = std::make_shared<DeleteFilesState>();
  if (!earlier || earlier->status.load() != DeleteFilesState::kRunning) {
    diskTestPhase_->exchange(DiskWritePerformanceHolderWorkerJob::kPhaseTesting);
  }
  std::shared_ptr<const TransferSettings> settings;
  if (client && client->GetRunContext()) settings = client->GetRunContext()->settings.Get();
  // The holder owns itself: it answers, runs and deletes itself.
  new DiskWritePerformanceHolderWorkerJob(shared_from_this(), token, message, actionDriveId_,
                                          std::move(settings), diskTestPhase_, deleteFilesState_,
                                          std::move(earlier));
  return true;
}

void MCActionsHandler::RemoveLeftTestFolders() {
  // A later handler of the same process may not take a running test's
  // folder for a left one.
  static std::atomic<bool> swept{false};
  if (swept.exchange(true)) return;
  std::shared_ptr<DiskIO> diskIO = diskIO_.lock();
  if (!diskIO) return;
  for (const DiskWriteTestRecords::Left& left : DiskWriteTestRecords::Find()) {
    auto state = std::make_shared<DeleteFilesState>();
    state->Start(left.folder, 0);
    state->note = left.note;
    auto job = std::make_unique<DeleteFilesWorkerJob>(state, diskIO, actionDriveId_);
    job->SetCompletionQueueId(SyncMessageThread::Instance().GetDiskIOQueueId());
    std::unique_ptr<Worker::Job> queued(std::move(job));
    diskIO->AddJob(actionDriveId_, queued, true);
  }
}
