#pragma once

#include <cstdint>
#include <string>

#include "fs/acl/FSAclBase.h"

class SyncFileInfo;

// The POSIX ACL of a file (kind 0): owner and group by id and by name, and
// the mode's permission bits. Applied with chown and chmod; no extended ACL
// entries are read or written, so those a file has stay as they are.
class FSAclPosix final : public FSAclBaseCRTP<FSAclPosix> {
 public:
  FSAclPosix(uint32_t uid, uint32_t gid, uint32_t perm, std::string userName, std::string groupName)
      : uid_(uid),
        gid_(gid),
        perm_(perm),
        userName_(std::move(userName)),
        groupName_(std::move(groupName)) {}
  // Owned by root (ids 0, no names) with the permission bits perm.
  explicit FSAclPosix(uint32_t perm) : FSAclPosix(0, 0, perm, "", "") {}
  // From its dictionary, whose "type" must be 0.
  explicit FSAclPosix(const BencEntity& dict);
  // The owner, group and permission bits of a file.
  explicit FSAclPosix(const SyncFileInfo& info);

  int32_t GetType() const override { return kPosix; }
  bool CanApply(uint32_t posixMode) const override { return posixMode > 0; }
  bool IsValid(const ShareContext& share) const override;
  bool ApplyToPath(const std::string& path, uint32_t entryType, uint32_t posixMode) const override;
  bool ApplyToHandle(const SyncHandle& handle, uint32_t posixMode) const override;
  void ToDict(BencEntity& dict) const override;
  bool Equals(const FSAclBase& other, uint32_t posixMode) const override;

  uint32_t GetUid() const { return uid_; }
  uint32_t GetGid() const { return gid_; }
  uint32_t GetPerm() const { return perm_; }
  const std::string& GetUserName() const { return userName_; }
  const std::string& GetGroupName() const { return groupName_; }

 private:
  // The owner and group to set under posixMode; false (errno EINVAL) when a
  // name has no id here.
  bool ChooseOwner(uint32_t posixMode, uint32_t* owner, uint32_t* group) const;
  // The mode bits applied: the permission bits and the sticky bit. A
  // set-user-id or set-group-id bit never comes from a peer's or a stored
  // ACL, which would otherwise hand out the rights of the file's owner.
  uint32_t AppliedMode() const { return perm_ & 01777; }

  uint32_t uid_;
  uint32_t gid_;
  uint32_t perm_;
  std::string userName_;
  std::string groupName_;
};
