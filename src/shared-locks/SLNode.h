#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fs/util/PathVector.h"
#include "shared-locks/SLFileVersion.h"
#include "shared-locks/SLOpenRecord.h"
#include "shared-locks/SharedLockNode.h"
#include "util/ByteVector.h"

class BencodedDict;
class HashProvider;

// What the lock server keeps on a file node besides the opens: the lock
// owner's declared version and whether the owner said it changed the file
// (the server then waits for that version). The folder's entry is looked up
// by path when needed, never kept.
struct SLEntry {
  bool entry_changed = false;
  SLFileVersion version;
  // The access-race error is recorded on the folder's entry of this path.
  bool race_error = false;
};

// What one peer, one address or the whole tree holds: open records and owned
// locks counted together, and the bytes they keep (names, paths, the records
// and nodes themselves), so that the server can bound each of them.
struct SLHeld {
  size_t items = 0;
  size_t bytes = 0;
};

// What each peer holds in one tree, also summed per address the server last
// saw the peer at and in all, and per user id the open records that name it,
// so that the server can bound a peer and drop a user's name with the last
// open that uses it. Kept by the nodes themselves as records and owners
// change; a node that goes takes its share with it.
struct SLHoldings {
  std::map<uint64_t, SLHeld> perOwner;
  std::map<std::string, SLHeld> perAddress;
  // Set by the server for each peer that speaks; a peer without one counts
  // under the empty address.
  std::map<uint64_t, std::string> addressOf;
  SLHeld total;
  std::map<std::pair<uint64_t, std::string>, size_t> userUses;
  // (owner, user id) pairs whose last use went, for the server to collect.
  std::vector<std::pair<uint64_t, std::string>> releasedUsers;

  SLHeld HeldBy(uint64_t owner) const;
  SLHeld HeldAt(const std::string& address) const;
  const std::string& AddressOf(uint64_t owner) const;
  bool IsUserInUse(uint64_t owner, const std::string& userId) const;
  void Add(uint64_t owner, size_t items, size_t bytes);
  void Remove(uint64_t owner, size_t items, size_t bytes);
  // Moves what owner holds to the new address.
  void SetAddress(uint64_t owner, const std::string& address);
  // The peer holds nothing and is gone: its address is forgotten.
  void ForgetAddress(uint64_t owner);
  void AddUse(const SLOpenRecord& record);
  void RemoveUse(const SLOpenRecord& record);
};

// One path component of the lock tree. Children are kept sorted by byte-wise
// name order with unique names. Owned by its parent (the root by SLTree);
// touched only under the lock server's lock.
class SLNode final : public SharedLockNode {
 public:
  static constexpr uint8_t kOwnChanged = 1;
  static constexpr uint8_t kChildChanged = 2;
  static constexpr char kSeparator = '/';

  // The root takes the tree's holdings; any other node its parent's.
  SLNode(SLNode* parent, std::string name, SLHoldings* holdings = nullptr);
  ~SLNode();
  SLNode(const SLNode&) = delete;
  SLNode& operator=(const SLNode&) = delete;

  SLNode* GetParent() const { return parent_; }
  const std::string& GetName() const { return name_; }
  const std::vector<std::unique_ptr<SLNode>>& GetChildren() const { return children_; }
  size_t ChildIndex(const SLNode* child) const;
  SLNode* FindChild(std::string_view name) const;
  // The child of that name, made (marked changed) when missing.
  SLNode* FindOrAddChild(std::string_view name);
  // Destroys the child and its subtree; the caller marked it changed.
  void RemoveChild(SLNode* child);

  const std::vector<SLOpenRecord>& GetOpens() const { return opens_; }
  const SLOpenRecord* FindOpen(uint64_t owner) const;
  // Adds or replaces owner's record; marks the node changed only when the
  // masks change, so a refresh keeps every hash. A refresh with the same
  // masks keeps the stored record's local creation time: that is when the
  // lock was taken, which the console lists as its acquisition and duration.
  void AddOrUpdateOpen(const SLOpenRecord& record);
  // The removed record, or nothing when owner had none.
  std::optional<SLOpenRecord> RemoveOpen(uint64_t owner);

  uint64_t GetLockOwner() const { return lockOwner_; }
  void SetLockOwner(uint64_t owner);
  bool GetIgnoreVersionCheck() const { return ignoreVersionCheck_; }
  void SetIgnoreVersionCheck(bool value);

  SLEntry* GetPayload() const { return payload_.get(); }
  void SetPayload(std::unique_ptr<SLEntry> payload) { payload_ = std::move(payload); }
  SLEntry& EnsurePayload();

  bool HasLockData() const { return !opens_.empty() || lockOwner_ != 0; }
  // Open records, a lock owner, the flag or a child keep a node.
  bool IsInUse() const { return HasLockData() || ignoreVersionCheck_ || !children_.empty(); }

  // Sets bit 0 and bit 1 on every ancestor, unless bit 0 was already set.
  void MarkChanged();
  uint8_t GetChangeFlags() const { return changeFlags_; }

  // What a path costs a record or lock on it: the names and the nodes from
  // the root down to it.
  static size_t CostOfPath(const std::vector<std::string>& components);
  // What an open record on this node holds, the path included.
  size_t RecordCost(const SLOpenRecord& record) const;

  // The names below the root joined by '/'; empty for the root.
  std::string GetPath() const;
  PathVector GetPathVector() const;
  std::vector<std::string_view> GetPathComponents() const override;
  char GetSeparator() const override { return kSeparator; }

  // Recomputes the stale hashes of the subtree.
  void UpdateHashes(const HashProvider& provider);
  const ByteVector& GetOwnHash() const { return ownHash_; }
  const ByteVector& GetChildrenHash() const { return childrenHash_; }
  // The root's children hash; a parent's H(own, children); a leaf's own hash.
  ByteVector GetCombinedHash(const HashProvider& provider) const;

  // {"o": owner, "a": access << 32 | share} of every record, in order.
  void WriteOpenList(BencodedDict& target, int64_t now, bool withTimes, bool withDetails) const;

 private:
  void MarkAncestors();

  SLNode* parent_;
  SLHoldings* holdings_;
  std::string name_;
  std::vector<std::unique_ptr<SLNode>> children_;
  std::unique_ptr<SLEntry> payload_;
  ByteVector ownHash_;
  ByteVector childrenHash_;
  std::vector<SLOpenRecord> opens_;
  uint64_t lockOwner_ = 0;
  bool ignoreVersionCheck_ = false;
  uint8_t changeFlags_ = kOwnChanged | kChildChanged;
  const size_t pathCost_;
};

// The lock state of a folder: a root of empty name that lives as long as the
// tree, and the cached root hash. No lock of its own: the server's guards it.
class SLTree {
 public:
  explicit SLTree(const HashProvider& provider);

  SLNode& GetRoot() { return *root_; }
  const SLNode& GetRoot() const { return *root_; }
  const HashProvider& GetHashProvider() const { return *provider_; }
  const SLHoldings& GetHoldings() const { return holdings_; }
  SLHoldings& GetHoldings() { return holdings_; }

  // Makes every missing node of path and gives the last the payload (which
  // replaces an earlier one). Components must be valid names.
  SLNode* Insert(const std::vector<std::string_view>& components, std::unique_ptr<SLEntry> payload);
  // The node of components (the root for none), or null.
  SLNode* Find(const std::vector<std::string_view>& components) const;
  SLNode* Find(std::string_view path) const;
  // Unlinks and destroys a node other than the root, with its subtree.
  void RemoveNode(SLNode* node);

  // Brings the hashes up to date when the root is marked; the cached root hash.
  const ByteVector& GetTreeHash();

  // target[parent path][name] for every node with opens or a lock owner.
  void Dump(BencodedDict& target, int64_t now) const;

  // Post-order walk of the nodes below a start node (children before
  // parents; the start node itself is not visited). Removing nodes during
  // the walk is not allowed.
  class PostOrderIterator {
   public:
    SLNode* operator*() const { return current_; }
    SLNode* operator->() const { return current_; }
    PostOrderIterator& operator++();
    bool IsEnd() const { return current_ == nullptr; }

   private:
    friend class SLTree;
    void Descend(SLNode* node);

    SLNode* start_ = nullptr;
    SLNode* current_ = nullptr;
    // Index of each node on the way down from the start, below the start.
    std::vector<size_t> indices_;
  };
  static PostOrderIterator PostOrderBegin(SLNode* start);

 private:
  const HashProvider* provider_;
  // Before the root: the nodes give their share back as they go.
  SLHoldings holdings_;
  std::unique_ptr<SLNode> root_;
  ByteVector cachedRootHash_;
};

// Bytes 12 to 19 of a peer id read little-endian; 0 means nobody.
class PeerID;
uint64_t OwnerKeyFromPeerID(const PeerID& id);
// The short id logs print: the peer id's bytes 18 and 19, big-endian.
inline uint32_t OwnerShortId(uint64_t owner) {
  return static_cast<uint32_t>(__builtin_bswap64(owner) & 0xFFFF);
}
