#include "orx/actions/DiskPerformanceTestHolderJob.h"

#include <algorithm>
#include <utility>

#include "core/BaseTransferError.h"
#include "core/FolderKey.h"
#include "core/FolderState.h"
#include "core/RunContext.h"
#include "core/SyncError.h"
#include "core/SyncManager.h"
#include "core/SyncMessageThread.h"
#include "core/SyncSecret.h"
#include "core/TransferError.h"
#include "core/TransferSettings.h"
#include "core/TransferSize.h"
#include "fs/SyncFilesController.h"
#include "logging/Log.h"
#include "orx/ManagedClient.h"
#include "transfer/BaseTransfer.h"
#include "transfer/TransferJob.h"
#include "util/BencodedDict.h"
#include "util/FormatArgs.h"
#include "util/ThreadTimer.h"
#include "util/ThreadTimerClock.h"
#include "util/ThreadTimerQueue.h"

namespace {

// A rate per second from a count over nanoseconds; 0 for no time or a count
// that went back.
uint64_t PerSecond(uint64_t now, uint64_t before, int64_t elapsedNs) {
  if (elapsedNs <= 0 || now < before) return 0;
  return static_cast<uint64_t>(static_cast<double>(now - before) * 1e9 /
                               static_cast<double>(elapsedNs));
}

}  // namespace

DiskPerformanceTestHolderJob::DiskPerformanceTestHolderJob(
    const std::shared_ptr<MCActionsHandler>& handler, std::string token,
    std::shared_ptr<RunContext> runContext, std::unique_ptr<TransferJob> transfer,
    ThreadTimerQueue* timers, const ThreadTimerClock* clock)
    : BaseMCActionJob(handler, std::move(token), MCActionsHandler::kActionReply),
      runContext_(std::move(runContext)),
      transfer_(std::move(transfer)),
      clock_(clock != nullptr ? clock : &ThreadTimerClock::System()) {
  LogDebug(LogCategory::kFiles, "DISK_SPEED: started");
  ThreadTimerQueue& queue =
      timers != nullptr ? *timers : SyncMessageThread::Instance().GetFineTimers();
  timer_ = queue.Add(std::make_shared<FineThreadTimer>([this] { OnTimer(); }, kTickMs, kTickMs,
                                                       *clock_));
  startTime_ = lastReportTime_ = NowNs();
}

DiskPerformanceTestHolderJob::~DiskPerformanceTestHolderJob() {
  LogDebug(LogCategory::kFiles, "DISK_SPEED: destroyed");
  if (transfer_) transfer_->Remove(false);
  transfer_.reset();
  timer_.reset();
}

bool DiskPerformanceTestHolderJob::Execute() {
  // Never queued: the timer drives it.
  ASSERT_FATAL();
}

int64_t DiskPerformanceTestHolderJob::NowNs() const { return clock_->MonotonicMs() * 1000000; }

DiskPerformanceTestHolderJob::Figures DiskPerformanceTestHolderJob::Read() const {
  Figures figures;
  figures.files = static_cast<uint64_t>(
      std::max<int32_t>(0, transfer_->GetTransferSizeOrEmpty().TotalFolderSize().GetFiles()));
  if (transfer_->filesController) figures.hashedBytes = transfer_->filesController->GetBytesRead();
  figures.listing = transfer_->settings == nullptr ||
                    transfer_->settings->GetBool(TransferSettings::kLazyIndexing);
  return figures;
}

std::string DiskPerformanceTestHolderJob::Summary(const char* outcome) const {
  const Figures figures = Read();
  const int64_t elapsed = NowNs() - startTime_;
  std::string text;
  if (figures.listing) {
    FormatString(text, "%s, average listing speed %u files/s, %u files total", outcome,
                 static_cast<uint32_t>(PerSecond(figures.files, 0, elapsed)),
                 static_cast<uint32_t>(figures.files));
  } else {
    FormatString(text, "%s, average hashing speed %Z/s (%Z total in %u files)", outcome,
                 PerSecond(figures.hashedBytes, 0, elapsed), figures.hashedBytes,
                 static_cast<uint32_t>(figures.files));
  }
  return text;
}

std::string DiskPerformanceTestHolderJob::FailureText() const {
  for (const std::shared_ptr<BaseTransferError>& error : transfer_->folderState->GetErrors()) {
    if (!error || !error->IsActive()) continue;
    if (std::shared_ptr<TransferError> transferError = error->AsTransferError()) {
      if (transferError->GetScope() == 2) return "File '" + transferError->GetText() + "' is locked";
      if (transferError->GetScope() == 13) {
        return "There is not enough permission to access the file '" + transferError->GetText() +
               "'";
      }
    }
    const std::string description = error->GetDescription();
    return description.empty() ? std::string("Failed to list files in the selected directory.")
                               : description;
  }
  return "Failed to list files in the selected directory.";
}

void DiskPerformanceTestHolderJob::End() {
  Complete();
  delete this;
}

bool DiskPerformanceTestHolderJob::Complete() {
  timer_.reset();
  // Every end sent its own final reply (the summary, the error, or the
  // "Stopped" summary of a cancel): the frame's empty one would be a second.
  Unregister();
  return true;
}

void DiskPerformanceTestHolderJob::Cancel() {
  SendFinalInfo(Summary("Stopped"), true);
  BaseMCActionJob::Cancel();
}

void DiskPerformanceTestHolderJob::OnTimer() {
  transfer_->SecondsTick();
  const int64_t now = NowNs();
  const Figures figures = Read();
  const int32_t state = transfer_->GetJobState();
  if (state == TransferJob::kCriticalError) {
    SendResult(FailureText(), SE_UNKNOWN_ERROR, true);
    return End();
  }
  if (IsCancelled() || state == TransferJob::kSeeding || figures.files > kMaxFiles) {
    if (!IsCancelled()) SendFinalInfo(Summary("Complete"), true);
    return End();
  }
  if (figures.files == lastFiles_ && figures.hashedBytes == lastHashedBytes_) return;
  const int64_t elapsed = now - lastReportTime_;
  const uint64_t previousFiles = lastFiles_;
  const uint64_t previousBytes = lastHashedBytes_;
  lastReportTime_ = now;
  lastFiles_ = figures.files;
  lastHashedBytes_ = figures.hashedBytes;
  std::string text;
  if (figures.listing) {
    FormatString(text, "Listing speed %u files/s, %u files total",
                 static_cast<uint32_t>(PerSecond(figures.files, previousFiles, elapsed)),
                 static_cast<uint32_t>(figures.files));
  } else {
    FormatString(text, "Hashing speed %Z/s (%Z total in %u files)",
                 PerSecond(figures.hashedBytes, previousBytes, elapsed), figures.hashedBytes,
                 static_cast<uint32_t>(figures.files));
  }
  SendProgress(text);
}

bool MCActionsHandler::ActionTestDiskPerformance(const std::string& token,
                                                 const BencodedDict& message) {
  const std::optional<std::string> expanded = ExpandTestPath(token, message);
  if (!expanded) return false;
  std::shared_ptr<ManagedClient> client = client_.lock();
  if (client && client->IsRestrictedAccess() && !ManagedClient::IsPathAllowed(*expanded)) {
    SendRefusal(token, kPathNotAllowedText);
    return false;
  }
  const BencEntity* preferences = message.Find("preferences");
  const BencodedDict* settings =
      preferences != nullptr && preferences->IsDict() ? &preferences->AsDict() : nullptr;
  std::shared_ptr<FolderKey> key;
  {
    // The secret lives only as long as it takes to make the key.
    const Secrets::String secret = SyncSecret::GenerateNew();
    key = FolderKey::FromSecretString(secret, 1);
  }
  SyncManager* manager = SyncManager::Instance();
  std::unique_ptr<TransferJob> transfer;
  if (client && key) {
    TransferJob::CreateParams params;
    params.runContext = client->GetRunContext();
    params.type = TransferJob::kMaster;
    params.key = key;
    params.diskIO = manager != nullptr ? manager->GetDiskIO() : diskIO_.lock();
    params.scriptLauncher = manager != nullptr ? manager->GetScriptLauncher() : nullptr;
    params.settings = settings;
    ErrorInfo error;
    transfer = TransferJob::Create(params, error);
  }
  if (!transfer) {
    SendRefusal(token, "Can't start test transfer");
    return false;
  }
  // Nobody hears of the test transfer: it is never one of the agent's.
  transfer->GetListeners().Clear();
  if (transfer->settings != nullptr &&
      transfer->settings->GetBool(TransferSettings::kLazyIndexing)) {
    // Listing alone: the test must not hash the files it finds.
    transfer->settings->ResetValue(TransferSettings::kTransferJobForceOwnerToHashFile, true);
    const BencEntity off = BencodedDict::FromJson(R"({"ro":true,"value":false})");
    transfer->settings->SetValue(TransferSettings::kTransferJobForceOwnerToHashFile, &off, nullptr);
  }
  ErrorInfo addError;
  transfer->AddFile(*expanded, std::string(), false, &addError);
  transfer->Commit();
  // The job owns itself and the transfer; its timer ends it.
  new DiskPerformanceTestHolderJob(shared_from_this(), token, client->GetRunContext(),
                                   std::move(transfer));
  return true;
}
