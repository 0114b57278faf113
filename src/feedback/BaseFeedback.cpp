#include "feedback/BaseFeedback.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/EventIdGenerator.h"
#include "core/PeerID.h"
#include "core/RunContext.h"
#include "core/Settings.h"
#include "core/SyncManager.h"
#include "core/SyncMessageThread.h"
#include "core/TransferSettings.h"
#include "feedback/FeedbackController.h"
#include "feedback/FeedbackFileSender.h"
#include "fs/DiskIO.h"
#include "fs/Worker.h"
#include "util/PathUtil.h"
#include "util/ZipWriter.h"
#include "util/string/HexText.h"

namespace {

uint64_t NextReportId() {
  ScopedCoreLock lock;
  SyncManager* manager = SyncManager::Instance();
  if (manager != nullptr) return manager->GetEventIds().GetNextEventID();
  // Reports made without a core manager (its tests) count on their own.
  static EventIdGenerator fallback;
  return fallback.GetNextEventID();
}

}  // namespace

void FeedbackProgress::Set(uint64_t done, uint64_t total) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  done_ = done;
  total_ = total;
}

void FeedbackProgress::Advance(uint64_t n) {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  done_ = total_ - done_ < n ? total_ : done_ + n;
}

void FeedbackProgress::Complete() {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  done_ = total_;
}

uint32_t FeedbackProgress::GetPercent() const {
  std::lock_guard<std::recursive_mutex> hold(mutex_);
  if (total_ == 0) return 100;
  return static_cast<uint32_t>(static_cast<unsigned __int128>(done_) * 100 / total_);
}

// Prepares the report on a disk I/O thread and starts its sending on the
// report's completion queue.
class BaseFeedback::PrepareFeedbackJob final : public Worker::Job {
 public:
  explicit PrepareFeedbackJob(std::shared_ptr<BaseFeedback> report) : report_(std::move(report)) {}
  bool Execute() override {
    report_->PrepareFeedback();
    return true;
  }
  bool Complete() override {
    report_->SendNextPart();
    return true;
  }

 private:
  std::shared_ptr<BaseFeedback> report_;
};

BaseFeedback::BaseFeedback(std::shared_ptr<RunContext> runContext, uint32_t completionQueueId,
                           std::string uploadUrl, std::string token)
    : runContext_(std::move(runContext)),
      completionQueueId_(completionQueueId),
      uploadUrl_(std::move(uploadUrl)),
      reportId_(NextReportId()),
      token_(std::move(token)) {}

BaseFeedback::~BaseFeedback() {
  if (!folderMade_) return;
  std::error_code ignored;
  std::filesystem::remove_all(GetPartsFolder(), ignored);
}

bool BaseFeedback::Start() {
  const std::shared_ptr<DiskIO> diskIO = runContext_->diskIO.lock();
  if (diskIO == nullptr) return false;
  state_.store(kPreparing);
  std::unique_ptr<Worker::Job> job = std::make_unique<PrepareFeedbackJob>(shared_from_this());
  job->SetCompletionQueueId(static_cast<int32_t>(completionQueueId_));
  if (!diskIO->AddJob(DiskIO::kServiceDriveId, job, true)) {
    state_.store(kCreated);
    return false;
  }
  return true;
}

void BaseFeedback::FinishUnstarted() {
  SetFailed();
  Finish();
}

void BaseFeedback::PrepareFeedback() {
  if (IsCancelled()) return;
  state_.store(kPreparing);
  progress_.Set(0, GetPrepareStepCount());
  PreparePartOfFeedback();
  progress_.Complete();
}

void BaseFeedback::SendNextPart() {
  std::shared_ptr<BaseFeedbackSender> front;
  {
    std::lock_guard<std::mutex> hold(partsMutex_);
    if (!IsCancelled() && !parts_.empty()) {
      if (totalParts_ == 0) totalParts_ = parts_.size();
      state_.store(kSending);
      progress_.Set(totalParts_ - parts_.size(), totalParts_);
      front = parts_.front();
    }
  }
  if (front == nullptr) {
    Finish();
    return;
  }
  front->Send();
}

void BaseFeedback::OnSenderCompleted(bool failed) {
  if (failed) SetFailed();
  std::shared_ptr<BaseFeedbackSender> done;
  {
    std::lock_guard<std::mutex> hold(partsMutex_);
    if (!parts_.empty()) {
      done = std::move(parts_.front());
      parts_.pop_front();
    }
  }
  // The ended sender may be running this call: it goes only when its own
  // frame has unwound, with the caller's reference.
  SendNextPart();
}

void BaseFeedback::Finish() {
  // A cancelled report did not send what it was asked to.
  const bool failed = HasFailed() || IsCancelled();
  state_.store(failed ? kFinishedFailed : kFinished);
  progress_.Complete();
  ScopedCoreLock lock;
  if (controller_ != nullptr) controller_->OnFeedbackFinished(this);
}

void BaseFeedback::Cancel() {
  cancelled_.store(true);
  for (;;) {
    std::shared_ptr<BaseFeedbackSender> sender;
    {
      std::lock_guard<std::mutex> hold(partsMutex_);
      if (parts_.empty()) return;
      sender = std::move(parts_.front());
      parts_.pop_front();
    }
    sender->Cancel();
  }
}

size_t BaseFeedback::GetQueuedPartCount() const {
  std::lock_guard<std::mutex> hold(partsMutex_);
  return parts_.size();
}

std::string BaseFeedback::GetUploadUrl() const {
  const PeerID self = PeerID::GetCurrent();
  std::string url = uploadUrl_;
  url += uploadUrl_.find('?') == std::string::npos ? "?v=" : "&v=";
  url += std::to_string(kVersionNumber);
  url += "&peerid=" + UpperHex(self.data(), PeerID::kSize);
  url += "&reportid=" + std::to_string(reportId_);
  url += "&last_query=";
  url += GetQueuedPartCount() == 1 ? "1" : "0";
  url += "&total_files=" + std::to_string(totalParts_);
  url += "&type=" + std::to_string(type_);
  return url;
}

int32_t BaseFeedback::GetUploadPartSize() const {
  return runContext_->settings->GetInt(TransferSettings::kMcFileUploadPartSize);
}

std::string BaseFeedback::GetPartsFolder() const {
  return Settings::GetStorageFilePath("feedback." + std::to_string(reportId_));
}

std::string BaseFeedback::MakePartsFolder() {
  const std::string folder = GetPartsFolder();
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::string();
  folderMade_ = true;
  return folder;
}

void BaseFeedback::QueueSender(std::shared_ptr<BaseFeedbackSender> sender) {
  std::lock_guard<std::mutex> hold(partsMutex_);
  parts_.push_back(std::move(sender));
}

bool BaseFeedback::QueueFilePart(const std::string& path, bool deleteAfterSend) {
  {
    std::lock_guard<std::mutex> hold(partsMutex_);
    if (!queuedPaths_.insert(path).second) return false;
  }
  QueueSender(std::make_shared<FeedbackFileSender>(shared_from_this(), path, deleteAfterSend));
  return true;
}

bool BaseFeedback::AddMemoryPart(const ByteVector& bytes, const std::string& name) {
  const std::string folder = MakePartsFolder();
  if (folder.empty()) return false;
  const std::string path = folder + "/" + name + "." +
                           std::to_string(static_cast<uint64_t>(CachedWallClockSeconds())) + "." +
                           std::to_string(static_cast<uint32_t>(rand()));
  if (!ZipBufferToFile(bytes, name, path + ".zip")) return false;
  return QueueFilePart(path + ".zip", true);
}

bool BaseFeedback::AddFilePart(const std::string& source, const std::string& partName) {
  const std::string folder = MakePartsFolder();
  if (folder.empty()) return false;
  const std::string path = folder + "/" + partName;
  if (!ZipFileToFile(source, path)) return false;
  return QueueFilePart(path, true);
}

bool BaseFeedback::AddNamedFilePart(const std::string& source, const std::string& name,
                                    uint64_t id) {
  const uint64_t stamp = id == kNowId ? static_cast<uint64_t>(CachedWallClockSeconds()) : id;
  return AddFilePart(source, name + "." + std::to_string(stamp) + ".zip");
}
