// The rules that read an entry's state: effective state, presence on disk,
// selection, pieces, file-system error records and the local state a job's
// copy brings back.

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>

#include "core/SettingsRecords.h"
#include "core/TransferSettings.h"
#include "fs/FSBridgeImplBase.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileInfo.h"
#include "fs/storage/ErrorStorage.h"
#include "fs/storage/HaveBitfieldStorage.h"
#include "fs/storage/PeerIDStorage.h"
#include "fs/util/Handle.h"
#include "logging/Log.h"
#include "util/Crc64.h"

// An entry's own invalid or deleted state comes first. With the parent rule the question then
// climbs: the first invalid or deleted ancestor decides, and if there is none the answer is the
// state of the topmost one. A created file below a deleted folder is therefore deleted, though its
// own state still says created.
uint32_t SyncFileEntry::GetEffectiveState(bool parentRule) const {
  const uint32_t state = GetState();
  if (state == kStateInvalid || state == kStateDeleted) return state;
  const SyncFileEntry* parent = GetParent();
  if (!parentRule || parent == nullptr) return state;
  // A stream may hang below a file. Anything else whose parent is not a folder has no place to be
  // and counts as deleted.
  if (GetType() != kTypeStream && !parent->IsFolder()) return kStateDeleted;
  return parent->GetEffectiveState(true);
}

// Presence has two sources. A non-empty file is there when all its pieces are, and a count of 0 of
// 0 does not qualify. Everything else goes by the kExists flag and must also be selected, a test
// that non-empty files skip.
bool SyncFileEntry::ExistsOnDisk(bool parentRule) const {
  if (!IsCreated(parentRule)) return false;
  if (HasFlag(0, kIgnored) || HasFlag(0, kPendingDiskOperation)) return false;
  if (IsNonEmptyFile()) return totalPieces_ != 0 && totalPieces_ == havePieces_;
  if (!IsSelectedForDownload()) return false;
  return HasFlag(1, kExists);
}

// The whole-file test comes first because UpdateHavePieces drops the bitfield once the count is
// full. Bits run from the lowest up: piece 10 is bit 2 of byte 1. A piece past the end of the
// bitfield, or with no bitfield, is not held.
bool SyncFileEntry::HasPiece(uint32_t index, const ShareContext& share) const {
  if (ExistsOnDisk(true)) return true;
  const ByteVector bitfield = GetPieces(share);
  if (index / 8 >= bitfield.size()) return false;
  return (bitfield[index / 8] >> (index % 8) & 1) != 0;
}

// Looser than ExistsOnDisk: it looks at the counts alone, and a non-empty file with 0 of 0 pieces
// passes.
bool SyncFileEntry::HasAllPieces() const {
  if (IsNonEmptyFile()) return totalPieces_ == havePieces_;
  return totalPieces_ == 0;
}

// The piece size is not kept here, so it is worked out as the smallest power of two, at least
// 1024, that covers the size with totalPieces_ pieces. For 100000 bytes in 4 pieces, 25000 rounds
// up to 32768; with 3 held, 98304 bytes are done and 1696 remain.
uint64_t SyncFileEntry::GetRemainingBytesEstimate(const ShareContext& share) const {
  if (ExistsOnDisk(true) || !IsCreated(true) || !IsNonEmptyFile() || totalPieces_ == 0) return 0;
  uint64_t held = havePieces_;
  const ByteVector bitfield = GetPieces(share);
  // The bitfield overrules havePieces_ when there is one. Bits beyond totalPieces_ are padding and
  // are not counted.
  if (!bitfield.empty()) {
    held = 0;
    for (uint32_t piece = 0; piece < totalPieces_ && piece / 8 < bitfield.size(); ++piece) {
      held += (bitfield[piece / 8] >> (piece % 8)) & 1;
    }
  }
  // Counts that disagree with the size give 0, never a wrapped-around number.
  if (held >= totalPieces_) return 0;
  const uint64_t perPiece = size_ / totalPieces_ + (size_ % totalPieces_ != 0 ? 1 : 0);
  // std::bit_ceil has no valid result above 2^63, so such sizes get a coarse answer: all of it, or
  // nothing once a piece is held.
  if (perPiece > (uint64_t{1} << 63)) return held == 0 ? size_ : 0;
  const uint64_t pieceSize = std::bit_ceil(std::max<uint64_t>(perPiece, 1024));
  // Dividing first shows that the product below fits in 64 bits and does not pass the size.
  if (held > size_ / pieceSize) return 0;
  const uint64_t done = held * pieceSize;
  return done >= size_ ? 0 : size_ - done;
}

// Looks at the entry's own state and its direct parent; a deleted folder further up is not noticed
// here.
bool SyncFileEntry::IsSyncable() const {
  if (GetState() != kStateCreated || !IsSelectedForDownload() || HasFlag(0, kInvalidated) ||
      IsIgnored()) {
    return false;
  }
  if (GetType() == kTypeStream) return true;
  const SyncFileEntry* parent = GetParent();
  return parent == nullptr || parent->IsFolder();
}

// An entry that has a hash does not wait. Without one, either the flag says so, or part 19 is
// present, the owner is forced to hash the file and neither of the settings that prefer the
// network is on.
bool SyncFileEntry::IsWaitingFullIndexFromRemote(const ShareContext& share) const {
  if (!IsHashEmpty()) return false;
  if (HasFlag(1, kWaitingFullIndexFromRemote)) return true;
  if (!HasExtraPart19()) return false;
  if (share.GetBoolSetting(TransferSettings::kPreferNetOverDiskOperations)) return false;
  if (share.GetBoolSetting(TransferSettings::kPreferNetOverDiskOperationsForced)) return false;
  return share.GetBoolSetting(TransferSettings::kTransferJobForceOwnerToHashFile);
}

namespace {

// Tests 1 to 5 of ShouldDownload: false when one of them rules the file out.
bool MayDownload(const SyncFileEntry& entry, const ShareContext& share) {
  if (!entry.IsInTree()) ASSERT_FAILED();
  if (!entry.IsNonEmptyFile() || entry.GetState() != SyncFileEntry::kStateCreated) return false;
  if (entry.HasFlag(0, SyncFileEntry::kInvalidated) || entry.IsIgnored() ||
      entry.HasFlag(0, SyncFileEntry::kForceUpdate) ||
      entry.HasFlag(1, SyncFileEntry::kIgnoredModified) || !entry.IsSelectedForDownload()) {
    return false;
  }
  // 0 of 0 pieces is no complete file and passes on to the next test.
  if (entry.GetTotalPieces() != 0 && entry.GetTotalPieces() == entry.GetHavePieces()) return false;
  // While the share needs full file info, system placeholders alone are let through.
  return !share.needsFullFileInfo || entry.IsSystemPlaceholder();
}

}  // namespace

// The order goes from the entry's own fields to the settings and then to the parent. Just the
// direct parent is searched for, but its presence is judged with the parent rule, and its errors
// do not count.
bool SyncFileEntry::ShouldDownload(const ShareContext& share) const {
  if (!MayDownload(*this, share)) return false;
  if (IsWaitingFullIndexFromRemote(share)) return false;
  return FindUnavailableAncestor(false, false) == nullptr;
}

// Takes the opposite view from ShouldDownload on one point: a file waiting for its index is
// awaiting data, though it must not be downloaded yet. It also wants fewer pieces held than there
// are, so 0 of 0 is not awaiting.
bool SyncFileEntry::IsAwaitingData(const ShareContext& share) const {
  if (GetType() != kTypeFile) return false;
  if (IsWaitingFullIndexFromRemote(share)) return true;
  if (!MayDownload(*this, share) || FindUnavailableAncestor(false, false) != nullptr) return false;
  return havePieces_ < totalPieces_;
}

// Returns the nearest ancestor that stands in the way, or null when none does or the entry is
// detached.
const SyncFileEntry* SyncFileEntry::FindUnavailableAncestor(bool recursive,
                                                            bool checkErrors) const {
  if (!IsInTree()) {
    ASSERT_FAILED();
    return nullptr;
  }
  for (const SyncFileEntry* parent = GetParent(); parent != nullptr; parent = parent->GetParent()) {
    // The parent rule is switched on exactly when the loop stops after one parent, so that the
    // levels above still have a say. In a recursive search each ancestor is visited anyway and is
    // judged by itself.
    const bool blocks = !parent->ExistsOnDisk(!recursive) || parent->HasFlag(0, kInvalidated) ||
                        (parent->IsFolder() && parent->HasFlag(0, kPendingDiskOperation)) ||
                        (checkErrors && parent->HasFSError());
    if (blocks) return parent;
    if (!recursive) break;
  }
  return nullptr;
}

// Type and state are checked on this entry, not on the other, so swapping the two can change the
// answer. Two missing hashes are not equal.
bool SyncFileEntry::HasSameHash(const SyncFileEntry& other) const {
  if (GetType() != kTypeFile || GetState() != kStateCreated) return false;
  const auto [hash, length] = GetHash();
  const auto [otherHash, otherLength] = other.GetHash();
  return length != 0 && length == otherLength && std::memcmp(hash, otherHash, length) == 0;
}

// Compares stored metadata only: name, hash, flags and held pieces are left out. The ACL ids may
// come in different order, so 1,2 matches 2,1.
bool SyncFileEntry::IsSameMeta(const SyncFileEntry& other) const {
  constexpr uint32_t kCompared = kWriteTimesMask | kStateMask | kTypeMask;
  if (otime_ != other.otime_ || owner_ != other.owner_ || perm_ != other.perm_ ||
      totalPieces_ != other.totalPieces_ || size_ != other.size_ || time_ != other.time_ ||
      mtime_ != other.mtime_ || ctime_ != other.ctime_ ||
      (bits_ & kCompared) != (other.bits_ & kCompared)) {
    return false;
  }
  const std::vector<uint32_t> mine = GetAclIds();
  const std::vector<uint32_t> theirs = other.GetAclIds();
  if (mine.size() != theirs.size()) return false;
  for (uint32_t id : mine) {
    if (std::find(theirs.begin(), theirs.end(), id) == theirs.end()) return false;
  }
  return true;
}

// Marks the entry modified just when the bit really changes, so setting it again has no effect.
void SyncFileEntry::SetFlagModified(size_t index, uint8_t bit, bool value) {
  if (HasFlag(index, bit) == value) return;
  SetFlag(index, bit, value);
  SetModified(true);
}

void SyncFileEntry::SetCreatedByAttempt(bool value) {
  // Done before the early return, so that clearing the mark drops a recorded identity even if the
  // bit was already clear.
  if (!value && Extra().Has(ExtraPart::AttemptLeftover)) Extra().Remove(ExtraPart::AttemptLeftover);
  if (IsCreatedByAttempt() == value) return;
  bits_ = value ? (bits_ | kCreatedByAttemptBit) : (bits_ & ~kCreatedByAttemptBit);
  SetModified(true);
}

namespace {

// Bytes 0 to 7 hold the size, 8 to 11 the version and 12 to 15 the place. SameLeftover depends on
// these offsets.
constexpr size_t kLeftoverIdentitySize = 16;

// The identity of a leftover no look has seen since its write ended (a
// record read back without one: the write was cut by a stop or a kill, or
// written by an agent that kept none; a look at the job's end that failed).
// No file has it (its size would be -1); the first look fixes it.
constexpr std::array<uint8_t, kLeftoverIdentitySize> kUnseenLeftover = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Set in the stored size of an identity whose fingerprint also holds the
// nanoseconds of the modification time and the change time; one without it
// (an earlier run's) is compared in its own form. No file is this large.
constexpr int64_t kFineIdentityBit = int64_t{1} << 62;

// The size; 32 bits of a CRC-64 over the modification time and the ETag
// (with the local disk's nanoseconds and change time in the fine form); 32
// bits of one over the inode (or the store's file id where it has no
// inodes), zero when the look gave neither. A write of the file changes at
// least one of them on every store. All zero stands for no identity.
std::array<uint8_t, kLeftoverIdentitySize> LeftoverIdentity(const SyncFileInfo& info,
                                                            bool fine = true) {
  std::array<uint8_t, kLeftoverIdentitySize> identity{};
  // A look without a path, with an error or at a missing file returns all zeros, which callers
  // take as no identity.
  if (!info.HasPath() || info.GetError().IsError() || !info.Exists()) return identity;
  int64_t size = info.GetSize();
  const int64_t mtime = info.GetMTime();
  const std::string& etag = info.GetEtag();
  uint64_t crc = Crc64::Update(Crc64::kInitial, &mtime, sizeof(mtime));
  crc = Crc64::Update(crc, etag.data(), etag.size());
  // Passing fine as false gives the older form, needed to compare with a record made in it.
  // Without a native stat the result is in that form anyway, and the bit stays unset.
  if (const struct stat* native = info.GetNativeStat(); fine && native != nullptr) {
    const int64_t times[3] = {native->st_mtim.tv_nsec, native->st_ctim.tv_sec,
                              native->st_ctim.tv_nsec};
    crc = Crc64::Update(crc, times, sizeof(times));
    size |= kFineIdentityBit;
  }
  // Folds the upper half of the CRC into the lower one, so all 64 bits count towards the 32 kept.
  auto version = static_cast<uint32_t>(crc ^ (crc >> 32));
  // A file of any size with this fingerprint is no "none".
  if (version == 0) version = 1;
  uint64_t place = 0;
  const SyncFileId id = info.GetFileId();
  if (const struct stat* native = info.GetNativeStat()) {
    const uint64_t inode = native->st_ino;
    place = Crc64::Update(Crc64::kInitial, &inode, sizeof(inode));
  } else if (id.IsValid()) {
    place = Crc64::Update(Crc64::kInitial, &id.id_high, sizeof(id.id_high));
    place = Crc64::Update(place, &id.id_low, sizeof(id.id_low));
  }
  auto where = static_cast<uint32_t>(place ^ (place >> 32));
  // Zero tells SameLeftover that the place is unknown, so a known place that happens to fold to
  // zero is moved to 1.
  if (where == 0 && place != 0) where = 1;
  std::memcpy(identity.data(), &size, sizeof(size));
  std::memcpy(identity.data() + 8, &version, sizeof(version));
  std::memcpy(identity.data() + 12, &where, sizeof(where));
  return identity;
}

// The same file: size and version equal, and the place too where both
// looks gave one (a look may come without the file id).
bool SameLeftover(const uint8_t* recorded, const std::array<uint8_t, kLeftoverIdentitySize>& seen) {
  // The first 12 bytes are size and version side by side. The size carries the form bit too, so a
  // fine and a coarse identity do not match.
  if (std::memcmp(recorded, seen.data(), 12) != 0) return false;
  uint32_t a;
  uint32_t b;
  std::memcpy(&a, recorded + 12, sizeof(a));
  std::memcpy(&b, seen.data() + 12, sizeof(b));
  return a == 0 || b == 0 || a == b;
}

}  // namespace

// Sets the mark, then stores what the look found. A look that found nothing stores the unseen
// value; no look at all removes the identity, so the mark covers whatever file is there.
void SyncFileEntry::RecordAttemptsLeftover(const SyncFileInfo& info) {
  SetCreatedByAttempt(true);
  const std::array<uint8_t, kLeftoverIdentitySize> identity = LeftoverIdentity(info);
  const std::array<uint8_t, kLeftoverIdentitySize> none{};
  if (identity == none) {
    // A look after the write that gave nothing: the next one fixes it. No
    // look (the write is under way): it covers whatever is there.
    if (info.HasPath()) {
      MarkAttemptsLeftoverUnseen();
    } else if (Extra().Has(ExtraPart::AttemptLeftover)) {
      Extra().Remove(ExtraPart::AttemptLeftover);
    }
    return;
  }
  const uint8_t* recorded = Extra().Get(ExtraPart::AttemptLeftover);
  // An identical identity is left as it is, which spares rewriting the part.
  if (recorded != nullptr && std::memcmp(recorded, identity.data(), identity.size()) == 0) return;
  Extra().Set(ExtraPart::AttemptLeftover, identity.data(), identity.size(), identity.size());
}

// False both without a record and with the unseen value, which takes up the same part but
// describes no file.
bool SyncFileEntry::HasAttemptsLeftoverIdentity() const {
  const uint8_t* recorded = Extra().Get(ExtraPart::AttemptLeftover);
  return recorded != nullptr &&
         std::memcmp(recorded, kUnseenLeftover.data(), kUnseenLeftover.size()) != 0;
}

void SyncFileEntry::MarkAttemptsLeftoverUnseen() {
  SetCreatedByAttempt(true);
  Extra().Set(ExtraPart::AttemptLeftover, kUnseenLeftover.data(), kUnseenLeftover.size(),
              kUnseenLeftover.size());
}

// The mark itself is needed too: an unseen value without it means nothing.
bool SyncFileEntry::IsAttemptsLeftoverUnseen() const {
  const uint8_t* recorded = Extra().Get(ExtraPart::AttemptLeftover);
  return IsCreatedByAttempt() && recorded != nullptr &&
         std::memcmp(recorded, kUnseenLeftover.data(), kUnseenLeftover.size()) == 0;
}

// Takes the mark with its identity bytes as they are, the unseen value included, so that
// SetAttemptMark can put the same state on an entry. The bytes mean something only if hasIdentity
// is set.
SyncFileEntry::AttemptMark SyncFileEntry::GetAttemptMark() const {
  AttemptMark mark;
  mark.marked = IsCreatedByAttempt();
  const uint8_t* identity = Extra().Get(ExtraPart::AttemptLeftover);
  mark.hasIdentity = identity != nullptr;
  if (identity != nullptr) std::memcpy(mark.identity, identity, sizeof(mark.identity));
  return mark;
}

void SyncFileEntry::SetAttemptMark(const AttemptMark& mark) {
  SetCreatedByAttempt(mark.marked);
  // Clearing the mark has already removed the identity, so nothing is left to do.
  if (!mark.marked) return;
  if (!mark.hasIdentity) {
    // An identity from before must go, or the mark would cover that one file instead of whatever
    // is there.
    if (Extra().Has(ExtraPart::AttemptLeftover)) Extra().Remove(ExtraPart::AttemptLeftover);
    return;
  }
  static_assert(sizeof(mark.identity) == kLeftoverIdentitySize);
  Extra().Set(ExtraPart::AttemptLeftover, mark.identity, sizeof(mark.identity),
              sizeof(mark.identity));
}

// Without an identity, or with one not yet seen, the mark alone decides and the file on disk is
// not compared.
bool SyncFileEntry::IsAttemptsLeftover(const SyncFileInfo& info) const {
  if (!IsCreatedByAttempt()) return false;
  const uint8_t* recorded = Extra().Get(ExtraPart::AttemptLeftover);
  if (recorded == nullptr || IsAttemptsLeftoverUnseen()) return true;
  // The stored size tells which form the record has, and the look is turned into the same one. A
  // missing file gives a version of 0, while LeftoverIdentity gives a found file at least 1, so
  // the two do not match.
  int64_t size = 0;
  std::memcpy(&size, recorded, sizeof(size));
  return SameLeftover(recorded, LeftoverIdentity(info, (size & kFineIdentityBit) != 0));
}

// The entry's other flag, read by IsAlwaysSelectedSelf, counts just when the caller asks for it
// with inherit.
bool SyncFileEntry::IsAlwaysSelectedForDownload(bool inherit) const {
  return HasFlag(0, kAlwaysSelectedForDownload) || (inherit && IsAlwaysSelectedSelf());
}

// Copies the two flags one by one; asking IsAlwaysSelectedForDownload with inherit would merge
// them into one answer.
void SyncFileEntry::CopyAlwaysSelectedFrom(const SyncFileEntry& other) {
  SetAlwaysSelectedForDownload(other.HasFlag(0, kAlwaysSelectedForDownload));
  SetAlwaysSelectedSelf(other.IsAlwaysSelectedSelf());
}

void SyncFileEntry::SetIgnored(bool value) {
  if (IsIgnored() != value) {
    // An entry without pieces has no count to show that it is missing on disk, so it is marked as
    // waiting for a disk operation, and ExistsOnDisk says no until that flag is cleared. The tests
    // run before the ignored flag changes.
    if (!value && !IsNonEmptyFile() && IsCreated(true)) flags_[0] |= kPendingDiskOperation;
    SetModified(true);
  }
  SetFlag(0, kIgnored, value);
  MarkPiecesHashStale();
}

// Does not mark the entry modified; a change just makes the pieces hash stale.
void SyncFileEntry::SetPendingFSEvent(bool value) {
  if (HasFlag(2, kPendingFSEvent) == value) return;
  SetFlag(2, kPendingFSEvent, value);
  MarkPiecesHashStale();
}

bool SyncFileEntry::IsUnpopulatedPlaceholder() const {
  return IsSystemPlaceholder() && GetType() == kTypeFile && !ExistsOnDisk(true);
}

void SyncFileEntry::SetDehydrated(bool value) {
  // Setting the flag is refused for folders, empty files and the like. Clearing goes through for
  // them too, so a leftover flag can be removed.
  if (value && !IsNonEmptyFile()) return;
  SetFlagModified(3, kDehydrated, value);
}

void SyncFileEntry::SetWaitingFullIndexFromRemote(bool value) {
  if (HasFlag(1, kWaitingFullIndexFromRemote) == value) return;
  SetFlag(1, kWaitingFullIndexFromRemote, value);
  // Here the tree hash goes stale, not the pieces hash as with the selection and ignored flags.
  MarkTreeHashStale();
}

// One bit serves two purposes: on a folder it means the scan is pending, on a non-empty file that
// the torrent is active. The type checks in these four methods keep the two apart and must stay.
bool SyncFileEntry::IsFolderScanCompleted() const {
  return IsFolder() && !HasFlag(1, kScanPendingOrTorrentActive);
}

void SyncFileEntry::SetFolderScanCompleted(bool value) {
  // The stored bit says "pending", so completed is written inverted. Other types are left alone,
  // since for a non-empty file the same bit would switch the torrent state.
  if (IsFolder()) SetFlag(1, kScanPendingOrTorrentActive, !value);
}

bool SyncFileEntry::IsTorrentActive() const {
  return IsNonEmptyFile() && HasFlag(1, kScanPendingOrTorrentActive);
}

void SyncFileEntry::SetTorrentActive(bool value) {
  if (IsNonEmptyFile()) SetFlag(1, kScanPendingOrTorrentActive, value);
}

// 0 is not a folder or not on disk, 1 a folder with kFolderExists set, 2 one that is there without
// it.
uint32_t SyncFileEntry::GetFolderExistenceKind(bool parentRule) const {
  if (!IsFolder() || !ExistsOnDisk(parentRule)) return 0;
  return HasFlag(3, kFolderExists) ? 1 : 2;
}

bool SyncFileEntry::IsRootAclEntry() const {
  // Type and name must both match, so an ordinary file with this name is not mistaken for the
  // entry.
  return GetType() == kTypeSymlink && GetNameView() == "root_acl_entry";
}

void SyncFileEntry::SetSelectedForDownload(bool value) {
  if (IsSelectedForDownload() == value) return;
  SetModified(true);
  SetFlag(0, kSelectedForDownload, value);
  MarkPiecesHashStale();
}

// The bare setter: it does not mark the entry modified and does not touch the bitfield, which is
// left to the caller. A full count also resets the extra time to -1. The parent learns that it has
// children with pieces, but a count of 0 does not take that back.
void SyncFileEntry::SetHavePieces(uint32_t count) {
  MarkPiecesHashStale();
  havePieces_ = count;
  if (count == totalPieces_) SetExtraTime(-1);
  SyncFileEntry* parent = GetParentRaw();
  if (parent != nullptr && count != 0) parent->SetChildrenHavePieces(true);
}

bool SyncFileEntry::UpdateHavePieces(uint32_t count, const ByteVector* bitfield,
                                     const ShareContext& share, bool force, bool log) {
  // Pieces can be claimed just for a created and selected entry. A count of 0 gets past this test,
  // so pieces can be dropped in whatever state the entry is.
  if (count != 0 && !(IsCreated(true) && IsSelectedForDownload())) {
    const PathFmt path = GetFullPathFmt();
    LogDebug(LogCategory::kFiles,
             "FC[%R]: Won't update pieces to (%z) for file %O, state: %d, selected: %d",
             &share.logTag, uint64_t{count}, static_cast<const StringSerializable*>(&path),
             static_cast<int>(GetState()), IsSelectedForDownload() ? 1 : 0);
    return false;
  }
  // Force lets an unchanged count through, for instance when the same number of pieces comes with
  // a different bitfield.
  if (count == havePieces_ && !force) return false;
  if (IsInTree() && log) {
    const PathFmt path = GetFullPathFmt();
    LogDebug(LogCategory::kFiles, "FC[%R]: Update have pieces for entry %O, was: %u, now: %z",
             &share.logTag, static_cast<const StringSerializable*>(&path), havePieces_,
             uint64_t{count});
  }
  SetHavePieces(count);
  SetModified(true);
  // A partial count needs the bitfield to say which pieces they are. It is copied and brought to
  // the length for totalPieces_, with zeros added at the end.
  if (count < totalPieces_ && count != 0) {
    if (bitfield != nullptr) {
      ByteVector stored = *bitfield;
      stored.resize(PiecesStorage::BitfieldLength(totalPieces_), 0);
      if (share.pieces != nullptr) share.pieces->SetPieces(*this, stored);
      return true;
    }
    // A partial count without a bitfield is expected from detached entries alone; in a tree it
    // trips the assertion.
    if (IsInTree()) ASSERT_FAILED();
    return true;
  }
  // With no pieces or all of them the count says everything, so the stored bitfield is dropped. An
  // entry whose inode_ is 0 has none, as in GetPieces.
  if (share.pieces != nullptr && inode_ != 0) share.pieces->RemovePieces(*this);
  return true;
}

void SyncFileEntry::FinishDownload(const ShareContext& share) {
  const PathFmt path = GetFullPathFmt();
  LogDebug(LogCategory::kFiles, "FC[%R]: Finished downloading file %O", &share.logTag,
           static_cast<const StringSerializable*>(&path));
  if (havePieces_ != totalPieces_) SetHavePieces(totalPieces_);
  // Marks the entry modified even when the count was already full.
  SetModified(true);
}

void SyncFileEntry::SetExistsOnDisk(bool exists, uint32_t folderKind, const ShareContext& share) {
  if (IsNonEmptyFile()) {
    // A non-empty file has no presence flag of its own here: being there means holding all pieces,
    // being gone means none. UpdateHavePieces may refuse the full count if the file is deleted or
    // not selected.
    UpdateHavePieces(exists ? totalPieces_ : 0, nullptr, share, false, true);
    return;
  }
  SetFlagModified(1, kExists, exists);
  // The kind of folder is recorded just where the bridge has no folders of its own; elsewhere
  // kFolderExists is left as it was.
  if (IsFolder() && exists && !share.BridgeSupportsFolders()) {
    SetFlagModified(3, kFolderExists, folderKind == 1);
  }
}

// Gives up all pieces, since the content on disk is no longer the entry's, and sets the flag that
// makes MayDownload refuse it, so the local change is not overwritten by a download. A second call
// does nothing.
void SyncFileEntry::MarkIgnoredModified(const ShareContext& share) {
  if (HasFlag(1, kIgnoredModified)) return;
  UpdateHavePieces(0, nullptr, share, false, true);
  SetFlag(1, kIgnoredModified, true);
  SetModified(true);
  MarkPiecesHashStale();
}

// Returns a copy, so the caller's bytes stay as they are when the storage changes. Empty means no
// storage, no inode or no record.
ByteVector SyncFileEntry::GetPieces(const ShareContext& share) const {
  if (share.pieces == nullptr || inode_ == 0) return ByteVector();
  const auto [bytes, length] = share.pieces->GetPieces(*this);
  return bytes != nullptr ? ByteVector(bytes, length) : ByteVector();
}

FileEntryFSError SyncFileEntry::MakeFSError(uint32_t kind, const ShareContext& share,
                                            const ErrorInfo& error) {
  // An id of -1 means no error text is stored. The kind is kept even then, so a failure without
  // details, or without an error storage, still leaves a record.
  FileEntryFSError record{kind, -1};
  if (error.IsError() && share.errors != nullptr) record.id = share.errors->AddError(error).first;
  return record;
}

// Wants the exact kind, soft bit included. Without a match it returns a default record.
FileEntryFSError SyncFileEntry::FindFSError(uint32_t kind) const {
  for (const FileEntryFSError& record : GetFSErrorsVector()) {
    if (record.kind == kind) return record;
  }
  return {};
}

// Records with the soft bit do not count here, while HasFSErrorOfKind with kind 0 counts them too.
bool SyncFileEntry::HasFSError() const {
  for (const FileEntryFSError& record : GetFSErrorsVector()) {
    if ((record.kind & FileEntryFSError::kSoftBit) == 0) return true;
  }
  return false;
}

bool SyncFileEntry::HasFSErrorOfKind(uint32_t kind) const {
  const std::vector<FileEntryFSError> records = GetFSErrorsVector();
  if (kind == 0) return !records.empty();
  for (const FileEntryFSError& record : records) {
    if (record.kind == kind) return true;
  }
  return false;
}

void SyncFileEntry::CopyFSErrorsFrom(const SyncFileEntry& other) {
  const auto [data, length] = other.Extra().GetView(ExtraPart::FSErrors);
  SetPartOrRemove(ExtraPart::FSErrors, data, length, false);
}

// Permission denied gives 2 and a locked file 1; for all else the caller chooses the kind.
uint32_t SyncFileEntry::LockErrorKindFromErrno(int32_t systemError, uint32_t otherKind) {
  if (systemError == EACCES) return 2;
  if (systemError == kLockedSystemError) return 1;
  return otherKind;
}

// Turns a bit mask into records without stored error text. A folder with bits 7 gives kind 12 for
// the lowest two together and then kind 3, while a file with 7 gives 1, 2 and 3.
std::vector<FileEntryFSError> SyncFileEntry::LegacyErrorBitsToRecords(uint32_t type,
                                                                      uint32_t bits) {
  std::vector<FileEntryFSError> records;
  if (type == kTypeFolder && (bits & 3u) == 3u) {
    records.push_back({12, -1});
    // Clears the pair, so the loop does not report it a second time as kinds 1 and 2.
    bits &= ~3u;
  }
  for (uint32_t kind = 1; kind <= 10; ++kind) {
    if ((bits & (1u << (kind - 1))) != 0) records.push_back({kind, -1});
  }
  // The last two bits break the rule of the loop, where a bit's position plus one is the kind.
  if ((bits & (1u << 10)) != 0) records.push_back({0x80000001u, -1});
  if ((bits & (1u << 11)) != 0) records.push_back({11, -1});
  return records;
}

// Owner 0 settles it at once. Then come the owner's membership in the cluster and, last, the key
// in the rename info. When the cluster is of its own index only, both membership lookups are
// skipped, and apart from owner 0 just the agent's own key counts.
bool SyncFileEntry::IsRenamedByMe(const ShareContext& share) const {
  const bool ownIndexOnly = share.IsClusterOfOwnIndexOnly();
  if (owner_ == 0) return true;
  if (!ownIndexOnly && share.peerIds != nullptr && share.peerIds->IsClusterMemberByIndex(owner_))
    return true;
  if (!Extra().Has(ExtraPart::RenameInfo)) return false;
  const uint64_t key = GetRenameInfo().first;
  if (key == share.agentKey) return true;
  return !ownIndexOnly && share.peerIds != nullptr && share.peerIds->IsClusterMemberByShortId(key);
}

// The presence test matters for a key of 0: an entry without rename info matches no key.
bool SyncFileEntry::IsRenamedBy(uint64_t key) const {
  return Extra().Has(ExtraPart::RenameInfo) && GetRenameInfo().first == key;
}

namespace {

uint32_t TimeErrorKind(int32_t systemError) {
  // Kind 5 stands for a failed time change that is neither a permission nor a lock problem.
  return SyncFileEntry::LockErrorKindFromErrno(systemError, 5);
}

}  // namespace

// Takes over the times the disk has now. A default record means success; on failure the stored
// times stay as they were.
FileEntryFSError SyncFileEntry::ReadTimesFromDisk(const ShareContext& share,
                                                  const std::string& path) {
  const SyncFileInfo info = share.bridge != nullptr ? share.bridge->CreateFileInfo(path)
                                                    : SyncFileInfo::CreateLocal(path);
  if (info.GetError().IsError()) {
    // Unlike TimeErrorKind, whatever is not a lock becomes kind 2 here.
    const uint32_t kind = info.GetError().system_error == kLockedSystemError ? 1 : 2;
    return MakeFSError(kind, share, info.GetError());
  }
  StoreRemoteTimes(info);
  SetModified(true);
  return {};
}

// Leaves marking the entry modified to the callers.
void SyncFileEntry::StoreRemoteTimes(const SyncFileInfo& info) {
  SetRemoteMTime(info.GetMTime());
  SetRemoteCTime(info.GetCreationTime());
}

// Creates the handle if the caller has none and leaves it in the caller's pointer for further use.
// If the times can't be set, the setting decides: either the failure is returned, or the times the
// disk really has are stored with the entry and the call counts as a success.
FileEntryFSError SyncFileEntry::ApplyFileTimes(std::shared_ptr<SyncHandle>& handle,
                                               const std::string& path, int64_t modificationTime,
                                               int64_t creationTime, const ShareContext& share) {
  if (handle == nullptr) {
    handle = share.bridge != nullptr ? share.bridge->CreateHandle(path, GetType())
                                     : FSBridgeImplBase::CreateLocalHandle(path, GetType());
  }
  if (handle == nullptr) return {5, -1};
  if (handle->SetFileTimes(modificationTime, creationTime, nullptr)) {
    // The disk now has the wanted times, so the separate remote ones are reset to -1.
    SetRemoteMTime(-1);
    SetRemoteCTime(-1);
    return {};
  }
  // Refers to the handle's own error, which is still read in the last log line, so the handle must
  // not be used for other work in between.
  const ErrorInfo& error = handle->GetLastError();
  if (!CoreSettings().ignore_mtime_assign_errors.load(std::memory_order_relaxed)) {
    LogDebug(LogCategory::kFiles,
             "FC[%R]: SyncFileEntry: Failed to write attributes for file %s - %O", &share.logTag,
             handle->GetPath().c_str(), static_cast<const StringSerializable*>(&error));
    // A failure that brings no error of its own must still be reported, or it would look like
    // success.
    if (!error.IsError()) return {5, -1};
    return MakeFSError(TimeErrorKind(error.system_error), share, error);
  }
  const SyncFileInfo info = share.bridge != nullptr ? share.bridge->CreateFileInfo(path)
                                                    : SyncFileInfo::CreateLocal(path);
  if (info.GetError().IsError()) {
    LogMessage(LogCategory::kFiles,
               "FC[%R]: SyncFileEntry: Failed to get mtime/ctime for file %s - %O", &share.logTag,
               path.c_str(), static_cast<const StringSerializable*>(&info.GetError()));
    return MakeFSError(TimeErrorKind(info.GetError().system_error), share, info.GetError());
  }
  StoreRemoteTimes(info);
  SetModified(true);
  LogDebug(LogCategory::kFiles,
           "FC[%R]: SyncFileEntry: Can't change mtime/ctime to %t/%t, will use %t/%t - %O",
           &share.logTag, static_cast<uint64_t>(modificationTime),
           static_cast<uint64_t>(creationTime), static_cast<uint64_t>(GetRemoteMTime()),
           static_cast<uint64_t>(GetRemoteCTime()), static_cast<const StringSerializable*>(&error));
  return {};
}

// Gathers the parts to take from the source first and puts them in at the end with one Apply.
// Counts, the bitfield and flags are set on this entry directly.
void SyncFileEntry::CopyLocalState(const SyncFileEntry& source, const ShareContext& share) {
  FileEntryExtraBuilder builder;
  for (uint32_t part :
       {ExtraPart::PvHeader, ExtraPart::PvHash, ExtraPart::PvETag, ExtraPart::PvAclId,
        ExtraPart::PvFSMeta, ExtraPart::FileId, ExtraPart::RemoteMTime, ExtraPart::RemoteCTime,
        ExtraPart::FSErrors, ExtraPart::PvOTime}) {
    builder.Load(source, part);
  }
  if (source.IsNonEmptyFile() && share.pieces != nullptr && inode_ != 0) {
    std::pair<const uint8_t*, size_t> bitfield{nullptr, 0};
    // A source without an inode has no bitfield to look up; the null and 0 then clear this entry's
    // own.
    if (source.inode_ != 0) bitfield = share.pieces->GetPieces(source);
    // Length 0 removes this entry's bitfield.
    share.pieces->SetPieces(*this, bitfield.first, bitfield.second);
  }
  if (HasNameOnDisk() != source.HasNameOnDisk() ||
      (HasNameOnDisk() && GetNameOnDiskView() != source.GetNameOnDiskView())) {
    builder.Load(source, ExtraPart::NameOnDisk);
  }

  // This flag and the two further down are handled apart from kTaken, because a change in them
  // must also mark the entry modified or make a hash stale.
  if (IsSelectedForDownload() != source.IsSelectedForDownload()) {
    SetFlag(0, kSelectedForDownload, source.IsSelectedForDownload());
    SetModified(true);
    if (!NeedsPiecesHashRecalc()) SetNeedsPiecesHashRecalc(true);
  }
  // Pieces make sense for non-empty files alone, so from other sources the count is 0.
  const uint32_t have = source.IsNonEmptyFile() ? source.havePieces_ : 0;
  if (have != havePieces_) SetHavePieces(have);
  if (HasFlag(2, kSystemPlaceholder) != source.HasFlag(2, kSystemPlaceholder)) {
    SetFlag(2, kSystemPlaceholder, source.HasFlag(2, kSystemPlaceholder));
    SetModified(true);
  }
  if (HasFlag(1, kWaitingFullIndexFromRemote) != source.HasFlag(1, kWaitingFullIndexFromRemote)) {
    SetFlag(1, kWaitingFullIndexFromRemote, source.HasFlag(1, kWaitingFullIndexFromRemote));
    InvalidateTreeHash();
  }
  // One mask for each flag byte. Bits outside it keep this entry's value, among them the modified
  // and hash marks.
  static constexpr uint8_t kTaken[4] = {
      kInvalidated | kAlwaysSelectedForDownload | kIgnored | kPendingDiskOperation | kForceUpdate,
      kAlwaysSelectedSelf | kStreamInFile | kHasRemoteCopy | kExists,
      kSystemPlaceholderPopulated,
      kFolderExists,
  };
  // Keeps the own bits outside the mask and takes the source's inside it: own 1010, source 0101
  // and mask 0011 give 1001.
  for (size_t i = 0; i < 4; ++i)
    flags_[i] = (flags_[i] & ~kTaken[i]) | (source.flags_[i] & kTaken[i]);
  builder.Apply(*this);
}
