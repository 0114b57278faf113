/*
 * Converts a POSIX ACL to and from its dictionary, compares two of them and sets a file's owner,
 * group and mode from one. The folder's POSIX ACL mode decides which fields count: the ids in mode
 * 1, both names in mode 2, the group name alone in mode 3. IsValid, Equals and ChooseOwner each
 * apply that rule, so a change to it belongs in all three. Both Apply methods resolve the owner
 * and group through ChooseOwner first and leave the file untouched when that fails.
 */
#include "fs/acl/posix/FSAclPosix.h"

#include <cerrno>
#include <optional>

#include "fs/ShareContext.h"
#include "fs/SyncFileInfo.h"
#include "fs/util/Handle.h"
#include "fs/util/PosixUserNameCache.h"
#include "logging/Log.h"
#include "util/posix/FileOwnership.h"

namespace {

// To chown, an id of -1 means "leave as it is"; mode 3 passes it for the owner.
constexpr uint32_t kUnchanged = static_cast<uint32_t>(-1);

}  // namespace

// A missing number, "type" included, reads as 0.
FSAclPosix::FSAclPosix(const BencEntity& dict)
    : uid_(static_cast<uint32_t>(dict.AsDict().GetInt("uid", 0))),
      gid_(static_cast<uint32_t>(dict.AsDict().GetInt("gid", 0))),
      perm_(static_cast<uint32_t>(dict.AsDict().GetInt("perm", 0))),
      userName_(dict.AsDict().GetString("un")),
      groupName_(dict.AsDict().GetString("gn")) {
  if (dict.AsDict().GetInt("type", 0) != kPosix) ASSERT_FATAL();
}

FSAclPosix::FSAclPosix(const SyncFileInfo& info)
    : FSAclPosix(info.GetUid(), info.GetGid(), info.GetPermissions(), info.GetOwnerName(),
                 info.GetGroupName()) {}

bool FSAclPosix::IsValid(const ShareContext& share) const {
  switch (share.GetPosixAclMode()) {
    case 2:
      return !userName_.empty() && !groupName_.empty();
    case 3:
      return !groupName_.empty();
    default:
      return true;
  }
}

void FSAclPosix::ToDict(BencEntity& dict) const {
  dict = BencEntity(BENC_DICT);
  dict.AsDict().InsertInt("type", kPosix);
  // Ids are unsigned 32-bit values, so they are stored as 64-bit integers: 4294967294 stays
  // positive instead of turning into -2.
  dict.AsDict().InsertInt64("uid", uid_);
  dict.AsDict().InsertInt64("gid", gid_);
  dict.AsDict().InsertInt64("perm", perm_);
  dict.AsDict().InsertString("un", userName_);
  dict.AsDict().InsertString("gn", groupName_);
}

bool FSAclPosix::Equals(const FSAclBase& other, uint32_t posixMode) const {
  if (other.GetType() != kPosix) return false;
  const auto* posix = dynamic_cast<const FSAclPosix*>(&other);
  // Another class of kind 0 (a default made from settings): by dictionary.
  if (posix == nullptr) return GetDict().Equals(other.GetDict());
  switch (posixMode) {
    case 1:
      return uid_ == posix->uid_ && gid_ == posix->gid_ && perm_ == posix->perm_;
    // Ids are left out: a group that is 33 here and 48 on a peer still compares equal by its name.
    case 2:
      return perm_ == posix->perm_ && userName_ == posix->userName_ &&
             groupName_ == posix->groupName_;
    case 3:
      return perm_ == posix->perm_ && groupName_ == posix->groupName_;
    default:
      return uid_ == posix->uid_ && gid_ == posix->gid_ && perm_ == posix->perm_ &&
             userName_ == posix->userName_ && groupName_ == posix->groupName_;
  }
}

bool FSAclPosix::ChooseOwner(uint32_t posixMode, uint32_t* owner, uint32_t* group) const {
  if (posixMode == 1) {
    *owner = uid_;
    *group = gid_;
    return true;
  }
  // Does not stop the call: another mode goes on and is resolved by both names, as mode 2 is.
  if (posixMode != 2 && posixMode != 3) ASSERT_FAILED();
  PosixUserNameCache& names = PosixUserNameCache::Instance();
  const std::optional<uint32_t> groupId = names.FindGroupId(groupName_);
  const std::optional<uint32_t> userId =
      posixMode == 3 ? std::optional<uint32_t>(kUnchanged) : names.FindUserId(userName_);
  // In mode 3 only the group can be missing here. The outputs are not written on failure.
  if (!groupId || !userId) {
    errno = EINVAL;
    return false;
  }
  *owner = *userId;
  *group = *groupId;
  return true;
}

bool FSAclPosix::ApplyToPath(const std::string& path, uint32_t entryType,
                             uint32_t posixMode) const {
  uint32_t owner;
  uint32_t group;
  if (!ChooseOwner(posixMode, &owner, &group)) return false;
  // Entry type 3 gets an owner and group but no mode, since chmod on a path would follow the link
  // to its target.
  if (entryType == 3) return FileOwnership::SetLinkOwner(path.c_str(), owner, group);
  // AppliedMode turns a perm of 04755 into 0755, while 01777 passes whole.
  return FileOwnership::SetOwnerAndMode(path.c_str(), owner, group, AppliedMode());
}

bool FSAclPosix::ApplyToHandle(const SyncHandle& handle, uint32_t posixMode) const {
  uint32_t owner;
  uint32_t group;
  if (!ChooseOwner(posixMode, &owner, &group)) return false;
  const int64_t descriptor = handle.GetDescriptor();
  if (descriptor < 0) {
    errno = EBADF;
    return false;
  }
  return FileOwnership::SetOwnerAndModeOfDescriptor(static_cast<int>(descriptor), owner, group,
                                                    AppliedMode());
}
