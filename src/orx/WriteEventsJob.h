#pragma once

#include <memory>
#include <string>

#include "fs/Worker.h"
#include "orx/TransferEventHandler.h"

// The name a full log file moves to: "<path without .ext>_<second>.<ext>"
// ("<path>_<second>" without an extension).
std::string GetRotatedLogName(const std::string& path, int64_t second);
// Moves path to its rotated name; when a file of that name exists already
// (a second rotation within one second), to "..._<second>.1.<ext>", ".2",
// ... instead. The new name, or empty when the move failed (errno set).
std::string MoveToRotatedName(const std::string& path, int64_t second);

// Appends a batch's lines to its file (disk I/O pool), moving the file aside
// each time a line brings it to history_log_size MiB, then queues the zips
// of the files that are done (core thread). Failures drop the lines that
// were not written and say so in the log.
class WriteEventsJob : public Worker::Job {
 public:
  explicit WriteEventsJob(std::shared_ptr<TransferEventsWriteContext> context)
      : context_(std::move(context)) {}
  ~WriteEventsJob() override = default;
  bool Execute() override;
  bool Complete() override;

 private:
  // At LogMessage level at most once a minute per transfer, else as a
  // debug line.
  void LogFailure(const std::string& text) const;
  void LogOpenFailure(int error, size_t lost) const;

  std::shared_ptr<TransferEventsWriteContext> context_;
};
