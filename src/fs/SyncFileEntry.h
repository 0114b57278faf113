#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fs/AclMap.h"
#include "fs/FSMeta.h"
#include "fs/FileEntryExtra.h"
#include "fs/SyncFileId.h"
#include "fs/util/PathVector.h"
#include "util/ByteVector.h"
#include "util/CompactTime.h"
#include "util/StringSerializable.h"

class BaseAllocator;
class BencEntity;
class ErrorInfo;
class FileEntryArray;
class HashProvider;
class PVInfo;
class PeerID;
class SyncFileInfo;
class SyncHandle;
class SyncTreeRoot;
struct FileModTime;
struct ShareContext;

// Where a detached entry sits: its path relative to the folder root, an
// optional disk path that replaces that path on disk, and an optional base
// (the folder's root path) written in front of it in full paths. Owned by its
// entry; the disk path and the base are shared between copies, so they are
// replaced, never changed in place.
struct SyncFileEntryRootDescriptor {
  PathVector path;
  std::shared_ptr<PathVector> diskPath;
  std::shared_ptr<std::string> base;
  // The folder lives on cloud storage, where a "cloud:" name is absolute.
  bool onCloudStorage = false;
};

// One file, folder, symbolic link, empty file or named stream of a shared
// folder: a tree node (inTree set: the entry lives in its tree's pool and
// field parent_ holds its parent) or a detached copy on the general heap that
// owns a root descriptor. Fixed fields are plain integers and flag bits;
// everything of variable length lives in the extra-parts block
// (FileEntryExtra). The flag bytes, the bits word and the presence mask are
// copied bit for bit by the database image and the network form, so their bit
// positions are a format.
//
// Core thread or under the core lock; nothing here is atomic or locks.
class SyncFileEntry {
 public:
  enum SyncFileState : uint32_t { kStateInvalid = 0, kStateCreated = 1, kStateDeleted = 2 };
  enum FileType : uint32_t {
    kTypeUnknown = 0,
    kTypeFile = 1,
    kTypeFolder = 2,
    kTypeSymlink = 3,
    kTypeEmpty = 4,
    kTypeStream = 5,
  };

  // Flag byte 0.
  static constexpr uint8_t kForceIndex = 0x01;
  static constexpr uint8_t kInvalidated = 0x02;
  static constexpr uint8_t kModified = 0x04;
  static constexpr uint8_t kSelectedForDownload = 0x08;
  static constexpr uint8_t kAlwaysSelectedForDownload = 0x10;
  static constexpr uint8_t kIgnored = 0x20;
  static constexpr uint8_t kPendingDiskOperation = 0x40;
  static constexpr uint8_t kForceUpdate = 0x80;
  // Flag byte 1.
  static constexpr uint8_t kStreamInFile = 0x01;
  static constexpr uint8_t kAlwaysSelectedSelf = 0x02;
  static constexpr uint8_t kTriedToDownload = 0x04;
  static constexpr uint8_t kHasRemoteCopy = 0x08;
  static constexpr uint8_t kWaitingFullIndexFromRemote = 0x10;
  static constexpr uint8_t kExists = 0x20;
  // scanPending on a folder, torrentActive on a non-empty file.
  static constexpr uint8_t kScanPendingOrTorrentActive = 0x40;
  static constexpr uint8_t kIgnoredModified = 0x80;
  // Flag byte 2.
  static constexpr uint8_t kSystemPlaceholder = 0x01;
  static constexpr uint8_t kPendingFSEvent = 0x02;
  static constexpr uint8_t kTorrentRecheckCompleted = 0x04;
  static constexpr uint8_t kNeedToRecalcTreeHash = 0x08;
  static constexpr uint8_t kNeedToRecalcChildrenTreeHash = 0x10;
  static constexpr uint8_t kNeedToRecalcPiecesHash = 0x20;
  static constexpr uint8_t kInTree = 0x40;
  static constexpr uint8_t kSystemPlaceholderPopulated = 0x80;
  // Flag byte 3.
  static constexpr uint8_t kRemoteEntryInserted = 0x01;
  static constexpr uint8_t kChildrenModified = 0x02;
  static constexpr uint8_t kDirectTorrentDownloadAttemptFailed = 0x04;
  static constexpr uint8_t kChildrenHavePieces = 0x08;
  static constexpr uint8_t kPendingFolderScan = 0x10;
  static constexpr uint8_t kHasFormatVersion = 0x20;
  static constexpr uint8_t kFolderExists = 0x40;
  static constexpr uint8_t kDehydrated = 0x80;

  // The bits word: write_times 0-1, state 2-5, type 6-9, format version 10-17
  // (legacy error bits 10-21 without kHasFormatVersion), metaPresence 18-20,
  // created by attempt 21, main-part size 22-31.
  static constexpr uint32_t kWriteTimesMask = 0x3;
  static constexpr unsigned kStateShift = 2;
  static constexpr uint32_t kStateMask = 0xF << kStateShift;
  static constexpr unsigned kTypeShift = 6;
  static constexpr uint32_t kTypeMask = 0xF << kTypeShift;
  static constexpr unsigned kFormatVersionShift = 10;
  static constexpr uint32_t kFormatVersionMask = 0xFF << kFormatVersionShift;
  static constexpr uint32_t kLegacyErrorBitsMask = 0xFFF << kFormatVersionShift;
  static constexpr unsigned kMetaPresenceShift = 18;
  static constexpr uint32_t kMetaPresenceMask = 0x7 << kMetaPresenceShift;
  // Bit 21, this agent's own (never sent, signed or taken from a peer): a
  // download attempt created the file at the entry's path and its content
  // was never recorded, so the file there is the attempt's leftover.
  static constexpr uint32_t kCreatedByAttemptBit = 1u << 21;
  static constexpr unsigned kMainPartSizeShift = 22;
  static constexpr uint32_t kMainPartSizeMask = 0x3FFu << kMainPartSizeShift;

  static constexpr uint8_t kDefaultFlags[4] = {0x0C, 0x00, 0x38, 0x20};
  static constexpr uint32_t kDefaultBits = 0x0E000400;
  static constexpr uint32_t kFormatVersion = 1;
  static constexpr uint32_t kNoTime = 0xFFFFFFFF;

  // Walks over a tree (fs/FileEntryIterators.h).
  class IteratorFilter;
  class IteratorSyncableFilter;
  class d_iterator;
  class PostOrderIterator;
  class ForEachIterator;

  // A detached entry with the defaults and an empty root descriptor.
  SyncFileEntry();
  // A new detached entry for a path found on disk (relative to the folder
  // root): created now, named by the path's last component, its descriptor
  // based on the share's root path. The second form also takes the content
  // hash (none when empty), the piece count and the size.
  SyncFileEntry(const ShareContext& share, const PathVector& path, uint32_t type);
  SyncFileEntry(const ShareContext& share, const PathVector& path, const ByteVector& hash,
                uint32_t pieces, uint64_t size, uint32_t type);
  SyncFileEntry(const SyncFileEntry& other);
  SyncFileEntry& operator=(const SyncFileEntry& other);
  // Take over the source's block (and a detached source's descriptor); both
  // must agree on inTree.
  SyncFileEntry(SyncFileEntry&& other) noexcept;
  SyncFileEntry& operator=(SyncFileEntry&& other) noexcept;
  // Releases what a detached entry owns; tree entries are released by their
  // tree (Release), never through the destructor.
  ~SyncFileEntry();

  // ---- Lifetime in a tree
  // The defaults without a descriptor; for the root entry of a tree.
  void InitTreeRoot();
  // A new tree entry below parent as a copy of the detached entry source: the
  // record and its block come from allocator.
  static SyncFileEntry* ConstructInTree(SyncFileEntry* parent, const SyncFileEntry& source,
                                        BaseAllocator& allocator);
  // A new default tree entry below parent that has only a name (left out when
  // it does not fit its part).
  static SyncFileEntry* ConstructNamedInTree(SyncFileEntry* parent, const char* name,
                                             size_t nameLength, BaseAllocator& allocator);
  // Gives back everything the entry owns; the record's own storage belongs to
  // whoever allocated it.
  void Release();
  // Hands the block to allocator and forgets it; only for an entry outside a
  // tree without a descriptor.
  void ReleaseExtraData(BaseAllocator& allocator);
  // time and owner to "none", otime -1: weak references stop resolving.
  void ResetIdentity();
  // Adds to builder the parts every new entry of the share carries from the
  // start, each only when the builder holds nothing for it yet.
  void ReserveDefaultExtraParts(const ShareContext& share, FileEntryExtraBuilder& builder) const;

  // ---- Tree links
  bool IsInTree() const { return (flags_[2] & kInTree) != 0; }
  // Null for a detached entry, the tree's root and entries directly below it.
  SyncFileEntry* GetParent() const;
  // The parent field itself: the root for an entry directly below it.
  SyncFileEntry* GetParentRaw() const {
    return IsInTree() ? static_cast<SyncFileEntry*>(link_) : nullptr;
  }
  bool IsTreeRoot() const { return IsInTree() && link_ == nullptr; }
  SyncFileEntryRootDescriptor* GetRootDescriptor() const;
  const SyncFileEntry* GetTopmost() const;
  SyncFileEntry* GetTopmost();
  bool IsDescendantOf(const SyncFileEntry* ancestor) const;
  size_t GetDepth() const;
  // The tree's pool for a tree entry, else null.
  BaseAllocator* GetTreeAllocator() const;
  // The tree head for a tree entry, else null.
  SyncTreeRoot* GetTreeRoot() const;
  FileEntryArray* GetChildrenArray() const { return children_; }
  void SetChildrenArray(FileEntryArray* children) { children_ = children; }
  // The children, or a shared empty array for an entry that never had any.
  const FileEntryArray& GetChildren() const;
  // The parent's children, or the shared empty array.
  const FileEntryArray& GetSiblings() const;
  // The children array, made in the tree's pool when absent; tree entries
  // only.
  FileEntryArray& GetOrCreateChildren();
  // False when a child of that name is already there.
  bool AddChild(SyncFileEntry* child);
  // Takes other's children array (when it has one) in exchange for this
  // one's, and becomes the parent of every child in it.
  void SwapChildren(SyncFileEntry& other);
  // Links the entry under parent, or unlinks it with null.
  void SetParent(SyncFileEntry* parent);
  // The two words of the tree's published-entries list.
  SyncFileEntry*& NextLink() { return next_; }
  SyncFileEntry*& PrevLink() { return prev_; }
  SyncFileEntry* NextLink() const { return next_; }
  SyncFileEntry* PrevLink() const { return prev_; }

  // ---- Marks
  bool IsModified() const { return (flags_[0] & kModified) != 0; }
  bool IsChildrenModified() const { return (flags_[3] & kChildrenModified) != 0; }
  void SetModified(bool value, bool force = false);
  void SetChildrenModified(bool value);
  void MarkChildrenModifiedUpwards();
  void InvalidateTreeHash();
  void MarkTreeHashStale();
  void MarkChanged();
  void MarkPiecesHashStale();
  void SetNeedsPiecesHashRecalc(bool value);
  void SetChildrenHavePieces(bool value);
  bool NeedsTreeHashRecalc() const { return (flags_[2] & kNeedToRecalcTreeHash) != 0; }
  bool NeedsChildrenTreeHashRecalc() const {
    return (flags_[2] & kNeedToRecalcChildrenTreeHash) != 0;
  }
  bool NeedsPiecesHashRecalc() const { return (flags_[2] & kNeedToRecalcPiecesHash) != 0; }
  bool HasChildrenHavePieces() const { return (flags_[3] & kChildrenHavePieces) != 0; }

  // ---- Raw fields, for the serialised forms
  uint8_t GetFlagByte(size_t index) const { return flags_[index]; }
  void SetFlagByte(size_t index, uint8_t value) { flags_[index] = value; }
  bool HasFlag(size_t index, uint8_t bit) const { return (flags_[index] & bit) != 0; }
  void SetFlag(size_t index, uint8_t bit, bool value) {
    flags_[index] = value ? (flags_[index] | bit) : (flags_[index] & ~bit);
  }
  uint32_t GetBitsWord() const { return bits_; }
  void SetBitsWord(uint32_t bits) { bits_ = bits; }
  uint32_t GetExtraMask() const { return extraMask_; }
  const uint8_t* GetExtraData() const { return extra_; }
  uint64_t GetInode() const { return inode_; }
  void SetInode(uint64_t inode) { inode_ = inode; }

  // ---- State, type, sizes
  uint32_t GetState() const { return (bits_ & kStateMask) >> kStateShift; }
  void SetState(uint32_t state) {
    bits_ = (bits_ & ~kStateMask) | ((state << kStateShift) & kStateMask);
  }
  uint32_t GetType() const { return (bits_ & kTypeMask) >> kTypeShift; }
  void SetType(uint32_t type) { bits_ = (bits_ & ~kTypeMask) | ((type << kTypeShift) & kTypeMask); }
  bool IsFolder() const { return GetType() == kTypeFolder; }
  bool IsFileLike() const { return GetType() == kTypeFile || GetType() == kTypeStream; }
  bool IsNonEmptyFile() const { return IsFileLike() && size_ != 0; }
  // Whether the size and the piece count agree: both 0, or the count is the
  // number of pieces of the piece size they imply (FullFileIndexer's rule),
  // so that a received entry cannot claim a size its pieces do not cover.
  bool HasConsistentPieceCount() const;
  uint32_t GetWriteTimes() const { return bits_ & kWriteTimesMask; }
  void SetWriteTimes(uint32_t value) {
    bits_ = (bits_ & ~kWriteTimesMask) | (value & kWriteTimesMask);
  }
  uint32_t GetFormatVersion() const;
  uint32_t GetLegacyErrorBits() const {
    return (bits_ & kLegacyErrorBitsMask) >> kFormatVersionShift;
  }
  uint32_t GetMetaPresence() const { return (bits_ & kMetaPresenceMask) >> kMetaPresenceShift; }
  bool CanWriteFileTimes() const;
  const char* StateName() const { return StateName(GetState()); }
  const char* TypeName() const { return TypeName(GetType()); }
  static const char* StateName(uint32_t state);
  static const char* TypeName(uint32_t type);

  uint64_t GetSize() const { return size_; }
  void SetSize(uint64_t size) { size_ = size; }
  uint32_t GetTotalPieces() const { return totalPieces_; }
  void SetTotalPieces(uint32_t count) { totalPieces_ = count; }
  uint32_t GetHavePieces() const { return havePieces_; }
  uint32_t GetPerm() const { return perm_; }
  void SetPerm(uint32_t perm);

  // ---- Times, owner, version
  int64_t GetTime() const { return ExtendUInt32Sentinel(time_); }
  int64_t GetMTime() const { return ExtendUInt32Sentinel(mtime_); }
  int64_t GetCTime() const { return ExtendUInt32Sentinel(ctime_); }
  void SetTime(int64_t t);
  void SetMTime(int64_t t);
  void SetCTime(int64_t t);
  int64_t GetRemoteMTime() const;
  int64_t GetRemoteCTime() const;
  int64_t GetEffectiveMTime() const;
  int64_t GetEffectiveCTime() const;
  void SetRemoteMTime(int64_t t);
  void SetRemoteCTime(int64_t t);
  int64_t GetExtraTime(int64_t defaultValue) const;
  void SetExtraTime(int64_t t);
  uint64_t GetOTime() const { return otime_; }
  void UpdateOTime();
  void IncrementOTime();
  void SetOTime(uint64_t otime);
  uint32_t GetOwner() const { return owner_; }
  bool HasLocalOwner() const { return owner_ == 0; }
  bool IsOwnedByMe(const ShareContext& share) const;
  // The owner's PeerID, or null for an unknown index.
  const PeerID* GetOwnerPeerID(const ShareContext& share) const;
  void ResetOwner();
  void SetOwner(uint32_t index);
  void SetOwnerPeerID(const PeerID& peerId, const ShareContext& share);
  // The time a local change of this entry gets: now, or above the time of
  // another agent's version.
  int64_t NextLocalTime(const ShareContext& share) const;
  void MarkCreatedLocally(const ShareContext& share);

  // ---- Extra parts (texts without their terminating zero)
  std::string GetName() const { return std::string(GetNameView()); }
  inline std::string_view GetNameView() const;
  const char* GetNameCStr() const;
  bool SetName(std::string_view name);
  bool HasNameOnDisk() const { return (extraMask_ & (1u << ExtraPart::NameOnDisk)) != 0; }
  std::string_view GetNameOnDiskView() const;
  std::string GetNameOnDisk() const { return std::string(GetNameOnDiskView()); }
  // The name on disk when stored (and not empty), else the name.
  std::string_view GetDiskNameView() const;
  std::string GetDiskName() const { return std::string(GetDiskNameView()); }
  const char* GetDiskNameCStr() const;
  // The content hash; a stored hash whose first eight bytes are zero reads as
  // none.
  std::pair<const uint8_t*, size_t> GetHash() const;
  bool IsHashEmpty() const { return GetHash().second == 0; }
  ByteVector GetHashVector() const;
  void SetHash(const ByteVector& hash, uint64_t size, uint32_t pieces);
  const uint8_t* GetSignature() const;
  bool SetSignature(const uint8_t* signature);
  std::string_view GetLinkTarget() const;
  void SetLinkTarget(std::string_view target);
  std::vector<uint32_t> GetAclIds() const;
  bool SetAclIds(const std::vector<uint32_t>& ids);
  std::string_view GetETag() const;
  bool HasETag() const { return (extraMask_ & (1u << ExtraPart::ETag)) != 0; }
  bool SetETag(std::string_view tag);
  SyncFileId GetFileId() const;
  void SetFileId(const SyncFileId& id);
  void EraseFileId();
  const uint8_t* GetDownloadOrderKey() const;
  void SetDownloadOrderKey(uint32_t key);
  // Extra part 25 widened: 0 when absent, 0xFFFFFFFF as -1.
  int64_t GetSubtreeChangeTime() const;
  void SetSubtreeChangeTime(int64_t t);
  bool HasExtraPart19() const { return (extraMask_ & (1u << ExtraPart::PvHeader)) != 0; }
  std::pair<const uint8_t*, size_t> GetOwnTreeHash() const;
  ByteVector GetOwnTreeHashVector() const;
  void SetOwnTreeHash(const ByteVector& hash);
  bool IsTreeHashCurrent() const {
    return !NeedsTreeHashRecalc() && !NeedsChildrenTreeHashRecalc();
  }
  // What an entry without children adds to its parent's children hash: the
  // pending marker while stale, else its own hash (nothing for the root).
  std::pair<const uint8_t*, size_t> GetLeafTreeHash(const HashProvider& provider) const;
  // What a folder with children adds: the pending marker while stale, else a
  // digest of its own hash and its children hash (the root: a copy of its
  // children hash).
  ByteVector GetTreeHash(const HashProvider& provider) const;

  // ---- File-system error records (extra part 17)
  std::vector<FileEntryFSError> GetFSErrorsVector() const;
  // False when a record of that kind with that id exists, or when a new record
  // does not fit the part.
  bool AddFSError(uint32_t kind, int32_t id);
  // False when no record of that kind exists.
  bool RemoveFSError(uint32_t kind);
  // The names of the records' kinds, in record order; a kind without a name
  // gives the empty name.
  std::vector<std::string> GetFSErrorNames() const;
  // The kind's name; "Unknown error type" for a kind without one.
  static const char* FSErrorKindName(uint32_t kind);

  // ---- Per-file error names (SyncFileEntryErrorNames.cpp): the one table
  // of per-file error codes, which reach logs, the console and queries.
  // "Unknown error type" for a code without a name.
  static const char* FileErrorName(uint32_t code);
  // The code whose name is exactly name; none for a name of no code.
  static std::optional<uint32_t> FileErrorCodeFromName(std::string_view name);
  // The rename record: (agent key, otime), (0, 0) when absent.
  std::pair<uint64_t, uint64_t> GetRenameInfo() const;
  void SetRenameInfo(uint64_t agentKey, uint64_t otime);

  // ---- Local changes and integrity (SyncFileEntryLocal.cpp)
  // Whether a loaded or received entry is sound and names only ids the
  // share's storages know; each failure is reported (non-fatal) and answers
  // false: state invalid, a type or state the entry rules do not know, no
  // name, an unknown owner, unknown ACL ids, an empty or unknown rename
  // record.
  bool CheckIntegrity(const ShareContext& share) const;
  // A local deletion: deleted by this agent now, no longer on disk, pieces
  // and file id dropped, per-file torrents of a tree entry stopped.
  void MarkDeletedLocally(const ShareContext& share);
  // Sets or clears the invalidated flag (always marks the entry modified);
  // invalidating a non-empty file drops its pieces and stops its torrents.
  void SetInvalidated(const ShareContext& share, bool value);
  // Stops the per-file torrents under the entry's full path with reason;
  // true when there were any. Tree entries only (fatal otherwise).
  bool StopTorrents(const char* reason);
  // The entry's type while it exists on disk, else the type of its stored
  // on-disk version, else 0.
  uint32_t GetTypeOnDisk(bool parentRule) const;

  // Takes a job's copy's local, on-disk state into this (tree) entry.
  void CopyLocalState(const SyncFileEntry& source, const ShareContext& share);

  // ---- State and presence (the parent rule lets the ancestors' state count)
  uint32_t GetEffectiveState(bool parentRule) const;
  bool IsCreated(bool parentRule) const { return GetEffectiveState(parentRule) == kStateCreated; }
  bool ExistsOnDisk(bool parentRule) const;
  bool HasPiece(uint32_t index, const ShareContext& share) const;
  bool HasAllPieces() const;
  bool IsDownloadIncomplete() const { return IsNonEmptyFile() && havePieces_ < totalPieces_; }
  // Bytes still to download: the size less the pieces held, never below 0.
  uint64_t GetRemainingBytesEstimate(const ShareContext& share) const;
  bool IsSyncable() const;
  bool IsWaitingFullIndexFromRemote(const ShareContext& share) const;
  bool ShouldDownload(const ShareContext& share) const;
  bool IsAwaitingData(const ShareContext& share) const;
  // The nearest ancestor that keeps the entry from being synced, or null.
  const SyncFileEntry* FindUnavailableAncestor(bool recursive, bool checkErrors) const;
  bool IsSameMeta(const SyncFileEntry& other) const;
  // This entry is a created file with a content hash, and other's hash is the
  // same bytes. Not symmetric: the checks look at this entry only.
  bool HasSameHash(const SyncFileEntry& other) const;

  // ---- Flags
  bool IsSelectedForDownload() const { return HasFlag(0, kSelectedForDownload); }
  bool IsInvalidated() const { return HasFlag(0, kInvalidated); }
  bool IsForceIndex() const { return HasFlag(0, kForceIndex); }
  void SetForceIndex(bool value) { SetFlag(0, kForceIndex, value); }
  bool IsForceUpdate() const { return HasFlag(0, kForceUpdate); }
  void SetForceUpdate(bool value) { SetFlag(0, kForceUpdate, value); }
  bool IsPendingDiskOperation() const { return HasFlag(0, kPendingDiskOperation); }
  void SetSelectedForDownload(bool value);
  bool IsAlwaysSelectedForDownload(bool inherit) const;
  bool IsAlwaysSelectedSelf() const { return HasFlag(1, kAlwaysSelectedSelf); }
  void SetAlwaysSelectedForDownload(bool value) {
    SetFlagModified(0, kAlwaysSelectedForDownload, value);
  }
  void SetAlwaysSelectedSelf(bool value) { SetFlagModified(1, kAlwaysSelectedSelf, value); }
  void CopyAlwaysSelectedFrom(const SyncFileEntry& other);
  bool IsIgnored() const { return HasFlag(0, kIgnored); }
  void SetIgnored(bool value);
  void SetPendingDiskOperation(bool value) { SetFlagModified(0, kPendingDiskOperation, value); }
  void SetPendingFSEvent(bool value);
  bool IsSystemPlaceholder() const { return HasFlag(2, kSystemPlaceholder); }
  void SetSystemPlaceholder(bool value) { SetFlagModified(2, kSystemPlaceholder, value); }
  void SetSystemPlaceholderPopulated(bool value) {
    SetFlagModified(2, kSystemPlaceholderPopulated, value);
  }
  bool IsUnpopulatedPlaceholder() const;
  bool IsDehydrated() const { return HasFlag(3, kDehydrated); }
  void SetDehydrated(bool value);
  void SetStreamInFile(bool value) { SetFlagModified(1, kStreamInFile, value); }
  void SetDirectTorrentDownloadAttemptFailed(bool value) {
    SetFlagModified(3, kDirectTorrentDownloadAttemptFailed, value);
  }
  bool IsCreatedByAttempt() const { return (bits_ & kCreatedByAttemptBit) != 0; }
  // Clearing the mark also forgets the leftover's identity.
  void SetCreatedByAttempt(bool value);
  // Records (with the mark) the identity of the file info describes, the
  // one the attempt left: its size, modification time, file id and ETag.
  // An info with no file, or one that could not be read, records none.
  void RecordAttemptsLeftover(const SyncFileInfo& info);
  bool HasAttemptsLeftoverIdentity() const;
  // The mark of a leftover whose identity no look has taken since its
  // write ended (a mark read back without one, a look at the job's end that
  // failed): it covers whatever is there until the first look, which
  // records what it sees.
  void MarkAttemptsLeftoverUnseen();
  bool IsAttemptsLeftoverUnseen() const;
  // Whether the file info describes is what an attempt left at the path:
  // marked, and either no identity recorded yet or the same one. Any other
  // file there is a user's write.
  bool IsAttemptsLeftover(const SyncFileInfo& info) const;
  // The mark with its identity, to be put back as it was.
  struct AttemptMark {
    bool marked = false;
    bool hasIdentity = false;
    uint8_t identity[16] = {};
  };
  AttemptMark GetAttemptMark() const;
  void SetAttemptMark(const AttemptMark& mark);
  void SetTriedToDownload(bool value) { SetFlag(1, kTriedToDownload, value); }
  void SetWaitingFullIndexFromRemote(bool value);
  bool IsFolderScanCompleted() const;
  void SetFolderScanCompleted(bool value);
  bool IsTorrentActive() const;
  void SetTorrentActive(bool value);
  // 1: a folder marked present on a storage without real folders, 2: another
  // present folder, 0: anything else.
  uint32_t GetFolderExistenceKind(bool parentRule) const;
  bool IsRootAclEntry() const;

  // ---- Pieces present on disk
  // Returns whether the count changed.
  bool UpdateHavePieces(uint32_t count, const ByteVector* bitfield, const ShareContext& share,
                        bool force, bool log);
  void SetHavePieces(uint32_t count);
  void FinishDownload(const ShareContext& share);
  void SetExistsOnDisk(bool exists, uint32_t folderKind, const ShareContext& share);
  void MarkIgnoredModified(const ShareContext& share);
  ByteVector GetPieces(const ShareContext& share) const;

  // ---- File-system errors
  // The system error our own lock code reports for a file locked by another
  // agent; no system call produces it.
  static constexpr int32_t kLockedSystemError = 300;
  // {kind, id of error in the share's ErrorStorage}; the id stays -1 when the
  // error carries nothing.
  static FileEntryFSError MakeFSError(uint32_t kind, const ShareContext& share,
                                      const ErrorInfo& error);
  FileEntryFSError FindFSError(uint32_t kind) const;
  bool HasFSError() const;
  bool HasFSErrorOfKind(uint32_t kind) const;
  void ClearFSErrors() { FileEntryExtra(this).Remove(ExtraPart::FSErrors); }
  void CopyFSErrorsFrom(const SyncFileEntry& other);
  static uint32_t LockErrorKindFromErrno(int32_t systemError, uint32_t otherKind);
  // The kind named name; 0 when no kind has that name.
  static uint32_t FSErrorKindFromName(std::string_view name);
  static std::vector<FileEntryFSError> LegacyErrorBitsToRecords(uint32_t type, uint32_t bits);

  // ---- Rename record and ownership
  bool IsRenamedByMe(const ShareContext& share) const;
  bool IsRenamedBy(uint64_t key) const;
  bool IsOwnedOrRenamedBy(uint64_t key) const { return owner_ == 0 || IsRenamedBy(key); }

  // ---- Disk times; both answer {0, -1} when nothing went wrong
  FileEntryFSError ReadTimesFromDisk(const ShareContext& share, const std::string& path);
  // Opens handle through the share's bridge when it holds none yet.
  // Times in seconds; a creation time of -1 leaves it.
  FileEntryFSError ApplyFileTimes(std::shared_ptr<SyncHandle>& handle, const std::string& path,
                                  int64_t modificationTime, int64_t creationTime,
                                  const ShareContext& share);

  // ---- The last version seen on disk
  PVInfo GetPVInfo() const;
  void SetPVInfo(const PVInfo& version, const ShareContext& share);
  void ClearPVInfo(const ShareContext& share);
  // The stored head, made fresh (times and size unknown) when absent.
  uint8_t* GetPvHeader();
  uint64_t GetPvSize();

  // ---- The JSON dump: one line with every field, for people and the file
  // query. Raw (log lines) copies texts as they are; escaped gives valid JSON.
  // Both write control characters as \u00XX, so a name cannot break a log
  // line. Empty while the log mask is 0.
  std::string DumpJson(const ShareContext& share, bool escaped) const;
  // A "%O" log argument that prints the raw dump.
  class AllFmt : public StringSerializable {
   public:
    AllFmt(const SyncFileEntry& entry, const ShareContext& share) : entry_(entry), share_(share) {}
    std::string ToString() const override { return entry_.DumpJson(share_, false); }

   private:
    const SyncFileEntry& entry_;
    const ShareContext& share_;
  };
  AllFmt GetAllFmt(const ShareContext& share) const { return AllFmt(*this, share); }

  // ---- Metadata for storage and peers (SyncFileEntryMeta.cpp)
  // The mode word (file type and permissions), piece count, times (a folder
  // has no mtime here), content hash and the ACL ids that do not apply under
  // the folder's POSIX ACL mode.
  FSMetaFields GetFSMetaFields(const ShareContext& share) const;
  // For an entry without an event id (otime -1; fatal otherwise): the mode
  // and ACL ids, and only the times, count and hash its metaPresence marks.
  FSMetaFields GetStubFSMetaFields(const ShareContext& share) const;
  // The storage's metadata object for the entry (with hash in place of the
  // entry's); empty for a stream or a storage that keeps none.
  FSMeta GetFSMeta(const ShareContext& share) const;
  FSMeta GetFSMeta(const ShareContext& share, const ByteVector& hash) const;
  // Merges map into the ACL ids (MergeAclMap); no id left removes the part.
  void UpdateAclIds(const AclMap& map, const ShareContext& share, bool replace);
  // Raises the subtree change time of the entry (a folder) and of its
  // ancestors to t, stopping at the first that holds t or later; only for
  // an entry this agent owns.
  void RaiseSubtreeChangeTime(const ShareContext& share, int64_t t);
  // Names one version of the content: the signature when there is one, else
  // otime, owner, time, mtime and total pieces, 24 little-endian bytes.
  ByteVector GetVersionKey() const;
  // What names the file to a peer when a per-file torrent logs in: a digest
  // of the folder key's algorithm over the share id, the path components
  // with a zero byte between two, and the content (hash, link target and
  // type byte, or the type byte alone).
  ByteVector GetTorrentLoginHash(const ShareContext& share) const;
  // The content hash, or a shared run of 20 zero bytes.
  std::pair<const uint8_t*, size_t> GetHashOrZero() const;
  // Whether the file on disk is the version the entry describes.
  bool IsSameAsFileInfo(const SyncFileInfo& info, const ShareContext& share, bool lenient) const;

  // ---- File-system information and ACLs (SyncFileEntryAcls.cpp)
  // Takes a file's times, permissions, metadata hash, file id, link target,
  // entity tag and ACLs into the entry; marking sets the metaPresence bits of
  // what came from the storage's metadata record. Answers a record of kind 4
  // when the file's ACLs do not validate, else none. A stream is left alone.
  FileEntryFSError ApplyFileInfo(const SyncFileInfo& info, const ShareContext& share, bool mark);
  // For each id in order its stored ACL, cloned, under its kind; the first
  // of a kind stays. Ids the storage does not know are left out.
  static AclMap GetAclMap(const std::vector<uint32_t>& ids, const ShareContext& share);
  // Applies the entry's ACLs (in kind order, those that apply under the
  // folder's POSIX ACL mode) to the handle's file when one is given, else to
  // path; applied is set after each success. The first failure ends it with
  // a record of kind 3.
  FileEntryFSError ApplyAcls(const SyncHandle* handle, const std::string& path,
                             const ShareContext& share, bool* applied) const;
  // Whether the file's ACLs differ from those the entry last recorded.
  bool AclsChanged(const SyncFileInfo& info, const ShareContext& share) const;

  // ---- Database forms
  // The image of a row of the folder database's files table: an 88-byte
  // header (the fixed fields, a CRC-64 over the image and the entry's path
  // components) and the extra block.
  static constexpr uint32_t kDbHeaderSize = 88;
  // Header sizes up to this are read; the bytes past 88 carry nothing a
  // reader needs.
  static constexpr uint32_t kDbMaxHeaderSize = 104;
  // Replaces out's contents with the entry's image; replacedAStandingVersion
  // (the files controller's record, SyncFilesController::
  // ReplacedAStandingVersion) rides in a header byte every reader skips.
  static void SerializeForDb(const SyncFileEntry& entry, ByteVector& out,
                             bool replacedAStandingVersion = false);
  // Whether an image SerializeForDb wrote holds that record.
  static bool DbImageReplacedAStandingVersion(const uint8_t* image, size_t length);
  // The CRC the image of the row at path should hold: over the image with
  // bytes 8-15 taken as zero, then over path's components split at separator.
  static uint64_t ComputeDbCrc(const uint8_t* image, size_t length, std::string_view path,
                               char separator);
  // Makes entry (detached, on the heap) from an image whose computed CRC is
  // crc. A refused image leaves the defaults (type and state 0) and answers
  // false. The variant with a path also gives the entry that path.
  static bool ConstructFromDb(SyncFileEntry& entry, const uint8_t* image, size_t length,
                              uint64_t crc, const ShareContext& share);
  static bool ConstructFromDb(SyncFileEntry& entry, const uint8_t* image, size_t length,
                              uint64_t crc, const ShareContext& share, const PathVector& path);
  // Reads the numbered-key record of the older database format into entry:
  // owner ids and ACLs enter the share's storages, an entry without inode
  // takes inodeCounter's next value. False for a record that cannot be read.
  static bool ConstructFromBinSerializer(SyncFileEntry& entry, const uint8_t* data, size_t length,
                                         uint64_t& inodeCounter, const ShareContext& share);
  // The same for a fresh detached entry at path; a failure is reported and
  // leaves state 0.
  static bool ConstructFromBinSerializer(SyncFileEntry& entry, const uint8_t* data, size_t length,
                                         uint64_t& inodeCounter, const ShareContext& share,
                                         const PathVector& path);
  // After a read from the database: clears the marks that only live in
  // memory (pendingFSEvent too unless keepPendingFSEvent) and asks for the
  // hashes to be computed again.
  void ResetNonPersistentFlags(bool keepPendingFSEvent);
  // A file or stream with data is no longer waiting for its scan.
  void ClearScanPendingIfHasData();

  // ---- Paths (SyncFileEntryPaths.cpp). Only '/' separates: a backslash is
  // a name byte, and components are joined with exactly one '/'.
  // The names from the folder root down to the entry joined by separator:
  // the tree root gives its own name, a detached entry its descriptor's path.
  std::string GetPath(char separator) const;
  // The same path into out, whose storage is reused: for callers that read
  // the paths of many entries in turn.
  void GetPath(char separator, std::string& out) const;
  std::string GetRelativePath() const;
  // The same components with the tree's (detached: the descriptor's)
  // separator; the tree root gives one component, its name.
  PathVector GetPathVector() const;
  // As GetPathVector, but the tree root gives no component.
  PathVector GetFullPathVector() const;
  // The on-disk path by disk names with the root in front.
  std::string GetFullPath() const;
  // The on-disk path without the root; an absolute name on disk gives the
  // full path.
  std::string GetRelativeDiskPath() const;
  // The tree root's full path; a detached entry's base (empty without one).
  std::string GetRootFullPath() const;
  // "/" and the names from the folder root, whatever the separator.
  std::string GetSlashPath() const;
  // SHA-1 over the path components, each followed by a zero byte.
  ByteVector GetPathHash() const;
  // GetPathHash as 40 upper-case hexadecimal digits.
  std::string GetPathHashName() const;
  // The same two for a path from the folder root, without an entry (any
  // thread).
  static ByteVector MakePathHash(const PathVector& path);
  static std::string MakePathHashName(const PathVector& path);
  // A name on disk that begins with '/' always, or with "cloud:" on cloud
  // storage only; elsewhere such a name is a plain name inside the folder.
  bool HasAbsoluteDiskPath() const;
  // An empty name clears. Keeps the parent's disk-name index (tree entries)
  // or the descriptor's disk path (detached entries) in step.
  void SetNameOnDisk(std::string_view name);
  void ClearNameOnDisk();
  // Moves a detached entry to path (relative to the folder root); on a tree
  // entry it reports and changes nothing.
  void SetRootPath(std::string_view path);

  // ---- Download paths (SyncFileEntryPaths.cpp)
  // Where a download is written: a stream kept in a file into its content
  // path with ".vqza", anything else GetTempDownloadPath with ".!sync".
  std::string GetDownloadPath(const ShareContext& share) const;
  // The service folder and the path-hash name, or the file's own place.
  std::string GetTempDownloadPath(const ShareContext& share, std::string_view suffix) const;
  // The full path with suffix (a stream: beside its file, "file.stream" and
  // suffix), its last component shortened when the storage's limits need it.
  std::string GetInPlaceDownloadPath(std::string_view suffix, const ShareContext& share) const;
  // Streams only: the content hash's first byte, separator, the whole hash.
  std::string GetStreamContentName(char separator) const;
  // Streams only: "<service folder>/Streams/" and GetStreamContentName.
  std::string GetStreamContentPath(const ShareContext& share) const;
  // Extra part n as text: a length-prefixed part without its last byte (a
  // text's zero), a fixed part whole; empty when absent.
  std::string GetPartText(uint32_t part) const;

  // "%O" log arguments: the full path or the relative path in double quotes.
  class PathFmt : public StringSerializable {
   public:
    PathFmt(const SyncFileEntry& entry, bool full) : entry_(entry), full_(full) {}
    std::string ToString() const override;

   private:
    const SyncFileEntry& entry_;
    bool full_;
  };
  PathFmt GetFullPathFmt() const { return PathFmt(*this, true); }
  PathFmt GetPathFmt() const { return PathFmt(*this, false); }

  // ---- The forms agents exchange. Readers work on a new detached entry and
  // refuse, with a log line, anything that would not make a sound entry:
  // a path component that is empty, ".", "..", or holds '/' or a zero byte;
  // a type outside 1 to 5; a state outside 0 to 2.

  // The bencoded main dictionary into dict (an empty dictionary): the kept
  // dictionary of part 29 first, then the entry's own keys over it.
  void WriteMainDict(BencEntity& dict, const ShareContext& share) const;
  // "main", "sig" and "have" into dict.
  void SerializeToBencode(BencEntity& dict, const ShareContext& share) const;
  // Reads the outer dictionary into this entry, which holds the defaults of a
  // new detached entry. Takes the keys it reads out of dict's main
  // dictionary; the rest is kept in part 29.
  bool ConstructFromBencode(const ShareContext& share, BencEntity& dict);
  // A detached entry read from dict; its state is 0 (invalid) when the read
  // failed.
  static SyncFileEntry FromBencode(const ShareContext& share, BencEntity& dict);

  // Empties out and writes the network form: header, main part, the shared
  // extra parts as stored, the '/'-joined path.
  void SerializeToNet(ByteVector& out) const;
  // Reads a network form sent by sender into this new detached entry. Owner
  // indexes and ACL ids are the sender's and go through the share's
  // conversion tables; base, the local entry of the same file when there is
  // one, stands in for an owner without mapping and gives the ACL ids.
  bool ConstructFromNet(const ShareContext& share, const uint8_t* data, size_t length,
                        const PeerID& sender, const SyncFileEntry* base);
  static SyncFileEntry FromNet(const ShareContext& share, const uint8_t* data, size_t length,
                               const PeerID& sender, const SyncFileEntry* base);

  // ---- The digest of the shared state and the order of versions
  // Empties out and writes the signing form: the shared fields, path, owner id
  // and ACL contents, the same on every agent.
  void SerializeForSigning(ByteVector& out, const ShareContext& share) const;
  // Empties out and writes what is signed and digested in the given hashing
  // mode: 1 the bencoded main dictionary, any other the signing form.
  void SerializeSignedMessage(ByteVector& out, const ShareContext& share, int32_t mode) const;
  // The digest of SerializeSignedMessage in the share's mode, computed now.
  ByteVector ComputeDigest(const ShareContext& share) const;
  // Recomputes and stores the digest (part 24) when the entry is marked for
  // it, and clears the mark.
  void UpdateStoredDigest(const ShareContext& share);
  // The stored digest, or one computed now while the entry is marked.
  ByteVector GetDigest(const ShareContext& share) const;
  // Whether this version is newer than other's: times, event ids, which side
  // can set times, hash length, and last the digests.
  bool IsNewerThan(const SyncFileEntry& other, const ShareContext& share, bool eventIdsFirst) const;

 private:
  friend class FileEntryExtra;
  friend class FileEntryExtraBuilder;
  friend class SyncTreeRoot;
  friend class SyncFileEntryTree;

  struct InTreeTag {};
  void StoreRemoteTimes(const SyncFileInfo& info);
  // Stores the bit; marks the entry modified when it changed.
  void SetFlagModified(size_t index, uint8_t bit, bool value);
  explicit SyncFileEntry(InTreeTag);

  void SetDefaults();
  // The defaults of a detached entry; the descriptor stays.
  void ResetToDetachedDefaults();
  // Brings an image of an older layout to the current one.
  void ConvertLegacyLayout();
  // The names from the folder root down to the entry, root side first (a
  // detached entry: its descriptor's components); empty for the tree root.
  std::vector<std::string_view> GetPathNames() const;
  // What the entry readers refuse: a path component that is empty, ".", "..", or
  // holds '/' or a zero byte; a type outside 1 to 5 or a state outside 0 to 2.
  static bool IsLegalPathComponent(std::string_view name);
  static bool IsKnownTypeAndState(uint32_t type, uint32_t state);
  uint32_t GetMainPartSize() const;
  // Fields time to the presence mask as the network main part holds them.
  void AppendNetMainFields(ByteVector& out) const;
  // The main part's bytes past the known fields, from part 29: exactly as
  // many as the main-part size announces.
  void AppendMainTail(ByteVector& out) const;
  // The end of a read: the name (the last of names), the parts every entry of
  // the share reserves, the block, and the descriptor path; false when the
  // name does not fit its part.
  bool FinishRead(const ShareContext& share, FileEntryExtraBuilder& builder,
                  const std::vector<std::string_view>& names);
  // A view for the const readers; they only read through it.
  FileEntryExtra Extra() const { return FileEntryExtra(const_cast<SyncFileEntry*>(this)); }
  // A text without its zero; empty when absent.
  std::string_view GetTextPart(uint32_t part) const;
  // Stores the bytes (a text: with its zero), or removes the part when empty.
  bool SetPartOrRemove(uint32_t part, const void* data, size_t length, bool isText);
  // The block's memory: the tree's pool for a tree entry, else the heap.
  uint8_t* ReallocExtra(size_t size);
  void FreeExtra();
  void CopyBlockFrom(const SyncFileEntry& source);
  void CopyFieldsFrom(const SyncFileEntry& source);
  void AssignToTreeEntry(const SyncFileEntry& source);
  void AssignToDetached(const SyncFileEntry& source);
  void DescribeTreePosition(const SyncFileEntry& source);
  void ReleaseDescriptor();
  // Releases every child and gives the array back to the tree's pool.
  void ReleaseChildren();
  // Files the entry under its name on disk in the new parent's index only.
  void MoveDiskNameIndex(SyncFileEntry* oldParent, SyncFileEntry* newParent);
  // Moves the entry's filing from oldName to newName (either may be empty).
  void UpdateDiskNameIndex(std::string_view oldName, std::string_view newName);
  // The names from the folder root down (tree root excluded); false for the
  // tree root and detached entries, which have no chain.
  bool CollectChainNames(std::vector<std::string_view>& names) const;
  bool IsOnCloudStorage() const;
  void StoreTime(uint32_t& field, int64_t t);
  void SetTimePart(ExtraPart::Index part, int64_t t, bool keepAbsent);
  int64_t GetTimePart(ExtraPart::Index part) const;
  // GetNameView without a name part: empty, and reported for a tree entry.
  std::string_view GetMissingNameView() const;

  SyncFileEntry* next_ = nullptr;
  SyncFileEntry* prev_ = nullptr;
  // The parent (inTree set) or the root descriptor (inTree clear).
  void* link_ = nullptr;
  FileEntryArray* children_ = nullptr;
  uint8_t* extra_ = nullptr;
  uint64_t inode_ = 0;
  uint32_t time_ = kNoTime;
  uint32_t perm_ = 0;
  uint32_t totalPieces_ = 0;
  uint32_t havePieces_ = 0;
  uint64_t size_ = 0;
  uint64_t otime_ = 0;
  uint32_t mtime_ = kNoTime;
  uint32_t ctime_ = kNoTime;
  uint32_t owner_ = 0;
  uint8_t flags_[4] = {kDefaultFlags[0], kDefaultFlags[1], kDefaultFlags[2], kDefaultFlags[3]};
  uint32_t bits_ = kDefaultBits;
  uint32_t extraMask_ = 0;
};

// Every lookup by name reads it: the name is the block's first part, behind
// its two length bytes (the length counts the terminating zero), so it is
// read here without walking the block.
std::string_view SyncFileEntry::GetNameView() const {
  if ((extraMask_ & (1u << ExtraPart::Name)) != 0) {
    uint16_t length;
    memcpy(&length, extra_, sizeof(length));
    if (length != 0) return {reinterpret_cast<const char*>(extra_) + sizeof(length), length - 1u};
  }
  return GetMissingNameView();
}
