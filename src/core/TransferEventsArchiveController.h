#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fs/Worker.h"

class DiskIO;

// The index of the transfers' event-log archives, per log key and hour, for
// the console's requests of a transfer's event logs over hours or days, with
// the archives' retention and the move of older versions' script-log
// archives into the folder the index reads. Below the storage folder's
// "events" folder: "events_log_<key>_<hour>..." zip files in per-transfer
// folders, "transfer_job_log_<key>.txt.<hour>.zip" in "legacy script logs".
//
// The console client owns it and drives it: one scan at its start, the
// retention pass each second, one AddArchivedLog per archive a transfer
// reports. The scan, the deletions and the move run as disk jobs on the disk
// I/O service's general pool; the index lives on the core thread (queries
// off it are reported and go on).
class TransferEventsArchiveController
    : public std::enable_shared_from_this<TransferEventsArchiveController> {
 public:
  // Key to hour (the start of the hour, Unix seconds) to archive paths.
  using Index = std::map<std::string, std::map<int64_t, std::set<std::string>>>;

  static constexpr const char* kLegacyFolder = "legacy script logs";

  // diskIO null: jobs are not run (the upgrade's own tests).
  explicit TransferEventsArchiveController(std::shared_ptr<DiskIO> diskIO = nullptr);
  TransferEventsArchiveController(const TransferEventsArchiveController&) = delete;
  TransferEventsArchiveController& operator=(const TransferEventsArchiveController&) = delete;

  // A job id as its events logs' names carry it, and as the index keys it:
  // the id itself when it is letters and digits alone (the names stored logs
  // have); else each other byte as '-' and two hex digits, and when that
  // grows past kMaxFileKey its head with "--" and 32 hex digits of the id's
  // SHA-256 (no escaped id holds "--"). Empty for an empty id.
  static constexpr size_t kMaxFileKey = 120;
  static std::string EventLogFileKey(const std::string& id);
  // The names the index reads: a key, empty when the name does not match;
  // an hour, 0 when it does not match or its digits do not parse.
  static std::string EventLogKey(const std::string& name);
  static uint64_t EventLogHour(const std::string& name);
  static std::string LegacyLogKey(const std::string& name);
  static uint64_t LegacyLogHour(const std::string& name);
  // Before now by at least history_time_limit days and one hour.
  static bool IsExpired(int64_t hour, int64_t now);
  // The storage folder's "events" folder.
  static std::string GetEventsFolder();

  void ScanForEventLogs();
  // A new archive; its hour (from its name) is rounded down to the hour, as
  // the scan's are.
  void AddArchivedLog(const std::string& key, const std::string& path);
  // At most once a day, the first a day after the scan: expired hours leave
  // the index and their archives are deleted.
  void RemoveExpiredLogs();
  bool IsReady() const { return ready_; }
  // Runs function once the index is ready (at once when it is), replacing
  // one waiting under the same key. Any thread: they take the CoreLock.
  void CallWhenReady(const std::string& key, std::function<void()> function);
  // Drops the function waiting under key, or every one for an empty key.
  void CancelWhenReady(const std::string& key);

  std::vector<std::string> GetAllLogs(const std::string& key) const;
  // The hours of the UTC day of time whose bits are set in mask (bit 0 the
  // day's first hour).
  std::vector<std::string> GetLogsForDay(const std::string& key, int64_t time, uint32_t mask) const;
  std::vector<std::string> GetLogsInRange(const std::string& key, int64_t from, int64_t to) const;

  // Older versions' archived script logs (id to path) move into the legacy
  // folder, on a disk thread; expired or unparsable ones stay.
  void MigrateScriptLogs(std::map<std::string, std::string> paths);

  // The scan's result; core thread.
  void OnScanFinished(Index result);

 private:
  struct EarlyArchive {
    std::string path;
    int64_t hour;
    std::string key;
  };

  // On the general pool at priority 1, completing on the core thread.
  void QueueOnServicePool(std::unique_ptr<Worker::Job> job);

  std::shared_ptr<DiskIO> diskIO_;
  Index index_;
  bool ready_ = false;
  std::map<std::string, std::function<void()>> waiting_;
  int64_t nextCleanup_ = 0;
  std::deque<EarlyArchive> early_;
};
