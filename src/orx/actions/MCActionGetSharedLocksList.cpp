#include "orx/actions/MCActionGetSharedLocksList.h"

#include <algorithm>
#include <limits>
#include <shared_mutex>

#include "core/CoreClock.h"
#include "core/SyncManager.h"
#include "core/TransferSettings.h"
#include "core/entity-query/shared-locks/LocksQuery.h"
#include "fs/WorkerPool.h"
#include "logging/Log.h"
#include "shared-locks/SLNode.h"
#include "shared-locks/SharedLocksServer.h"
#include "transfer/BaseTransfer.h"
#include "util/BencodedDict.h"
#include "util/BencodedList.h"
#include "util/Random.h"

namespace sharedlocks {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// Fields holding a separator, a quote or a line break are quoted, quotes
// doubled: a name with a line feed would otherwise split its row.
void AppendCsvText(std::string& out, std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += text;
    return;
  }
  out += '"';
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void AppendCsvValue(std::string& out, const BencEntity& value) {
  if (value.IsInteger()) {
    out += std::to_string(value.GetInt64(0));
  } else if (value.GetKind() == BENC_BOOL) {
    out += value.GetBool(false) ? "true" : "false";
  } else if (value.IsString()) {
    AppendCsvText(out, value.GetStringView());
  } else {
    ASSERT_FAILED();
  }
}

}  // namespace

ByteVector DecodeShareId(const std::string& text) {
  ByteVector bytes;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    const uint8_t byte = static_cast<uint8_t>(HexDigit(text[i]) << 4 | HexDigit(text[i + 1]));
    bytes.push_back(byte);
  }
  return bytes;
}

BaseTransfer* FindLockTransfer(const BencodedDict& message) {
  SyncManager* manager = SyncManager::Instance();
  if (manager == nullptr) return nullptr;
  if (BaseTransfer* transfer = manager->FindTransferByShareId(DecodeShareId(message.GetString("shareId")))) {
    return transfer;
  }
  // Every folder has job id 0: without a "jobId" nothing is looked up.
  const BencEntity* jobId = message.Find("jobId");
  if (jobId == nullptr || !jobId->IsInteger()) return nullptr;
  const int64_t id = static_cast<int32_t>(jobId->GetInt64(0));
  return manager->FindTransferByJobId(static_cast<uint64_t>(id));
}

std::pair<size_t, bool> EnumLockEntriesAsFlatList::Present(
    BencodedDict& page, const LockEntry* first, size_t count, uint64_t startFrom,
    bool hasStartFrom, uint64_t maxEntries, const LocksQuery& query, int64_t now,
    int64_t currentTime) {
  BencodedList& list = page.InsertList("lockedFiles")->AsList();
  uint64_t skip = hasStartFrom ? startFrom : 0;
  uint64_t left = maxEntries;
  std::pair<size_t, bool> result{count, false};
  for (size_t i = 0; i < count; ++i) {
    if (!query.Matches(first[i])) continue;
    if (left == 0) {
      result = {i, true};
      break;
    }
    if (skip != 0) {
      --skip;
      continue;
    }
    --left;
    SerializeLockEntry(*list.AppendDict(), first[i], now);
  }
  page.InsertInt64("currentTime", currentTime);
  return result;
}

std::string EnumLockEntriesAsFlatList::CollectEntries(std::vector<LockEntry>& entries,
                                                      SharedLocksServer& server,
                                                      const LockOwnerDirectory& owners,
                                                      const std::atomic<bool>& cancelled) {
  std::shared_lock<std::shared_mutex> lock(server.GetMutex());
  for (SLTree::PostOrderIterator it = SLTree::PostOrderBegin(&server.GetTree().GetRoot());
       !it.IsEnd(); ++it) {
    if (cancelled.load()) return "Canceled";
    const SLNode& node = **it;
    const uint64_t exclusive = node.GetLockOwner();
    if (!node.GetOpens().empty()) {
      for (const SLOpenRecord& record : node.GetOpens()) {
        if (record.owner == 0 || record.access == 0) continue;
        entries.push_back(MakeLockEntry(node, exclusive, &record, server, owners));
      }
    } else if (exclusive != 0) {
      // Held by its owner only, waiting for the new version.
      LockEntry entry = MakeLockEntry(node, exclusive, nullptr, server, owners);
      entry.shareAccess = 7;
      entry.lockAquiryTime = CachedWallClockSeconds();
      entry.lockOwnerName = owners.NameOf(exclusive);
      entries.push_back(std::move(entry));
    }
  }
  return std::string();
}

std::string EnumLockEntriesAsFlatList::FormatCsv(const BencEntity* lockedFiles) {
  std::string out;
  if (lockedFiles == nullptr || !lockedFiles->IsList()) return out;
  const BencVector& items = lockedFiles->GetVectorUnchecked();
  if (items.empty()) return out;
  if (!items.front().IsDict()) {
    ASSERT_FAILED();
    return out;
  }
  bool firstKey = true;
  for (const auto& member : items.front().GetMapUnchecked()) {
    if (!firstKey) out += ',';
    firstKey = false;
    AppendCsvText(out, member.first);
  }
  for (const BencEntity& item : items) {
    if (!item.IsDict()) {
      ASSERT_FAILED();
      continue;
    }
    out += '\n';
    bool firstValue = true;
    for (const auto& member : item.GetMapUnchecked()) {
      if (!firstValue) out += ',';
      firstValue = false;
      AppendCsvValue(out, member.second);
    }
  }
  return out;
}

LockEntriesCache& LockEntriesCache::Instance() {
  static LockEntriesCache cache;
  return cache;
}

void LockEntriesCache::Reset() {
  std::lock_guard<std::mutex> lock(mutex);
  sortedBy.reset();
  filledAt = 0;
  jobId = 0;
  serverToken = 0;
  stale = true;
  entries.clear();
}

std::optional<LockListPage> Generator::NextPage(const LockOwnerDirectory& owners) {
  if (ended_) return std::nullopt;
  if (!started_) {
    started_ = true;
    position_ = 0;
    monotonicStart_ = CachedMonotonicSeconds();
    wallStart_ = CachedWallClockSeconds();
  }
  LockListPage page;
  if (cancelled.load()) {
    page.errorText = "Cancelled";
    ended_ = true;
    return page;
  }
  const std::shared_ptr<SharedLocksServer> server = params_.server.lock();
  if (server == nullptr) {
    page.serverGone = true;
    ended_ = true;
    return page;
  }
  LockEntriesCache& cache = LockEntriesCache::Instance();
  std::lock_guard<std::mutex> lock(cache.mutex);
  int64_t age = CachedMonotonicSeconds() - cache.filledAt;
  if (cache.stale || params_.maxCacheAge < age || cache.jobId != params_.jobId ||
      cache.serverToken != server->GetStartupToken()) {
    cache.entries.clear();
    // Until the walk ends, the cache is partial: the next page refills.
    cache.stale = true;
    cache.sortedBy.reset();
    const std::string error =
        params_.presenter->CollectEntries(cache.entries, *server, owners, cancelled);
    if (!error.empty()) {
      page.errorText = error;
      ended_ = true;
      return page;
    }
    age = 0;
    cache.stale = false;
    cache.jobId = params_.jobId;
    cache.serverToken = server->GetStartupToken();
    cache.filledAt = CachedMonotonicSeconds();
    LockListContinuationCache::Instance().Clear();
  }
  if (!cache.sortedBy || *cache.sortedBy != params_.sortOrder) {
    const LockSortOrder& order = params_.sortOrder;
    std::sort(cache.entries.begin(), cache.entries.end(),
              [&order](const LockEntry& a, const LockEntry& b) {
                return CompareBySortEntries(order, a, b);
              });
    cache.sortedBy = order;
  }
  params_.query->SetCurrentTime(wallStart_);
  if (params_.hasStartFrom) position_ = 0;
  position_ = std::min(position_, cache.entries.size());
  BencodedDict& content = page.content.AsDict();
  const auto [consumed, more] = params_.presenter->Present(
      content, cache.entries.data() + position_, cache.entries.size() - position_,
      params_.startFrom, params_.hasStartFrom, params_.maxEntries, *params_.query, wallStart_,
      wallStart_);
  position_ += consumed;
  page.hasMore = more;
  content.InsertInt64("cacheAge", age);
  const int64_t matching = std::count_if(
      cache.entries.begin(), cache.entries.end(),
      [this](const LockEntry& entry) { return params_.query->Matches(entry); });
  content.InsertInt64("numberOfLocks", matching);
  return page;
}

}  // namespace sharedlocks

namespace {

std::string NewContinuationToken() {
  uint8_t bytes[16];
  RandomBytes(bytes, sizeof(bytes));
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string token;
  for (uint8_t byte : bytes) {
    token += kDigits[byte >> 4];
    token += kDigits[byte & 15];
  }
  return token;
}

// The sort order of the request; an error text when it has none.
std::string ReadSortOrder(const BencodedDict& message, LockSortOrder& order) {
  const BencEntity* sort = message.Find("sort");
  if (sort == nullptr) {
    order = DefaultLockSortOrder();
    return std::string();
  }
  const auto parse = [&order](const BencEntity& item) -> std::string {
    const BencEntity* column = item.AsDict().Find("column");
    const std::string name = column != nullptr && column->IsString() ? column->GetString() : "";
    const BencEntity* direction = item.AsDict().Find("order");
    const bool descending =
        direction != nullptr && direction->IsString() && direction->GetStringView() == "desc";
    std::shared_ptr<const sorters::SorterStage> sorter = FindLockSorter(name);
    if (sorter == nullptr) return "Invalid sort column " + name;
    order.push_back(SortEntry{std::move(sorter), descending});
    return std::string();
  };
  order.clear();
  if (sort->IsDict()) return parse(*sort);
  // Neither a dictionary nor a list has no meaning: refused like a bad item.
  if (!sort->IsList()) return "Invalid sort entry";
  for (const BencEntity& item : sort->GetVectorUnchecked()) {
    if (!item.IsDict()) return "Invalid sort entry";
    std::string error = parse(item);
    if (!error.empty()) return error;
  }
  return std::string();
}

}  // namespace

GetLocksJob::GetLocksJob(const std::shared_ptr<MCActionsHandler>& handler, std::string token,
                         std::string continuationToken, bool csv,
                         sharedlocks::LockListParams params, bool noToken)
    : BaseMCActionJob(handler, std::move(token)),
      continuationToken_(std::move(continuationToken)),
      csv_(csv),
      noToken_(noToken) {
  if (!continuationToken_.empty()) {
    generator_ = LockListContinuationCache::Instance().Take(continuationToken_);
  }
  if (generator_ == nullptr) generator_ = std::make_shared<sharedlocks::Generator>(std::move(params));
  if (std::shared_ptr<SharedLocksServer> server = generator_->GetServer()) {
    owners_ = LockOwnerDirectory::Snapshot(*server);
  } else {
    owners_ = std::make_shared<LockOwnerDirectory>();
  }
}

GetLocksJob::~GetLocksJob() = default;

bool GetLocksJob::Execute() {
  if (generator_ == nullptr || generator_->Ended()) return true;
  std::optional<sharedlocks::LockListPage> page = generator_->NextPage(*owners_);
  if (!page) return true;
  if (page->serverGone) {
    SetFailureMessage(sharedlocks::kInvalidatedTokenText);
    return true;
  }
  if (page->hasMore && !noToken_ && generator_->IssuesTokens() && page->errorText.empty()) {
    std::string continuation = NewContinuationToken();
    page->content.AsDict().InsertString("continuationToken", continuation);
    LockListContinuationCache::Instance().Store(std::move(continuation), generator_);
  }
  if (!page->errorText.empty()) {
    SetFailureText("list locks", page->errorText);
  } else if (csv_) {
    SetInfoText(sharedlocks::EnumLockEntriesAsFlatList().FormatCsv(
        page->content.AsDict().Find("lockedFiles")));
  } else {
    SetInfoText(page->content.ToJson());
  }
  return true;
}

void GetLocksJob::Cancel() {
  BaseMCActionJob::Cancel();
  if (generator_ != nullptr) generator_->cancelled = true;
}

bool MCActionsHandler::ActionGetSharedLocksList(const std::string& token,
                                                const BencodedDict& message) {
  BaseTransfer* transfer = sharedlocks::FindLockTransfer(message);
  if (transfer == nullptr) {
    SendRefusal(token, "Invalid shareId or jobId");
    return true;
  }
  std::shared_ptr<SharedLocksServer> server = transfer->GetSharedLocksServer();
  if (server == nullptr) {
    SendRefusal(token, sharedlocks::kNoServerText);
    return true;
  }
  std::shared_ptr<WorkerPool> pool = workers_.lock();
  if (pool == nullptr) {
    SendRefusal(token, "Can't acquire worker pool");
    return true;
  }
  const uint64_t maxEntries =
      static_cast<uint64_t>(message.GetInt64("maxEntries", std::numeric_limits<int32_t>::max()));
  const std::string continuationToken = message.GetString("continuationToken");
  const int64_t maxCacheAge = message.GetInt64(
      "maxCacheAge",
      transfer->SettingsLevel().GetInt(TransferSettings::kSharedLocksMcListingActionMaxCacheAge));
  if (message.Find("sortBy") != nullptr || message.Find("filterAND") != nullptr ||
      message.Find("filterOR") != nullptr) {
    SendRefusal(token,
                "You're using old version of sorting and filtering, upgrade Management Console");
    return true;
  }
  if (!continuationToken.empty() &&
      !LockListContinuationCache::Instance().Find(continuationToken)) {
    SendRefusal(token, sharedlocks::kInvalidatedTokenText);
    return true;
  }
  LockSortOrder order;
  if (std::string error = ReadSortOrder(message, order); !error.empty()) {
    SendRefusal(token, error);
    return true;
  }
  const BencEntity* where = message.Find("where");
  std::shared_ptr<LocksQuery> query =
      LocksQuery::Create(where != nullptr && where->IsDict() ? where : nullptr,
                         CachedWallClockSeconds(), message.GetBool("caseInsensitive", true));
  if (query == nullptr || !query->IsValid()) {
    SendRefusal(token, "Invalid where clause");
    return true;
  }
  const BencEntity* startFrom = message.Find("startFrom");
  const BencEntity* format = message.Find("responseFormat");
  const bool csv = format != nullptr && format->IsString() && format->GetStringView() == "csv";
  sharedlocks::LockListParams params;
  params.presenter = std::make_unique<sharedlocks::EnumLockEntriesAsFlatList>();
  params.sortOrder = std::move(order);
  params.query = std::move(query);
  params.server = server;
  params.jobId = static_cast<int64_t>(transfer->GetJobId());
  params.maxCacheAge = maxCacheAge;
  params.hasStartFrom = startFrom != nullptr;
  params.startFrom = startFrom != nullptr ? static_cast<uint64_t>(startFrom->GetInt64(0)) : 0;
  params.maxEntries = maxEntries;
  std::unique_ptr<Worker::Job> job =
      std::make_unique<GetLocksJob>(shared_from_this(), token, continuationToken, csv,
                                    std::move(params), message.GetBool("noToken", false));
  GetLocksJob* raw = static_cast<GetLocksJob*>(job.get());
  pool->Dispatch(job, completionQueueId_);
  if (job != nullptr) {
    // A stopped pool: the job never runs, so it answers nothing itself.
    raw->Unregister();
    job.reset();
    SendRefusal(token, "Can't acquire worker pool");
  }
  return true;
}
