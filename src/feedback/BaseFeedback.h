#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "util/ByteVector.h"

class BaseFeedbackSender;
class FeedbackController;
class RunContext;

// A report's progress: done of total, as a percentage (100 while the total
// is 0). Any thread, under its own recursive mutex: the preparation thread
// and the threads that end senders move it while pings read it.
class FeedbackProgress {
 public:
  void Set(uint64_t done, uint64_t total);
  // done grows by n, never past total.
  void Advance(uint64_t n);
  void Increment() { Advance(1); }
  void Complete();
  uint32_t GetPercent() const;

 private:
  mutable std::recursive_mutex mutex_;
  uint64_t total_ = 0;
  uint64_t done_ = 0;
};

// The base of every feedback report kind: its identity (report id, type,
// token, upload URL), its state and progress, and the queue of part senders
// that upload it one after another. Start queues the kind's preparation on a
// disk I/O thread, which writes the part files and queues a sender each; the
// job's completion on the core thread starts the first sender, and each
// sender's end starts the next, until none is left or the report is
// cancelled. The part files a report writes lie in a folder of its own in
// the storage folder, named after its report id, removed with the report.
//
// Threads: construction, Start, Cancel and the preparation's completion on
// the core thread; the preparation and the part adders on a disk I/O thread;
// the senders' ends on the core thread. The parts queue is under its own
// mutex, which is never held while a sender is started or cancelled; the
// state and the cancelled flag are atomics.
class BaseFeedback : public std::enable_shared_from_this<BaseFeedback> {
 public:
  enum State : int32_t {
    kCreated = 0,
    kPreparing = 1,
    kSending = 2,
    kFinished = 3,
    kFinishedFailed = 4,
  };
  // The agent's version as one number: 4.1.1.
  static constexpr uint32_t kVersionNumber = (4u << 24) | (1u << 16) | 1u;
  static constexpr uint64_t kNowId = ~0ULL;

  BaseFeedback(std::shared_ptr<RunContext> runContext, uint32_t completionQueueId,
               std::string uploadUrl, std::string token = std::string());
  virtual ~BaseFeedback();
  BaseFeedback(const BaseFeedback&) = delete;
  BaseFeedback& operator=(const BaseFeedback&) = delete;

  // Queues the preparation; false, the state left at 0, when the disk I/O
  // service is gone.
  bool Start();
  void Cancel();
  // From the front sender when it has ended.
  void OnSenderCompleted(bool failed);
  void SendNextPart();
  // Ends the report as failed without its having run (it could not start).
  void FinishUnstarted();

  // The upload URL with the common query ("?v=..." or, when the URL has a
  // query already, "&v=...").
  virtual std::string GetUploadUrl() const;

  // The URL the common query is appended to.
  const std::string& GetServerUrl() const { return uploadUrl_; }
  uint64_t GetReportId() const { return reportId_; }
  int32_t GetType() const { return type_; }
  const std::string& GetToken() const { return token_; }
  int32_t GetState() const { return state_.load(); }
  bool IsCancelled() const { return cancelled_.load(); }
  bool HasFailed() const { return failed_.load(); }
  FeedbackProgress& GetProgress() { return progress_; }
  size_t GetQueuedPartCount() const;
  uint64_t GetTotalParts() const { return totalParts_; }
  const std::shared_ptr<RunContext>& GetRunContext() const { return runContext_; }
  uint32_t GetCompletionQueueId() const { return completionQueueId_; }
  // mc_file_upload_part_size of the report's settings.
  int32_t GetUploadPartSize() const;
  // The folder of this report's part files.
  std::string GetPartsFolder() const;

  // The controller to tell when the report finishes (core thread, under the
  // core lock; null: nobody).
  void SetController(FeedbackController* controller) { controller_ = controller; }

  // For the kinds, during preparation: a part archive in the report's
  // folder, and its sender (which deletes it when done). False, nothing
  // queued, when the archive could not be written.
  bool AddMemoryPart(const ByteVector& bytes, const std::string& name);
  bool AddFilePart(const std::string& source, const std::string& partName);
  bool AddNamedFilePart(const std::string& source, const std::string& name, uint64_t id);
  // A file sender for path; a path queued already for this report is not
  // queued again.
  bool QueueFilePart(const std::string& path, bool deleteAfterSend);
  void QueueSender(std::shared_ptr<BaseFeedbackSender> sender);

 protected:
  virtual uint64_t GetPrepareStepCount() const { return 0; }
  virtual void PrepareFeedback();
  virtual void PreparePartOfFeedback() = 0;

  void SetType(int32_t type) { type_ = type; }
  void SetFailed() { failed_.store(true); }
  // The report's folder, made (0700) on first use; empty when it cannot be.
  std::string MakePartsFolder();

  FeedbackProgress progress_;

 private:
  class PrepareFeedbackJob;
  void Finish();

  std::shared_ptr<RunContext> runContext_;
  uint32_t completionQueueId_;
  std::string uploadUrl_;
  uint64_t reportId_ = 0;
  int32_t type_ = 0;
  std::atomic<bool> failed_{false};
  std::atomic<int32_t> state_{kCreated};
  std::atomic<bool> cancelled_{false};
  mutable std::mutex partsMutex_;
  std::deque<std::shared_ptr<BaseFeedbackSender>> parts_;
  std::set<std::string> queuedPaths_;
  uint64_t totalParts_ = 0;
  std::string token_;
  FeedbackController* controller_ = nullptr;
  bool folderMade_ = false;
};
