#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/SyncCoreListener.h"
#include "util/BencEntity.h"
#include "util/ByteVector.h"

class BencodedDict;
class ExecuteScriptJob;
class MarlundCpuSyncFolder;

namespace MarlundCpu {

// The identity of a console request: its "id" dictionary, as the JSON text
// the bencoded form writes (members in key order, so the order the console
// wrote them in does not matter), its "job" and a copy. Equal and ordered by
// the text, byte for byte.
class RequestId {
 public:
  RequestId() = default;
  explicit RequestId(const BencodedDict& id);
  // From a stored key; std::runtime_error "RequestId failed parsing json "
  // and the text when it holds no dictionary.
  static RequestId FromJson(const std::string& text);

  const std::string& GetText() const { return text_; }
  const std::string& GetJob() const { return job_; }
  const BencEntity& GetId() const { return id_; }
  bool operator==(const RequestId& other) const { return text_ == other.text_; }
  bool operator<(const RequestId& other) const { return text_ < other.text_; }

 private:
  std::string text_;
  std::string job_;
  BencEntity id_{BENC_DICT};
};

class AbstractRequest;

// What a request needs of the job that runs it. Owned by shared pointer:
// requests and the response cache's read jobs keep weak references, since
// a job may go while they still run.
class ITaskCallback {
 public:
  virtual ~ITaskCallback() = default;
  // A reply for the console; request is null for a reply that the response
  // cache delivers.
  virtual void OnRequestComplete(const std::shared_ptr<AbstractRequest>& request,
                                 const BencodedDict& reply) = 0;
  virtual void RemoveRequest(const std::shared_ptr<AbstractRequest>& request) = 0;
  // The response cache held no usable reply for id after all: the request
  // runs.
  virtual void OnCacheMiss(const RequestId& id) = 0;
  // Hands the script to the core's launcher, which takes it (the pointer is
  // empty then) or refuses it (false).
  virtual bool LaunchScript(std::unique_ptr<ExecuteScriptJob>& job) = 0;
  // The command-processor folder of the secret's share at path, made from
  // the folder's stored policy (after fill changed it) when there is none.
  // Throws TransferPending while that policy has not come, std::runtime_error
  // when the folder cannot be made or the share's folder is an ordinary one.
  virtual MarlundCpuSyncFolder* AcquireSyncFolder(
      const std::string& secret, const std::string& path,
      const std::function<void(BencodedDict& policy)>& fill) = 0;
  // The first command-processor folder of the secret's share, any path;
  // null when there is none (std::runtime_error for an ordinary folder).
  virtual MarlundCpuSyncFolder* FindSyncFolder(const std::string& secret) = 0;
  // Stops the folder now and has the core remove it (files kept) on the
  // core thread's next pass.
  virtual void RemoveFolder(MarlundCpuSyncFolder& folder) = 0;
};

// A console command of the processor, owned by shared pointer. Its reply is
// {"reqId": the "id", "value": ...} or {"reqId", "error"}; every reply but an
// error is kept in the response cache. A request answers once: a second
// completion sends and stores nothing. Core thread.
class AbstractRequest : public SyncCoreListener,
                        public std::enable_shared_from_this<AbstractRequest> {
 public:
  using ActiveList = std::vector<std::shared_ptr<AbstractRequest>>;

  // message is the whole console message; its "id" is a dictionary.
  AbstractRequest(const BencodedDict& message, std::weak_ptr<ITaskCallback> callback);
  virtual ~AbstractRequest();

  // True while the request stays active.
  virtual bool Execute(ActiveList& active) = 0;
  // Asks the job to drop the request.
  virtual void Cancel(bool stopping);
  virtual AbstractRequest* ConflictsWith(const AbstractRequest&) { return nullptr; }
  virtual AbstractRequest* IsSameAs(const AbstractRequest&) { return nullptr; }

  const RequestId& GetRequestId() const { return requestId_; }
  const BencEntity& GetRequest() const { return request_; }
  bool IsCompleted() const { return completed_; }

  // The text without leading and trailing spaces, tabs, CR and LF.
  void Complete(const std::string& text);
  void Complete(const BencEntity& value);
  // A script's output: its JSON value when it is JSON, else its text up to
  // the first NUL, trimmed.
  void CompleteWithOutput(const ByteVector& output);
  void CompleteWithError(const std::string& text);

 protected:
  const std::weak_ptr<ITaskCallback>& GetCallback() const { return callback_; }

 private:
  void SendReply(const std::function<void(BencodedDict&)>& fill, bool store);

  RequestId requestId_;
  std::weak_ptr<ITaskCallback> callback_;
  BencEntity request_;
  bool completed_ = false;
};

// The text without leading and trailing spaces, tabs, CR and LF.
std::string TrimReplyText(const std::string& text);

}  // namespace MarlundCpu
