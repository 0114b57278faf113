#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util/BencEntity.h"

// The feedback reports the console asks for (the agent's logs, the transfer
// event logs, a warning's file list), kept by the token of the request that
// started them so that a cancel of that token stops them. Reports are kept
// but not uploaded yet: the controller says so once in the log. Core thread
// only.
class FeedbackController {
 public:
  enum class ReportKind { kAgentLogs, kAgentEventsLogs, kErrorFilesList };

  // What a report was handed.
  struct Report {
    ReportKind kind = ReportKind::kAgentLogs;
    std::string url;
    std::string pingUrl;
    std::string token;
    bool includeFileTree = false;
    bool includeDumps = false;
    std::pair<int64_t, int64_t> logInterval{0, 0};
    std::vector<std::string> folders;
    BencEntity rules;  // none (BENC_NONE) when the request had none
    bool estimate = false;
    std::string bytes;  // the CSV of a file list
  };

  // The process's controller, made on first use.
  static FeedbackController& Instance();

  std::shared_ptr<Report> SendAgentLogs(const std::string& url, const std::string& pingUrl,
                                        const std::string& token, bool includeFileTree,
                                        std::pair<int64_t, int64_t> logInterval, bool includeDumps);
  std::shared_ptr<Report> SendAgentEventsLogs(const std::string& url, const std::string& token,
                                              std::vector<std::string> folders,
                                              const BencEntity* rules, bool estimate);
  // The CSV bytes are taken over; uploaded as "files.csv".
  std::shared_ptr<Report> SendErrorFilesList(const std::string& url, const std::string& token,
                                             std::string csv);
  // Cancels and forgets every running report of the token.
  void CancelReport(const std::string& token);

  const std::vector<std::shared_ptr<Report>>& RunningReports() const { return running_; }
  // Forgets every report (between tests).
  void Clear() { running_.clear(); }

 private:
  std::shared_ptr<Report> Start(std::shared_ptr<Report> report);

  std::vector<std::shared_ptr<Report>> running_;
  bool toldNotSent_ = false;
};
