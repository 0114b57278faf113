#pragma once

#include <memory>
#include <string>

#include "feedback/BaseFeedback.h"

// The console's "exportFilesFromError": the CSV list of an error's files,
// uploaded as "files.csv" in an archive of its own. The URL carries the
// request's token.
class AgentErrorFilesListFeedback final : public BaseFeedback {
 public:
  AgentErrorFilesListFeedback(std::shared_ptr<RunContext> runContext, uint32_t completionQueueId,
                              std::string serverUrl, std::string token, ByteVector filesList);

  std::string GetUploadUrl() const override;
  const ByteVector& GetFilesList() const { return filesList_; }

 protected:
  void PreparePartOfFeedback() override;

 private:
  ByteVector filesList_;
};
