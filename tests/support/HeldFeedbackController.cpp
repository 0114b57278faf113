#include "support/HeldFeedbackController.h"

#include "core/CoreLock.h"
#include "core/RunContext.h"
#include "feedback/BaseFeedback.h"
#include "fs/DiskIO.h"

HeldFeedbackController::HeldFeedbackController()
    : context_(std::make_shared<RunContext>()), diskIO_(std::make_shared<DiskIO>(context_)) {
  context_->diskIO = diskIO_;
  controller_ = std::make_unique<FeedbackController>(context_, diskIO_->RegisterQueue([] {}));
  FeedbackController::SetCurrent(controller_.get());
}

HeldFeedbackController::~HeldFeedbackController() {
  ScopedCoreLock lock;
  controller_.reset();
  diskIO_.reset();
}

std::vector<std::shared_ptr<BaseFeedback>> HeldFeedbackController::Reports() const {
  ScopedCoreLock lock;
  return controller_->GetReports();
}
