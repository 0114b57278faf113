/*
 * Handles a console request to revoke shared locks, named one by one, selected by a query, or both
 * in one message. The action method checks the request, revokes the named locks at once and
 * gathers those that failed into a result dictionary. Without a query that dictionary is the
 * answer. With one it moves into a worker job, which walks the lock tree under the server's mutex,
 * closes what matches and adds its own list to the same dictionary. Notifications to the folder
 * wait for the job's completion step.
 */
#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/CoreClock.h"
#include "core/entity-query/shared-locks/LocksQuery.h"
#include "fs/WorkerPool.h"
#include "orx/actions/MCActionGetSharedLocksList.h"
#include "orx/actions/MCActionsHandler.h"
#include "orx/actions/SharedLocksActionUtils.h"
#include "shared-locks/SLNode.h"
#include "shared-locks/SharedLocksServer.h"
#include "transfer/BaseTransfer.h"
#include "util/BencodedDict.h"
#include "util/BencodedList.h"

namespace {

// A lock owner the console names: a whole peer id as 40 hexadecimal digits
// or 32 Base32 characters. Anything shorter would read as a partial id whose
// owner key names nobody, or everybody.
std::optional<uint64_t> ReadLockOwner(const std::string& text) {
  std::string upper = text;
  // The unsigned char parameter matters: std::toupper is undefined for negative values other than
  // EOF, which a byte above 0x7F becomes where char is signed.
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  const PeerID id = PeerID::FromString(text);
  // The round trip is the length and alphabet check: a text like "abc" may parse to some id, but
  // that id prints in full and so differs from the text.
  if (upper != id.ToHex() && upper != id.ToBase32()) return std::nullopt;
  // Key 0 is what the action passes when the console named no owner, so an id that maps to 0 must
  // not get through as a named one.
  const uint64_t owner = OwnerKeyFromPeerID(id);
  if (owner == 0) return std::nullopt;
  return owner;
}

// Splits at "/" and drops empty parts, then adds the file name whole: path "a//b/" with name "f"
// gives a, b, f. The views point into both arguments, so the strings must outlive the result; a
// temporary passed here would leave them dangling.
std::vector<std::string_view> LockPath(const std::string& path, const std::string& fileName) {
  std::vector<std::string_view> components;
  std::string_view rest(path);
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (!part.empty()) components.push_back(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  components.emplace_back(fileName);
  return components;
}

// A missing key and a value of another type both read as an empty string.
std::string StringField(const BencodedDict& item, const char* key) {
  const BencEntity* value = item.Find(key);
  return value != nullptr && value->IsString() ? value->GetString() : std::string();
}

// The job answers after the request is gone: its copies own their bytes.
BencEntity OwnedCopy(const BencEntity& item) {
  BencEntity copy(item);
  copy.MakeOwned();
  return copy;
}

}  // namespace

// Revokes the folder's locks that a query selects, on the handler's worker
// pool, and answers what it revoked.
class RevokeLocksJob final : public MCActionsHandler::BaseMCActionJob {
 public:
  // The result arrives with "failedToRevoke" already in it when the request also named locks, so
  // one answer covers both ways of revoking.
  RevokeLocksJob(const std::shared_ptr<MCActionsHandler>& handler, std::string token,
                 BencEntity result, std::shared_ptr<LocksQuery> query,
                 std::weak_ptr<SharedLocksServer> server,
                 std::shared_ptr<const LockOwnerDirectory> owners, int64_t maxEntries)
      : BaseMCActionJob(handler, std::move(token)),
        result_(std::move(result)),
        query_(std::move(query)),
        server_(std::move(server)),
        owners_(std::move(owners)),
        maxEntries_(maxEntries) {}

  bool Execute() override {
    // Held weakly, as the folder may drop its server while the job is queued. The failure text is
    // then the answer, and the job still counts as executed.
    std::shared_ptr<SharedLocksServer> server = server_.lock();
    if (server == nullptr) {
      SetFailureMessage(sharedlocks::kNoServerText);
      return true;
    }
    std::vector<LockEntry> matched;
    {
      // Exclusive and held from the walk through ForceClose: the collected node pointers must stay
      // valid, and no open may come or go between matching and closing.
      std::unique_lock<std::shared_mutex> lock(server->GetMutex());
      // Collected first and closed after the loop, because closing can remove nodes the iterator
      // still has to visit.
      std::vector<std::pair<SLNode*, uint64_t>> revocations;
      for (SLTree::PostOrderIterator it = SLTree::PostOrderBegin(&server->GetTree().GetRoot());
           !it.IsEnd(); ++it) {
        SLNode* node = *it;
        const uint64_t exclusive = node->GetLockOwner();
        if (!node->GetOpens().empty()) {
          // Each open is matched by itself, so a query can pick one owner's open and leave the
          // others on the same file.
          for (const SLOpenRecord& record : node->GetOpens()) {
            if (MatchLock(*node, exclusive, &record, *server, matched)) {
              revocations.emplace_back(node, record.owner);
            }
          }
        } else if (exclusive != 0) {
          // A lock waiting for its version, with no open left; a folder
          // node holds nothing and is no lock of its own.
          if (MatchLock(*node, exclusive, nullptr, *server, matched)) {
            revocations.emplace_back(node, 0);
          }
        }
      }
      server->ForceClose(revocations);
    }
    BencodedList& list = result_.AsDict().InsertList("revokedWithFilter")->AsList();
    // From here only the entries built during the walk are read, not the tree, so the mutex is
    // already released.
    const int64_t now = CachedWallClockSeconds();
    // Counted down to 0: a negative count never gets there and lists all.
    int64_t left = maxEntries_;
    // The bound shortens the list, not the revocation: with 3 matches and maxEntries 2, all 3 are
    // closed, 2 are listed and numberOfLocks is 3.
    for (const LockEntry& entry : matched) {
      if (left == 0) break;
      --left;
      SerializeLockEntry(*list.AppendDict(), entry, now);
    }
    result_.AsDict().InsertInt64("numberOfLocks", static_cast<int64_t>(matched.size()));
    SetInfoText(result_.ToJson());
    return true;
  }

  // The core thread: what the walk's revocations left to tell the folder
  // (nodes gone, their access-race errors) reaches it here, never from the
  // worker.
  bool Complete() override {
    if (std::shared_ptr<SharedLocksServer> server = server_.lock()) server->FlushNotifications();
    return BaseMCActionJob::Complete();
  }

 private:
  // Adds to matched exactly when it returns true, and the caller then adds one revocation, so both
  // vectors stay in step. The entry is built before anything is closed and shows the lock as it
  // was.
  bool MatchLock(const SLNode& node, uint64_t exclusive, const SLOpenRecord* record,
                 const SharedLocksServer& server, std::vector<LockEntry>& matched) {
    LockEntry entry = MakeLockEntry(node, exclusive, record, server, *owners_);
    if (!query_->Matches(entry)) return false;
    matched.push_back(std::move(entry));
    return true;
  }

  BencEntity result_;
  std::shared_ptr<LocksQuery> query_;
  std::weak_ptr<SharedLocksServer> server_;
  std::shared_ptr<const LockOwnerDirectory> owners_;
  int64_t maxEntries_;
};

bool MCActionsHandler::ActionForceRevokeSharedLocks(const std::string& token,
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
  // Needed only by the query, but checked before the named locks are touched, so this refusal
  // leaves nothing half done.
  std::shared_ptr<WorkerPool> pool = workers_.lock();
  if (pool == nullptr) {
    SendRefusal(token, "Can't acquire worker pool");
    return true;
  }
  if (message.Find("filterAND") != nullptr || message.Find("filterOR") != nullptr) {
    SendRefusal(token, "You're using old version of filtering, upgrade Management Console");
    return true;
  }
  BencEntity result(BENC_DICT);
  const BencEntity* locks = message.Find("locksToRevoke");
  if (locks != nullptr && locks->IsList()) {
    // The whole list is checked first: a bad element revokes nothing.
    for (const BencEntity& item : locks->GetVectorUnchecked()) {
      if (!item.IsDict()) {
        SendRefusal(token, "Invalid lock entry in locks to revoke");
        return true;
      }
    }
    BencodedList& failed = result.AsDict().InsertList("failedToRevoke")->AsList();
    for (const BencEntity& item : locks->GetVectorUnchecked()) {
      // An element without these keys names no lock; it goes back as it came, with no reason
      // added.
      if (item.AsDict().Find("path") == nullptr || item.AsDict().Find("fileName") == nullptr) {
        failed.Append(OwnedCopy(item));
        continue;
      }
      const std::string path = StringField(item.AsDict(), "path");
      const std::string fileName = StringField(item.AsDict(), "fileName");
      std::optional<uint64_t> owner = 0;
      if (item.AsDict().Find("lockOwner") != nullptr) {
        owner = ReadLockOwner(StringField(item.AsDict(), "lockOwner"));
      }
      // An owner that was given but can't be read fails here without asking the server; falling
      // back to 0 would drop the console's restriction to one owner.
      const int32_t status =
          owner ? server->ForceRevoke(LockPath(path, fileName), *owner)
                : SharedLocksServer::kNoLockWithSuchOwner;
      if (status != SharedLocksServer::kOk) {
        BencEntity* copy = failed.Append(OwnedCopy(item));
        // The console may send back an element from an earlier answer, so a reason it already
        // carries is removed before the new one is set.
        copy->AsDict().Delete("reason");
        const std::string_view reason = SharedLocksServer::ResultName(status);
        copy->AsDict().InsertString("reason", std::string(reason));
      }
    }
  }
  std::shared_ptr<LocksQuery> query;
  const BencEntity* where = message.Find("where");
  // revokeAllLocks wins over "where", which is then not looked at.
  if (message.GetBool("revokeAllLocks", false)) {
    query = LocksQuery::CreateMatchAll();
  } else {
    query = LocksQuery::CreateIfFiltered(where, CachedWallClockSeconds(),
                                         message.GetBool("caseInsensitive", true));
  }
  // No query was asked for, so the outcome of the named locks is the whole answer.
  if (query == nullptr) {
    SendActionInfo(token, result.ToJson(), kActionReply, nullptr, true);
    return true;
  }
  if (!query->IsValid()) {
    SendRefusal(token, "Invalid where clause");
    return true;
  }
  std::unique_ptr<Worker::Job> job = std::make_unique<RevokeLocksJob>(
      shared_from_this(), token, std::move(result), std::move(query), server,
      LockOwnerDirectory::Snapshot(*server),
      message.GetInt64("maxEntries", std::numeric_limits<int32_t>::max()));
  // Taken before Dispatch, which receives the unique_ptr by reference and may empty it.
  auto* raw = static_cast<RevokeLocksJob*>(job.get());
  pool->Dispatch(job, completionQueueId_);
  // A job still held here was not accepted by the pool. It is unregistered and destroyed before
  // the refusal goes out, so the token gets one answer.
  if (job != nullptr) {
    raw->Unregister();
    job.reset();
    SendRefusal(token, "Can't acquire worker pool");
  }
  return true;
}
