/*
 * Implements one record that lives in two forms: linked into a tree, or detached and carrying its
 * own description of where it sits. The link_ pointer holds the parent in the first form and an
 * owned root descriptor in the second, and the optional data sits in one block whose layout
 * follows from extraMask_. A block comes from the tree's allocator or from malloc depending on the
 * form, so code that changes form, copies or frees has to keep link_, the block, the mask and the
 * kInTree flag in step. Most field setters end in MarkChanged, which carries modified and
 * stale-hash marks up the parent chain so that later passes can find what changed.
 */
#include "fs/SyncFileEntry.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/CoreClock.h"
#include "core/EventIdGenerator.h"
#include "core/PeerID.h"
#include "core/SyncManager.h"
#include "fs/FullFileIndexer.h"
#include "fs/ShareContext.h"
#include "fs/storage/PeerIDStorage.h"
#include "fs/tree/BaseAllocator.h"
#include "fs/tree/SyncTreeRoot.h"
#include "logging/Log.h"
#include "util/posix/PosixUtil.h"

namespace {

// Fields copied between records that differ in place (links, parent,
// children and the block stay with each record).
constexpr uint8_t kTreeKeeps[4] = {
    SyncFileEntry::kForceIndex, 0, SyncFileEntry::kInTree,
    SyncFileEntry::kChildrenModified | SyncFileEntry::kPendingFolderScan};

uint64_t NextEventId() {
  SyncManager* manager = SyncManager::Instance();
  if (manager != nullptr) return manager->GetEventIds().GetNextEventID();
  // Before the core manager exists (tools, tests) ids still never repeat.
  static EventIdGenerator fallback;
  return fallback.GetNextEventID();
}

}  // namespace

// ---- Construction and lifetime

SyncFileEntry::SyncFileEntry() {
  // Gives a detached entry the descriptor it owns. The other constructor leaves this out, because
  // its callers set link_ themselves.
  link_ = new SyncFileEntryRootDescriptor();
}

SyncFileEntry::SyncFileEntry(InTreeTag) {}

SyncFileEntry::SyncFileEntry(const SyncFileEntry& other) : SyncFileEntry() {
  *this = other;
}

SyncFileEntry::SyncFileEntry(SyncFileEntry&& other) noexcept : SyncFileEntry(InTreeTag()) {
  // Only a detached entry can be moved from here: link_ is handed over as a descriptor, and in a
  // tree it would be the parent.
  if (other.IsInTree()) ASSERT_FATAL();
  CopyFieldsFrom(other);
  extra_ = other.extra_;
  link_ = other.link_;
  // The source ends up with no block, mask or descriptor, so its destructor frees nothing. Code
  // that meets a detached entry must therefore accept a null descriptor, as GetDepth and the copy
  // assignment do.
  other.extra_ = nullptr;
  other.extraMask_ = 0;
  other.link_ = nullptr;
}

SyncFileEntry& SyncFileEntry::operator=(SyncFileEntry&& other) noexcept {
  if (this == &other) return *this;
  // Both sides must have the same form, since the block changes hands without a copy and is later
  // freed by the allocator that goes with the form.
  if (IsInTree() != other.IsInTree()) ASSERT_FATAL();
  // Taken before FreeExtra, because part of the mark is stored in the block about to be freed. It
  // is written back at the end, once the new block and its mask are in place.
  const AttemptMark mark = IsInTree() ? GetAttemptMark() : AttemptMark();
  FreeExtra();
  if (IsInTree()) {
    // The block moves between records of one tree: the same pool.
    AssignToTreeEntry(other);
  } else {
    AssignToDetached(other);
    ReleaseDescriptor();
    link_ = other.link_;
    other.link_ = nullptr;
  }
  extra_ = other.extra_;
  extraMask_ = other.extraMask_;
  other.extra_ = nullptr;
  other.extraMask_ = 0;
  if (IsInTree()) SetAttemptMark(mark);
  return *this;
}

SyncFileEntry::~SyncFileEntry() {
  // In a tree the block belongs to the tree's allocator and link_ is a parent that is not owned,
  // so there is nothing to free here. Release gives an in-tree entry's block back.
  if (IsInTree()) return;
  FreeExtra();
  ReleaseDescriptor();
}

// Overwrites the pointers without freeing what they held, so the caller has to give back an owned
// block and descriptor first, as InitTreeRoot does.
void SyncFileEntry::SetDefaults() {
  next_ = prev_ = nullptr;
  link_ = nullptr;
  children_ = nullptr;
  extra_ = nullptr;
  inode_ = 0;
  time_ = kNoTime;
  perm_ = 0;
  totalPieces_ = havePieces_ = 0;
  size_ = 0;
  otime_ = 0;
  mtime_ = ctime_ = kNoTime;
  owner_ = 0;
  std::memcpy(flags_, kDefaultFlags, sizeof(flags_));
  bits_ = kDefaultBits;
  extraMask_ = 0;
}

void SyncFileEntry::InitTreeRoot() {
  if (!IsInTree()) {
    FreeExtra();
    ReleaseDescriptor();
  }
  SetDefaults();
}

void SyncFileEntry::ReleaseDescriptor() {
  // In a tree link_ points to the parent, and deleting it would destroy a live entry. This test
  // makes the call harmless there, but it also means the call must come before kInTree is set.
  if (IsInTree()) return;
  delete static_cast<SyncFileEntryRootDescriptor*>(link_);
  link_ = nullptr;
}

// Builds a copy of the source under the parent, with entry and block both taken from the
// allocator. Only the upward link is set: the parent's child list and the sibling links are not
// touched, and the source's children are not copied.
SyncFileEntry* SyncFileEntry::ConstructInTree(SyncFileEntry* parent, const SyncFileEntry& source,
                                              BaseAllocator& allocator) {
  auto* entry = new (allocator.Alloc(sizeof(SyncFileEntry))) SyncFileEntry(InTreeTag());
  entry->CopyFieldsFrom(source);
  // The copied flags may say the entry is in a tree while it has no parent yet. SetParent sets the
  // flag again according to the parent it gets.
  entry->flags_[2] &= ~kInTree;
  const size_t length = source.Extra().GetTotalSize();
  if (length != 0) {
    entry->extra_ = static_cast<uint8_t*>(allocator.Alloc(length));
    std::memcpy(entry->extra_, source.extra_, length);
  } else {
    entry->extraMask_ = 0;
  }
  // Comes after the block is copied, because SetParent checks for a disk name and moves its index
  // entry.
  entry->SetParent(parent);
  // The source's stale flags were copied too. With both hash flags set, InvalidateTreeHash would
  // return early and the new ancestors would never learn of the change, so one is cleared first.
  entry->flags_[2] &= ~kNeedToRecalcTreeHash;
  entry->InvalidateTreeHash();
  if (parent != nullptr) parent->MarkChildrenModifiedUpwards();
  entry->flags_[0] |= kModified;
  if (entry->havePieces_ != 0 && parent != nullptr) parent->SetChildrenHavePieces(true);
  return entry;
}

// Creates an entry that has only a name, and marks hashes stale but, unlike ConstructInTree, sets
// no modified marks. A name too long for a Len16 part leaves the entry without a block.
SyncFileEntry* SyncFileEntry::ConstructNamedInTree(SyncFileEntry* parent, const char* name,
                                                   size_t nameLength, BaseAllocator& allocator) {
  auto* entry = new (allocator.Alloc(sizeof(SyncFileEntry))) SyncFileEntry(InTreeTag());
  if (nameLength + 1 <= FileEntryExtra::MaxPayload(ExtraPartKind::Len16)) {
    // The name part is laid out by hand: a two-byte length that counts the terminator, then the
    // text and a zero. For "ab" the payload is 3 and the block takes 5 bytes.
    const size_t payload = nameLength + 1;
    entry->extra_ = static_cast<uint8_t*>(allocator.Alloc(2 + payload));
    const auto length = static_cast<uint16_t>(payload);
    std::memcpy(entry->extra_, &length, 2);
    std::memcpy(entry->extra_ + 2, name, nameLength);
    entry->extra_[2 + nameLength] = 0;
    entry->extraMask_ = 1u << ExtraPart::Name;
  }
  entry->SetParent(parent);
  entry->flags_[2] &= ~kNeedToRecalcTreeHash;
  entry->InvalidateTreeHash();
  return entry;
}

// Empties the entry but does not free the entry's own memory. In a tree the parent links must
// still be intact, since both the hash marks and the allocator are reached through them. For a
// tree root only the identity is reset.
void SyncFileEntry::Release() {
  if (!IsInTree()) {
    FreeExtra();
    ReleaseDescriptor();
    return;
  }
  ResetIdentity();
  if (IsTreeRoot()) return;
  InvalidateTreeHash();
  FreeExtra();
  ReleaseChildren();
}

// For an entry outside a tree whose block nevertheless came from the given allocator. FreeExtra
// would pass such a block to std::free, so the form and the absence of a descriptor are both
// checked first.
void SyncFileEntry::ReleaseExtraData(BaseAllocator& allocator) {
  if (IsInTree()) ASSERT_FATAL();
  if (link_ != nullptr) ASSERT_FATAL();
  allocator.Free(extra_);
  extra_ = nullptr;
  extraMask_ = 0;
}

void SyncFileEntry::ResetIdentity() {
  time_ = kNoTime;
  // Not 0, because owner 0 stands for the local peer and would make the entry count as owned here.
  owner_ = 0xFFFFFFFF;
  otime_ = UINT64_MAX;
}

// ---- The block's memory

uint8_t* SyncFileEntry::ReallocExtra(size_t size) {
  // The allocator is found by walking to the root, so the entry must already be linked when its
  // block is resized.
  if (IsInTree()) {
    extra_ = static_cast<uint8_t*>(GetTreeAllocator()->Realloc(extra_, size));
    return extra_;
  }
  // A detached entry built anew again and again (the load's scratch entry)
  // keeps a block that is large enough: a realloc would split it down to
  // the size and grow it again for the next, larger one.
  if (extra_ != nullptr && size != 0 && malloc_usable_size(extra_) >= size) return extra_;
  // Reached with a nonzero size from CopyBlockFrom, which handles the empty block itself. A null
  // result is treated as out of memory and is fatal.
  void* block = std::realloc(extra_, size);
  if (block == nullptr) ASSERT_FATAL();
  extra_ = static_cast<uint8_t*>(block);
  return extra_;
}

// Clears the pointer but not extraMask_. Until the caller replaces or clears the mask, it
// describes parts that are no longer there.
void SyncFileEntry::FreeExtra() {
  if (extra_ != nullptr) {
    if (IsInTree()) {
      GetTreeAllocator()->Free(extra_);
    } else {
      std::free(extra_);
    }
  }
  extra_ = nullptr;
}

// ---- Copy and assignment

void SyncFileEntry::CopyFieldsFrom(const SyncFileEntry& source) {
  // Copies the plain fields, all flags and the part mask, but no pointers. The mask describes the
  // source's block, so every caller has to copy or take over that block as well, and to correct
  // the flags that belong to the entry's own place.
  inode_ = source.inode_;
  time_ = source.time_;
  perm_ = source.perm_;
  totalPieces_ = source.totalPieces_;
  havePieces_ = source.havePieces_;
  size_ = source.size_;
  otime_ = source.otime_;
  mtime_ = source.mtime_;
  ctime_ = source.ctime_;
  owner_ = source.owner_;
  std::memcpy(flags_, source.flags_, sizeof(flags_));
  bits_ = source.bits_;
  extraMask_ = source.extraMask_;
}

// Must run before CopyFieldsFrom: the current length is worked out from this entry's old mask,
// which the field copy overwrites. A block of equal length is reused; otherwise it is freed and
// allocated anew, so that old bytes are not moved needlessly.
void SyncFileEntry::CopyBlockFrom(const SyncFileEntry& source) {
  const size_t length = source.Extra().GetTotalSize();
  const size_t current = FileEntryExtra(this).GetTotalSize();
  if (length != current || length == 0) {
    FreeExtra();
    if (length != 0) ReallocExtra(length);
  }
  if (length != 0) std::memcpy(extra_, source.extra_, length);
}

SyncFileEntry& SyncFileEntry::operator=(const SyncFileEntry& other) {
  if (this == &other) return *this;
  // The mark and the leftover's identity stay with the tree's entry (see
  // AssignToTreeEntry); the identity is a part of the block replaced here.
  const AttemptMark mark = IsInTree() ? GetAttemptMark() : AttemptMark();
  CopyBlockFrom(other);
  if (IsInTree()) {
    AssignToTreeEntry(other);
    SetAttemptMark(mark);
  } else {
    AssignToDetached(other);
    // A detached copy can't point into the source's tree, so the position is written out as paths.
    // A detached source has its descriptor cloned instead, and one that was moved from yields an
    // empty descriptor.
    if (other.IsInTree()) {
      DescribeTreePosition(other);
    } else {
      const auto* source = static_cast<const SyncFileEntryRootDescriptor*>(other.link_);
      link_ = source != nullptr ? new SyncFileEntryRootDescriptor(*source)
                                : new SyncFileEntryRootDescriptor();
    }
  }
  return *this;
}

// Replaces the version held by an entry while it keeps its place: links, children, inode and the
// flags in kTreeKeeps stay. The block is not handled here; the copy assignment fills it before the
// call, the move assignment after it.
void SyncFileEntry::AssignToTreeEntry(const SyncFileEntry& source) {
  const bool wasNonEmptyFile = IsNonEmptyFile();
  const uint64_t inode = inode_;
  uint8_t kept[4];
  for (size_t i = 0; i < 4; ++i) kept[i] = flags_[i] & kTreeKeeps[i];
  // What an attempt left at the path stays there whatever version replaces
  // the entry: only the attempt's own end or the file's absence clears it.
  const uint32_t keptBits = bits_ & kCreatedByAttemptBit;
  const bool childrenStale = NeedsChildrenTreeHashRecalc();
  CopyFieldsFrom(source);
  inode_ = inode;
  bits_ = (bits_ & ~kCreatedByAttemptBit) | keptBits;
  for (size_t i = 0; i < 4; ++i) flags_[i] = (flags_[i] & ~kTreeKeeps[i]) | kept[i];
  // The flag describes work on a non-empty file, so it is dropped when the entry turns into one or
  // stops being one.
  if (wasNonEmptyFile != IsNonEmptyFile()) flags_[1] &= ~kScanPendingOrTorrentActive;
  // Cleared so that InvalidateTreeHash can't return early on flags copied from the source and skip
  // the ancestors.
  flags_[2] &= ~kNeedToRecalcTreeHash;
  InvalidateTreeHash();
  // The children stay with this entry, so their staleness is its own and not the source's. The
  // entry's own tree hash arrives with the source's block, so that flag follows the source, after
  // the ancestors have been marked.
  SetFlag(2, kNeedToRecalcChildrenTreeHash, childrenStale);
  SetFlag(2, kNeedToRecalcTreeHash, source.NeedsTreeHashRecalc());
  SyncFileEntry* parent = GetParentRaw();
  if (parent != nullptr) parent->MarkChildrenModifiedUpwards();
  flags_[0] |= kModified;
  if (havePieces_ != 0 && parent != nullptr) parent->SetChildrenHavePieces(true);
}

// Leaves link_ null; the caller must attach a descriptor afterwards. Children are not taken over,
// so the hashes that depend on them are marked stale.
void SyncFileEntry::AssignToDetached(const SyncFileEntry& source) {
  ReleaseDescriptor();
  CopyFieldsFrom(source);
  next_ = prev_ = nullptr;
  children_ = nullptr;
  flags_[2] &= ~kInTree;
  flags_[2] |= kNeedToRecalcChildrenTreeHash | kNeedToRecalcPiecesHash;
  flags_[0] |= kModified;
}

// Records where an in-tree source sits, as text that stays valid when the tree changes. The root's
// own name is left out of the path and goes into base instead.
void SyncFileEntry::DescribeTreePosition(const SyncFileEntry& source) {
  auto* descriptor = new SyncFileEntryRootDescriptor();
  link_ = descriptor;
  const SyncTreeRoot* tree = source.GetTreeRoot();
  const char separator = tree != nullptr ? tree->GetSeparator() : '/';
  std::vector<std::string_view> names;
  std::vector<std::string_view> diskNames;
  bool anyDiskName = false;
  bool absolute = false;
  // Goes from the entry up to just below the root, so the names are collected leaf first and join
  // reads them backwards. For a/b.txt the list is "b.txt", "a".
  for (const SyncFileEntry* entry = &source; entry->GetParentRaw() != nullptr;
       entry = entry->GetParentRaw()) {
    names.push_back(entry->GetNameView());
    if (!absolute) {
      diskNames.push_back(entry->GetDiskNameView());
      anyDiskName = anyDiskName || entry->HasNameOnDisk();
      // An absolute disk path replaces everything above it, so disk names stop there while logical
      // names go on to the root. With "f" in folder "d" stored at "/mnt/x", path becomes "d/f" and
      // diskPath "/mnt/x/f".
      absolute = entry->HasAbsoluteDiskPath();
    }
  }
  auto join = [](const std::vector<std::string_view>& parts, char separator) {
    std::string text;
    for (size_t i = parts.size(); i-- > 0;) {
      // No separator is added after a part that already ends in one, so "/" and "mnt" give "/mnt"
      // and not "//mnt".
      if (!text.empty() && text.back() != separator) text += separator;
      text.append(parts[i]);
    }
    return text;
  };
  const std::string_view rootPath =
      source.IsTreeRoot() ? source.GetNameView() : source.GetTopmost()->GetNameView();
  descriptor->onCloudStorage = IsCloudPath(rootPath);
  // Here diskPath is complete without a base, so none is set, and it is filled even if no name
  // differs on disk. In the other case it is set only when some entry has a separate disk name.
  if (absolute || rootPath.empty()) {
    descriptor->path = PathVector::FromString(join(names, '/'), '/');
    descriptor->diskPath =
        std::make_shared<PathVector>(PathVector::FromString(join(diskNames, '/'), '/'));
    return;
  }
  descriptor->base = std::make_shared<std::string>(rootPath);
  descriptor->path = PathVector::FromString(join(names, separator), separator);
  if (anyDiskName) {
    descriptor->diskPath =
        std::make_shared<PathVector>(PathVector::FromString(join(diskNames, separator), separator));
  }
}

// ---- Tree links

SyncFileEntry* SyncFileEntry::GetParent() const {
  // Hides the tree root: a top-level entry gets null here, while GetParentRaw returns the root.
  // Walks that must mark or count the root use the raw form.
  SyncFileEntry* parent = GetParentRaw();
  if (parent == nullptr || parent->IsTreeRoot()) return nullptr;
  return parent;
}

SyncFileEntryRootDescriptor* SyncFileEntry::GetRootDescriptor() const {
  return IsInTree() ? nullptr : static_cast<SyncFileEntryRootDescriptor*>(link_);
}

const SyncFileEntry* SyncFileEntry::GetTopmost() const {
  const SyncFileEntry* entry = this;
  while (entry->GetParentRaw() != nullptr) entry = entry->GetParentRaw();
  return entry;
}

SyncFileEntry* SyncFileEntry::GetTopmost() {
  return const_cast<SyncFileEntry*>(static_cast<const SyncFileEntry*>(this)->GetTopmost());
}

bool SyncFileEntry::IsDescendantOf(const SyncFileEntry* ancestor) const {
  for (const SyncFileEntry* entry = GetParentRaw(); entry != nullptr;
       entry = entry->GetParentRaw()) {
    // Tested before the comparison, so the tree root never counts as an ancestor. An entry is not
    // its own descendant either.
    if (entry->IsTreeRoot()) return false;
    if (entry == ancestor) return true;
  }
  return false;
}

// Both forms agree because the root is counted as a parent but left out of the descriptor's path:
// a/b has the parents a and the root, giving 2, and its path has two parts.
size_t SyncFileEntry::GetDepth() const {
  if (!IsInTree()) {
    const auto* descriptor = GetRootDescriptor();
    return descriptor != nullptr ? descriptor->path.Size() : 0;
  }
  size_t depth = 0;
  for (const SyncFileEntry* entry = GetParentRaw(); entry != nullptr;
       entry = entry->GetParentRaw()) {
    ++depth;
  }
  return depth;
}

SyncTreeRoot* SyncFileEntry::GetTreeRoot() const {
  if (!IsInTree()) return nullptr;
  return &SyncTreeRoot::Of(*GetTopmost());
}

// Walks to the top of the tree on each call, so the cost grows with depth. Returns null for a
// detached entry.
BaseAllocator* SyncFileEntry::GetTreeAllocator() const {
  SyncTreeRoot* tree = GetTreeRoot();
  return tree != nullptr ? tree->GetAllocator() : nullptr;
}

void SyncFileEntry::SetParent(SyncFileEntry* parent) {
  // Read before link_ is overwritten, since the disk name index needs the old parent as well as
  // the new one. A detached entry's descriptor is likewise freed while link_ still points to it.
  SyncFileEntry* oldParent = GetParentRaw();
  if (!IsInTree() && parent != nullptr) ReleaseDescriptor();
  link_ = parent;
  SetFlag(2, kInTree, parent != nullptr);
  if (HasNameOnDisk()) MoveDiskNameIndex(oldParent, parent);
}

// ---- Marks

void SyncFileEntry::MarkChildrenModifiedUpwards() {
  // Up to and including the first entry that already had the mark.
  for (SyncFileEntry* entry = this; entry != nullptr; entry = entry->GetParentRaw()) {
    const bool had = entry->IsChildrenModified();
    entry->flags_[3] |= kChildrenModified;
    // Stopping here relies on a rule: above a marked entry all ancestors are marked too. Code that
    // clears marks must not leave a marked entry below a cleared one, or later changes under it
    // stay unseen from the top.
    if (had) break;
  }
}

void SyncFileEntry::SetModified(bool value, bool force) {
  SyncFileEntry* parent = GetParentRaw();
  // The ancestors are marked only when this entry turns modified. With force they are marked even
  // if it already was, which helps when their marks have been cleared in the meantime.
  if (parent != nullptr && value && (!IsModified() || force)) parent->MarkChildrenModifiedUpwards();
  SetFlag(0, kModified, value);
}

void SyncFileEntry::SetChildrenModified(bool value) {
  SyncFileEntry* parent = GetParentRaw();
  if (parent != nullptr && value && !IsChildrenModified()) parent->MarkChildrenModifiedUpwards();
  SetFlag(3, kChildrenModified, value);
}

// Marks the entry's own tree hash stale and, in each ancestor up to the root, the children and
// pieces hashes. For b in folder a, b gets the own-hash flag while a and the root get the children
// flag.
void SyncFileEntry::InvalidateTreeHash() {
  if (!IsInTree()) {
    flags_[2] |= kNeedToRecalcTreeHash | kNeedToRecalcPiecesHash;
    return;
  }
  if (IsTreeRoot()) return;
  if (!NeedsTreeHashRecalc()) {
    flags_[2] |= kNeedToRecalcTreeHash;
  } else if (NeedsPiecesHashRecalc()) {
    return;
  }
  flags_[2] |= kNeedToRecalcPiecesHash;
  for (SyncFileEntry* entry = GetParentRaw(); entry != nullptr; entry = entry->GetParentRaw()) {
    entry->flags_[2] |= kNeedToRecalcChildrenTreeHash | kNeedToRecalcPiecesHash;
  }
}

// Handles the three places an entry can be in: below a parent the marks go upwards, a tree root is
// only marked modified, and a detached entry marks just itself.
void SyncFileEntry::MarkChanged() {
  SyncFileEntry* parent = GetParentRaw();
  if (parent != nullptr) {
    if (!IsModified()) {
      parent->MarkChildrenModifiedUpwards();
      flags_[0] |= kModified;
    }
    InvalidateTreeHash();
  } else if (IsInTree()) {
    flags_[0] |= kModified;
  } else {
    flags_[0] |= kModified;
    flags_[2] |= kNeedToRecalcTreeHash | kNeedToRecalcPiecesHash;
  }
}

// Marks only the hashes, not the entry as modified. A tree root is left alone.
void SyncFileEntry::MarkTreeHashStale() {
  if (GetParentRaw() != nullptr) {
    InvalidateTreeHash();
  } else if (!IsInTree()) {
    flags_[2] |= kNeedToRecalcTreeHash | kNeedToRecalcPiecesHash;
  }
}

void SyncFileEntry::MarkPiecesHashStale() {
  // Relies on a stale pieces hash implying stale ones in all ancestors. SetNeedsPiecesHashRecalc
  // keeps this when it sets the flag by marking the whole chain, but clearing touches this entry
  // alone.
  if (NeedsPiecesHashRecalc()) return;
  for (SyncFileEntry* entry = this; entry != nullptr; entry = entry->GetParentRaw()) {
    entry->flags_[2] |= kNeedToRecalcPiecesHash;
  }
}

void SyncFileEntry::SetNeedsPiecesHashRecalc(bool value) {
  if (NeedsPiecesHashRecalc() == value) return;
  SetFlag(2, kNeedToRecalcPiecesHash, value);
  if (!value) return;
  for (SyncFileEntry* entry = GetParentRaw(); entry != nullptr; entry = entry->GetParentRaw()) {
    entry->flags_[2] |= kNeedToRecalcPiecesHash;
  }
}

void SyncFileEntry::SetChildrenHavePieces(bool value) {
  SyncFileEntry* parent = GetParentRaw();
  // Recurses upwards until it meets an entry that already has the flag. Clearing doesn't
  // propagate, so ancestors keep theirs.
  if (parent != nullptr && value && !HasChildrenHavePieces()) parent->SetChildrenHavePieces(true);
  SetFlag(3, kChildrenHavePieces, value);
}

// ---- Fields

uint32_t SyncFileEntry::GetFormatVersion() const {
  // The version bits count only when the flag is set; without it the version reads as 0.
  if (!HasFlag(3, kHasFormatVersion)) return 0;
  return (bits_ & kFormatVersionMask) >> kFormatVersionShift;
}

bool SyncFileEntry::CanWriteFileTimes() const {
  switch (GetWriteTimes()) {
    case 2:
      return true;
    case 0:
      return !HasETag();
    default:
      return false;
  }
}

const char* SyncFileEntry::StateName(uint32_t state) {
  switch (state) {
    case kStateInvalid:
      return "invalid";
    case kStateCreated:
      return "created";
    case kStateDeleted:
      return "deleted";
    default:
      return "unknown";
  }
}

const char* SyncFileEntry::TypeName(uint32_t type) {
  switch (type) {
    case kTypeFile:
      return "file";
    case kTypeFolder:
      return "folder";
    case kTypeSymlink:
      return "symlink";
    case kTypeEmpty:
      return "empty";
    case kTypeStream:
      return "stream";
    default:
      return "unknown";
  }
}

void SyncFileEntry::SetPerm(uint32_t perm) {
  perm_ = perm;
  MarkChanged();
}

void SyncFileEntry::SetTime(int64_t t) {
  const uint32_t value = ClampToUInt32(t);
  // Compared after clamping, so an out-of-range time that clamps to the stored value causes no
  // marks. SetMTime and SetCTime mark the entry even when nothing changes.
  if (value == time_) return;
  time_ = value;
  MarkChanged();
}

void SyncFileEntry::SetMTime(int64_t t) {
  mtime_ = ClampToUInt32(t);
  MarkChanged();
}

void SyncFileEntry::SetCTime(int64_t t) {
  ctime_ = ClampToUInt32(t);
  MarkChanged();
}

int64_t SyncFileEntry::GetTimePart(ExtraPart::Index part) const {
  const uint8_t* data = Extra().Get(part);
  // An absent part reads as -1, which the callers test for to fall back to another time.
  if (data == nullptr) return -1;
  uint32_t value;
  std::memcpy(&value, data, 4);
  return ExtendUInt32Sentinel(value);
}

void SyncFileEntry::SetTimePart(ExtraPart::Index part, int64_t t, bool keepAbsent) {
  FileEntryExtra extra(this);
  // Avoids adding a part just to say that there is no time. A part that exists is overwritten with
  // the clamped -1 and keeps its space.
  if (keepAbsent && t == -1 && !extra.Has(part)) return;
  const uint32_t value = ClampToUInt32(t);
  extra.Set(part, &value, 4, 4);
}

int64_t SyncFileEntry::GetRemoteMTime() const {
  return GetTimePart(ExtraPart::RemoteMTime);
}
int64_t SyncFileEntry::GetRemoteCTime() const {
  return GetTimePart(ExtraPart::RemoteCTime);
}

int64_t SyncFileEntry::GetEffectiveMTime() const {
  const int64_t remote = GetRemoteMTime();
  return remote != -1 ? remote : GetMTime();
}

int64_t SyncFileEntry::GetEffectiveCTime() const {
  const int64_t remote = GetRemoteCTime();
  return remote != -1 ? remote : GetCTime();
}

void SyncFileEntry::SetRemoteMTime(int64_t t) {
  SetTimePart(ExtraPart::RemoteMTime, t, true);
}
void SyncFileEntry::SetRemoteCTime(int64_t t) {
  SetTimePart(ExtraPart::RemoteCTime, t, true);
}

int64_t SyncFileEntry::GetExtraTime(int64_t defaultValue) const {
  const int64_t value = GetTimePart(ExtraPart::LastSeenTime);
  return value != -1 ? value : defaultValue;
}

void SyncFileEntry::SetExtraTime(int64_t t) {
  if (t == -1) {
    FileEntryExtra(this).Remove(ExtraPart::LastSeenTime);
    return;
  }
  SetTimePart(ExtraPart::LastSeenTime, t, false);
}

void SyncFileEntry::UpdateOTime() {
  otime_ = NextEventId();
  MarkChanged();
}

void SyncFileEntry::IncrementOTime() {
  ++otime_;
  MarkChanged();
}

void SyncFileEntry::SetOTime(uint64_t otime) {
  otime_ = otime;
  MarkChanged();
}

// Owner 0 is the local peer. Other indexes count as own when they belong to the share's cluster,
// unless that cluster consists of the own index only.
bool SyncFileEntry::IsOwnedByMe(const ShareContext& share) const {
  if (owner_ == 0) return true;
  if (share.IsClusterOfOwnIndexOnly()) return false;
  return share.peerIds != nullptr && share.peerIds->IsClusterMemberByIndex(owner_);
}

const PeerID* SyncFileEntry::GetOwnerPeerID(const ShareContext& share) const {
  return share.peerIds != nullptr ? share.peerIds->Get(owner_) : nullptr;
}

void SyncFileEntry::ResetOwner() {
  if (owner_ == 0) return;
  owner_ = 0;
  MarkChanged();
}

void SyncFileEntry::SetOwner(uint32_t index) {
  if (owner_ == index) return;
  owner_ = index;
  MarkChanged();
}

void SyncFileEntry::SetOwnerPeerID(const PeerID& peerId, const ShareContext& share) {
  // Adding yields the peer's index, which is what the entry stores. The share must have its peer
  // table here.
  owner_ = share.peerIds->Add(peerId).first;
  MarkChanged();
}

// Picks a time for a local change that wins over a foreign version. At now = 1000, a foreign time
// of 1005 gives 1006 and one of 990 gives 1000. If the owner or the renaming agent is one of ours,
// the clock is used as it is.
int64_t SyncFileEntry::NextLocalTime(const ShareContext& share) const {
  const int64_t now = CachedWallClockSeconds();
  const bool ownIndexOnly = share.IsClusterOfOwnIndexOnly();
  if (owner_ == 0 || (!ownIndexOnly && share.peerIds != nullptr &&
                      share.peerIds->IsClusterMemberByIndex(owner_))) {
    return now;
  }
  if (Extra().Has(ExtraPart::RenameInfo)) {
    const uint64_t key = GetRenameInfo().first;
    if (key == share.agentKey || (!ownIndexOnly && share.peerIds != nullptr &&
                                  share.peerIds->IsClusterMemberByShortId(key))) {
      return now;
    }
  }
  const int64_t time = GetTime();
  return time >= now ? time + 1 : now;
}

void SyncFileEntry::MarkCreatedLocally(const ShareContext& share) {
  SetState(kStateCreated);
  // Has to come before owner_ is set to 0: NextLocalTime looks at the previous owner, and with 0
  // it would return the plain clock time and could fall behind the foreign version.
  time_ = ClampToUInt32(NextLocalTime(share));
  owner_ = 0;
  MarkChanged();
}

// Fills the builder with placeholders for parts likely to be set later, so that setting them need
// not grow the block. Parts that already have data are kept, and the entry itself is not changed.
void SyncFileEntry::ReserveDefaultExtraParts(const ShareContext& share,
                                             FileEntryExtraBuilder& builder) const {
  const uint32_t now = ClampToUInt32(CachedWallClockSeconds());
  // Zero bytes for the longest reservation (a Len8 part); builders point at
  // them until they are applied, so they live for the process.
  static constexpr uint8_t kZeros[255] = {};
  auto reserveZeros = [&builder](uint32_t part, size_t length) {
    if (builder.HasData(part)) return;
    if (length == 0) {
      builder.Remove(part);
    } else if (length <= sizeof(kZeros)) {
      builder.SetBytes(part, kZeros, length);
    }
  };
  auto reserveNumber = [&builder](uint32_t part, uint32_t value) {
    if (!builder.HasData(part)) builder.SetUInt32(part, value);
  };
  // Zeroed hashes read as absent through NonEmptyHash, so a reservation is not mistaken for a real
  // hash. A hash length of 0 in the share removes the part instead.
  reserveZeros(ExtraPart::TreeHash, share.treeHashLength);
  if (IsNonEmptyFile()) reserveZeros(ExtraPart::Hash, share.contentHashLength);
  if (share.writable && !builder.HasData(ExtraPart::FileId)) {
    builder.SetBytes(ExtraPart::FileId, kZeros, SyncFileId::kSize);
  }
  if (share.KeepsRemoteTimes()) {
    reserveNumber(ExtraPart::RemoteCTime, kNoTime);
    reserveNumber(ExtraPart::RemoteMTime, kNoTime);
  }
  if (share.downloadQueueByFilename) reserveNumber(ExtraPart::DownloadOrderKey, 0xFFFFFFFF);
  if (IsNonEmptyFile() && !ExistsOnDisk(true)) reserveNumber(ExtraPart::LastSeenTime, now);
  if (IsFolder() && !builder.HasData(ExtraPart::SubtreeChangeTime)) {
    builder.SetBytes(ExtraPart::SubtreeChangeTime, kZeros, 4);
  }
}

// ---- Extra-part accessors

std::string_view SyncFileEntry::GetMissingNameView() const {
  if (link_ != nullptr) ASSERT_FAILED();
  return {};
}

std::string_view SyncFileEntry::GetTextPart(uint32_t part) const {
  const auto [data, length] = Extra().GetView(part);
  if (data == nullptr || length == 0) return {};
  // The stored length counts the terminator: "abc" is stored as 4 bytes and seen as 3. The byte
  // after the view is therefore zero, which lets the CStr getters return its data directly.
  return {reinterpret_cast<const char*>(data), length - 1};
}

bool SyncFileEntry::SetPartOrRemove(uint32_t part, const void* data, size_t length, bool isText) {
  FileEntryExtra extra(this);
  if (length == 0) {
    extra.Remove(part);
    return true;
  }
  // Text is stored one byte longer than given, to make room for the terminator GetTextPart
  // expects. Empty data removes the part and counts as success.
  return extra.Set(part, data, length, isText ? uint64_t{length} + 1 : length);
}

const char* SyncFileEntry::GetNameCStr() const {
  const std::string_view name = GetNameView();
  return name.data() != nullptr ? name.data() : "";
}

bool SyncFileEntry::SetName(std::string_view name) {
  return FileEntryExtra(this).SetText(ExtraPart::Name, name);
}

std::string_view SyncFileEntry::GetNameOnDiskView() const {
  return GetTextPart(ExtraPart::NameOnDisk);
}

std::string_view SyncFileEntry::GetDiskNameView() const {
  const std::string_view onDisk = GetNameOnDiskView();
  return onDisk.empty() ? GetNameView() : onDisk;
}

const char* SyncFileEntry::GetDiskNameCStr() const {
  const std::string_view name = GetDiskNameView();
  return name.data() != nullptr ? name.data() : "";
}

namespace {

// A hash whose first eight bytes are zero is a reserved, not yet known one.
std::pair<const uint8_t*, size_t> NonEmptyHash(std::pair<const uint8_t*, size_t> view) {
  if (view.first == nullptr || view.second == 0) return {nullptr, 0};
  // A hash shorter than eight bytes is checked in full.
  const size_t head = view.second < 8 ? view.second : 8;
  for (size_t i = 0; i < head; ++i) {
    if (view.first[i] != 0) return view;
  }
  return {nullptr, 0};
}

}  // namespace

std::pair<const uint8_t*, size_t> SyncFileEntry::GetHash() const {
  return NonEmptyHash(Extra().GetView(ExtraPart::Hash));
}

ByteVector SyncFileEntry::GetHashVector() const {
  const auto [data, length] = GetHash();
  return ByteVector(data, length);
}

bool SyncFileEntry::HasConsistentPieceCount() const {
  // An empty file with no pieces is accepted before the indexer's check is asked.
  if (size_ == 0 && totalPieces_ == 0) return true;
  return FullFileIndexer::IsValidPieceCount(size_, totalPieces_);
}

// Hash, size and piece count are set together so they describe the same content. An empty hash
// removes the part; havePieces_ is not adjusted.
void SyncFileEntry::SetHash(const ByteVector& hash, uint64_t size, uint32_t pieces) {
  SetPartOrRemove(ExtraPart::Hash, hash.data(), hash.size(), false);
  size_ = size;
  totalPieces_ = pieces;
  MarkChanged();
}

const uint8_t* SyncFileEntry::GetSignature() const {
  return Extra().Get(ExtraPart::Signature);
}

bool SyncFileEntry::SetSignature(const uint8_t* signature) {
  // The pointer must give 64 readable bytes, since no length is passed in.
  return FileEntryExtra(this).Set(ExtraPart::Signature, signature, 64, 64);
}

std::string_view SyncFileEntry::GetLinkTarget() const {
  return GetTextPart(ExtraPart::LinkTarget);
}

void SyncFileEntry::SetLinkTarget(std::string_view target) {
  SetPartOrRemove(ExtraPart::LinkTarget, target.data(), target.size(), true);
  MarkTreeHashStale();
}

std::vector<uint32_t> SyncFileEntry::GetAclIds() const {
  const auto [data, length] = Extra().GetView(ExtraPart::AclIds);
  // Bytes beyond a multiple of four are ignored: a part of 10 bytes gives two ids. An absent part
  // gives an empty list.
  std::vector<uint32_t> ids(length / 4);
  if (!ids.empty()) std::memcpy(ids.data(), data, ids.size() * 4);
  return ids;
}

bool SyncFileEntry::SetAclIds(const std::vector<uint32_t>& ids) {
  return SetPartOrRemove(ExtraPart::AclIds, ids.data(), ids.size() * 4, false);
}

std::string_view SyncFileEntry::GetETag() const {
  return GetTextPart(ExtraPart::ETag);
}

bool SyncFileEntry::SetETag(std::string_view tag) {
  return SetPartOrRemove(ExtraPart::ETag, tag.data(), tag.size(), true);
}

SyncFileId SyncFileEntry::GetFileId() const {
  const uint8_t* data = Extra().Get(ExtraPart::FileId);
  return data != nullptr ? SyncFileId::FromBytes(data) : SyncFileId();
}

void SyncFileEntry::SetFileId(const SyncFileId& id) {
  FileEntryExtra extra(this);
  // An invalid id is not worth adding a part for, but it does overwrite one that exists.
  if (!id.IsValid() && !extra.Has(ExtraPart::FileId)) return;
  uint8_t bytes[SyncFileId::kSize];
  id.ToBytes(bytes);
  extra.Set(ExtraPart::FileId, bytes, sizeof(bytes), sizeof(bytes));
}

void SyncFileEntry::EraseFileId() {
  FileEntryExtra extra(this);
  if (!extra.Has(ExtraPart::FileId)) return;
  // Overwrites the id with zeros and keeps the part, so the block keeps its size and a later id
  // fits in the same place.
  const uint8_t zeros[SyncFileId::kSize] = {};
  extra.Set(ExtraPart::FileId, zeros, sizeof(zeros), sizeof(zeros));
}

const uint8_t* SyncFileEntry::GetDownloadOrderKey() const {
  return Extra().Get(ExtraPart::DownloadOrderKey);
}

void SyncFileEntry::SetDownloadOrderKey(uint32_t key) {
  FileEntryExtra(this).Set(ExtraPart::DownloadOrderKey, &key, 4, 4);
}

int64_t SyncFileEntry::GetSubtreeChangeTime() const {
  const auto [data, length] = Extra().GetView(ExtraPart::SubtreeChangeTime);
  // Unlike the other time parts, an absent one reads as 0. A part shorter than four bytes is
  // accepted too, with the missing bytes taken from the zeroed value.
  if (data == nullptr) return 0;
  uint32_t value = 0;
  std::memcpy(&value, data, length < 4 ? length : 4);
  return ExtendUInt32Sentinel(value);
}

void SyncFileEntry::SetSubtreeChangeTime(int64_t t) {
  const uint32_t value = ClampToUInt32(t);
  FileEntryExtra(this).Set(ExtraPart::SubtreeChangeTime, &value, 4, 4);
}

std::pair<const uint8_t*, size_t> SyncFileEntry::GetOwnTreeHash() const {
  return NonEmptyHash(Extra().GetView(ExtraPart::TreeHash));
}

ByteVector SyncFileEntry::GetOwnTreeHashVector() const {
  const auto [data, length] = GetOwnTreeHash();
  return ByteVector(data, length);
}

void SyncFileEntry::SetOwnTreeHash(const ByteVector& hash) {
  // A new hash is accepted only while the old one is marked stale, so whoever stores it must have
  // gone through invalidation first. The children and pieces flags stay as they are.
  if (!NeedsTreeHashRecalc()) ASSERT_FATAL();
  flags_[2] &= ~kNeedToRecalcTreeHash;
  SetPartOrRemove(ExtraPart::TreeHash, hash.data(), hash.size(), false);
}

std::pair<uint64_t, uint64_t> SyncFileEntry::GetRenameInfo() const {
  const uint8_t* data = Extra().Get(ExtraPart::RenameInfo);
  // An absent part can't be told from a stored pair of zeros, which is why NextLocalTime checks
  // for the part before it uses the key.
  if (data == nullptr) return {0, 0};
  uint64_t key;
  uint64_t otime;
  std::memcpy(&key, data, 8);
  std::memcpy(&otime, data + 8, 8);
  return {key, otime};
}

void SyncFileEntry::SetRenameInfo(uint64_t agentKey, uint64_t otime) {
  uint8_t bytes[16];
  std::memcpy(bytes, &agentKey, 8);
  std::memcpy(bytes + 8, &otime, 8);
  FileEntryExtra(this).Set(ExtraPart::RenameInfo, bytes, sizeof(bytes), sizeof(bytes));
}
