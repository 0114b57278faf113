#include "feedback/FeedbackFileSender.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/RunContext.h"
#include "crypto/BaseHash.h"
#include "crypto/CryptoFactory.h"
#include "feedback/BaseFeedback.h"
#include "fs/DiskIO.h"
#include "fs/Worker.h"
#include "fs/util/OsFile.h"
#include "logging/Log.h"
#include "util/FormatArgs.h"
#include "util/PathUtil.h"
#include "util/string/HexText.h"

// Holds its sender alive until its completion has sent.
class FeedbackFileSender::LoadFileJob final : public Worker::Job {
 public:
  explicit LoadFileJob(std::shared_ptr<FeedbackFileSender> sender) : sender_(std::move(sender)) {}
  bool Execute() override {
    sender_->LoadPart();
    return true;
  }
  bool Complete() override {
    sender_->SendRequest();
    return true;
  }

 private:
  std::shared_ptr<FeedbackFileSender> sender_;
};

FeedbackFileSender::FeedbackFileSender(const std::shared_ptr<BaseFeedback>& report,
                                       std::string path, bool deleteAfterSend)
    : BaseFeedbackSender(report),
      diskIO_(report->GetRunContext()->diskIO.lock()),
      completionQueueId_(report->GetCompletionQueueId()),
      path_(std::move(path)),
      deleteAfterSend_(deleteAfterSend),
      // A part size of 0 or less would never end the file.
      partSize_(report->GetUploadPartSize() > 0 ? static_cast<uint64_t>(report->GetUploadPartSize())
                                                : 1),
      hash_(CreateSha2()) {
  preparesAsynchronously_ = true;
}

FeedbackFileSender::~FeedbackFileSender() = default;

bool FeedbackFileSender::PrepareRequest() {
  if (diskIO_ == nullptr) {
    // Nothing can read the file: the part fails without a request.
    noPool_ = true;
    aborted_ = true;
    requestReady_ = false;
    preparesAsynchronously_ = false;
    return false;
  }
  std::unique_ptr<Worker::Job> job = std::make_unique<LoadFileJob>(
      std::static_pointer_cast<FeedbackFileSender>(shared_from_this()));
  job->SetCompletionQueueId(static_cast<int32_t>(completionQueueId_));
  if (!diskIO_->AddJob(DiskIO::kServiceDriveId, job, true)) {
    noPool_ = true;
    aborted_ = true;
    requestReady_ = false;
    SendRequest();
  }
  return true;
}

void FeedbackFileSender::FailLoad() {
  requestReady_ = false;
  body_.clear();
  body_.shrink_to_fit();
}

void FeedbackFileSender::LoadPart() {
  int descriptor = OsFile::Open(path_.c_str(), 0);
  if (descriptor < 0) {
    LogMessage(LogCategory::kCore, "FEEDBACK: Failed to open file \"%s\", error %d (%s)",
               path_.c_str(), errno, strerror(errno));
    FailLoad();
    return;
  }
  struct stat status {};
  if (::fstat(descriptor, &status) != 0) {
    LogMessage(LogCategory::kCore, "FEEDBACK: Failed to open file \"%s\", error %d (%s)",
               path_.c_str(), errno, strerror(errno));
    OsFile::Close(&descriptor);
    FailLoad();
    return;
  }
  const uint64_t size = static_cast<uint64_t>(status.st_size);
  if (size == 0) {
    LogMessage(LogCategory::kCore, "FEEDBACK: File \"%s\" is empty", path_.c_str());
    OsFile::Close(&descriptor);
    FailLoad();
    return;
  }
  const uint64_t parts = (size + partSize_ - 1) / partSize_;
  if (currentPart_ == 1 && firstSize_ < 0) {
    totalParts_ = parts;
    firstSize_ = status.st_size;
    firstModified_ = status.st_mtim.tv_sec;
    firstModifiedNs_ = status.st_mtim.tv_nsec;
  } else if (status.st_size != firstSize_ || status.st_mtim.tv_sec != firstModified_ ||
             status.st_mtim.tv_nsec != firstModifiedNs_) {
    LogMessage(LogCategory::kCore, "FEEDBACK: File size has changed since last read, \"%s\"",
               path_.c_str());
    OsFile::Close(&descriptor);
    FailLoad();
    return;
  }
  const uint64_t offset = (currentPart_ - 1) * partSize_;
  const uint64_t length = std::min(partSize_, size - offset);
  body_.resize(length);
  size_t count = 0;
  const bool read =
      OsFile::ReadFile(descriptor, body_.data(), length, &count, static_cast<int64_t>(offset));
  const int readError = errno;
  OsFile::Close(&descriptor);
  if (!read) {
    LogMessage(LogCategory::kCore, "FEEDBACK: Failed to read file \"%s\", error %d (%s)",
               path_.c_str(), readError, strerror(readError));
    FailLoad();
    return;
  }
  if (count < length) {
    LogMessage(LogCategory::kCore, "FEEDBACK: Read from file \"%s\" less than expected (%z < %z)",
               path_.c_str(), count, static_cast<size_t>(length));
    FailLoad();
    return;
  }
  if (hashPending_) {
    hash_->Update(body_);
    hashPending_ = false;
    if (currentPart_ == totalParts_) {
      unsigned char digest[32];
      if (hash_->Final(digest, sizeof(digest))) hashText_ = UpperHex(digest, sizeof(digest));
    }
  }
}

std::string FeedbackFileSender::GetUrl() {
  const std::shared_ptr<BaseFeedback> report = LockReport();
  if (report == nullptr) return std::string();
  std::string url = report->GetUploadUrl();
  std::string name;
  FormatString(name, "&file_name=%U", GetFileName(path_.c_str()));
  url += name;
  url += "&part=" + std::to_string(currentPart_);
  url += "&total_parts=" + std::to_string(totalParts_);
  if (!hashText_.empty()) url += "&hash=" + hashText_;
  return url;
}

void FeedbackFileSender::OnSendingCompleted(bool success) {
  if (success && !aborted_ && currentPart_ < totalParts_) {
    hashPending_ = true;
    ++currentPart_;
    triesLeft_ = kTries;
    Send();
    return;
  }
  BaseFeedbackSender::OnSendingCompleted(success);
}

void FeedbackFileSender::OnFinished() {
  if (deleteAfterSend_ && !noPool_) OsFile::DeleteFile(path_.c_str());
}

void FeedbackFileSender::Cancel() {
  BaseFeedbackSender::Cancel();
  diskIO_.reset();
}
