#include "feedback/AgentEventsLogsFeedback.h"

#include <algorithm>
#include <utility>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/SyncManager.h"
#include "core/TransferEventsArchiveController.h"
#include "feedback/FeedbackErrorSender.h"
#include "feedback/FeedbackEstimatedSizeSender.h"
#include "fs/util/OsFile.h"
#include "logging/Log.h"
#include "orx/ManagedClient.h"
#include "transfer/BaseTransfer.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"
#include "util/BencodedList.h"
#include "util/PathUtil.h"
#include "util/UrlUtil.h"

namespace {

constexpr int64_t kHour = 3600;
constexpr int64_t kDay = 86400;

class ConsoleClientSource final : public AgentEventsLogsFeedback::Source {
 public:
  explicit ConsoleClientSource(std::shared_ptr<ManagedClient> client)
      : client_(std::move(client)) {}

  std::string GetCurrentLog(const std::string& jobId) const override {
    BaseTransfer* transfer = client_ ? client_->GetTransferByJobId(jobId) : nullptr;
    return transfer != nullptr ? transfer->GetCurrentEventsLogPath() : std::string();
  }
  std::vector<std::string> GetInRange(const std::string& jobId, int64_t start,
                                      int64_t end) const override {
    if (!Ready() || jobId.empty() || start == 0 || end == 0 || end < start) return {};
    return client_->GetEventsArchive()->GetLogsInRange(jobId, start, end);
  }
  std::vector<std::string> GetByHourMask(const std::string& jobId, int64_t day,
                                         uint32_t mask) const override {
    if (!Ready() || jobId.empty() || day == 0 || mask == 0) return {};
    return client_->GetEventsArchive()->GetLogsForDay(jobId, day, mask);
  }
  std::vector<std::string> GetAll(const std::string& jobId) const override {
    if (!Ready() || jobId.empty()) return {};
    return client_->GetEventsArchive()->GetAllLogs(jobId);
  }

 private:
  bool Ready() const {
    return client_ && client_->GetEventsArchive() && client_->GetEventsArchive()->IsReady();
  }

  std::shared_ptr<ManagedClient> client_;
};

}  // namespace

std::unique_ptr<AgentEventsLogsFeedback::Source> AgentEventsLogsFeedback::ConsoleSource() {
  SyncManager* manager = SyncManager::Instance();
  return std::make_unique<ConsoleClientSource>(manager != nullptr ? manager->GetManagedClient()
                                                                  : nullptr);
}

AgentEventsLogsFeedback::AgentEventsLogsFeedback(std::shared_ptr<RunContext> runContext,
                                                 uint32_t completionQueueId, std::string serverUrl,
                                                 std::string token, std::vector<std::string> jobIds,
                                                 const BencEntity* rules, bool estimate,
                                                 const Source& source, int64_t now)
    : BaseFeedback(std::move(runContext), completionQueueId, std::move(serverUrl),
                   std::move(token)),
      jobIds_(std::move(jobIds)),
      estimate_(estimate) {
  SetType(3);
  AssertCoreLockHeld();
  Select(rules, source, now);
}

std::vector<EventsLogRange> AgentEventsLogsFeedback::ReadRanges(const BencEntity* rules) {
  std::vector<EventsLogRange> ranges;
  if (rules == nullptr || !rules->IsDict()) return ranges;
  const BencEntity* list = rules->AsDict().Find("ranges");
  if (list == nullptr || !list->IsList()) return ranges;
  for (size_t i = 0; i < list->AsList().GetCount(); ++i) {
    const BencEntity* element = list->AsList().ElementAt(i);
    if (element == nullptr || !element->IsDict()) continue;
    const EventsLogRange range{element->AsDict().GetInt64("start", 0),
                               element->AsDict().GetInt64("end", 0)};
    if (range.start != 0 && range.end != 0) ranges.push_back(range);
  }
  return ranges;
}

std::vector<EventsLogMask> AgentEventsLogsFeedback::ReadMasks(const BencEntity* rules) {
  std::vector<EventsLogMask> masks;
  if (rules == nullptr || !rules->IsDict()) return masks;
  const BencEntity* list = rules->AsDict().Find("masks");
  if (list == nullptr || !list->IsList()) return masks;
  for (size_t i = 0; i < list->AsList().GetCount(); ++i) {
    const BencEntity* element = list->AsList().ElementAt(i);
    if (element == nullptr || !element->IsDict()) continue;
    const EventsLogMask mask{element->AsDict().GetInt64("day", 0),
                             static_cast<uint32_t>(element->AsDict().GetInt("mask", 0))};
    if (mask.day != 0 && mask.mask != 0) masks.push_back(mask);
  }
  return masks;
}

void AgentEventsLogsFeedback::AddCurrent(const std::string& path) {
  if (path.empty()) return;
  if (std::find(currentLogs_.begin(), currentLogs_.end(), path) != currentLogs_.end()) return;
  currentLogs_.push_back(path);
}

void AgentEventsLogsFeedback::AddArchived(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    if (std::find(archivedLogs_.begin(), archivedLogs_.end(), path) != archivedLogs_.end()) {
      continue;
    }
    archivedLogs_.push_back(path);
  }
}

void AgentEventsLogsFeedback::Select(const BencEntity* rules, const Source& source, int64_t now) {
  const std::vector<EventsLogRange> ranges = ReadRanges(rules);
  const std::vector<EventsLogMask> masks = ReadMasks(rules);
  const int64_t today = now - now % kDay;
  const int64_t thisHour = now - now % kHour;
  const uint32_t hourBit = 1u << ((thisHour - today) / kHour);
  for (const std::string& jobId : jobIds_) {
    const std::string current = source.GetCurrentLog(jobId);
    for (const EventsLogRange& range : ranges) {
      AddArchived(source.GetInRange(jobId, range.start, range.end));
      if (range.start <= thisHour && thisHour <= range.end) AddCurrent(current);
    }
    for (const EventsLogMask& mask : masks) {
      AddArchived(source.GetByHourMask(jobId, mask.day, mask.mask));
      if (mask.day == today && (mask.mask & hourBit) != 0) AddCurrent(current);
    }
    if (ranges.empty() && masks.empty()) {
      AddArchived(source.GetAll(jobId));
      AddCurrent(current);
    }
  }
}

std::string AgentEventsLogsFeedback::GetUploadUrl() const {
  return BaseFeedback::GetUploadUrl() + "&token=" + UrlEncodeString(GetToken());
}

void AgentEventsLogsFeedback::PreparePartOfFeedback() {
  uint64_t estimated = 0;
  const uint64_t now = static_cast<uint64_t>(CachedWallClockSeconds());
  for (const std::string& path : currentLogs_) {
    if (!OsFile::Exists(path.c_str())) {
      LogMessage(LogCategory::kCore, "FEEDBACK: Events log not found: %s", path.c_str());
    } else if (estimate_) {
      const int64_t size = OsFile::GetFileSize(path.c_str());
      if (size > 0) estimated += static_cast<uint64_t>(size) / 10;
    } else {
      AddFilePart(path,
                  std::string(GetFileName(path.c_str())) + "." + std::to_string(now) + ".part.zip");
    }
  }
  for (const std::string& path : archivedLogs_) {
    if (!OsFile::Exists(path.c_str())) {
      LogMessage(LogCategory::kCore, "FEEDBACK: Archived events log not found: %s", path.c_str());
    } else if (estimate_) {
      const int64_t size = OsFile::GetFileSize(path.c_str());
      if (size > 0) estimated += static_cast<uint64_t>(size);
    } else {
      QueueFilePart(path, false);
    }
  }
  if (estimated != 0) {
    QueueSender(std::make_shared<FeedbackEstimatedSizeSender>(shared_from_this(), estimated));
  }
  if (GetQueuedPartCount() == 0 && !jobIds_.empty()) {
    LogMessage(LogCategory::kCore, "FEEDBACK: Failed to send events logs");
    QueueSender(std::make_shared<FeedbackErrorSender>(shared_from_this(), "Files not found"));
    SetFailed();
  }
}
