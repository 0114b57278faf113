#pragma once

#include <coroutine>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "fs/SyncFileEntry.h"
#include "fs/tree/SyncTreeRoot.h"
#include "fs/util/PathVector.h"
#include "util/ByteVector.h"
#include "util/CoTask.h"
#include "util/CoUtil.h"

class AvailabilityInfo;
class BaseHash;
class BencodedDict;
struct ShareContext;
class TransferSettings;

// A folder's entries: the head (root entry first, pool, separator) and what
// the files controller keeps per tree besides it: the count of live entries,
// the last tree hash, and the list that publishes entries to peers in otime
// order per owner.
//
// A stub is an entry below the root whose own state is 0: it keeps its place
// (and any children) until cleanup removes it; it no longer counts as live.
//
// Published-entries list: circular and doubly linked through the entries'
// two link words, anchored at the root's; off while the root's links are
// null. A local entry whose otime is above a still-pending reservation waits
// in heldEntries_ until every smaller reservation is released. An entry that
// is destroyed leaves the list and heldEntries_ first.
//
// Tree hash: a Merkle hash over the tree. Each entry keeps the digest of its
// own fields (extra part 24), each children array the digest of its
// children's contributions, and the folder's hash is the root's children
// hash. Changes mark entries and their ancestors stale; a coroutine brings
// only the stale parts up to date, yielding between steps. While a folder is
// being hashed the entries on the way down are on hashStack_: an entry that
// is destroyed meanwhile is struck from it, so that the suspended step that
// stood on it ends without touching it.
//
// Core thread, or under the core lock. The pending-otime set alone is
// touched from job threads: it is always taken under pendingLock_.
class SyncFileEntryTree : public SyncTreeRoot {
 public:
  using HashTask = CoTask::BaseTask<std::suspend_always>;

  // Where a walk along a path stands: the entry of path[position], or null.
  struct PathCursor {
    SyncFileEntry* entry = nullptr;
    PathVector path;
    size_t position = 0;
  };

  static constexpr uint64_t kDefaultChunkSize = 1048576;
  // Large folders are compacted once more than this many stubs wait in them.
  static constexpr uint64_t kStubBatch = 1024;

  // allocator null: a pool of its own with 1 MiB chunks.
  SyncFileEntryTree(std::shared_ptr<ShareContext> share, std::shared_ptr<TransferSettings> settings,
                    char separator, std::shared_ptr<BaseAllocator> allocator = nullptr);
  // Drops the pool as a whole: entries are not released one by one.
  ~SyncFileEntryTree();

  // The tree of a tree entry; only for trees made as SyncFileEntryTree.
  static SyncFileEntryTree& Of(const SyncFileEntry& entry);

  const ShareContext& GetShare() const { return *share_; }
  const std::shared_ptr<TransferSettings>& GetSettings() const { return settings_; }
  uint32_t GetEntryCount() const { return entryCount_; }
  int64_t GetMaxTime() const { return maxTime_; }
  const std::vector<uint64_t>& GetOwnerOtimes() const { return ownerOtimes_; }
  size_t GetHeldEntryCount() const { return heldEntries_.size(); }
  void SetMergeFullAvailability(bool value) { mergeFullAvailability_ = value; }

  // ---- Adding and copying
  // entry: a pool node not yet below a parent (or already linked to parent).
  // Over a stub of the same name entry takes the stub's place and children;
  // over a live child it is refused (reported) and nothing changes.
  bool AddEntry(SyncFileEntry* parent, SyncFileEntry* entry);
  // AddEntry below the entry the path's leading components name (all must
  // exist), then publishes the entry.
  bool AddEntryAtPath(SyncFileEntry* entry, const PathVector& path);
  // A copy of the detached entry at its descriptor's path; missing folders on
  // the way are made as stubs.
  SyncFileEntry* InsertEntryCopy(const SyncFileEntry& detached);
  // The same without making folders: null when one is missing. Publishes.
  SyncFileEntry* UpdateEntryCopy(const SyncFileEntry& detached);
  bool ContainsPath(const SyncFileEntry& detached) const;
  // Every folder above the detached entry's path is in the tree: a copy of
  // it can be placed now.
  bool ContainsParentsOf(const SyncFileEntry& detached) const;

  // ---- Lookups
  // text split at '/' whatever the separator; a leading "/" is the start.
  SyncFileEntry* FindEntryByPath(SyncFileEntry* start, std::string_view text) const;
  // By names, and once names on disk exist, by the disk-name indexes too.
  SyncFileEntry* FindEntryByPathVector(SyncFileEntry* start, const PathVector& path) const;
  // text split at the tree's separator.
  SyncFileEntry* FindEntry(SyncFileEntry* start, std::string_view text) const;
  // The first entry of start's subtree (post-order) with that name on disk.
  SyncFileEntry* FindEntryWithNameOnDisk(SyncFileEntry* start, std::string_view name) const;
  PathCursor MakePathCursor(SyncFileEntry* start, const PathVector& path) const;
  static const PathVector& EmptyPath();

  // ---- Stubs and removal
  static bool IsStub(const SyncFileEntry& entry);
  void ConvertToStub(SyncFileEntry* entry);
  // ConvertToStub, then removes the stubs that hold nothing any more, from
  // the entry upwards; in large folders in batches.
  void ConvertToStubAndCleanup(SyncFileEntry* entry);
  void ReleaseChildren(SyncFileEntry* entry);
  // Removes the entry and its subtree; never the root.
  void RemoveEntry(SyncFileEntry* entry);
  // Removes every topmost stub below start; callback first hears each live
  // entry inside those stubs' subtrees.
  void PurgeStubs(SyncFileEntry* start, const std::function<void(SyncFileEntry*)>& callback);

  // ---- Published-entries list and otimes
  void EnableOwnerTimeList();
  bool IsOwnerTimeListEnabled() const { return GetRoot().NextLink() != nullptr; }
  // Publishes a live entry whose otime is above its owner's watermark; a
  // local one waits while a smaller otime is still reserved.
  void UpdateOwnerTime(SyncFileEntry* entry);
  void UpdateMaxTime(const SyncFileEntry& entry);
  void RebuildOwnerTimeList();
  // After a merge that fell back from fast to full: every children array is
  // sorted again (the per-level lists of the fast merge come with the folder
  // merge).
  void RecalcFastMergeList();
  bool ArePendingOtimesAtLeast(const SyncFileEntry& entry);
  // Gives the entry a new otime and reserves it.
  void AddPendingOtime(SyncFileEntry* entry);
  // Ends a reservation and publishes the held entries it was holding back.
  void ReleasePendingOtime(uint64_t otime);

  // ---- Availability
  // 1 to 4 for a peer's protocol version.
  static int GetAvailabilityVersion(uint32_t protocolVersion);
  // The whole-tree availability record in the form a peer of that protocol
  // version reads, kept per version and made on first request; all kept
  // records are dropped first when the root's pieces-hash mark is set.
  AvailabilityInfo& GetAvailabilityInfo(uint32_t protocolVersion);
  // The digest of that record: the folder's have-pieces hash for the peer.
  ByteVector GetAvailabilityDigest(uint32_t protocolVersion);

  // ---- Tree hash
  // Brings every stale hash up to date and refreshes the folder's hash; one
  // run at a time (fatal otherwise).
  HashTask CalcTreeHash(CoUtil::Scheduler& scheduler);
  // entry's children hash into out, leaving without out when given; out
  // stays empty when nothing was computed or the run was abandoned.
  HashTask CalcUpdateOfTreeHashWithout(CoUtil::Scheduler& scheduler, SyncFileEntry* entry,
                                       const SyncFileEntry* without, ByteVector& out);
  HashTask RecalcChildrenHash(CoUtil::Scheduler& scheduler, SyncFileEntry* entry);
  // The folder's hash as it would be without without (null: as it is).
  HashTask CalcTreeHashWithout(CoUtil::Scheduler& scheduler, const SyncFileEntry* without,
                               ByteVector& out);
  // The folder's hash for callers that cannot wait: computed at once when
  // force (or full-availability merging) allows and no scheduled run is
  // suspended; else the pending marker while anything is stale.
  const ByteVector& CalcEntryTreeHash(bool force);
  const ByteVector& GetCachedRootHash() const { return rootHash_; }
  bool IsHashCalcRunning() const { return hashCalcRunning_; }

  // 0x01 then zeros: what a stale hash reports. One value per digest size.
  static const ByteVector& GetPendingMarker(size_t digestSize);
  bool IsOwnHash(const ByteVector& hash) const;
  // A pending marker of its own size, from this tree or a peer's.
  static bool IsUncalculatedHash(const ByteVector& hash);
  // An empty hash (an empty tree's) stands for zeros.
  static bool IsSameHash(const ByteVector& a, const ByteVector& b);
  // The hash as bytes, zeros for an empty one.
  static void WriteHash(BencodedDict& dict, const char* key, const ByteVector& hash,
                        size_t expectedLength);
  // The hash as upper-case hexadecimal, '0's for an empty one.
  static void WriteHashHex(BencodedDict& dict, const char* key, const ByteVector& hash,
                           size_t expectedLength);

  // ---- Memory
  uint64_t GetAllocatedBytes() const { return GetAllocator()->GetAllocatedBytes(); }
  uint64_t GetFreeBytes() const { return GetAllocator()->GetFreeBytes(); }

 private:
  static uint32_t HashLengthOf(const ShareContext& share);
  static std::shared_ptr<BaseAllocator> PoolOrNew(std::shared_ptr<BaseAllocator> allocator);

  // Takes the entry out of the list and out of heldEntries_; answers whether
  // it counted as live.
  bool Forget(SyncFileEntry* entry);
  // Forget for every entry of the subtree; lowers entryCount_ by its live
  // entries.
  void ForgetSubtree(SyncFileEntry* entry);
  void Unlink(SyncFileEntry* entry);
  void AppendToList(SyncFileEntry* entry);
  // The child named by each component in turn; null when one is missing.
  SyncFileEntry* WalkByName(SyncFileEntry* start, const PathVector& path, size_t count) const;
  // The parent the last component of detached's path goes below; missing
  // folders are made as stubs when create is set, else null.
  SyncFileEntry* ParentForCopy(const PathVector& path, bool create);
  SyncFileEntry* PlaceCopy(SyncFileEntry* parent, std::string_view name,
                           const SyncFileEntry& detached);

  class HashFrame;
  class ContributionBuffer;
  // Brings entry's own hash up to date and takes its children mark (kept in
  // a what-if run); false when there are no children to hash.
  bool RefreshOwnHash(SyncFileEntry* entry, bool whatIf);
  // A child's part of its parent's children hash, fed to buffer.
  void FeedContribution(const SyncFileEntry& child, ContributionBuffer& buffer);
  // Strikes entry from hashStack_ (it is going away or losing its array).
  void StrikeFromHashStack(const SyncFileEntry* entry);

  std::shared_ptr<ShareContext> share_;
  std::shared_ptr<TransferSettings> settings_;
  bool hashCalcRunning_ = false;
  bool mergeFullAvailability_ = false;
  // Index: record version - 1.
  std::unique_ptr<AvailabilityInfo> availability_[4];
  uint32_t entryCount_ = 1;
  ByteVector rootHash_;
  // The entries whose children hash is being computed, outermost first; a
  // struck (destroyed) one reads null.
  std::vector<SyncFileEntry*> hashStack_;
  int64_t maxTime_ = 0;
  std::vector<uint64_t> ownerOtimes_;
  std::vector<SyncFileEntry*> heldEntries_;
  std::mutex pendingLock_;
  std::unordered_set<uint64_t> pendingOtimes_;
};
