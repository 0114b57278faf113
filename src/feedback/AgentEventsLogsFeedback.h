#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "feedback/BaseFeedback.h"

class BencEntity;
class ManagedClient;

// One hour range of the console's events-log rules, in seconds since the
// epoch.
struct EventsLogRange {
  int64_t start = 0;
  int64_t end = 0;
};
// One day of the rules and the hours of it (bit h: hour h, UTC).
struct EventsLogMask {
  int64_t day = 0;
  uint32_t mask = 0;
};

// The console's request for the events logs of some policy jobs
// ("upload_events_log"): the current hour's logs still being written are
// packed into ".part.zip" archives, the archived ones sent as they are; or,
// in estimate mode, only their size. Which files: the rules (ranges or day
// masks) over the console client's events archive, chosen on the core
// thread when the report is made; a file is chosen once however many rules
// select it. The URL carries the request's token.
class AgentEventsLogsFeedback final : public BaseFeedback {
 public:
  // The selection's view of the console client: tests give their own.
  struct Source {
    virtual ~Source() = default;
    // The current hour's events log of the job's transfer; empty when the
    // job does not run here.
    virtual std::string GetCurrentLog(const std::string& jobId) const = 0;
    virtual std::vector<std::string> GetInRange(const std::string& jobId, int64_t start,
                                                int64_t end) const = 0;
    virtual std::vector<std::string> GetByHourMask(const std::string& jobId, int64_t day,
                                                   uint32_t mask) const = 0;
    virtual std::vector<std::string> GetAll(const std::string& jobId) const = 0;
  };
  // The console client of the core manager (none: nothing to select).
  static std::unique_ptr<Source> ConsoleSource();

  AgentEventsLogsFeedback(std::shared_ptr<RunContext> runContext, uint32_t completionQueueId,
                          std::string serverUrl, std::string token, std::vector<std::string> jobIds,
                          const BencEntity* rules, bool estimate, const Source& source,
                          int64_t now);

  std::string GetUploadUrl() const override;

  const std::vector<std::string>& GetJobIds() const { return jobIds_; }
  const std::deque<std::string>& GetCurrentLogs() const { return currentLogs_; }
  const std::deque<std::string>& GetArchivedLogs() const { return archivedLogs_; }
  bool IsEstimate() const { return estimate_; }

  static std::vector<EventsLogRange> ReadRanges(const BencEntity* rules);
  static std::vector<EventsLogMask> ReadMasks(const BencEntity* rules);

 protected:
  void PreparePartOfFeedback() override;

 private:
  void Select(const BencEntity* rules, const Source& source, int64_t now);
  void AddCurrent(const std::string& path);
  void AddArchived(const std::vector<std::string>& paths);

  std::vector<std::string> jobIds_;
  std::deque<std::string> currentLogs_;
  std::deque<std::string> archivedLogs_;
  bool estimate_;
};
