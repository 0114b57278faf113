#include "orx/DiskWritePerformanceHolderWorkerJob.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>

#include "core/Settings.h"
#include "core/SyncError.h"
#include "core/SyncMessageThread.h"
#include "fs/DiskIO.h"
#include "logging/Log.h"
#include "orx/DeleteFilesWorkerJob.h"
#include "orx/DiskWriteTestRecords.h"
#include "orx/DiskWriteTestStatus.h"
#include "orx/DiskWriteWorkerJob.h"
#include "orx/JobWriteStats.h"
#include "orx/TestFileManager.h"
#include "orx/TestFolder.h"
#include "orx/TestFolders.h"
#include "transfer/BaseTransfer.h"
#include "util/BencodedDict.h"
#include "util/ThreadTimer.h"
#include "util/ThreadTimerClock.h"
#include "util/ThreadTimerQueue.h"
#include "util/posix/PosixUtil.h"
#include "util/string/StringUtil.h"

namespace {

constexpr int64_t kNotReportedYet = std::numeric_limits<int64_t>::min();

std::string InvalidParameterText(const char* name, int64_t value) {
  return "Test " + std::string(name) + " parameter is " + std::to_string(value) +
         ". Parameter is invalid.";
}

}  // namespace

std::string DefaultRelativePathBase() {
  const std::string storage = Settings::GetFoldersStoragePath();
  return storage.empty() ? std::string("%DOWNLOADS%") : storage;
}

DiskWritePerformanceHolderWorkerJob::DiskWritePerformanceHolderWorkerJob(
    const std::shared_ptr<MCActionsHandler>& handler, std::string token,
    const BencodedDict& request, int64_t driveKey, std::shared_ptr<const TransferSettings> settings,
    std::shared_ptr<std::atomic<int32_t>> testStateFlag,
    std::shared_ptr<DeleteFilesState> cleanupState,
    std::shared_ptr<const DeleteFilesState> earlierCleanup, Environment environment)
    : BaseMCActionJob(handler, std::move(token), MCActionsHandler::kActionReply),
      fileManager_(std::make_shared<TestFileManager>()),
      testStatus_(std::make_shared<DiskWriteTestStatus>()),
      driveKey_(driveKey),
      settings_(std::move(settings)),
      environment_(environment),
      lastReportTime_(kNotReportedYet),
      report_([this](const std::string& text) { Progress(text); }),
      testStateFlag_(std::move(testStateFlag)),
      cleanupState_(std::move(cleanupState)),
      earlierCleanup_(std::move(earlierCleanup)) {
  if (environment_.timers == nullptr) {
    environment_.timers = &SyncMessageThread::Instance().GetFineTimers();
  }
  if (environment_.clock == nullptr) environment_.clock = &ThreadTimerClock::System();
  if (environment_.diskQueueId == -1) {
    environment_.diskQueueId = SyncMessageThread::Instance().GetDiskIOQueueId();
  }
  if (!testStateFlag_) testStateFlag_ = std::make_shared<std::atomic<int32_t>>(kPhaseIdle);
  if (!cleanupState_) cleanupState_ = std::make_shared<DeleteFilesState>();
  testStart_ = NowNs();

  const std::string checked = [&]() -> std::string {
    for (const char* key : {"path", "fileCount", "fileSize", "buffered", "blockSize"}) {
      if (request.Find(key) == nullptr) return "'" + std::string(key) + "' key is missing.";
    }
    requestedPath_ = request.GetString("path");
    if (TrimWhitespace(requestedPath_).empty()) return "Test path is empty";
    const int64_t fileCount = request.GetInt64("fileCount", 0);
    const int64_t fileSize = request.GetInt64("fileSize", 0);
    const BencEntity* buffered = request.Find("buffered");
    const int64_t blockSize = request.GetInt64("blockSize", 0);
    const int64_t threadCount = request.GetInt64("threadCount", 0);
    // Negative values would compare as huge counts or sizes: refused like 0.
    if (fileCount <= 0 || fileCount > std::numeric_limits<int32_t>::max()) {
      return InvalidParameterText("fileCount", fileCount);
    }
    if (fileSize <= 0) return InvalidParameterText("fileSize", fileSize);
    if (blockSize < 0) return InvalidParameterText("blockSize", blockSize);
    if (threadCount <= 0) return InvalidParameterText("threadCount", threadCount);
    params_.fileCount = static_cast<int32_t>(fileCount);
    params_.fileSize = static_cast<uint64_t>(fileSize);
    params_.unbuffered = !buffered->GetBool(false);
    params_.blockSize = static_cast<uint64_t>(blockSize);
    params_.writeSize = blockSize == 0 ? params_.fileSize : params_.blockSize;
    params_.threadCount = static_cast<int32_t>(std::min<int64_t>(threadCount, kMaxThreads));

    BaseTransfer::PathMacroResult expanded =
        BaseTransfer::ExpandPathMacros(requestedPath_, nullptr);
    if (!expanded.error.empty()) {
      return "Failed to resolve path '" + requestedPath_ + "' : " + expanded.error;
    }
    if (!IsAbsolutePathSized(expanded.path.size(), expanded.path.c_str())) {
      std::string joined = DefaultRelativePathBase();
      if (joined.empty() || joined.back() != '/') joined += '/';
      joined += requestedPath_;
      expanded = BaseTransfer::ExpandPathMacros(joined, nullptr);
      if (!expanded.error.empty()) {
        return "Failed to resolve path '" + joined + "' : " + expanded.error;
      }
    }
    if (expanded.path.rfind("cloud:", 0) == 0) {
      return "Cloud path not supported: '" + expanded.path + "'";
    }
    params_.path = expanded.path;
    return std::string();
  }();

  if (!checked.empty()) {
    SendFinalError(checked);
  } else if (earlierCleanup_ && earlierCleanup_->status.load() == DeleteFilesState::kRunning) {
    // An earlier test's files are still being deleted: the ticks wait.
    ended_ = false;
  } else {
    earlierCleanup_.reset();
    cleanupState_->Reset();
    StartTest();
  }
  StartTimer();
}

DiskWritePerformanceHolderWorkerJob::~DiskWritePerformanceHolderWorkerJob() {
  ReleaseWriterDrive();
  LogDebug(LogCategory::kFiles, "DISK_WRITE_SPEED: DiskWritePerformanceHolderWorkerJob destructor");
}

bool DiskWritePerformanceHolderWorkerJob::Execute() {
  // Never queued: the timer drives it.
  ASSERT_FATAL();
}

bool DiskWritePerformanceHolderWorkerJob::Complete() {
  timer_.reset();
  if (finalSent_) {
    // The test's one final reply went out already.
    Unregister();
    return true;
  }
  return BaseMCActionJob::Complete();
}

void DiskWritePerformanceHolderWorkerJob::Cancel() {
  testStatus_->SetFlag(DiskWriteTestStatus::DWS_CANCELLED);
  if (writersRunning_) {
    Report(true);
  } else {
    Progress("Test Canceled");
  }
  BaseMCActionJob::Cancel();
}

int64_t DiskWritePerformanceHolderWorkerJob::NowNs() const {
  return environment_.clock->MonotonicMs() * 1000000;
}

std::shared_ptr<DiskIO> DiskWritePerformanceHolderWorkerJob::GetHandlerDiskIO() const {
  std::shared_ptr<MCActionsHandler> handler = GetHandler();
  return handler ? handler->GetDiskIO().lock() : nullptr;
}

bool DiskWritePerformanceHolderWorkerJob::ReportDue() const {
  return lastReportTime_ != kNotReportedYet && NowNs() - lastReportTime_ >= kReportIntervalNs;
}

void DiskWritePerformanceHolderWorkerJob::Progress(const std::string& text) {
  // Nothing follows a test's final reply, the clean-up count included.
  if (!finalSent_) SendProgress(text);
}

void DiskWritePerformanceHolderWorkerJob::SendFinalError(const std::string& text) {
  if (finalSent_) return;
  SendResult(text, SE_UNKNOWN_ERROR, true);
  finalSent_ = true;
}

void DiskWritePerformanceHolderWorkerJob::StartTimer() {
  timer_ = environment_.timers->Add(std::make_shared<FineThreadTimer>(
      [this] { OnTimer(); }, kTickMs, kTickMs, *environment_.clock));
}

void DiskWritePerformanceHolderWorkerJob::End() {
  timer_.reset();
  testStateFlag_->store(kPhaseIdle);
  Complete();
  delete this;
}

void DiskWritePerformanceHolderWorkerJob::StartTest() {
  ended_ = true;
  testStateFlag_->store(kPhaseTesting);
  testStart_ = NowNs();
  std::shared_ptr<TestFolder> folder;
  try {
    auto folders = std::make_shared<TestFolders>();
    folder = std::make_shared<TestFolder>(1, params_);
    if (environment_.makeHandle) folder->setHandleMaker(environment_.makeHandle);
    testFolderPath_ = folder->getFolderPath();
    folders->add(folder);
    fileManager_->setTestFolders(folders);
  } catch (const std::exception& exception) {
    const std::string text =
        "Exception thrown while accessing test folder '" + params_.path.native() +
        "'. Check file or folder permissions, exception='" + exception.what() + "'";
    LogDebug(LogCategory::kFiles, "DISK_WRITE_SPEED: %s", text.c_str());
    SendFinalError(text);
    return;
  }
  std::shared_ptr<DiskIO> diskIO = GetHandlerDiskIO();
  if (!diskIO) {
    SendFinalError("Can't acquire thread pool for disk write test.");
    return;
  }
  prepStats_ = std::make_shared<JobWriteStats>(0);
  auto step = std::make_unique<DiskWriteWorkerJob>(0, DiskWriteWorkerJob::kPrepare, nullptr,
                                                   testStatus_, prepStats_, fileManager_, diskIO,
                                                   driveKey_, settings_, params_, requestedPath_);
  step->SetCompletionQueueId(environment_.diskQueueId);
  testStart_ = NowNs();
  testStatus_->AddJob();
  std::unique_ptr<Worker::Job> queued(std::move(step));
  if (!diskIO->AddJob(driveKey_, queued, true)) testStatus_->JobFinished();
  writersRunning_ = false;
  ended_ = false;
  preparing_ = true;
}

void DiskWritePerformanceHolderWorkerJob::StartWriters() {
  writersRunning_ = true;
  ended_ = false;
  testStateFlag_->store(kPhaseTesting);
  testStart_ = NowNs();
  std::shared_ptr<DiskIO> diskIO = GetHandlerDiskIO();
  if (!diskIO) {
    SendFinalError("Can't acquire thread pool for disk write test.");
    return;
  }
  // The writers never write more than the test may, even between samples.
  testStatus_->SetByteBudget(params_.maxTestBytes);
  const int32_t writers = std::min(params_.threadCount, params_.fileCount);
  // The writers get a pool of a thread each, so that they write at once as
  // the threads asked for would; the console's action drive has one thread.
  writerDrive_ = diskIO->CreateDriveId(static_cast<uint64_t>(writers), false);
  std::vector<std::unique_ptr<DiskWriteWorkerJob>> steps;
  for (int32_t i = 1; i <= writers; ++i) {
    auto stats = std::make_shared<JobWriteStats>(i);
    writerStats_.push_back(stats);
    auto buffer =
        std::make_shared<RandomBuf>(DiskWriteWorkerJob::BufferSize(params_), params_.unbuffered);
    buffer->Fill();
    auto step = std::make_unique<DiskWriteWorkerJob>(
        i, DiskWriteWorkerJob::kNextFile, buffer, testStatus_, stats, fileManager_, diskIO,
        writerDrive_, settings_, params_, requestedPath_);
    step->SetCompletionQueueId(environment_.diskQueueId);
    std::string failure;
    try {
      if (!step->OpenNextFile()) {
        failure =
            "Could not create next filename for disk write test. Check file or folder "
            "permissions";
      }
    } catch (const std::exception& exception) {
      failure = std::string(
                    "Could not create next filename for disk write test. Check file or folder "
                    "permissions, exception=") +
                exception.what();
    }
    if (!failure.empty()) {
      SendFinalError(failure);
      writerStats_.clear();
      return;
    }
    steps.push_back(std::move(step));
  }
  for (std::unique_ptr<DiskWriteWorkerJob>& step : steps) {
    testStatus_->AddJob();
    std::unique_ptr<Worker::Job> queued(std::move(step));
    if (!diskIO->AddJob(writerDrive_, queued, true)) testStatus_->JobFinished();
  }
  testStart_ = NowNs();
  ended_ = false;
  report_.Begin(&params_, &writerStats_, testStatus_, fileManager_, spaceLimitText_);
}

bool DiskWritePerformanceHolderWorkerJob::StartCleanup() {
  uint64_t files = 0;
  for (const std::shared_ptr<JobWriteStats>& stats : writerStats_) {
    files += stats->GetFilesOpened();
  }
  std::shared_ptr<DiskIO> diskIO = GetHandlerDiskIO();
  if (!diskIO) {
    cleanupState_->status.store(DeleteFilesState::kFailed);
    testStateFlag_->store(kPhaseCleanupNotStarted);
    SendFinalError("Can't acquire thread pool for delete files job.");
    return false;
  }
  testStateFlag_->store(kPhaseCleaning);
  cleanupState_->Start(testFolderPath_, files);
  cleanupState_->note = DiskWriteTestRecords::NoteFor(testFolderPath_);
  cleanupState_->status.store(DeleteFilesState::kRunning);
  auto job = std::make_unique<DeleteFilesWorkerJob>(cleanupState_, diskIO, driveKey_);
  job->SetCompletionQueueId(environment_.diskQueueId);
  std::unique_ptr<Worker::Job> queued(std::move(job));
  if (!diskIO->AddJob(driveKey_, queued, true)) {
    cleanupState_->status.store(DeleteFilesState::kFailed);
  }
  lastReportTime_ = NowNs();
  return true;
}

void DiskWritePerformanceHolderWorkerJob::ReleaseWriterDrive() {
  if (writerDrive_ == kNoDrive) return;
  // Every writer has ended: the pool's threads are idle and join at once.
  if (std::shared_ptr<DiskIO> diskIO = GetHandlerDiskIO()) diskIO->RemoveDrive(writerDrive_);
  writerDrive_ = kNoDrive;
}

void DiskWritePerformanceHolderWorkerJob::ReportCleanup(const DeleteFilesState& state) {
  report_.ReportCleanup(state);
  lastReportTime_ = NowNs();
}

void DiskWritePerformanceHolderWorkerJob::Report(bool final) {
  if (report_.FinalReportDone()) return;
  report_.Report(final);
  if (!final) lastReportTime_ = NowNs();
}

std::string DiskWritePerformanceHolderWorkerJob::WriterError() const {
  for (const std::shared_ptr<JobWriteStats>& stats : writerStats_) {
    for (int32_t i = 0; i < stats->GetMessageCount(); ++i) {
      const JobWriteStats::Message message = stats->GetMessage(i);
      if (message.kind == JobWriteStats::MSG_ERROR) return message.text;
    }
  }
  return std::string();
}

void DiskWritePerformanceHolderWorkerJob::OnTimer() {
  if (preparing_) {
    if (testStatus_->GetActiveJobs() != 0) return;
    testStatus_->Reset();
    if (ended_) return End();
    for (int32_t i = 0; i < prepStats_->GetMessageCount(); ++i) {
      const JobWriteStats::Message message = prepStats_->GetMessage(i);
      if (message.kind == JobWriteStats::MSG_NOTICE) {
        Progress(message.text);
      } else if (message.kind == JobWriteStats::MSG_SPACE_LIMIT) {
        params_.maxTestBytes = prepStats_->GetAllowedBytes();
        spaceLimitText_ = message.text;
      } else if (message.kind == JobWriteStats::MSG_ERROR) {
        SendFinalError(message.text);
        return End();
      }
    }
    if (params_.path.native() != requestedPath_) {
      Progress("Full test path: '" + params_.path.native() + "'");
    }
    preparing_ = false;
    StartWriters();
    return;
  }
  if (ended_) return End();
  if (lastReportTime_ == kNotReportedYet) lastReportTime_ = NowNs();
  const bool due = ReportDue();

  if (writersRunning_) {
    const uint16_t flags = testStatus_->GetFlags();
    if (testStatus_->GetActiveJobs() != 0) {
      if (IsCancelled()) {
        if (flags == 0) testStatus_->SetFlag(DiskWriteTestStatus::DWS_CANCELLED);
        return;
      }
      if (due) Report(false);
      const int64_t elapsedSeconds = (NowNs() - testStart_) / 1000 / 1000000;
      if (elapsedSeconds >= static_cast<int64_t>(params_.maxTestTimeSeconds) &&
          testStatus_->GetFlags() == 0) {
        testStatus_->SetFlag(DiskWriteTestStatus::DWS_MAX_TIME);
      }
      return;
    }
    ReleaseWriterDrive();
    if (!report_.FinalReportDone()) {
      if (flags & DiskWriteTestStatus::DWS_WRITE_FAILED) {
        // A failed write ends the test with the writer's error, never with
        // a report that says it completed.
        std::string error = WriterError();
        SendFinalError(error.empty() ? std::string("Error writing test file") : error);
        report_.Abandon();
      } else {
        uint64_t written = 0;
        for (const std::shared_ptr<JobWriteStats>& stats : writerStats_) {
          written += stats->GetBytesWritten();
        }
        // The writers stopped at the byte budget before a sample saw it.
        if (written >= params_.maxTestBytes && (flags & DiskWriteTestStatus::kStopBits) == 0) {
          testStatus_->SetFlag(DiskWriteTestStatus::DWS_MAX_BYTES);
        }
        Report(true);
      }
    }
    if (cleanupState_->status.load() == DeleteFilesState::kNotStarted) {
      if (!StartCleanup()) return End();
    } else if (due) {
      ReportCleanup(*cleanupState_);
    }
    // The disk thread may end the clean-up before this thread looks, even
    // within the tick that started it: its count goes out before the end.
    if (IsCancelled() || cleanupState_->status.load() != DeleteFilesState::kRunning) {
      ReportCleanup(*cleanupState_);
      return End();
    }
    return;
  }

  if (IsCancelled()) return End();
  if (earlierCleanup_) {
    const int32_t cleanup = earlierCleanup_->status.load();
    if (cleanup == DeleteFilesState::kRunning && !due) return;
    if (!cleanupAnnounced_) {
      cleanupAnnounced_ = true;
      Progress("Deleting temp files from previous test.");
    }
    ReportCleanup(*earlierCleanup_);
    if (cleanup == DeleteFilesState::kRunning) return;
    earlierCleanup_.reset();
  }
  cleanupState_->Reset();
  StartTest();
  if (ended_) return End();
}
