#include "support/RecordingConsole.h"

#include "core/RunContext.h"
#include "core/TransferSettings.h"
#include "orx/ManagedClient.h"
#include "orx/actions/MCActionsHandler.h"
#include "util/BencodedDict.h"

RecordingConsole::RecordingConsole() : RecordingConsole(nullptr, 0) {}

RecordingConsole::RecordingConsole(std::shared_ptr<DiskIO> diskIO, int64_t actionDriveId)
    : context_(std::make_shared<RunContext>()) {
  context_->settings = std::make_shared<TransferSettings>(context_->settings.Get());
  context_->diskIO = diskIO;
  client_ = std::make_shared<ManagedClient>(context_);
  handler_ = std::make_shared<MCActionsHandler>(client_, diskIO, actionDriveId,
                                                std::weak_ptr<WorkerPool>(), 0);
  handler_->SetReplySender([this](BencodedDict& reply) {
    std::lock_guard<std::mutex> lock(*mutex_);
    replies_.push_back(reply.AsEntity().ToJson());
  });
}

RecordingConsole::~RecordingConsole() = default;

std::vector<std::string> RecordingConsole::Replies() const {
  std::lock_guard<std::mutex> lock(*mutex_);
  return replies_;
}

void RecordingConsole::Clear() {
  std::lock_guard<std::mutex> lock(*mutex_);
  replies_.clear();
}
