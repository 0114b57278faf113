/*
 * Builds a comparable snapshot of a file from two sides, the storage's report for a path and a
 * tree entry, and decides whether both describe the same version. IsSame turns the folder's
 * settings into compare options and hands over to IsSameVersion, which picks its rules by type and
 * leaves times to TimeAgrees. Unset values matter throughout: a missing creation time or file hash
 * counts as agreement, while operator== compares such fields literally. ACL ids are numbers from
 * the share's ACL table, so they compare only between versions built for the same share.
 */
#include "fs/PVInfo.h"

#include <cstring>
#include <map>
#include <memory>

#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileInfo.h"
#include "fs/acl/FSAcl.h"
#include "fs/storage/FSAclStorage.h"
#include "util/CompactTime.h"
#include "util/Sha1Digest.h"

namespace {

ByteVector LinkHash(std::string_view target) {
  return Sha1Digest(ByteVector(target.data(), target.size()));
}

// Whether other's time t2 agrees with this version's t1 under mode.
bool TimeAgrees(uint32_t mode, bool settable, int64_t t1, int64_t t2, int64_t tolerance) {
  // The 64-bit difference keeps its sign. With a tolerance of 2 and t1 = 100, mode 1 on a settable
  // storage refuses t2 = 97 (-3) but takes t2 = 500; mode 2 refuses both there, and without
  // settable times it takes 97 and refuses 500.
  const int64_t later = t2 - t1;  // > 0: the other is newer
  switch (mode) {
    case 1:
      return !settable || later >= -tolerance;
    case 2:
      return settable ? (later <= tolerance && later >= -tolerance) : later <= tolerance;
    case 3:
      return true;
    default:
      return later <= tolerance && later >= -tolerance;
  }
}

// Used for mtimes, because timesAgree compares an unset mtime too, whereas an unset ctime ends the
// comparison before it gets that far.
int64_t SignedTime(uint32_t value) {
  return ExtendUInt32Sentinel(value);
}

}  // namespace

// A path that does not exist gives the default version, type 0. For a plain file no content hash
// is filled in, so IsSameVersion then judges it by size, times, ACL and metadata.
PVInfo PVInfo::FromFileInfo(const SyncFileInfo& info, const ShareContext& share) {
  PVInfo version;
  if (!info.Exists()) return version;
  version.mtime = ClampToUInt32(info.GetMTime());
  if (info.GetCreationTime() >= 0) version.ctime = ClampToUInt32(info.GetCreationTime());
  version.size = info.GetSize();
  version.type = info.GetEntryType();
  // The shift by 2 puts the placeholder answer on kPlaceholder (1 << 2 = 0x4). This assigns all
  // flags at once, so the folder state in the top two bits has to be set afterwards.
  version.flags = kOwnCopy | (share.BridgeSupportsSetFileTimes() ? kTimesSettable : 0) |
                  ((info.IsUnpopulatedPlaceholder() ? 1u : 0u) << 2);
  version.SetFolderState(info.GetFolderState());
  if (share.IsETagsEnabled()) version.text = info.GetEtag();
  if (version.type == SyncFileInfo::kTypeSymlink) {
    version.hash = LinkHash(info.GetLinkTarget());
    // Gives the link the size its target has when stored as an object, which the
    // symlink-against-file case of IsSameVersion relies on.
    if (share.BridgeSupportsETags()) version.size = info.GetLinkTarget().size();
  }
  if (share.GetPosixAclMode() != 0 && info.Exists()) {
    // The first ACL that can apply under the share's mode wins; the rest are ignored, as in
    // FromEntry, so that both sides choose by the same rule.
    for (const auto& [kind, acl] : FSAcl::LoadForPath(info, share, false)) {
      if (acl->CanApply(share.GetPosixAclMode())) {
        version.SetAclId(*acl, share);
        break;
      }
    }
  }
  version.fsMeta = info.GetFSMeta().GetAttributes(share);
  return version;
}

// Without force, a version already stored in the entry is returned as it is, and
// placeholderOverride has no effect on it. With force, the version is rebuilt from the entry's
// fields and keeps its type even when nothing is on disk.
PVInfo PVInfo::FromEntry(const SyncFileEntry& entry, const ShareContext& share, bool force,
                         std::optional<bool> placeholderOverride) {
  if (!force && entry.HasExtraPart19()) return entry.GetPVInfo();
  PVInfo version;
  version.type = entry.GetType();
  version.size = entry.GetSize();
  version.mtime = ClampToUInt32(entry.GetEffectiveMTime());
  version.ctime = ClampToUInt32(entry.GetEffectiveCTime());
  if (version.type == SyncFileEntry::kTypeSymlink) {
    version.hash = LinkHash(entry.GetLinkTarget());
    if (share.BridgeSupportsETags()) version.size = entry.GetLinkTarget().size();
  } else {
    version.hash = entry.GetHashVector();
  }
  version.text = std::string(entry.GetETag());
  if (share.acls != nullptr) {
    for (uint32_t id : entry.GetAclIds()) {
      const FSAclBase* acl = share.acls->GetAcl(id);
      if (acl != nullptr && acl->CanApply(share.GetPosixAclMode())) {
        version.aclId = static_cast<int32_t>(id);
        break;
      }
    }
  }
  const bool placeholder = placeholderOverride.value_or(entry.IsSystemPlaceholder());
  version.flags = (entry.HasLocalOwner() ? kOwnCopy : 0) |
                  (entry.CanWriteFileTimes() ? kTimesSettable : 0) |
                  (placeholder ? kPlaceholder : 0);
  const bool exists = entry.ExistsOnDisk(true);
  if (!force && !exists) {
    if (placeholder) {
      version.flags |= kPartlyPopulated;
    } else {
      // Type 0 matches what FromFileInfo gives for a missing path. Size, times and hash stay
      // filled in, so operator== can still tell this version from a default one.
      version.type = 0;
    }
    return version;
  }
  if (entry.IsRenamedByMe(share)) {
    const auto [key, renameOtime] = entry.GetRenameInfo();
    // Another agent's rename key, or a rename time of 0, falls back to the entry's own time.
    // Entries this agent did not rename keep ot at 0.
    version.ot = key == share.agentKey && renameOtime != 0 ? renameOtime : entry.GetOTime();
  }
  if (exists) {
    if (entry.IsFolder())
      version.SetFolderState(entry.HasFlag(3, SyncFileEntry::kFolderExists) ? 1 : 2);
  } else if (entry.IsFolder() && !share.BridgeSupportsFolders()) {
    version.SetFolderState(1);
  }
  if (placeholder) version.flags &= ~kPartlyPopulated;
  if (share.BridgeSupportsFSMeta() && version.type != 0 &&
      version.type != SyncFileEntry::kTypeStream) {
    // Metadata cannot be derived from the other fields, so even a forced rebuild takes it from the
    // stored version.
    version.fsMeta = entry.GetPVInfo().fsMeta;
  }
  return version;
}

// Not symmetric: whether times are settable is read from this side, a newer time means newer on
// the other side, and a symlink may match a file but not the reverse.
bool PVInfo::IsSameVersion(const PVInfo& other, const ShareContext& share,
                           const CompareOptions& options) const {
  const bool compareMeta = options.compareFSMeta && fsMeta && other.fsMeta;
  const bool metaDiffers = compareMeta && !fsMeta->Equals(*other.fsMeta, false);
  const bool placeholderDiffers =
      share.comparePlaceholders && ((flags ^ other.flags) & kPlaceholder) != 0;
  auto timesAgree = [&](bool mtimes) {
    const int64_t tolerance = share.GetMtimeResolution();
    const bool settable = (flags & kTimesSettable) != 0;
    if (mtimes && !TimeAgrees(options.mtimeMode, settable, SignedTime(mtime),
                              SignedTime(other.mtime), tolerance)) {
      return false;
    }
    if (ctime == kNoTime || other.ctime == kNoTime) return true;
    return TimeAgrees(options.ctimeMode, settable, ctime, other.ctime, tolerance);
  };

  if (type == SyncFileEntry::kTypeSymlink && other.type == SyncFileEntry::kTypeFile) {
    // A storage that keeps symlinks as plain objects.
    if (other.fsMeta || !share.BridgeSupportsETags()) return false;
    // The target's hash is not compared here; a target of 6 bytes matches a 6-byte object whose
    // times agree.
    return size == other.size && timesAgree(true);
  }
  if (type != other.type) return false;
  switch (type) {
    case SyncFileEntry::kTypeUnknown:
      return true;
    case SyncFileEntry::kTypeFile:
      if (aclId != other.aclId || size != other.size || placeholderDiffers) return false;
      // How far a placeholder is populated counts only when this side is one.
      if ((flags & kPlaceholder) != 0 && ((flags ^ other.flags) & kPartlyPopulated) != 0) {
        return false;
      }
      // A hash missing on either side is no difference; streams below are stricter and need equal
      // hashes.
      if (!hash.empty() && !other.hash.empty() && hash != other.hash) return false;
      if (metaDiffers) return false;
      return timesAgree(true);
    case SyncFileEntry::kTypeFolder:
      if (placeholderDiffers) return false;
      // State 0 means not known and matches either other state. Where the storage has real folders
      // the state is not compared.
      if (options.compareFolderState && !share.BridgeSupportsFolders() && GetFolderState() != 0 &&
          other.GetFolderState() != 0 && GetFolderState() != other.GetFolderState()) {
        return false;
      }
      if (aclId != other.aclId) return false;
      if (metaDiffers) return false;
      return timesAgree(false);
    case SyncFileEntry::kTypeSymlink:
      if (placeholderDiffers || metaDiffers) return false;
      return hash == other.hash;
    case SyncFileEntry::kTypeEmpty:
      if (aclId != other.aclId || placeholderDiffers) return false;
      if (metaDiffers) return false;
      return timesAgree(true);
    case SyncFileEntry::kTypeStream:
      return size == other.size && hash == other.hash;
    default:
      // Types beyond these come from peers and files on disk: never the same.
      return false;
  }
}

// Lenient keeps mode 3 and turns the others into 0, the two-sided check within the tolerance;
// folder state and metadata are then left out.
bool PVInfo::IsSame(const PVInfo& other, const ShareContext& share, bool lenient) const {
  CompareOptions options;
  options.mtimeMode = share.GetExactTimestampsMode();
  options.ctimeMode = share.GetExactCtimeTimestampsMode();
  if (lenient) {
    options.mtimeMode = options.mtimeMode == 3 ? 3 : 0;
    options.ctimeMode = options.ctimeMode == 3 ? 3 : 0;
  } else {
    options.compareFolderState = true;
    options.compareFSMeta = true;
  }
  return IsSameVersion(other, share, options);
}

bool PVInfo::IsOtherStoreVersion(const PVInfo& other, const ShareContext& share) const {
  if (!share.BridgeSupportsETags() || !share.IsETagsEnabled()) return false;
  if (type != other.type ||
      (type != SyncFileEntry::kTypeFile && type != SyncFileEntry::kTypeEmpty)) {
    return false;
  }
  // Both read from the store itself, not a peer's word.
  if ((flags & other.flags & kOwnCopy) == 0) return false;
  return !text.empty() && !other.text.empty() && text != other.text;
}

// Changes both this version and options. A time taken from the metadata switches its mode to 0, so
// the caller must pass the same options on to IsSameVersion; under mode 3 the time stays as it
// was.
void PVInfo::ApplyFSMeta(CompareOptions& options) {
  if (!fsMeta) return;
  const FSMetaImplBase::Attributes& record = *fsMeta;
  if (record.mtime != FSMetaImplBase::kNoTime && options.mtimeMode != 3) {
    mtime = record.mtime;
    options.mtimeMode = 0;
  }
  if (record.ctime != FSMetaImplBase::kNoTime && options.ctimeMode != 3) {
    ctime = record.ctime;
    options.ctimeMode = 0;
  }
  if (!record.hash.empty()) hash = record.hash;
}

bool PVInfo::operator==(const PVInfo& other) const {
  constexpr uint32_t kCompared = kPlaceholder | kPartlyPopulated | (3u << kFolderStateShift);
  // The has_value test comes before the dereference, so both records exist when Equals runs.
  return type == other.type && mtime == other.mtime && ctime == other.ctime && size == other.size &&
         hash == other.hash && text == other.text &&
         (flags & kCompared) == (other.flags & kCompared) && aclId == other.aclId &&
         fsMeta.has_value() == other.fsMeta.has_value() &&
         (!fsMeta || fsMeta->Equals(*other.fsMeta, true));
}

// The reference points into this object and must not outlive it.
const ByteVector& PVInfo::GetHash() const {
  if (hash.empty() && fsMeta) return fsMeta->hash;
  return hash;
}

void PVInfo::SetAclId(const FSAclBase& acl, const ShareContext& share) {
  if (share.acls == nullptr) return;
  aclId = static_cast<int32_t>(share.acls->AddAcl(acl));
}

bool PVInfo::Validate(bool hashOnlyAllowed) {
  // Runs before the completeness check: a file with a hash and a size but no mtime is kept as a
  // stream, while without hashOnlyAllowed the same version is reset.
  if (hashOnlyAllowed && type == SyncFileEntry::kTypeFile && !hash.empty() && mtime == kNoTime) {
    type = SyncFileEntry::kTypeStream;
  }
  bool keep = true;
  if (type == SyncFileEntry::kTypeFile) {
    keep = mtime != kNoTime && size != kUnknownSize;
  } else if (type == SyncFileEntry::kTypeStream) {
    keep = size != kUnknownSize;
  }
  if (!keep) *this = PVInfo();
  return keep;
}

// Writes 4 + 4 + 8 + 4 + 4 = 24 bytes, kHeaderSize, in the machine's byte order; the buffer must
// hold that many. Hash, text, metadata, ot and ACL id are not part of it.
void PVInfo::ToHeader(uint8_t* header) const {
  std::memcpy(header, &mtime, 4);
  std::memcpy(header + 4, &ctime, 4);
  std::memcpy(header + 8, &size, 8);
  std::memcpy(header + 16, &type, 4);
  std::memcpy(header + 20, &flags, 4);
}

// Takes the values unchecked and leaves the fields outside the header alone, so type may be a
// number that IsSameVersion handles in its default case.
void PVInfo::FromHeader(const uint8_t* header) {
  std::memcpy(&mtime, header, 4);
  std::memcpy(&ctime, header + 4, 4);
  std::memcpy(&size, header + 8, 8);
  std::memcpy(&type, header + 16, 4);
  std::memcpy(&flags, header + 20, 4);
}

std::string PVInfo::ToString(const ShareContext& share) const {
  if (type == 0) return "pvi[NULL]";
  std::string text = "pvi[type:" + std::to_string(type) + " s:" + std::to_string(size) +
                     " mt:" + std::to_string(mtime);
  if (ctime != kNoTime) text += " ct:" + std::to_string(ctime);
  if (!hash.empty()) text += " h:" + hash.ToString();
  if (ot != 0) text += " ot:" + std::to_string(ot);
  if (aclId != -1) {
    text += " acl:";
    if (share.acls != nullptr) text += share.acls->GetAclText(static_cast<uint32_t>(aclId));
  }
  // The local string hides the member of the same name, hence this->.
  if (!this->text.empty() && (flags & kOwnCopy) != 0) text += " etag:" + this->text;
  if ((flags & kPlaceholder) != 0) {
    text += (flags & kPartlyPopulated) != 0 ? " sph:part" : " sph:full";
  }
  if (!share.BridgeSupportsFolders() && GetFolderState() == 1) text += " fex";
  if (fsMeta) {
    text += ' ';
    text += fsMeta->ToString(share);
  }
  text += ']';
  return text;
}
