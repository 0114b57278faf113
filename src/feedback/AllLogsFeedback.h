#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "feedback/BaseFeedback.h"

// The common base of the reports that carry the agent's log archives and,
// when asked, a dump of every folder's file tree ("files.bin" of the
// entries' database images, one archive per folder). The dumps are taken on
// the core thread when the report is made; the log is rotated and its
// archives picked during preparation.
class AllLogsFeedback : public BaseFeedback {
 public:
  // interval: from and to in seconds since the epoch, 0 for no bound.
  AllLogsFeedback(std::shared_ptr<RunContext> runContext, uint32_t completionQueueId,
                  std::string uploadUrl, bool includeFolderReports,
                  std::pair<int64_t, int64_t> interval, std::string token);

  const std::pair<int64_t, int64_t>& GetLogsInterval() const { return interval_; }
  size_t GetFolderReportCount() const { return folderReports_.size(); }

 protected:
  uint64_t GetPrepareStepCount() const override;
  void PreparePartOfFeedback() override;
  // Decides whether the walk over the log archives takes the archive of
  // time t, and whether it goes on.
  bool OnLogArchive(int64_t cutOff, int64_t t, const std::string& path);

 private:
  void BuildFolderReports();

  std::pair<int64_t, int64_t> interval_;
  // The name of each folder's part archive, to the entries' images.
  std::map<std::string, std::vector<ByteVector>> folderReports_;
};
