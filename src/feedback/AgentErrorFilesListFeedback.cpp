#include "feedback/AgentErrorFilesListFeedback.h"

#include <utility>

#include "feedback/FeedbackErrorSender.h"
#include "logging/Log.h"
#include "util/UrlUtil.h"

AgentErrorFilesListFeedback::AgentErrorFilesListFeedback(std::shared_ptr<RunContext> runContext,
                                                         uint32_t completionQueueId,
                                                         std::string serverUrl, std::string token,
                                                         ByteVector filesList)
    : BaseFeedback(std::move(runContext), completionQueueId, std::move(serverUrl),
                   std::move(token)),
      filesList_(std::move(filesList)) {
  if (filesList_.empty()) AssertFailed(__FILE__, __LINE__);
}

std::string AgentErrorFilesListFeedback::GetUploadUrl() const {
  return BaseFeedback::GetUploadUrl() + "&token=" + UrlEncodeString(GetToken());
}

void AgentErrorFilesListFeedback::PreparePartOfFeedback() {
  AddMemoryPart(filesList_, "files.csv");
  if (GetQueuedPartCount() != 0) return;
  LogMessage(LogCategory::kCore, "FEEDBACK: Failed to send files list exported from error");
  QueueSender(std::make_shared<FeedbackErrorSender>(shared_from_this(),
                                                    "Failed to prepare archive for sending"));
  SetFailed();
}
