#pragma once

#include <cstdint>

// The settings the log reads, each read giving the value current at that
// moment. The settings store implements it and installs itself on the log
// (LogClass::SetSettings); until then the defaults below hold. Read from the
// log's writer and archive threads, so implementations must be safe to call
// from any thread.
class LogSettings {
 public:
  static constexpr uint64_t kDefaultLogSizeMb = 1000;
  static constexpr uint32_t kDefaultLogTtlDays = 90;
  static constexpr uint32_t kDefaultMaxCompressedLogs = 100;

  // `log_size`: rotation threshold in MiB; 0 turns rotation by size off.
  virtual uint64_t LogSizeMb() const = 0;
  // `log_ttl`: archives older than this many days are deleted; 0 deletes all.
  virtual uint32_t LogTtlDays() const = 0;
  // `max_compressed_logs`: the number of archives kept.
  virtual uint32_t MaxCompressedLogs() const = 0;

 protected:
  ~LogSettings() = default;
};
