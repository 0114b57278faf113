/*
 * Maps log key and hour to archive paths and answers queries from memory. Regular expressions take
 * key and hour out of file names; a disk job builds the whole map, and OnScanFinished installs it,
 * adds the archives reported meanwhile and runs the functions waiting for it. Callers pass raw
 * ids, which EventLogFileKey turns into map keys before each look-up. Queries made before the
 * scan's result are reported and return nothing, so early callers go through CallWhenReady.
 */
#include "core/TransferEventsArchiveController.h"

#include <boost/regex.hpp>

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/MigrateScriptLogsJob.h"
#include "core/RemoveEventLogsJob.h"
#include "core/ScanForEventLogsJob.h"
#include "core/Settings.h"
#include "core/SettingsRecords.h"
#include "core/SyncMessageThread.h"
#include "crypto/CryptoFactory.h"
#include "crypto/Sha2.h"
#include "fs/DiskIO.h"
#include "fs/util/NormalizePath.h"
#include "logging/Log.h"

namespace {

constexpr int64_t kHour = 3600;
constexpr int64_t kDay = 86400;

// Names come from disk: Boost.Regex, ECMAScript syntax, each compiled once
// and kept for the process's life, matched against the whole name.
const boost::regex& Expression(int which) {
  // Callers pick by position: 0 and 1 give key and hour of an events log, 2 and 3 those of a
  // legacy log. which is not checked.
  static const boost::regex* const expressions[] = {
      new boost::regex("events_log_([[:alnum:]\\-]+)_.*", boost::regex::ECMAScript),
      new boost::regex("events_log_[[:alnum:]\\-]+_(\\d+)[_\\.].*", boost::regex::ECMAScript),
      new boost::regex("transfer_job_log_([[:alnum:]]+)\\..*", boost::regex::ECMAScript),
      new boost::regex("transfer_job_log_[[:alnum:]]+\\.txt\\.(\\d+)\\.zip",
                       boost::regex::ECMAScript),
  };
  return *expressions[which];
}

// "events_log_AB12_1700000000.zip" gives "AB12" for expression 0 and "1700000000" for expression
// 1. The key's character class has no underscore, so the key ends at the first one after the
// prefix.
std::string Group(const std::string& name, int which) {
  boost::smatch match;
  if (!boost::regex_match(name, match, Expression(which))) return std::string();
  return match[1].str();
}

uint64_t Number(const std::string& digits) {
  if (digits.empty()) return 0;
  // strtoull sets errno on overflow but never clears it, so a stale error would otherwise turn a
  // good number into 0.
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(digits.c_str(), &end, 10);
  if (errno != 0 || end == nullptr || *end != '\0') return 0;
  return value;
}

std::string FileName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

int64_t HourStart(int64_t time) {
  return time - time % kHour;
}

// Without a running core thread (a tool, a test) the caller stands for it.
void AssertOnCoreThread() {
  if (IsMessageThreadRunning() && !IsOnMessageThread()) ASSERT_FAILED();
}

}  // namespace

TransferEventsArchiveController::TransferEventsArchiveController(std::shared_ptr<DiskIO> diskIO)
    : diskIO_(std::move(diskIO)) {}

// An id "a_b" becomes "a-5Fb". A '-' in the id is escaped too, as "-2D", so two different ids
// never share an unhashed key, and no key holds an underscore, at which the name expressions end
// it.
std::string TransferEventsArchiveController::EventLogFileKey(const std::string& id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string key;
  for (const char c : id) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) != 0 && byte < 0x80) {
      key += c;
    } else {
      key += '-';
      key += kHex[byte >> 4];
      key += kHex[byte & 15];
    }
  }
  if (key.size() <= kMaxFileKey) return key;
  const auto sha = CreateSha2();
  unsigned char digest[Sha2::kDigestSize];
  // The digest covers the raw id, not the escaped text; if hashing fails the key is empty.
  if (!sha->Update(id.data(), id.size()).Final(digest, sizeof digest)) return std::string();
  // Cut before an escape, never inside one.
  size_t head = kMaxFileKey - 34;
  while (head > 0 && (key[head - 1] == '-' || (head > 1 && key[head - 2] == '-'))) --head;
  // The head has at most 120 - 34 = 86 characters; "--" and two hex digits for each of 16 digest
  // bytes add 34, so the result never passes kMaxFileKey.
  key.resize(head);
  key += "--";
  for (size_t i = 0; i < 16; ++i) {
    key += kHex[digest[i] >> 4];
    key += kHex[digest[i] & 15];
  }
  return key;
}

std::string TransferEventsArchiveController::EventLogKey(const std::string& name) {
  return Group(name, 0);
}

uint64_t TransferEventsArchiveController::EventLogHour(const std::string& name) {
  return Number(Group(name, 1));
}

std::string TransferEventsArchiveController::LegacyLogKey(const std::string& name) {
  return Group(name, 2);
}

uint64_t TransferEventsArchiveController::LegacyLogHour(const std::string& name) {
  return Number(Group(name, 3));
}

// hour is the start of an archive's hour, so the extra kHour makes the end of that hour at least
// limit days old. With a limit of 2 the age must reach 2 * 86400 + 3600 = 176400 seconds.
bool TransferEventsArchiveController::IsExpired(int64_t hour, int64_t now) {
  const int64_t limit = CoreSettings().history_time_limit.load();
  return hour < now && now - hour >= limit * kDay + kHour;
}

std::string TransferEventsArchiveController::GetEventsFolder() {
  return NormalizePath(Settings::GetStoragePath() + "/events");
}

void TransferEventsArchiveController::QueueOnServicePool(std::unique_ptr<Worker::Job> job) {
  if (diskIO_ == nullptr) return;
  job->SetCompletionQueueId(SyncMessageThread::Instance().GetDiskIOQueueId());
  diskIO_->AddJob(DiskIO::kServiceDriveId, job, true);
}

void TransferEventsArchiveController::ScanForEventLogs() {
  AssertOnCoreThread();
  // The job gets a weak reference, so a scan under way does not keep the controller alive.
  // weak_from_this yields an empty one unless a shared_ptr owns the controller.
  QueueOnServicePool(std::make_unique<ScanForEventLogsJob>(weak_from_this(), GetEventsFolder()));
}

void TransferEventsArchiveController::OnScanFinished(Index result) {
  AssertOnCoreThread();
  index_ = std::move(result);
  // The scan may have found the same file as well; the set of paths then holds it once.
  for (const EarlyArchive& archive : early_) {
    index_[archive.key][archive.hour].insert(archive.path);
  }
  early_.clear();
  ready_ = true;
  nextCleanup_ = CachedMonotonicSeconds() + kDay;
  // ready_ is already set, so the functions may query at once. They are moved out first because
  // one may call CancelWhenReady, which would erase from the map being walked.
  std::map<std::string, std::function<void()>> waiting = std::exchange(waiting_, {});
  for (auto& [key, function] : waiting) function();
}

void TransferEventsArchiveController::AddArchivedLog(const std::string& key,
                                                     const std::string& path) {
  AssertOnCoreThread();
  if (key.empty() || path.empty()) {
    ASSERT_FAILED();
    return;
  }
  const int64_t time = static_cast<int64_t>(EventLogHour(FileName(path)));
  if (time == 0) {
    ASSERT_FAILED();
    return;
  }
  // The scan and the day query use hour starts: an unrounded hour would be
  // an hour no query asks for.
  const int64_t hour = HourStart(time);
  if (ready_) {
    index_[EventLogFileKey(key)][hour].insert(path);
  } else {
    // The key is stored already escaped, as OnScanFinished uses it for index_ unchanged.
    early_.push_back({path, hour, EventLogFileKey(key)});
  }
}

void TransferEventsArchiveController::RemoveExpiredLogs() {
  AssertOnCoreThread();
  const int64_t monotonic = CachedMonotonicSeconds();
  if (!ready_ || monotonic < nextCleanup_) return;
  nextCleanup_ = monotonic + kDay;
  const int64_t now = CachedWallClockSeconds();
  std::vector<std::string> expired;
  for (auto& [key, hours] : index_) {
    // Hours are sorted, so the first one not expired ends the loop. A key left without hours stays
    // in index_, and queries find no logs for it.
    while (!hours.empty() && IsExpired(hours.begin()->first, now)) {
      expired.insert(expired.end(), hours.begin()->second.begin(), hours.begin()->second.end());
      hours.erase(hours.begin());
    }
  }
  // The paths have left the index by now, so no later query returns a file that this job is about
  // to delete.
  if (!expired.empty())
    QueueOnServicePool(std::make_unique<RemoveEventLogsJob>(std::move(expired)));
}

void TransferEventsArchiveController::CallWhenReady(const std::string& key,
                                                    std::function<void()> function) {
  ScopedCoreLock lock;
  // CancelWhenReady reads an empty key as every key, so a function stored under one cannot be
  // dropped alone.
  if (key.empty()) ASSERT_FAILED();
  if (ready_) {
    function();
    return;
  }
  waiting_[key] = std::move(function);
}

void TransferEventsArchiveController::CancelWhenReady(const std::string& key) {
  ScopedCoreLock lock;
  if (key.empty()) {
    waiting_.clear();
  } else {
    waiting_.erase(key);
  }
}

std::vector<std::string> TransferEventsArchiveController::GetAllLogs(const std::string& key) const {
  AssertOnCoreThread();
  if (!ready_ || key.empty()) {
    ASSERT_FAILED();
    return {};
  }
  std::vector<std::string> paths;
  const auto found = index_.find(EventLogFileKey(key));
  if (found == index_.end()) return paths;
  for (const auto& [hour, archives] : found->second) {
    paths.insert(paths.end(), archives.begin(), archives.end());
  }
  return paths;
}

std::vector<std::string> TransferEventsArchiveController::GetLogsForDay(const std::string& key,
                                                                        int64_t time,
                                                                        uint32_t mask) const {
  AssertOnCoreThread();
  if (!ready_ || key.empty() || time == 0 || mask == 0) {
    ASSERT_FAILED();
    return {};
  }
  std::vector<std::string> paths;
  const auto found = index_.find(EventLogFileKey(key));
  if (found == index_.end()) return paths;
  // For time 1700000000 the day starts at 1699920000; a mask of 5 has bits 0 and 2 and asks for
  // the hours 1699920000 and 1699927200. Bits 24 and up are ignored.
  const int64_t day = time - time % kDay;
  for (int h = 0; h < 24; ++h) {
    if ((mask & (uint32_t{1} << h)) == 0) continue;
    const auto hour = found->second.find(day + h * kHour);
    if (hour != found->second.end()) {
      paths.insert(paths.end(), hour->second.begin(), hour->second.end());
    }
  }
  return paths;
}

std::vector<std::string> TransferEventsArchiveController::GetLogsInRange(const std::string& key,
                                                                         int64_t from,
                                                                         int64_t to) const {
  AssertOnCoreThread();
  if (!ready_ || key.empty() || from == 0 || to < from) {
    ASSERT_FAILED();
    return {};
  }
  std::vector<std::string> paths;
  const auto found = index_.find(EventLogFileKey(key));
  if (found == index_.end()) return paths;
  // from is rounded down so that the hour it falls in counts; to needs no rounding, as its hour
  // starts at or before it. From 1700000000 to 1700003000 covers the hours 1699999200 and
  // 1700002800.
  for (auto hour = found->second.lower_bound(HourStart(from));
       hour != found->second.end() && hour->first <= to; ++hour) {
    paths.insert(paths.end(), hour->second.begin(), hour->second.end());
  }
  return paths;
}

void TransferEventsArchiveController::MigrateScriptLogs(std::map<std::string, std::string> paths) {
  AssertOnCoreThread();
  LogDebug(LogCategory::kCore, "TransferEventsArchive: %z archived script logs to migrate",
           static_cast<uint64_t>(paths.size()));
  // index_ is not touched here, so the move alone makes no archive visible to the queries.
  QueueOnServicePool(std::make_unique<MigrateScriptLogsJob>(std::move(paths), GetEventsFolder()));
}
