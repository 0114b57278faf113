#include "cloud/util/CloudConnection.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cloud/util/CloudUtil.h"
#include "core/FolderState.h"
#include "core/SyncManager.h"
#include "core/SyncMessageThread.h"
#include "core/TransferErrorRequestsFailing.h"
#include "posix/MainLoop.h"
#include "transfer/BaseTransfer.h"
#include "transfer/TransferJob.h"
#include "util/ThreadTimer.h"
#include "util/TimeBase.h"

namespace CloudConnectionDetail {

Pauser& PauseHook() {
  static Pauser* hook = new Pauser();  // used up to the exit
  return *hook;
}

void ServiceAnswers::Refused(const std::string& key, const std::string& path) {
  std::lock_guard<std::mutex> hold(mutex_);
  std::vector<std::string>& paths = refused_[key];
  if (paths.size() < kOutagePaths && std::find(paths.begin(), paths.end(), path) == paths.end()) {
    paths.push_back(path);
  }
}

bool ServiceAnswers::Answered(const std::string& key) {
  std::lock_guard<std::mutex> hold(mutex_);
  const auto found = refused_.find(key);
  if (found == refused_.end()) return false;
  const bool outage = found->second.size() >= kOutagePaths;
  refused_.erase(found);
  return outage;
}

bool ServiceAnswers::InOutage(const std::string& key) {
  std::lock_guard<std::mutex> hold(mutex_);
  const auto found = refused_.find(key);
  return found != refused_.end() && found->second.size() >= kOutagePaths;
}

ServiceAnswers& Answers() {
  static ServiceAnswers* answers = new ServiceAnswers();  // used up to the exit
  return *answers;
}

std::string StoragePathOf(BaseTransfer& transfer) {
  if (!transfer.IsTransferJob()) return transfer.GetPath();
  auto* job = static_cast<TransferJob*>(&transfer);
  if (job->GetJobState() > 14 || job->GetJobType() == TransferJob::kScriptOnly) return {};
  return job->GetPath();
}

void OnServiceAnswersAgain(std::function<bool(const CloudPath&)> ofKey) {
  RunOnMessageThread([ofKey = std::move(ofKey)] {
    SyncManager* manager = SyncManager::Instance();
    if (manager == nullptr) return;
    for (BaseTransfer* transfer : manager->GetAllTransfers()) {
      const std::string path = StoragePathOf(*transfer);
      if (!CloudPath::IsCloudPath(path)) continue;
      const CloudPath parsed(path, false);
      if (parsed.IsValid() && ofKey(parsed)) transfer->ForgetDownloadFailures();
    }
  });
}

namespace {

// Percent-escapes decoded; "+" stays, as in a path.
std::string DecodePath(std::string_view path) {
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string decoded;
  decoded.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size() && hex(path[i + 1]) >= 0 && hex(path[i + 2]) >= 0) {
      decoded += static_cast<char>(hex(path[i + 1]) * 16 + hex(path[i + 2]));
      i += 2;
    } else {
      decoded += path[i];
    }
  }
  return decoded;
}

std::atomic<uint64_t> gLastRequestMark{0};

}  // namespace

namespace {

std::vector<std::string> Components(std::string_view text) {
  std::vector<std::string> components;
  for (size_t at = 0; at <= text.size();) {
    const size_t slash = std::min(text.find('/', at), text.size());
    if (slash > at) components.emplace_back(text.substr(at, slash - at));
    at = slash + 1;
  }
  return components;
}

bool StartsWithNoCase(std::string_view text, std::string_view start) {
  if (text.size() < start.size()) return false;
  for (size_t i = 0; i < start.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(start[i]))) {
      return false;
    }
  }
  return true;
}

// Where the folder's key starts among the components of a request's path;
// nullopt when the request is not in the folder's bucket (its drive's root).
std::optional<size_t> KeyStart(const CloudPath& folder, std::string_view host,
                               std::vector<std::string>& path) {
  if (folder.GetProvider() == "od") {
    // ".../root:/docs/a.txt:/content": the item's path ends at its ":".
    const auto root = std::find(path.begin(), path.end(), "root:");
    if (root == path.end()) return std::nullopt;
    for (auto at = root + 1; at != path.end(); ++at) {
      if (at->empty() || at->back() != ':') continue;
      at->pop_back();
      path.erase(at->empty() ? at : at + 1, path.end());
      break;
    }
    return static_cast<size_t>(root - path.begin()) + 1;
  }
  const std::vector<std::string>& root = folder.GetRoot().components;
  if (root.empty()) return std::nullopt;
  const std::string& bucket = root.back();
  if (StartsWithNoCase(host, bucket + ".")) return 0;
  if (!path.empty() && path[0] == bucket) return 1;
  // An emulator's path holds the account before the container.
  if (root.size() >= 2 && path.size() >= 2 && path[0] == root[root.size() - 2] &&
      path[1] == bucket) {
    return 2;
  }
  return std::nullopt;
}

// Whether a listing above the folder's key, its query's "prefix" in query,
// lists the folder's own objects: a prefix whose components begin with the
// key's from below (the key's rest under the listed path), or none at all.
bool ListsFolder(std::string_view query, const std::vector<std::string>& key, size_t below) {
  std::string prefix;
  for (size_t at = 0; at <= query.size();) {
    const size_t end = std::min(query.find('&', at), query.size());
    const std::string_view item = query.substr(at, end - at);
    if (item.starts_with("prefix=")) {
      prefix = DecodePath(item.substr(7));
      break;
    }
    at = end + 1;
  }
  const std::vector<std::string> listed = Components(prefix);
  if (listed.empty()) return true;
  for (size_t i = below; i < key.size(); ++i) {
    if (i - below >= listed.size() || listed[i - below] != key[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> FileOfRequest(const CloudPath& folder, std::string_view host,
                                         std::string_view url) {
  const size_t mark = std::min(url.find('?'), url.size());
  const std::string_view urlPath = url.substr(0, mark);
  const std::string_view query = url.substr(std::min(mark + 1, url.size()));
  std::vector<std::string> path = Components(DecodePath(urlPath));
  const std::optional<size_t> start = KeyStart(folder, host, path);
  if (!start) {
    // A drive item by its id may be any folder's of the drive.
    if (folder.GetProvider() == "od") return std::string();
    return std::nullopt;
  }
  const std::vector<std::string> key = Components(folder.GetKey());
  for (size_t i = 0; i < key.size(); ++i) {
    // A request above the key within the bucket: a listing, its prefix in
    // the query.
    if (*start + i >= path.size()) {
      if (ListsFolder(query, key, i)) return std::string();
      return std::nullopt;
    }
    if (path[*start + i] != key[i]) return std::nullopt;
  }
  std::string file;
  for (size_t i = *start + key.size(); i < path.size(); ++i) {
    if (!file.empty()) file += '/';
    file += path[i];
  }
  return file;
}

std::string FailureCause(int32_t status, SYNC_ERROR code) {
  if (code == SE_NET_TIMEOUT) return "timed out";
  if (AnsweredByService(status, code)) return "answered " + std::to_string(status);
  return SyncErrorToMessage(code);
}

void FailingRequest::Failed(std::function<bool(const CloudPath&)> ofKey, const std::string& host,
                            const std::string& url, const std::string& cause) {
  const bool first = mark_ == 0;
  if (first) mark_ = ++gLastRequestMark;
  // Told again only when the attempt went to another place or failed
  // otherwise.
  const std::string place = host + url;
  if (!first && place == place_ && cause == cause_) return;
  place_ = place;
  cause_ = cause;
  RunOnMessageThread([mark = mark_, host, url, cause, folder = folder_, ofKey = std::move(ofKey)] {
    SyncManager* manager = SyncManager::Instance();
    if (manager == nullptr) return;
    const std::string decoded = DecodePath(url.substr(0, url.find('?')));
    std::vector<BaseTransfer*> ofThePlace;
    bool named = false;
    for (BaseTransfer* transfer : manager->GetAllTransfers()) {
      if (transfer->folderState == nullptr) continue;
      const std::string storage = StoragePathOf(*transfer);
      if (!CloudPath::IsCloudPath(storage)) continue;
      const CloudPath parsed(storage, false);
      if (!parsed.IsValid() || !ofKey(parsed)) continue;
      const std::optional<std::string> file = FileOfRequest(parsed, host, url);
      if (!file) {
        // Its own work at a place beside it: nobody else's to show.
        if (!folder.empty() && storage == folder) {
          ReportRequestFailing(*transfer->folderState, mark, decoded, cause);
        }
        continue;
      }
      if (file->empty()) {
        ofThePlace.push_back(transfer);
        continue;
      }
      ReportRequestFailing(*transfer->folderState, mark, *file, cause);
      named = true;
    }
    // A request no folder holds the file of (a listing, a drive item by its
    // id): each folder of its place names its path.
    if (named) return;
    for (BaseTransfer* transfer : ofThePlace) {
      ReportRequestFailing(*transfer->folderState, mark, decoded, cause);
    }
  });
}

void FailingRequest::End() {
  if (mark_ == 0) return;
  RunOnMessageThread([mark = mark_] {
    SyncManager* manager = SyncManager::Instance();
    if (manager == nullptr) return;
    for (BaseTransfer* transfer : manager->GetAllTransfers()) {
      if (transfer->folderState != nullptr) ClearRequestFailing(*transfer->folderState, mark);
    }
  });
  mark_ = 0;
}

void Pause(int64_t milliseconds, const std::function<bool()>& interrupted) {
  const Pauser& hook = PauseHook();
  int64_t left = hook ? hook(milliseconds) : milliseconds;
  while (left > 0 && !ShuttingDown() && !interrupted()) {
    const int64_t slice = std::min(left, kPauseSliceMs);
    SleepMs(static_cast<uint32_t>(slice));
    left -= slice;
  }
}

int64_t AsyncDelay(int64_t milliseconds) {
  const Pauser& hook = PauseHook();
  return hook ? hook(milliseconds) : milliseconds;
}

int64_t NowMs() {
  return static_cast<int64_t>(GetMonotonicMilliseconds64());
}

bool OnCoreThread() {
  return IsOnMessageThread();
}

bool ShuttingDown() {
  return IsShuttingDown();
}

BlockingMark::BlockingMark(bool onCoreThread) : marked_(onCoreThread) {
  // A second blocking request on the core thread would wait for itself.
  if (marked_ && !SyncMessageThread::Instance().SetInBlockingCall(true)) ASSERT_FATAL();
}

BlockingMark::~BlockingMark() {
  if (marked_) SyncMessageThread::Instance().SetInBlockingCall(false);
}

bool RefusesSecret(bool carriesSecret, bool https, std::string_view host, std::string_view endpoint,
                   const char* tag) {
  if (!carriesSecret || https || CloudUtil::IsLoopbackHost(host) || host == "::1") return false;
  const std::string shown(endpoint);
  LogAlways("%s: refusing to send a token over plain http to %S", tag, shown.c_str());
  return true;
}

bool PassGate(HttpRequest& request, bool carriesSecret, uint64_t answerLimit, const char* tag) {
  const parsed_url& url = request.GetUrl();
  const std::string endpoint = url.GetHost() + ":" + std::to_string(url.GetPort());
  if (RefusesSecret(carriesSecret, url.IsHttps(), url.GetHost(), endpoint, tag)) return false;
  request.SetErrorBodyLimit(kMaxErrorAnswerBytes);
  const uint64_t own = request.GetResponseBodyLimit();
  if (answerLimit != 0) {
    request.SetResponseBodyLimit(own != 0 ? std::min(own, answerLimit) : answerLimit);
  } else if (own == 0) {
    request.SetResponseBodyLimit(kMaxAnswerBytes);
  }
  return true;
}

void MarkDataRead(HttpRequest& request) {
  request.SetResponseBodyLimit(kMaxDataAnswerBytes);
}

ExchangePages::ExchangePages(const char* tag) : tag_(tag) {}

bool ExchangePages::Asks(const HttpRequest& next) {
  // The method and the URL name the page: the service's token is in it.
  const std::string page =
      std::to_string(static_cast<int>(next.GetMethod())) + " " + next.GetUrl().ToString();
  if (!pages_) {
    // Its path names it in the line: the query may hold a token.
    pages_.emplace(tag_, next.GetUrl().GetPath(), false, page);
    pages_->SetBounds(kMaxExchangePages, CloudEnumeration::kMaxKeys, kMaxExchangeBytes);
    return true;
  }
  return pages_->EndPage(page);
}

void ExchangePages::Answered(const HttpServerResponse& answer) {
  if (pages_) pages_->Read(answer.GetBody().size());
}

std::shared_ptr<HttpServerResponse> ExchangePages::Refusal() const {
  return std::make_shared<HttpServerResponse>(
      SE_FS_CLOUD_ERROR, pages_ ? pages_->GetError().GetMessage() : std::string());
}

void AddTimerOnPoolThread(HttpConnectionPool& pool, std::shared_ptr<ThreadTimer> timer) {
  pool.GetThreadConfig().AddTimer(std::move(timer));
}

std::shared_ptr<ThreadTimer> MakeAttemptTimer() {
  return std::make_shared<FineThreadTimer>(0, 0);
}

void ScheduleTimer(ThreadTimer& timer, int64_t milliseconds) {
  timer.ScheduleInMs(milliseconds);
}

bool PoolCanAccept(HttpConnectionPool& pool) {
  return pool.HasCapacity();
}

}  // namespace CloudConnectionDetail
