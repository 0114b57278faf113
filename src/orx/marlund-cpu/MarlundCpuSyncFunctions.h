#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/BaseTask.h"
#include "orx/marlund-cpu/MarlundCpuRequest.h"
#include "util/BencEntity.h"
#include "util/ByteVector.h"

class BaseTransfer;
class BencodedDict;
class MarlundCpuSyncFolder;

namespace MarlundCpu {

// This machine's traits as locations are chosen by: the system's name, the
// hardware name, the release and the version ("unknown" where they cannot
// be read). Worked out once.
const std::vector<std::string>& GetMachineTraits();

// The folder location a request names: a text, or a dictionary whose keys
// are traits, the first trait (in traits' order) matching a key without
// regard to ASCII case deciding. Macros expanded and normalised.
// std::runtime_error with the console's texts when there is none.
std::string ChooseLocation(const BencEntity* location, const std::vector<std::string>& traits);

// A folder secret as logs and error texts show it: the first four hex
// digits of its share id and "...", nothing of the secret itself.
std::string MaskSecret(const std::string& secret);

// The base of the folder-sync commands: a command-processor folder for a
// secret at a location on this machine, found or made through the job,
// followed through its own core events until its tree hash settles. The
// folder is held by its id and looked up at each use; when it is removed or
// destroyed by anything but the request, the request leaves its job without
// a reply. Core thread.
class BasicSyncFunction : public AbstractRequest {
 public:
  using FileList = std::shared_ptr<std::vector<std::string>>;

  // secretKey: "rw_secret" or "ro_secret". A malformed request keeps its
  // failure text, which Execute raises.
  BasicSyncFunction(const BencodedDict& message, std::weak_ptr<ITaskCallback> callback,
                    const char* secretKey);
  ~BasicSyncFunction() override;

  bool Execute(ActiveList& active) override;
  void Cancel(bool removeFolder) override;
  AbstractRequest* ConflictsWith(const AbstractRequest& other) override;
  AbstractRequest* IsSameAs(const AbstractRequest& other) override;

  // True when the check completed the request.
  virtual bool CheckFolder(MarlundCpuSyncFolder& folder) = 0;
  virtual void StopListening();
  virtual bool IsNewerThan(const BasicSyncFunction& earlier) const = 0;
  virtual ByteVector GetFolderHash(MarlundCpuSyncFolder& folder) = 0;
  // The folder policy the job hands over for a new folder.
  virtual void FillFolderSettings(BencodedDict& policy);
  // Selects the listed files for download (the receiving form).
  virtual void ApplyFileList();

  // The folder: found or made by the job; std::runtime_error on failure
  // (TransferPending while its policy has not come).
  MarlundCpuSyncFolder* CreateFolder();

  const std::string& GetLocation() const { return location_; }
  const std::string& GetSecret() const { return secret_; }
  const FileList& GetFileList() const { return fileList_; }
  int32_t GetRetryCount() const { return retryCount_; }
  // The folder while the request holds one and it still exists.
  MarlundCpuSyncFolder* GetFolder() const;
  const BencEntity& GetFolderOptions() const { return folderOptions_; }
  // A file list whose files have not been selected yet (the folder's tree
  // has not met the sender's): nothing received can be reported before.
  bool IsWaitingForFileList() const { return fileList_ && !fileListSelected_; }
  // Why the request is malformed; empty when it is not.
  const std::string& GetFormError() const { return formError_; }

  void OnTransferSyncProgress(BaseTransfer* transfer) override;
  void OnFileDownloadCompleted(const SyncFileEntry& entry, BaseTransfer* transfer,
                               int code) override;
  void OnExclusiveMergeFinished(BaseTransfer* transfer) override;
  void OnTransferRemoved(BaseTransfer* transfer) override;
  void OnSyncFolderDestroyed(BaseTransfer* folder) override;

 protected:
  // Takes the folder on (registered on its listener list).
  void AttachFolder(MarlundCpuSyncFolder* folder);
  // The request's own folder, and it is the one the event is about.
  MarlundCpuSyncFolder* FolderOf(BaseTransfer* transfer) const;
  // The folder went without the request: it leaves the job unanswered.
  void OnFolderGone(BaseTransfer* transfer);
  ByteVector& ReportedHash() { return reportedHash_; }
  // std::runtime_error with the form's failure, when it has one.
  void ThrowFormError() const;
  // The first failure found in the form stands.
  void SetFormError(const std::string& text);

 private:
  void ReadForm(const BencodedDict& message, const char* secretKey);

  std::string formError_;
  BencEntity folderOptions_{BENC_DICT};
  uint64_t folderId_ = 0;
  MarlundCpuSyncFolder* folder_ = nullptr;
  std::string secret_;
  std::string location_;
  FileList fileList_;
  int32_t retryCount_ = 0;
  ByteVector reportedHash_;
  bool fileListSelected_ = false;
};

// The commands that wait for their folder to settle: checked on the
// folder's events and, once more than 60 seconds passed since the last
// check, on the per-second tick; in the minute after a file arrived, on
// every tick, since the last arrival comes before the folder has settled.
// Once files have arrived, a change of the folder's tree while no peer
// holds a file of it queued or in flight (the last file landing, the tree
// hash computed) is checked at once; the ticks stay the fallback.
class TimedBasicSyncFunction : public BasicSyncFunction, public BaseTask {
 public:
  // The clock of the re-check; tests set their own.
  using Clock = time_t (*)();
  static void SetClockForTesting(Clock clock);

  TimedBasicSyncFunction(const BencodedDict& message, std::weak_ptr<ITaskCallback> callback,
                         const char* secretKey);
  ~TimedBasicSyncFunction() override;

  bool Execute(ActiveList& active) override;
  bool CheckFolder(MarlundCpuSyncFolder& folder) override;
  void StopListening() override;
  void OnTick() override;
  void OnRunRequest() override {}
  void OnFileDownloadCompleted(const SyncFileEntry& entry, BaseTransfer* transfer,
                               int code) override;
  void OnLocalTreeChanged(BaseTransfer* transfer) override;

  bool IsArmed() const { return armed_; }
  time_t GetLastCheck() const { return lastCheck_; }

 protected:
  static time_t Now();
  void SetLastCheck(time_t when) { lastCheck_ = when; }
  // Completes with the folder's hash when it is known and new; false while
  // the folder is busy or its hash is the one reported before.
  bool ReportNewHash(MarlundCpuSyncFolder& folder);

 private:
  time_t lastCheck_ = 0;
  // When the folder's last file arrived; 0 before any.
  time_t lastArrival_ = 0;
  bool armed_ = false;
  bool ticking_ = true;
};

// "sendfiles": publishes the location (or the listed files through a
// virtual folder) and answers with its tree hash once it is indexed.
class SendFunction final : public TimedBasicSyncFunction {
 public:
  SendFunction(const BencodedDict& message, std::weak_ptr<ITaskCallback> callback);

  AbstractRequest* IsSameAs(const AbstractRequest& other) override;
  bool CheckFolder(MarlundCpuSyncFolder& folder) override;
  bool IsNewerThan(const BasicSyncFunction&) const override { return true; }
  ByteVector GetFolderHash(MarlundCpuSyncFolder& folder) override;
  void FillFolderSettings(BencodedDict& policy) override;
  void ApplyFileList() override;
  void OnTransferPeriodicScanCompleted(BaseTransfer* transfer, bool flag) override;
};

// "stopsending": cancels the running "sendfiles" of the secret and location
// and removes its folder.
class StopSendFunction final : public BasicSyncFunction {
 public:
  StopSendFunction(const BencodedDict& message, std::weak_ptr<ITaskCallback> callback);

  bool Execute(ActiveList& active) override;
  bool CheckFolder(MarlundCpuSyncFolder&) override { return true; }
  bool IsNewerThan(const BasicSyncFunction&) const override { return true; }
  ByteVector GetFolderHash(MarlundCpuSyncFolder&) override { return ByteVector(); }
};

// "recvfiles": receives the folder and answers with its tree hash once
// nothing is left to receive.
class RecvFunction final : public TimedBasicSyncFunction {
 public:
  RecvFunction(const BencodedDict& message, std::weak_ptr<ITaskCallback> callback);

  bool IsNewerThan(const BasicSyncFunction& earlier) const override;
  ByteVector GetFolderHash(MarlundCpuSyncFolder& folder) override;
};

// "checkrecv": waits until the folder is idle, answers with its hash and
// what "response" asks for, and removes the folder.
class CheckRecvFunction final : public TimedBasicSyncFunction {
 public:
  enum Field : uint8_t { kLocation = 0, kMissingFiles = 1 };

  CheckRecvFunction(const BencodedDict& message, std::weak_ptr<ITaskCallback> callback);

  bool CheckFolder(MarlundCpuSyncFolder& folder) override;
  bool IsNewerThan(const BasicSyncFunction& earlier) const override;
  ByteVector GetFolderHash(MarlundCpuSyncFolder& folder) override;
  const std::set<Field>& GetResponseFields() const { return responseFields_; }

 private:
  std::set<Field> responseFields_{kLocation};
};

}  // namespace MarlundCpu
