/*
 * Adds, finds, stubs and removes the entries of one share's tree and keeps the bookkeeping that
 * hangs on them. AddEntry and the removals mark the folders above as stale, which also makes
 * GetAvailabilityInfo drop its cached records. An entry that leaves goes through Forget before its
 * node is freed, because the owner-time list, the hash stack and the held entries point straight
 * at nodes. UpdateOwnerTime publishes an entry at the tail of a ring through the root, or holds it
 * back until ReleasePendingOtime lets it go. entryCount_ leaves out stubs, so a change between
 * stub and entry has to adjust it.
 */
#include "fs/tree/SyncFileEntryTree.h"

#include <algorithm>
#include <utility>

#include "core/AvailabilityInfo.h"
#include "core/HashProvider.h"
#include "core/PeerVersion.h"
#include "fs/FileEntryIterators.h"
#include "fs/ShareContext.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncTreeMemAllocator.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"

namespace {

// The owner index of an entry whose identity was reset (a stub): it names no
// owner and has no watermark.
constexpr uint32_t kNoOwner = 0xFFFFFFFF;

// The folder and its ancestors must hash their children again.
void MarkChildrenStaleUpwards(SyncFileEntry* folder) {
  // Climbs to the root without stopping at a folder that is already marked; a null folder marks
  // nothing.
  for (SyncFileEntry* entry = folder; entry != nullptr; entry = entry->GetParentRaw()) {
    entry->SetFlag(2, SyncFileEntry::kNeedToRecalcChildrenTreeHash, true);
    entry->SetFlag(2, SyncFileEntry::kNeedToRecalcPiecesHash, true);
  }
}

}  // namespace

// The base is built before the members, so HashLengthOf still reads share before share_ takes it
// over by move. Both helpers are static calls because no member exists yet at that point.
SyncFileEntryTree::SyncFileEntryTree(std::shared_ptr<ShareContext> share,
                                     std::shared_ptr<TransferSettings> settings, char separator,
                                     std::shared_ptr<BaseAllocator> allocator)
    : SyncTreeRoot(PoolOrNew(std::move(allocator)), HashLengthOf(*share), separator),
      share_(std::move(share)),
      settings_(std::move(settings)) {
  // The root's own hash is zeros for the tree's life; storing it clears the
  // root's own mark.
  ByteVector zeros;
  zeros.resize(GetHashLength(), 0);
  GetRoot().SetOwnTreeHash(zeros);
}

// This body runs before the base destructor, so freeing is already disabled when the base tears
// the root down.
SyncFileEntryTree::~SyncFileEntryTree() {
  // The pool goes as a whole with its last reference (the head's destructor
  // detaches the root's blocks).
  GetAllocator()->DisableFreeing();
}

uint32_t SyncFileEntryTree::HashLengthOf(const ShareContext& share) {
  return static_cast<uint32_t>(share.GetHashProvider().GetDigestSize());
}

std::shared_ptr<BaseAllocator> SyncFileEntryTree::PoolOrNew(
    std::shared_ptr<BaseAllocator> allocator) {
  // A pool passed in is shared with its other holders; without one the tree makes its own.
  if (allocator != nullptr) return allocator;
  return std::make_shared<MemAllocator<1024u, 8u>>(kDefaultChunkSize);
}

// The downcast is unchecked: the entry must belong to a tree, and that tree's root object must be
// a SyncFileEntryTree.
SyncFileEntryTree& SyncFileEntryTree::Of(const SyncFileEntry& entry) {
  return static_cast<SyncFileEntryTree&>(*entry.GetTreeRoot());
}

// ---- Adding and copying

bool SyncFileEntryTree::AddEntry(SyncFileEntry* parent, SyncFileEntry* entry) {
  FileEntryArray* children = parent->GetChildrenArray();
  SyncFileEntry* existing = children != nullptr ? children->Find(entry->GetNameView()) : nullptr;
  if (existing != nullptr) {
    // Only a stub gives up its place; a live entry of the same name stays and the call fails with
    // the tree unchanged.
    if (!IsStub(*existing)) {
      ASSERT_FAILED();
      return false;
    }
    // The new entry takes the stub's slot first, then its children, so the stub's node can be
    // freed without taking the subtree with it. Replace finds the slot by name and does not free
    // the old node, which is why the stub is released by hand below.
    children->Replace(entry);
    entry->SetParent(parent);
    entry->SwapChildren(*existing);
    Forget(existing);
    existing->SetParent(nullptr);
    existing->ReleaseExtraData(*GetAllocator());
    existing->Release();
    GetAllocator()->Free(existing);
  } else {
    parent->AddChild(entry);
    entry->SetParent(parent);
  }
  // The new entry's own hash and every children hash above it are stale,
  // whatever marks the node carried before it joined.
  entry->SetFlag(2, SyncFileEntry::kNeedToRecalcTreeHash, true);
  MarkChildrenStaleUpwards(parent);
  // A replaced stub was not in the count, so both branches add one.
  ++entryCount_;
  return true;
}

bool SyncFileEntryTree::AddEntryAtPath(SyncFileEntry* entry, const PathVector& path) {
  if (path.IsEmpty()) {
    ASSERT_FAILED();
    return false;
  }
  // The last component only sets how deep to walk: AddEntry files the entry under its own name.
  // Parents are not created here, so a missing one fails the call.
  SyncFileEntry* parent = WalkByName(&GetRoot(), path, path.Size() - 1);
  if (parent == nullptr) {
    ASSERT_FAILED();
    return false;
  }
  const bool added = AddEntry(parent, entry);
  if (added) UpdateOwnerTime(entry);
  return added;
}

SyncFileEntry* SyncFileEntryTree::WalkByName(SyncFileEntry* start, const PathVector& path,
                                             size_t count) const {
  // A count of 0 answers start itself, and the first missing component ends the walk with null.
  // Stubs are found like any other entry.
  SyncFileEntry* entry = start;
  for (size_t i = 0; i < count && entry != nullptr; ++i) {
    const FileEntryArray* children = entry->GetChildrenArray();
    entry = children != nullptr ? children->Find(path[i]) : nullptr;
  }
  return entry;
}

SyncFileEntry* SyncFileEntryTree::ParentForCopy(const PathVector& path, bool create) {
  SyncFileEntry* entry = &GetRoot();
  // Writing i + 1 < Size() instead of i < Size() - 1 keeps an empty path from wrapping the
  // unsigned size; such a path answers the root.
  for (size_t i = 0; i + 1 < path.Size(); ++i) {
    const FileEntryArray* children = entry->GetChildrenArray();
    SyncFileEntry* child = children != nullptr ? children->Find(path[i]) : nullptr;
    if (child == nullptr) {
      if (!create) return nullptr;
      // A folder made on the way is not added to entryCount_. PlaceCopy counts it if a copy later
      // lands on it while it is a stub.
      child = SyncFileEntry::ConstructNamedInTree(entry, path[i].data(), path[i].size(),
                                                  *GetAllocator());
      entry->AddChild(child);
    }
    entry = child;
  }
  return entry;
}

SyncFileEntry* SyncFileEntryTree::PlaceCopy(SyncFileEntry* parent, std::string_view name,
                                            const SyncFileEntry& detached) {
  const FileEntryArray* children = parent->GetChildrenArray();
  SyncFileEntry* existing = children != nullptr ? children->Find(name) : nullptr;
  if (existing != nullptr) {
    // This test has to come before the assignment, which overwrites the state that tells a stub.
    // Overwriting a live entry leaves the count as it is.
    if (IsStub(*existing)) ++entryCount_;
    *existing = detached;
    return existing;
  }
  SyncFileEntry* entry = SyncFileEntry::ConstructInTree(parent, detached, *GetAllocator());
  parent->AddChild(entry);
  ++entryCount_;
  return entry;
}

// Creates the missing parent folders and leaves the owner-time list alone, whereas UpdateEntryCopy
// gives up on a missing parent and updates the list.
SyncFileEntry* SyncFileEntryTree::InsertEntryCopy(const SyncFileEntry& detached) {
  const SyncFileEntryRootDescriptor* descriptor = detached.GetRootDescriptor();
  if (descriptor == nullptr || descriptor->path.IsEmpty()) {
    ASSERT_FAILED();
    return nullptr;
  }
  const PathVector& path = descriptor->path;
  return PlaceCopy(ParentForCopy(path, true), path[path.Size() - 1], detached);
}

SyncFileEntry* SyncFileEntryTree::UpdateEntryCopy(const SyncFileEntry& detached) {
  const SyncFileEntryRootDescriptor* descriptor = detached.GetRootDescriptor();
  if (descriptor == nullptr || descriptor->path.IsEmpty()) return nullptr;
  const PathVector& path = descriptor->path;
  SyncFileEntry* parent = ParentForCopy(path, false);
  // Nothing has been changed at this point, so a null answer means the tree is as before.
  if (parent == nullptr) return nullptr;
  SyncFileEntry* entry = PlaceCopy(parent, path[path.Size() - 1], detached);
  UpdateOwnerTime(entry);
  return entry;
}

bool SyncFileEntryTree::ContainsPath(const SyncFileEntry& detached) const {
  const SyncFileEntryRootDescriptor* descriptor = detached.GetRootDescriptor();
  if (descriptor == nullptr) return false;
  // The walk only reads; the cast is there because WalkByName takes and answers mutable entries.
  // An empty path answers true, as it names the root, and a stub at the path counts as present.
  auto* root = const_cast<SyncFileEntry*>(&GetRoot());
  return WalkByName(root, descriptor->path, descriptor->path.Size()) != nullptr;
}

bool SyncFileEntryTree::ContainsParentsOf(const SyncFileEntry& detached) const {
  const SyncFileEntryRootDescriptor* descriptor = detached.GetRootDescriptor();
  if (descriptor == nullptr || descriptor->path.IsEmpty()) return false;
  auto* root = const_cast<SyncFileEntry*>(&GetRoot());
  return WalkByName(root, descriptor->path, descriptor->path.Size() - 1) != nullptr;
}

void SyncFileEntryTree::RecalcFastMergeList() {
  // Post-order reaches a folder after its children, so Merge rearranges an array the walk has
  // already gone through.
  for (SyncFileEntry::PostOrderIterator walk(&GetRoot()); walk.Current() != nullptr; walk.Next()) {
    FileEntryArray* children = walk.Current()->GetChildrenArray();
    if (children != nullptr) children->Merge(*GetAllocator());
  }
  LogDebug(LogCategory::kFiles, "fast merge lists are not built yet, children sorted only");
}

// ---- Lookups

SyncFileEntry* SyncFileEntryTree::FindEntryByPath(SyncFileEntry* start,
                                                  std::string_view text) const {
  // Empty pieces (a leading '/', doubled or trailing ones) name nothing.
  SyncFileEntry* entry = start;
  // For "/a//b" the pieces are "", "a", "" and "b": the empty ones leave entry where it is, and
  // the walk goes start, a, b. An empty text answers start. The separator here is '/' whatever the
  // tree's own separator is.
  size_t begin = 0;
  while (begin <= text.size()) {
    size_t end = text.find('/', begin);
    if (end == std::string_view::npos) end = text.size();
    if (end > begin) {
      const FileEntryArray* children = entry->GetChildrenArray();
      if (children == nullptr) return nullptr;
      entry = children->Find(text.substr(begin, end - begin));
      if (entry == nullptr) return nullptr;
    }
    begin = end + 1;
  }
  return entry;
}

SyncFileEntry* SyncFileEntryTree::FindEntryByPathVector(SyncFileEntry* start,
                                                        const PathVector& path) const {
  // Without names on disk in the tree the plain walk by name gives the same answer with one lookup
  // per component.
  if (!HasNamesOnDisk()) return WalkByName(start, path, path.Size());
  SyncFileEntry* entry = start;
  for (size_t i = 0; i < path.Size(); ++i) {
    const FileEntryArray* children = entry->GetChildrenArray();
    SyncFileEntry* child = children != nullptr ? children->Find(path[i]) : nullptr;
    // A child found by name that has a name on disk is named differently on
    // disk: the component may be someone else's name on disk.
    if (child == nullptr || child->HasNameOnDisk()) {
      child = children != nullptr ? children->FindByDiskName(path[i]) : nullptr;
    }
    if (child == nullptr) return nullptr;
    entry = child;
  }
  return entry;
}

// Splits at the tree's own separator and honours names on disk, unlike FindEntryByPath.
SyncFileEntry* SyncFileEntryTree::FindEntry(SyncFileEntry* start, std::string_view text) const {
  return FindEntryByPathVector(start, PathVector::FromString(text, GetSeparator()));
}

SyncFileEntry* SyncFileEntryTree::FindEntryWithNameOnDisk(SyncFileEntry* start,
                                                          std::string_view name) const {
  // Compares the last name only, not a path, and answers the first match in post-order. The whole
  // subtree may be visited, so the cost grows with its size.
  for (SyncFileEntry::PostOrderIterator it(start); it.Current() != nullptr; it.Next()) {
    SyncFileEntry* entry = it.Current();
    if (entry->HasNameOnDisk() && entry->GetNameOnDiskView() == name) return entry;
  }
  return nullptr;
}

SyncFileEntryTree::PathCursor SyncFileEntryTree::MakePathCursor(SyncFileEntry* start,
                                                                const PathVector& path) const {
  if (path.IsEmpty()) return PathCursor{nullptr, EmptyPath(), 0};
  const FileEntryArray* children = start->GetChildrenArray();
  return PathCursor{children != nullptr ? children->Find(path[0]) : nullptr, path, 0};
}

const PathVector& SyncFileEntryTree::EmptyPath() {
  // Built on the first call and kept until the process ends, so the reference does not dangle.
  static const PathVector empty;
  return empty;
}

// ---- Stubs and removal

bool SyncFileEntryTree::IsStub(const SyncFileEntry& entry) {
  // The root has no parent and therefore never counts as a stub.
  return entry.GetParentRaw() != nullptr &&
         entry.GetEffectiveState(false) == SyncFileEntry::kStateInvalid;
}

void SyncFileEntryTree::ConvertToStub(SyncFileEntry* entry) {
  if (entry->GetParentRaw() == nullptr) ASSERT_FATAL();
  // An entry that is already invalid returns here, so entryCount_ is not lowered twice for it.
  if (entry->GetState() == SyncFileEntry::kStateInvalid) return;
  entry->SetState(SyncFileEntry::kStateInvalid);
  entry->ResetIdentity();
  --entryCount_;
}

// The parent's inode field serves as the number of stubs among its children. A folder of up to
// kStubBatch children loses the stub at once. A larger one lets stubs pile up until there are more
// than kStubBatch and then sweeps them in one pass, so that a huge array is not shifted once per
// removal. A stub that still has children stays, because they hang on it.
void SyncFileEntryTree::ConvertToStubAndCleanup(SyncFileEntry* entry) {
  ConvertToStub(entry);
  SyncFileEntry* parent = entry->GetParentRaw();
  parent->SetInode(parent->GetInode() + 1);
  if (!entry->GetChildren().IsEmpty()) return;
  BaseAllocator& allocator = *GetAllocator();
  for (;;) {
    FileEntryArray& children = *parent->GetChildrenArray();
    // A stub folder made on the way by a copy was never counted: the count
    // stays at 0 rather than wrapping.
    const uint64_t stubs = parent->GetInode();
    if (children.Size() <= kStubBatch) {
      // Forget's answer can be ignored: a stub left entryCount_ when it was converted. From the
      // Remove on, entry points at a freed node and must not be used until it is set again below.
      Forget(entry);
      children.Remove(entry, allocator);
      parent->SetInode(stubs > 0 ? stubs - 1 : 0);
    } else if (stubs > kStubBatch) {
      const uint32_t removed = children.RemoveIf(
          [this](SyncFileEntry* child) {
            // The count may include stubs that still hold children; they are kept here, and so
            // only the number really removed is subtracted.
            if (!IsStub(*child) || !child->GetChildren().IsEmpty()) return false;
            Forget(child);
            return true;
          },
          allocator);
      parent->SetInode(stubs > removed ? stubs - removed : 0);
    } else {
      return;
    }
    MarkChildrenStaleUpwards(parent);
    // Goes up a level only when the removal emptied a parent that is itself a stub, since that
    // parent now has no reason to stay. The root ends the climb.
    if (!children.IsEmpty() || parent->GetParentRaw() == nullptr || !IsStub(*parent)) return;
    entry = parent;
    parent = parent->GetParentRaw();
  }
}

void SyncFileEntryTree::ReleaseChildren(SyncFileEntry* entry) {
  if (entry->GetChildrenArray() == nullptr) return;
  const FileEntryArray& children = entry->GetChildren();
  // Forget does not touch the array, so the indexes hold during the loop. It has to finish before
  // the children are released, while their nodes can still be read.
  for (uint32_t i = 0; i < children.Size(); ++i) ForgetSubtree(children.At(i));
  // A hash step walking these children stops; the folder is hashed again.
  if (!hashStack_.empty()) StrikeFromHashStack(entry);
  MarkChildrenStaleUpwards(entry);
  entry->ReleaseChildren();
}

void SyncFileEntryTree::RemoveEntry(SyncFileEntry* entry) {
  SyncFileEntry* parent = entry->GetParentRaw();
  if (parent == nullptr) ASSERT_FATAL();
  MarkChildrenStaleUpwards(parent);
  // Must precede Remove, which frees the node: the walk reads the subtree, and the lists would
  // otherwise keep pointers to freed entries.
  ForgetSubtree(entry);
  parent->GetChildrenArray()->Remove(entry, *GetAllocator());
}

void SyncFileEntryTree::PurgeStubs(SyncFileEntry* start,
                                   const std::function<void(SyncFileEntry*)>& callback) {
  // Stubs are gathered first and removed last, so that no node disappears under a running
  // iterator.
  std::vector<SyncFileEntry*> stubs;
  SyncFileEntry::d_iterator it(start);
  while (it.Current() != nullptr) {
    if (IsStub(*it.Current())) {
      stubs.push_back(it.Current());
      // Skipping what lies below a stub keeps nested stubs out of the vector; removing the outer
      // one would free them and leave dangling pointers for the last loop.
      it.NextToTheRight();
    } else {
      it.Next();
    }
  }
  // The callback sees the live entries below the stubs while the whole tree is still in place. It
  // must not remove entries, as the iterator and the vector point at them.
  for (SyncFileEntry* stub : stubs) {
    for (SyncFileEntry::d_iterator inside(stub); inside.Current() != nullptr; inside.Next()) {
      if (!IsStub(*inside.Current())) callback(inside.Current());
    }
  }
  for (SyncFileEntry* stub : stubs) RemoveEntry(stub);
}

// Drops the tree's pointers to the entry but leaves the node and its place among its parent's
// children. Answers whether the entry was still counted, and leaves lowering entryCount_ to the
// caller.
bool SyncFileEntryTree::Forget(SyncFileEntry* entry) {
  Unlink(entry);
  if (!hashStack_.empty()) StrikeFromHashStack(entry);
  heldEntries_.erase(std::remove(heldEntries_.begin(), heldEntries_.end(), entry),
                     heldEntries_.end());
  return entry->GetState() != SyncFileEntry::kStateInvalid;
}

void SyncFileEntryTree::ForgetSubtree(SyncFileEntry* entry) {
  for (SyncFileEntry::PostOrderIterator it(entry); it.Current() != nullptr; it.Next()) {
    // Stubs left the count when they became stubs.
    if (Forget(it.Current())) --entryCount_;
  }
}

// ---- Published-entries list

void SyncFileEntryTree::Unlink(SyncFileEntry* entry) {
  SyncFileEntry* next = entry->NextLink();
  // A null link means the entry is not in the ring. A linked entry has two non-null neighbours,
  // because the root closes the ring, so neither end needs a special case.
  if (next == nullptr) return;
  SyncFileEntry* prev = entry->PrevLink();
  prev->NextLink() = next;
  next->PrevLink() = prev;
  entry->NextLink() = nullptr;
  entry->PrevLink() = nullptr;
}

void SyncFileEntryTree::AppendToList(SyncFileEntry* entry) {
  SyncFileEntry& root = GetRoot();
  // The root's previous link is the tail. In an empty ring that is the root itself, so the first
  // entry becomes both its next and its previous. The entry must not be linked already, or its old
  // neighbours would keep pointing at it.
  SyncFileEntry* tail = root.PrevLink();
  entry->PrevLink() = tail;
  entry->NextLink() = &root;
  tail->NextLink() = entry;
  root.PrevLink() = entry;
}

void SyncFileEntryTree::EnableOwnerTimeList() {
  SyncFileEntry& root = GetRoot();
  if (root.NextLink() != nullptr || root.PrevLink() != nullptr) ASSERT_FATAL();
  // A root linked to itself is an empty ring, which AppendToList needs to find a tail. Enabling
  // twice is fatal, as it would cut off the entries already linked.
  root.NextLink() = &root;
  root.PrevLink() = &root;
}

void SyncFileEntryTree::UpdateOwnerTime(SyncFileEntry* entry) {
  if (!IsOwnerTimeListEnabled()) return;
  UpdateMaxTime(*entry);
  const uint32_t owner = entry->GetOwner();
  // A stub has no owner to publish it for.
  if (owner == kNoOwner) return;
  // Owners index the vector directly; a new owner starts at watermark 0. The sum is widened to
  // size_t so that it cannot wrap in 32 bits.
  if (ownerOtimes_.size() <= owner) ownerOtimes_.resize(size_t{owner} + 1, 0);
  // Each owner's entries stand in the ring by rising otime. With a watermark of 50, an entry at 40
  // or 50 stays as it is, while one at 60 moves to the tail and raises the watermark to 60.
  if (ownerOtimes_[owner] >= entry->GetOTime()) return;
  // Taken out even when the entry is then held back, so that it does not stay at its old place
  // with a newer otime.
  Unlink(entry);
  if (owner == 0 && !ArePendingOtimesAtLeast(*entry)) {
    if (std::find(heldEntries_.begin(), heldEntries_.end(), entry) == heldEntries_.end()) {
      heldEntries_.push_back(entry);
    }
    return;
  }
  ownerOtimes_[owner] = entry->GetOTime();
  AppendToList(entry);
}

void SyncFileEntryTree::UpdateMaxTime(const SyncFileEntry& entry) {
  maxTime_ = std::max(maxTime_, entry.GetTime());
}

bool SyncFileEntryTree::ArePendingOtimesAtLeast(const SyncFileEntry& entry) {
  const uint64_t otime = entry.GetOTime();
  std::lock_guard<std::mutex> lock(pendingLock_);
  // With nothing pending the answer is true. Equality passes, so a reservation does not block its
  // own entry: with 10 and 12 pending, the entry at 10 may go and the one at 12 waits for 10.
  return std::all_of(pendingOtimes_.begin(), pendingOtimes_.end(),
                     [otime](uint64_t pending) { return pending >= otime; });
}

void SyncFileEntryTree::AddPendingOtime(SyncFileEntry* entry) {
  std::lock_guard<std::mutex> lock(pendingLock_);
  // The otime is drawn and filed under one lock, so that no check of the pending set falls between
  // the two steps.
  entry->UpdateOTime();
  pendingOtimes_.insert(entry->GetOTime());
}

void SyncFileEntryTree::ReleasePendingOtime(uint64_t otime) {
  {
    // The lock ends with this block because ArePendingOtimesAtLeast below takes the same mutex,
    // which is not recursive.
    std::lock_guard<std::mutex> lock(pendingLock_);
    pendingOtimes_.erase(otime);
  }
  // Largest first puts the smallest otime at the back, where popping is cheap. Entries must go out
  // in rising order, or the watermark in UpdateOwnerTime would pass over the smaller ones. With
  // 30, 20 and 10 held and 25 pending, 10 and 20 go out and 30 stays; the first one refused ends
  // the loop, since the rest are no smaller.
  std::sort(
      heldEntries_.begin(), heldEntries_.end(),
      [](const SyncFileEntry* a, const SyncFileEntry* b) { return a->GetOTime() > b->GetOTime(); });
  while (!heldEntries_.empty() && ArePendingOtimesAtLeast(*heldEntries_.back())) {
    SyncFileEntry* entry = heldEntries_.back();
    // Popped before the update, which may put the same entry back into heldEntries_.
    heldEntries_.pop_back();
    UpdateOwnerTime(entry);
  }
}

void SyncFileEntryTree::RebuildOwnerTimeList() {
  if (!IsOwnerTimeListEnabled()) ASSERT_FATAL();
  struct Placed {
    SyncFileEntry* entry;
    size_t depth;
  };
  SyncFileEntry& root = GetRoot();
  // The ring is emptied without unlinking entry by entry; the walk below clears the old links.
  root.NextLink() = &root;
  root.PrevLink() = &root;
  ownerOtimes_.clear();
  std::vector<std::vector<Placed>> byOwner;
  size_t walked = 0;
  for (SyncFileEntry::d_iterator it(&root); it.Current() != nullptr; it.Next()) {
    SyncFileEntry* entry = it.Current();
    entry->NextLink() = nullptr;
    entry->PrevLink() = nullptr;
    const uint32_t owner = entry->GetOwner();
    if (owner == kNoOwner) continue;
    if (byOwner.size() <= owner) byOwner.resize(size_t{owner} + 1);
    byOwner[owner].push_back({entry, entry->GetDepth()});
    ++walked;
  }
  for (auto& entries : byOwner) {
    // Equal otimes keep the order of the walk.
    std::stable_sort(entries.begin(), entries.end(), [](const Placed& a, const Placed& b) {
      return a.entry->GetOTime() < b.entry->GetOTime();
    });
  }
  // Shallow entries first within each pass, so that a peer reading the list
  // in order meets a folder before what it holds.
  std::vector<size_t> next(byOwner.size(), 0);
  size_t linked = 0;
  // Within one owner the otime order wins over depth. If an owner's entries have depths 2, 1, 1 in
  // otime order, pass 1 takes none of them, because the first blocks the others, and pass 2 takes
  // all three. The loop ends once depth reaches the deepest entry.
  for (size_t depth = 1; linked < walked; ++depth) {
    for (size_t owner = 0; owner < byOwner.size(); ++owner) {
      const std::vector<Placed>& entries = byOwner[owner];
      while (next[owner] < entries.size() && entries[next[owner]].depth <= depth) {
        AppendToList(entries[next[owner]++].entry);
        ++linked;
      }
    }
  }
  if (linked != walked) ASSERT_FATAL();
  ownerOtimes_.resize(byOwner.size(), 0);
  for (size_t owner = 0; owner < byOwner.size(); ++owner) {
    // The last entry after sorting has the owner's largest otime, which becomes the watermark. An
    // owner index without entries keeps 0.
    if (!byOwner[owner].empty()) ownerOtimes_[owner] = byOwner[owner].back().entry->GetOTime();
  }
}

// ---- Availability

int SyncFileEntryTree::GetAvailabilityVersion(uint32_t protocolVersion) {
  return PeerVersion::AvailabilityInfoVersion(PeerVersion(protocolVersion));
}

AvailabilityInfo& SyncFileEntryTree::GetAvailabilityInfo(uint32_t protocolVersion) {
  SyncFileEntry& root = GetRoot();
  // MarkChildrenStaleUpwards carries the pieces mark up to the root, so one test here notices a
  // change anywhere below. The records of all versions are dropped together, since clearing the
  // mark would hide the change from the others.
  if (root.NeedsPiecesHashRecalc()) {
    for (std::unique_ptr<AvailabilityInfo>& record : availability_) record.reset();
    root.SetNeedsPiecesHashRecalc(false);
  }
  const int version = GetAvailabilityVersion(protocolVersion);
  // Versions count from 1, so version 1 uses slot 0. The record is built on first use, and the
  // reference answered is good until a later call finds the mark set and drops it.
  std::unique_ptr<AvailabilityInfo>& record = availability_[version - 1];
  if (record == nullptr) record = AvailabilityInfo::CreateForTree(version, *this);
  return *record;
}

ByteVector SyncFileEntryTree::GetAvailabilityDigest(uint32_t protocolVersion) {
  return GetAvailabilityInfo(protocolVersion).GetDigest();
}
