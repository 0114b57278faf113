#pragma once

#include <memory>
#include <vector>

#include "feedback/FeedbackController.h"

class BaseFeedback;
class DiskIO;
class RunContext;

// The current feedback controller for the object's life. Its reports
// prepare on a disk I/O service of their own whose completions nobody
// drains: none is ever sent, and each stays listed as it was handed over,
// for the console actions' tests to look at.
class HeldFeedbackController {
 public:
  HeldFeedbackController();
  ~HeldFeedbackController();
  HeldFeedbackController(const HeldFeedbackController&) = delete;
  HeldFeedbackController& operator=(const HeldFeedbackController&) = delete;

  // Takes the core lock.
  std::vector<std::shared_ptr<BaseFeedback>> Reports() const;

 private:
  std::shared_ptr<RunContext> context_;
  std::shared_ptr<DiskIO> diskIO_;
  std::unique_ptr<FeedbackController> controller_;
};
