#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/ChangeSave.h"
#include "core/SyncError.h"
#include "fs/Worker.h"
#include "orx/actions/MCRealtimeDataSessions.h"
#include "util/BencEntity.h"

class DiskIO;
struct DeleteFilesState;
class ErrorInfo;
class ManagedClient;
class BaseTransfer;
class BaseTransferError;
class BencodedDict;
class CloudResponse;
class WorkerPool;

// Runs the console's actions and answers them: the table of action names
// and their handlers, the running action jobs by the console's token (so a
// cancel reaches them) and the form of every reply. One per console client;
// core thread, except BaseMCActionJob::SendResult, which any thread may call.
class MCActionsHandler : public std::enable_shared_from_this<MCActionsHandler> {
 public:
  class BaseMCActionJob;

  // Takes the token and the whole request; false only makes the frame log
  // that the action failed (the handler sent its own reply, if any).
  using ActionHandler = std::function<bool(const std::string& token, const BencodedDict& message)>;
  // Where replies go: ManagedClient::SendMessage without a delivery
  // confirmation unless replaced (the class tests record them).
  using ReplySender = std::function<void(BencodedDict& reply)>;

  static constexpr std::string_view kActionReply = "action";
  // The refusal of a path outside the folders storage directory while the
  // console's access is restricted.
  static constexpr const char* kPathNotAllowedText =
      "This location is not allowed by the user. Go to allowed directory";

  MCActionsHandler(std::weak_ptr<ManagedClient> client, std::weak_ptr<DiskIO> diskIO,
                   int64_t actionDriveId, std::weak_ptr<WorkerPool> workers,
                   uint32_t completionQueueId);
  // Cancels the jobs still running: they finish without sending anything.
  ~MCActionsHandler();
  MCActionsHandler(const MCActionsHandler&) = delete;
  MCActionsHandler& operator=(const MCActionsHandler&) = delete;

  void OnActionMessage(const BencodedDict& message);
  // The reply to send at once, before a cancelled job has stopped.
  BencEntity OnActionCancel(const BencodedDict& message);

  // Builds one reply and sends it. A non-empty text goes in "info" with code
  // 0, else in "error" with "error_code" unless the code is
  // SE_UNKNOWN_ERROR; a result that is not final has "complete": false; the
  // extra fields never replace the frame's own keys.
  void SendActionResult(const std::string& token, const std::string& text, std::string_view kind,
                        const BencodedDict* extra, uint64_t errorCode, bool final);
  void SendActionInfo(const std::string& token, const std::string& text, std::string_view kind,
                      const BencodedDict* extra, bool final);

  // The text of a failed cloud request: its message with the provider's
  // code and HTTP status, else the status's text, else the error's text
  // form with its code name.
  static std::string FormatCloudError(const CloudResponse& response);

  // The local time as the detailed information gives it:
  // "YYYY/MM/DD hh:mm:ss GMT+h", the whole hours of the offset.
  static std::string FormatLocalDate(time_t now);

  // Binds (or rebinds) an action name; the issues of the actions bind theirs.
  // keeps names the files the action's change lives in: while they cannot
  // be written the action is refused with the write's error before it runs,
  // and they are saved before its reply goes (a reply whose save failed
  // says the change is kept until it can be saved).
  void BindAction(const std::string& name, ActionHandler handler, ChangeSave::Keeps keeps);
  void SetReplySender(ReplySender sender) { sender_ = std::move(sender); }

  // The running job under the token, or null.
  BaseMCActionJob* FindRunningJob(const std::string& token) const;
  size_t RunningJobCount() const { return runningJobs_.size(); }

  const std::weak_ptr<DiskIO>& GetDiskIO() const { return diskIO_; }
  int64_t GetActionDriveId() const { return actionDriveId_; }
  const std::weak_ptr<WorkerPool>& GetWorkers() const { return workers_; }
  uint32_t GetCompletionQueueId() const { return completionQueueId_; }

  // "testDiskWritePerformance": checks the path and hands the request to
  // the disk write test, which answers and ends by itself.
  bool ActionTestDiskWritePerformance(const std::string& token, const BencodedDict& message);
  // Once a process, at start: removes on the disk threads the test folders
  // that earlier runs noted and did not see gone (DiskWriteTestRecords).
  void RemoveLeftTestFolders();
  // "getFilesQueue": the files of the console's jobs being downloaded or
  // uploaded now, as JSON text.
  bool ActionGetFilesQueue(const std::string& token, const BencodedDict& message);
  // "getSharedLocksList": one page of a folder's shared locks, filtered and
  // sorted, made on the worker pool. Always true: refusals are answered.
  bool ActionGetSharedLocksList(const std::string& token, const BencodedDict& message);
  // "forceRevokeSharedLocks": revokes listed locks at once and those a
  // query selects on the worker pool. Always true: refusals are answered.
  bool ActionForceRevokeSharedLocks(const std::string& token, const BencodedDict& message);
  // The console's answer to a cluster's witness request: handed to that
  // cluster's witness; no reply.
  bool ActionElectedClusterLeader(const std::string& token, const BencodedDict& message);
  // "testDiskPerformance": a hidden transfer job indexes the folder and the
  // console hears its listing or hashing speed.
  bool ActionTestDiskPerformance(const std::string& token, const BencodedDict& message);
  // "createDirectory": a local folder, or the bucket, container, share or
  // OneDrive folder of a cloud path. False only for an empty path.
  bool ActionCreateDirectory(const std::string& token, const BencodedDict& message);
  // "testCloudConnection": one probe of a provider with the console's
  // credentials, its stages reported. True when the probe was queued.
  bool ActionTestCloudConnection(const std::string& token, const BencodedDict& message);
  // "testNetworkSpeed": runs the agent-to-agent speed test with the folder
  // key of the message's secret and relays each of its reports.
  bool ActionTestNetworkSpeed(const std::string& token, const BencodedDict& message);

  // A self-test's "path": present and its macros expanding, else a refusal
  // is sent and the result is empty; the expanded path otherwise.
  std::optional<std::string> ExpandTestPath(const std::string& token, const BencodedDict& message);

  // The five realtime actions: starts, updates or stops the session of
  // that kind under the request's "source" in the client's table. Always
  // true; no action reply.
  bool StartRealtimeSession(BaseMCRealtimeDataSession::Kind kind, const BencodedDict& message);

  // Sends a message of an action's own form as it stands (the speed test's
  // reports); nothing once the client is gone.
  void SendRawMessage(BencodedDict& message);

 private:
  friend class BaseMCActionJob;

  void InitActionsMap();

  // The actions; each answers as its own file says. False: refused.
  bool ActionUploadLogs(const std::string& token, const BencodedDict& message);
  bool ActionUploadEventsLogs(const std::string& token, const BencodedDict& message);
  bool ActionCancelUpload(const std::string& token, const BencodedDict& message);
  bool ActionRestart(const std::string& token, const BencodedDict& message);
  bool ActionSetDeviceName(const std::string& token, const BencodedDict& message);
  bool ActionRecheckLockedFiles(const std::string& token, const BencodedDict& message);
  bool ActionFilePolicyAction(const std::string& token, const BencodedDict& message);
  bool ActionGetFsEntriesList(const std::string& token, const BencodedDict& message);
  bool ActionGetFoldersList(const std::string& token, const BencodedDict& message);
  bool ActionGetSettings(const std::string& token, const BencodedDict& message);
  bool ActionGetDetailedInfo(const std::string& token, const BencodedDict& message);
  bool ActionAddFiles(const std::string& token, const BencodedDict& message);
  bool ActionGetFilesFromError(const std::string& token, const BencodedDict& message);
  bool ActionExportFilesFromError(const std::string& token, const BencodedDict& message);
  bool ActionGetFilesByQuery(const std::string& token, const BencodedDict& message);
  // The warning of the request's "id" and "errorId" when it carries a file
  // list, with its transfer; else null, the refusal sent.
  std::shared_ptr<BaseTransferError> FindFileListError(const std::string& token,
                                                       const BencodedDict& message,
                                                       BaseTransfer** transfer);
  // A last error reply without a code name.
  void SendRefusal(const std::string& token, const std::string& text);
  void LogFailedAction(const std::string& action) const;
  void RegisterJob(const std::string& token, BaseMCActionJob* job);
  void UnregisterJob(const std::string& token, const BaseMCActionJob* job);

  std::weak_ptr<ManagedClient> client_;
  std::weak_ptr<DiskIO> diskIO_;
  const int64_t actionDriveId_;
  std::weak_ptr<WorkerPool> workers_;
  const uint32_t completionQueueId_;
  struct Action {
    ActionHandler handler;
    ChangeSave::Keeps keeps;
  };
  std::map<std::string, Action> actions_;
  // Not owned: the pool that runs a job owns it.
  std::map<std::string, BaseMCActionJob*> runningJobs_;
  ReplySender sender_;
  // The clean-up record of the newest disk write test (none before the
  // first): the next test waits while it says a deletion runs.
  std::shared_ptr<DeleteFilesState> deleteFilesState_;
  std::shared_ptr<std::atomic<int32_t>> diskTestPhase_ = std::make_shared<std::atomic<int32_t>>(0);
};

// The base of every long console action: it knows its token, is registered
// under it from construction until completion, and sends its progress,
// errors and final result. Made on the core thread; the body runs on a disk
// or worker thread; Complete runs on the core thread.
class MCActionsHandler::BaseMCActionJob : public Worker::Job {
 public:
  BaseMCActionJob(const std::shared_ptr<MCActionsHandler>& handler, std::string token,
                  std::string_view kind = MCActionsHandler::kActionReply);
  ~BaseMCActionJob() override;

  // Sends a reply now, unless cancelled or the handler is gone; any thread
  // (takes the core lock for the send).
  void SendResult(const std::string& text, uint64_t errorCode, bool final);
  void SendFinalInfo(const std::string& text, bool final) { SendResult(text, 0, final); }
  void SendProgress(const std::string& text) { SendResult(text, 0, false); }
  // Reported at once; the final result still follows at completion.
  void SendError(const std::string& text, uint64_t errorCode) {
    SendResult(text, errorCode, false);
  }
  // The final failure: "Failed to <operation>: <reason>". Wins over the info text.
  void SetFailureText(const char* operation, const std::string& reason);
  // The same with the error's text form as the reason.
  void SetFailureInfo(const char* operation, const ErrorInfo& error);
  // The same with FormatCloudError of the response as the reason.
  void SetCloudFailure(const char* operation, const CloudResponse& response);
  void SetInfoText(std::string text) { infoText_ = std::move(text); }
  // A final failure given whole, for the texts that are no "Failed to ...".
  void SetFailureMessage(std::string text) { failureText_ = std::move(text); }

  // Sends the final result (failure text as an error without a code name,
  // else the info text) unless cancelled, then unregisters.
  bool Complete() override;
  // Stops every later reply; derived jobs may also stop their body early.
  virtual void Cancel();
  // Removes the table's entry for the token if it still names this job.
  void Unregister();

  bool IsCancelled() const { return cancelled_.load(std::memory_order_relaxed); }
  const std::string& GetToken() const { return token_; }
  const std::string& GetFailureText() const { return failureText_; }

 protected:
  // The handler, while it exists.
  std::shared_ptr<MCActionsHandler> GetHandler() const { return handler_.lock(); }

  // Copied into every reply of the job.
  BencEntity extraFields_{BENC_DICT};

 private:
  std::weak_ptr<MCActionsHandler> handler_;
  const std::string token_;
  const std::string_view kind_;
  std::string infoText_;
  std::string failureText_;
  std::atomic<bool> cancelled_{false};
};
