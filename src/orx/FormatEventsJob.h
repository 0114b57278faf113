#pragma once

#include <memory>
#include <string>

#include "fs/Worker.h"
#include "orx/HistoryEventHandler.h"
#include "orx/TransferEventHandler.h"

// One line of a transfer events log, "\n" included: time (UTC, milliseconds;
// empty for second 0), level, source, meta, message and data, separated by
// " | ". In the last four fields "\" is written "\\", CR "\r", LF "\n" and
// "|" "\|", so that no value starts a line or a field of its own.
std::string FormatEventLine(const HistoryEvent& event);

// Turns a batch's events into lines (worker pool), then queues its
// WriteEventsJob (core thread).
class FormatEventsJob : public Worker::Job {
 public:
  explicit FormatEventsJob(std::shared_ptr<TransferEventsWriteContext> context)
      : context_(std::move(context)) {}
  ~FormatEventsJob() override = default;
  bool Execute() override;
  bool Complete() override;

 private:
  std::shared_ptr<TransferEventsWriteContext> context_;
};
