#include "feedback/AgentLogsFeedback.h"

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "core/Settings.h"
#include "feedback/FeedbackTimers.h"
#include "feedback/PingFeedbackSender.h"
#include "fs/util/NormalizePath.h"
#include "logging/Log.h"
#include "util/ThreadTimer.h"
#include "util/UrlUtil.h"

AgentLogsFeedback::AgentLogsFeedback(std::shared_ptr<RunContext> runContext,
                                     uint32_t completionQueueId, std::string serverUrl,
                                     std::string pingUrl, std::string token, bool includeFileTree,
                                     std::pair<int64_t, int64_t> interval, bool includeDumps)
    : AllLogsFeedback(std::move(runContext), completionQueueId, std::move(serverUrl),
                      includeFileTree, interval, std::move(token)),
      pingUrl_(std::move(pingUrl)),
      includeFileTree_(includeFileTree),
      includeDumps_(includeDumps) {
  SetType(2);
}

AgentLogsFeedback::~AgentLogsFeedback() = default;

void AgentLogsFeedback::StartPings() {
  std::weak_ptr<BaseFeedback> weak = weak_from_this();
  pingTimer_ = FeedbackTimers::Queue().Add(std::make_shared<CoarseThreadTimer>(
      [weak] {
        if (std::shared_ptr<BaseFeedback> report = weak.lock()) {
          static_cast<AgentLogsFeedback*>(report.get())->OnPingTimer();
        }
      },
      kPingSeconds, kPingSeconds, FeedbackTimers::Clock()));
}

void AgentLogsFeedback::OnPingTimer() {
  if (pingTimer_ == nullptr) return;
  if (pingSender_ == nullptr) {
    pingSender_ = std::make_shared<PingFeedbackSender>(weak_from_this(), pingUrl_, GetToken(),
                                                       GetRunContext());
  }
  if (pingSender_->IsSending()) return;
  const int32_t state = GetState();
  // A cancelled report keeps its state but has stopped: the console must
  // not hear it as still running.
  if (IsCancelled() || state >= kFinished) {
    pingTimer_.reset();
    pingSender_.reset();
  } else if (state == kPreparing || state == kSending) {
    pingSender_->Send();
  }
}

std::string AgentLogsFeedback::GetUploadUrl() const {
  return BaseFeedback::GetUploadUrl() + "&token=" + UrlEncodeString(GetToken());
}

std::vector<AgentLogsFeedback::DumpFile> AgentLogsFeedback::CollectDumps() {
  std::vector<DumpFile> dumps;
  const std::string folder = NormalizePath(Settings::GetStoragePath());
  std::error_code error;
  std::filesystem::directory_iterator entry(folder, error);
  for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".dmp") != 0) continue;
    const std::string path = folder + "/" + name;
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    dumps.push_back({folder, name, static_cast<int64_t>(status.st_mtime)});
  }
  if (error) {
    // A listing that fails part way sends no dump at all.
    LogMessage(LogCategory::kCore, "FEEDBACK: file %s err: %s", folder.c_str(),
               error.message().c_str());
    return {};
  }
  return dumps;
}

uint64_t AgentLogsFeedback::GetPrepareStepCount() const {
  return dumps_.size() + AllLogsFeedback::GetPrepareStepCount();
}

void AgentLogsFeedback::PrepareFeedback() {
  if (includeDumps_) dumps_ = CollectDumps();
  AllLogsFeedback::PrepareFeedback();
}

void AgentLogsFeedback::PreparePartOfFeedback() {
  AllLogsFeedback::PreparePartOfFeedback();
  for (const DumpFile& dump : dumps_) {
    AddNamedFilePart(dump.folder + "/" + dump.name, dump.name,
                     static_cast<uint64_t>(dump.modificationTime));
    progress_.Increment();
  }
}
