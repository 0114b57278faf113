#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/PeerID.h"

class BencodedDict;
class SLNode;
class SharedLocksServer;
struct SLOpenRecord;

// One shared lock of a folder as the console's lock actions list and filter
// it. A plain value.
struct LockEntry {
  std::string fileName;
  std::string path;
  // The holding user's name as shown.
  std::string userName;
  std::string processName;
  std::optional<PeerID> exclusiveOwner;
  std::string exclusiveOwnerName;
  std::optional<PeerID> lockOwner;
  std::string lockOwnerName;
  uint32_t access = 0;
  uint32_t shareAccess = 0;
  // Wall-clock seconds.
  int64_t lockAquiryTime = 0;
};

// path, "/" and the file name; the file name alone for an empty path.
std::string LockPathAndFileName(const LockEntry& entry);
// The Base32 text of the owner's peer id, empty without an owner.
std::string LockOwnerText(const std::optional<PeerID>& owner);

// The names of node's ancestors below the root and then name, joined by
// separator; name alone for the root, empty for no node.
std::string BuildNodePath(const SLNode* node, const std::string& name, char separator);

// The peer ids and names of a folder's lock owners, read on the core thread
// (where the folder's peers live) so that a worker walking the lock tree
// never reaches into the folder. An owner unknown here has the all-zero id
// and an empty name.
class LockOwnerDirectory {
 public:
  // Core thread; takes the server's lock (shared) for the walk only.
  static std::shared_ptr<const LockOwnerDirectory> Snapshot(SharedLocksServer& server);

  void Add(uint64_t owner, PeerID id, std::string name);
  PeerID IdOf(uint64_t owner) const;
  std::string NameOf(uint64_t owner) const;

 private:
  struct Owner {
    PeerID id;
    std::string name;
  };
  std::unordered_map<uint64_t, Owner> owners_;
};

// The entry of record on node, whose lock owner is exclusiveOwner (0:
// none); no record gives the entry of a node held only by its owner. The
// caller holds the server's lock.
LockEntry MakeLockEntry(const SLNode& node, uint64_t exclusiveOwner, const SLOpenRecord* record,
                        const SharedLocksServer& server, const LockOwnerDirectory& owners);

// Seconds the lock is held at now (wall clock); 0 for a lock recorded
// later than now.
int64_t LockDuration(const LockEntry& entry, int64_t now);

// The console's form of one entry: its twelve keys, into an empty dict.
void SerializeLockEntry(BencodedDict& target, const LockEntry& entry, int64_t now);
