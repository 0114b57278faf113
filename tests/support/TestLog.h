#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "logging/LogClass.h"
#include "logging/LogSettings.h"

// A log of a test's own, apart from the process-wide one, with settings the
// test sets and a count of the lines its writer handled.
class TestLog : public LogClass, public LogSettings {
 public:
  TestLog() { SetSettings(this); }
  // Stops first, while the overrides below still exist.
  ~TestLog() override {
    Stop();
    SetSettings(nullptr);
  }

  uint64_t LogSizeMb() const override { return logSizeMb.load(); }
  uint32_t LogTtlDays() const override { return logTtlDays.load(); }
  uint32_t MaxCompressedLogs() const override { return maxCompressedLogs.load(); }
  void OnLineWritten(const LogLine& line) override {
    linesWritten.fetch_add(1);
    if (onLineWritten) onLineWritten(line);
  }

  std::atomic<uint64_t> logSizeMb{kDefaultLogSizeMb};
  std::atomic<uint32_t> logTtlDays{kDefaultLogTtlDays};
  std::atomic<uint32_t> maxCompressedLogs{kDefaultMaxCompressedLogs};
  std::atomic<uint64_t> linesWritten{0};
  // Set before the writer starts; runs on the writing thread.
  std::function<void(const LogLine& line)> onLineWritten;
};

// Queues text as one line of log: in a line buffer when it fits, else in
// memory of its exact size, as the log calls do.
void LogTo(LogClass& log, const std::string& text);
// Opens <folder>/<name> as log's output.
bool OpenFileIn(LogClass& log, const std::string& folder, const std::string& name = "sync.log");
