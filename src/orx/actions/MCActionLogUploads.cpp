// upload_logs, upload_events_log and cancel_upload: hand the agent's logs or
// the transfer event logs to the feedback controller, which uploads them
// under the request's token, or stop the uploads of a token. None of them
// sends a reply: the console follows the upload itself.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/CoreLock.h"
#include "core/TransferEventsArchiveController.h"
#include "feedback/FeedbackController.h"
#include "orx/ManagedClient.h"
#include "orx/actions/MCActionsHandler.h"
#include "util/BencodedDict.h"

namespace {

// An events log upload waiting for the archive's first scan.
struct DeferredEventsLogUpload {
  std::string server;
  std::string token;
  std::vector<std::string> folders;
  std::shared_ptr<const BencEntity> rules;  // null: none
  bool estimate = false;
};

void StartEventsLogUpload(const DeferredEventsLogUpload& upload) {
  FeedbackController* feedback = FeedbackController::Current();
  if (feedback == nullptr) return;
  feedback->SendAgentEventsLogs(upload.server, upload.token, upload.folders, upload.rules.get(),
                                upload.estimate);
}

}  // namespace

bool MCActionsHandler::ActionUploadLogs(const std::string& token, const BencodedDict& message) {
  if (message.Get("server") == nullptr) return false;
  std::shared_ptr<ManagedClient> client = client_.lock();
  if (!client) return false;
  const std::string server = client->ExpandManagementHost(message.GetString("server"));
  const std::string ping = client->ExpandManagementHost(message.GetString("ping_url"));
  const std::pair<int64_t, int64_t> interval{message.GetInt("logs_interval_from", 0),
                                             message.GetInt("logs_interval_to", 0)};
  FeedbackController* feedback = FeedbackController::Current();
  if (feedback == nullptr) return false;
  feedback->SendAgentLogs(server, ping, token, message.GetBool("include_file_tree", false),
                          interval, message.GetBool("include_dumps", false));
  return true;
}

bool MCActionsHandler::ActionUploadEventsLogs(const std::string& token,
                                              const BencodedDict& message) {
  if (message.Get("server") == nullptr || message.Get("folders") == nullptr) return false;
  std::shared_ptr<ManagedClient> client = client_.lock();
  if (!client) return false;
  DeferredEventsLogUpload upload;
  upload.server = client->ExpandManagementHost(message.GetString("server"));
  upload.token = token;
  if (const BencEntity* folders = message.Find("folders"); folders->IsList()) {
    for (size_t i = 0; i < folders->AsList().GetCount(); ++i) {
      const BencEntity* folder = folders->AsList().ElementAt(i);
      upload.folders.emplace_back(folder->IsString() ? std::string(folder->GetStringView())
                                                     : std::string());
    }
  }
  upload.estimate = message.GetBool("estimate", false);
  if (const BencEntity* rules = message.Find("rules"); rules != nullptr && rules->IsDict()) {
    upload.rules = std::make_shared<const BencEntity>(*rules);
  }
  const std::shared_ptr<TransferEventsArchiveController>& archive = client->GetEventsArchive();
  if (!archive || archive->IsReady()) {
    StartEventsLogUpload(upload);
    return true;
  }
  // A second request under the token replaces the one waiting.
  archive->CallWhenReady(token, [upload = std::move(upload)] {
    ScopedCoreLock lock;
    StartEventsLogUpload(upload);
  });
  return true;
}

bool MCActionsHandler::ActionCancelUpload(const std::string& token, const BencodedDict&) {
  std::shared_ptr<ManagedClient> client = client_.lock();
  if (client && client->GetEventsArchive()) client->GetEventsArchive()->CancelWhenReady(token);
  if (FeedbackController* feedback = FeedbackController::Current()) feedback->CancelFeedback(token);
  return true;
}
