#include "orx/actions/SharedLocksActionUtils.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <utility>

#include "shared-locks/SLNode.h"
#include "shared-locks/SLOpenRecord.h"
#include "shared-locks/SLResolvedUser.h"
#include "shared-locks/SharedLocksServer.h"
#include "util/BencodedDict.h"
#include "util/TimeBase.h"

std::string LockPathAndFileName(const LockEntry& entry) {
  if (entry.path.empty()) return entry.fileName;
  return entry.path + "/" + entry.fileName;
}

std::string LockOwnerText(const std::optional<PeerID>& owner) {
  return owner ? owner->ToBase32() : std::string();
}

std::string BuildNodePath(const SLNode* node, const std::string& name, char separator) {
  if (node == nullptr) return std::string();
  if (node->GetParent() == nullptr) return name;
  std::string path = BuildNodePath(node->GetParent(), node->GetName(), separator);
  path += separator;
  path += name;
  return path;
}

std::shared_ptr<const LockOwnerDirectory> LockOwnerDirectory::Snapshot(SharedLocksServer& server) {
  std::set<uint64_t> keys;
  {
    std::shared_lock<std::shared_mutex> lock(server.GetMutex());
    for (SLTree::PostOrderIterator it = SLTree::PostOrderBegin(&server.GetTree().GetRoot());
         !it.IsEnd(); ++it) {
      if (it->GetLockOwner() != 0) keys.insert(it->GetLockOwner());
      for (const SLOpenRecord& record : it->GetOpens()) keys.insert(record.owner);
    }
  }
  auto directory = std::make_shared<LockOwnerDirectory>();
  // The peers are read without the server's lock: the core thread's own.
  for (uint64_t key : keys) {
    if (key != 0) directory->Add(key, server.GetPeerIDForOwner(key), server.GetOwnerName(key));
  }
  return directory;
}

void LockOwnerDirectory::Add(uint64_t owner, PeerID id, std::string name) {
  owners_[owner] = Owner{id, std::move(name)};
}

PeerID LockOwnerDirectory::IdOf(uint64_t owner) const {
  const auto found = owners_.find(owner);
  return found != owners_.end() ? found->second.id : PeerID();
}

std::string LockOwnerDirectory::NameOf(uint64_t owner) const {
  const auto found = owners_.find(owner);
  return found != owners_.end() ? found->second.name : std::string();
}

LockEntry MakeLockEntry(const SLNode& node, uint64_t exclusiveOwner, const SLOpenRecord* record,
                        const SharedLocksServer& server, const LockOwnerDirectory& owners) {
  LockEntry entry;
  entry.fileName = node.GetName();
  const SLNode* parent = node.GetParent();
  if (parent != nullptr) entry.path = BuildNodePath(parent->GetParent(), parent->GetName(), '/');
  if (exclusiveOwner != 0) {
    entry.exclusiveOwner = owners.IdOf(exclusiveOwner);
    entry.exclusiveOwnerName = owners.NameOf(exclusiveOwner);
  }
  if (record == nullptr) return entry;
  entry.access = record->access;
  entry.shareAccess = record->share;
  entry.processName = record->process_name;
  entry.lockAquiryTime = ConvertToWallClock(record->local_creation_time);
  if (record->owner != 0) {
    entry.lockOwner = owners.IdOf(record->owner);
    entry.lockOwnerName = owners.NameOf(record->owner);
  }
  const std::shared_ptr<SLResolvedUser> user =
      server.FindResolvedUser(record->user_id, record->owner);
  if (user == nullptr) {
    entry.userName = record->user_id;
  } else if (user->domain.empty()) {
    entry.userName = user->name;
  } else {
    entry.userName = user->domain + "\\" + user->name;
  }
  return entry;
}

int64_t LockDuration(const LockEntry& entry, int64_t now) {
  return std::max<int64_t>(0, now - entry.lockAquiryTime);
}

void SerializeLockEntry(BencodedDict& target, const LockEntry& entry, int64_t now) {
  target.InsertInt("access", static_cast<int32_t>(entry.access));
  target.InsertInt64("duration", LockDuration(entry, now));
  target.InsertString("exclusiveOwner", LockOwnerText(entry.exclusiveOwner));
  target.InsertString("exclusiveOwnerName", entry.exclusiveOwnerName);
  target.InsertString("fileName", entry.fileName);
  target.InsertInt64("lockAquiryTime", entry.lockAquiryTime);
  target.InsertString("lockOwner", LockOwnerText(entry.lockOwner));
  target.InsertString("lockOwnerName", entry.lockOwnerName);
  target.InsertString("path", entry.path);
  target.InsertString("processName", entry.processName);
  target.InsertInt("shareAccess", static_cast<int32_t>(entry.shareAccess));
  target.InsertString("userName", entry.userName);
}
