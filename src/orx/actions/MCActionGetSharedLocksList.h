#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orx/actions/MCActionTables.h"
#include "orx/actions/MCActionsHandler.h"
#include "orx/actions/SharedLocksActionUtils.h"
#include "util/BencEntity.h"

class BencodedDict;
class BaseTransfer;
class LocksQuery;
class SharedLocksServer;

// The console's lock listing: a process-wide cache of one folder's lock
// entries, the page generator of each listing and the presenter that
// flattens the tree and writes pages (JSON or CSV).
namespace sharedlocks {

inline constexpr const char kInvalidatedTokenText[] =
    "This continuation token was invalidated, send full request again";
inline constexpr const char kNoServerText[] =
    "This agent has no shared locks server for the folder, review the agent's configuration";

// A share id in hexadecimal, either case; a character that is no digit
// counts as 0 and an odd last one is dropped.
ByteVector DecodeShareId(const std::string& text);
// The folder's transfer by share id, else by the request's "jobId", else
// null. Core thread.
BaseTransfer* FindLockTransfer(const BencodedDict& message);

class Presenter {
 public:
  virtual ~Presenter() = default;
  // Writes "lockedFiles" and "currentTime" into page for the matching
  // entries of [first, first + count): the index after the last one looked
  // at, and whether matching entries remain.
  virtual std::pair<size_t, bool> Present(BencodedDict& page, const LockEntry* first, size_t count,
                                          uint64_t startFrom, bool hasStartFrom,
                                          uint64_t maxEntries, const LocksQuery& query,
                                          int64_t now, int64_t currentTime) = 0;
  // Appends the server's lock entries; an error text, empty on success. The
  // caller holds no lock of the server.
  virtual std::string CollectEntries(std::vector<LockEntry>& entries, SharedLocksServer& server,
                                     const LockOwnerDirectory& owners,
                                     const std::atomic<bool>& cancelled) = 0;
  virtual std::string FormatCsv(const BencEntity* lockedFiles) = 0;
};

class EnumLockEntriesAsFlatList final : public Presenter {
 public:
  std::pair<size_t, bool> Present(BencodedDict& page, const LockEntry* first, size_t count,
                                  uint64_t startFrom, bool hasStartFrom, uint64_t maxEntries,
                                  const LocksQuery& query, int64_t now,
                                  int64_t currentTime) override;
  std::string CollectEntries(std::vector<LockEntry>& entries, SharedLocksServer& server,
                             const LockOwnerDirectory& owners,
                             const std::atomic<bool>& cancelled) override;
  std::string FormatCsv(const BencEntity* lockedFiles) override;
};

struct LockListParams {
  std::unique_ptr<Presenter> presenter;
  LockSortOrder sortOrder;
  std::shared_ptr<LocksQuery> query;
  // Weak: a parked listing must not keep, nor read, a removed folder's.
  std::weak_ptr<SharedLocksServer> server;
  int64_t jobId = 0;
  int64_t maxCacheAge = 0;
  uint64_t startFrom = 0;
  bool hasStartFrom = false;
  uint64_t maxEntries = 0;
};

struct LockListPage {
  BencEntity content{BENC_DICT};
  bool hasMore = false;
  std::string errorText;
  // The folder's server is gone: the listing cannot go on.
  bool serverGone = false;
};

// The lock entries of the folder listed last, shared by every listing.
// Everything under mutex, held for the making of a whole page.
struct LockEntriesCache {
  static LockEntriesCache& Instance();
  // Empties it, as at start-up (tests).
  void Reset();

  std::mutex mutex;
  std::optional<LockSortOrder> sortedBy;
  int64_t filledAt = 0;
  int64_t jobId = 0;
  // The startup token of the server read: a server made anew for the same
  // folder (its locks gone) is never served from the old one's entries.
  uint64_t serverToken = 0;
  // A refill failed or was cancelled: the entries are partial.
  bool stale = true;
  std::vector<LockEntry> entries;
};

// One listing, from its first page to its last: its parameters, where the
// next page starts and the times of its first page. Shared between the job
// running a page and the continuation ring; one page at a time.
class Generator {
 public:
  explicit Generator(LockListParams params) : params_(std::move(params)) {}

  // The next page, made with owners for a refill; nothing once ended.
  std::optional<LockListPage> NextPage(const LockOwnerDirectory& owners);
  bool Ended() const { return ended_; }
  // Pages of a listing with "startFrom" all start over: no token for them.
  bool IssuesTokens() const { return !params_.hasStartFrom; }
  std::shared_ptr<SharedLocksServer> GetServer() const { return params_.server.lock(); }

  // Set on the core thread by a cancel; read by the worker.
  std::atomic<bool> cancelled{false};

 private:
  LockListParams params_;
  bool started_ = false;
  bool ended_ = false;
  size_t position_ = 0;
  int64_t monotonicStart_ = 0;
  int64_t wallStart_ = 0;
};

}  // namespace sharedlocks

// One page of a lock listing, made on the handler's worker pool.
class GetLocksJob final : public MCActionsHandler::BaseMCActionJob {
 public:
  // Core thread: continues the listing parked under continuationToken, or
  // starts one from params.
  GetLocksJob(const std::shared_ptr<MCActionsHandler>& handler, std::string token,
              std::string continuationToken, bool csv, sharedlocks::LockListParams params,
              bool noToken);
  ~GetLocksJob() override;

  bool Execute() override;
  void Cancel() override;

 private:
  std::shared_ptr<sharedlocks::Generator> generator_;
  std::string continuationToken_;
  bool csv_;
  bool noToken_;
  // The owners as the core thread knew them when the job was made.
  std::shared_ptr<const LockOwnerDirectory> owners_;
};
