/*
 * Builds ACL objects from dictionaries, bytes or settings, and gathers the ones that apply to a
 * file into a map with one ACL per kind. FSAclUnknown keeps its dictionary as it came and is
 * checked against the folder's modes only when IsValid is called. LoadForPath merges its sources
 * by priority, the first to supply a kind winning, while GetDefaultAcls makes its entries from
 * settings alone.
 */
#include "fs/acl/FSAcl.h"

#include <utility>

#include "core/TransferSettings.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileInfo.h"
#include "fs/acl/FSAclUnknown.h"
#include "fs/acl/posix/FSAclPosix.h"
#include "fs/storage/FSAclStorage.h"
#include "logging/Log.h"
#include "util/Bencoding.h"

namespace {

// A missing key or a value that is not a string counts as empty.
bool HasText(const BencEntity& dict, const char* key) {
  return !dict.AsDict().GetStringView(key).empty();
}

// Whether the folder's mode for an ACL kind is on; kinds without a mode are
// never taken.
bool IsKindEnabled(const ShareContext& share, int32_t type) {
  return (type == FSAclBase::kPosix || type == FSAclBase::kWindows) && share.IsAclModeEnabled(type);
}

}  // namespace

// A class that does not override this changes nothing on disk and reports false.
bool FSAclBase::ApplyToPath(const std::string&, uint32_t, uint32_t) const {
  return false;
}

bool FSAclBase::ApplyToHandle(const SyncHandle&, uint32_t) const {
  return false;
}

ByteVector FSAclBase::Serialize() const {
  return Bencoding::Serialize(GetDict());
}

// The parameter has already been moved from when type_ is set, so the kind is read out of dict_;
// this needs dict_ to be declared ahead of type_.
FSAclUnknown::FSAclUnknown(BencEntity dict)
    : dict_(std::move(dict)), type_(dict_.AsDict().GetInt("type", -1)) {
  dict_.MakeOwned();
}

// What counts as valid depends on the folder, so the same ACL can pass in one and fail in another.
// A POSIX dictionary with a "gn" but no "un" passes under setting 3, fails under 2, and under
// other settings the names are not looked at.
bool FSAclUnknown::IsValid(const ShareContext& share) const {
  switch (type_) {
    case kWindows:
      return HasText(dict_, "sddl") &&
             (share.GetWindowsAclMode() != 2 || (HasText(dict_, "usid") && HasText(dict_, "gsid")));
    case kPosix:
      switch (share.GetPosixAclModeSetting()) {
        case 2:
          return HasText(dict_, "un") && HasText(dict_, "gn");
        case 3:
          return HasText(dict_, "gn");
        default:
          return true;
      }
    // No "type" key, or an explicit -1: the ACL cannot be assigned to a kind.
    case -1:
      return false;
    // Other kinds cannot be judged here, so they are accepted as they are.
    default:
      return true;
  }
}

// Against another class (a file's FSAclPosix against a default held as an
// FSAclUnknown of kind 0) the dictionary forms are compared, never one
// class's fields as the other's.
bool FSAclUnknown::Equals(const FSAclBase& other, uint32_t) const {
  // The kinds are compared first, so the other ACL's dictionary is only fetched when they match.
  // The integer argument is ignored.
  return other.GetType() == type_ && other.GetDict().Equals(dict_);
}

namespace FSAcl {

std::unique_ptr<FSAclBase> Create(BencEntity dict) {
  if (!dict.IsDict()) return nullptr;
  if (dict.AsDict().GetInt("type", -1) == FSAclBase::kPosix) {
    return std::make_unique<FSAclPosix>(dict);
  }
  return std::make_unique<FSAclUnknown>(std::move(dict));
}

std::unique_ptr<FSAclBase> CreateFromBytes(const ByteVector& bytes) {
  BencEntity value;
  // The tests run left to right: value is examined only after parsing has succeeded.
  if (bytes.empty() || Bencoding::ParseByteVector(bytes, value) == nullptr || !value.IsDict()) {
    return nullptr;
  }
  return Create(std::move(value));
}

std::string ToJson(const FSAclBase& acl) {
  return acl.GetDict().ToJson();
}

AclMap LoadForPath(const SyncFileInfo& info, const ShareContext& share, bool dropInvalid) {
  AclMap acls;
  // The file's own ACL goes in first, which makes both later steps skip the POSIX kind.
  if (share.IsFSAclSyncEnabled())
    acls.emplace(FSAclBase::kPosix, std::make_unique<FSAclPosix>(info));

  const std::optional<FSMetaImplBase::Attributes> meta = info.GetFSMeta().GetAttributes(share);
  if (meta && share.acls != nullptr) {
    for (uint32_t id : meta->aclIds) {
      const FSAclBase* acl = share.acls->GetAcl(id);
      if (acl == nullptr) continue;
      const int32_t type = acl->GetType();
      // When several ids name ACLs of one kind, the first in the list is kept.
      if (!IsKindEnabled(share, type) || acls.count(type) != 0) continue;
      // The map owns its entries, so it gets a copy and the folder's ACL stays where it is.
      acls.emplace(type, acl->Clone());
    }
  }

  const uint32_t entryType = info.GetEntryType();
  for (int32_t type : {FSAclBase::kPosix, FSAclBase::kWindows}) {
    // The entry type is used as an index below, so one past the end of defaultAcls simply has no
    // defaults: with three elements, type 5 is skipped.
    if (!share.IsAclModeEnabled(type) || acls.count(type) != 0 ||
        entryType >= share.defaultAcls.size()) {
      continue;
    }
    const AclMap& defaults = share.defaultAcls[entryType];
    const auto found = defaults.find(type);
    if (found != defaults.end() && found->second != nullptr) {
      acls.emplace(type, found->second->Clone());
    }
  }

  // Filtering comes after the merge, so an invalid ACL from the file or its metadata is removed
  // without the folder's default taking its place.
  if (dropInvalid) {
    for (auto it = acls.begin(); it != acls.end();) {
      // Erasing invalidates the current iterator, so the loop continues from the one erase
      // returns.
      it = it->second->IsValid(share) ? std::next(it) : acls.erase(it);
    }
  }
  return acls;
}

AclMap GetDefaultAcls(uint32_t entryType, const ShareContext& share,
                      const TransferSettings& settings) {
  AclMap acls;
  if (entryType == 0 || entryType == 5) return acls;

  if (share.IsAclModeEnabled(FSAclBase::kWindows)) {
    BencEntity dict(BENC_DICT);
    dict.AsDict().InsertInt("type", FSAclBase::kWindows);
    dict.AsDict().InsertString("usid", settings.GetString(TransferSettings::kDefaultUsid));
    dict.AsDict().InsertString("gsid", settings.GetString(TransferSettings::kDefaultGsid));
    dict.AsDict().InsertString("sddl", settings.GetString(TransferSettings::kDefaultSddl));
    auto acl = std::make_unique<FSAclUnknown>(std::move(dict));
    // An empty "sddl" setting always fails here; an empty "usid" or "gsid" fails only in Windows
    // mode 2.
    if (acl->IsValid(share)) {
      acls.emplace(FSAclBase::kWindows, std::move(acl));
    } else {
      ASSERT_FAILED();
      LogMessage(LogCategory::kFiles, "FSACL[%R]: Invalid default windows acl", &share.logTag);
    }
  }

  if (share.IsAclModeEnabled(FSAclBase::kPosix) && share.GetAclKind() != FSAclBase::kPosix) {
    const auto perm =
        entryType == 2 ? TransferSettings::kDefaultDirPerm : TransferSettings::kDefaultFilePerm;
    BencEntity dict(BENC_DICT);
    dict.AsDict().InsertInt("type", FSAclBase::kPosix);
    dict.AsDict().InsertString("un", settings.GetString(TransferSettings::kDefaultUname));
    dict.AsDict().InsertString("gn", settings.GetString(TransferSettings::kDefaultGname));
    dict.AsDict().InsertInt("uid", settings.GetInt(TransferSettings::kDefaultUid));
    dict.AsDict().InsertInt("gid", settings.GetInt(TransferSettings::kDefaultGid));
    dict.AsDict().InsertInt("perm", settings.GetInt(perm));
    auto acl = std::make_unique<FSAclUnknown>(std::move(dict));
    // Under POSIX setting 2 both names must be filled in, under 3 only the group; otherwise the
    // numeric ids are enough.
    if (acl->IsValid(share)) {
      acls.emplace(FSAclBase::kPosix, std::move(acl));
    } else {
      LogMessage(LogCategory::kFiles, "FSACL[%R]: Invalid default posix acl", &share.logTag);
    }
  }
  return acls;
}

// An empty map gives "{  }" with two spaces. No comma is written between entries, so a map with
// two kinds is readable text but not valid JSON.
std::string DumpMap(const AclMap& acls) {
  std::string text = "{ ";
  for (const auto& [kind, acl] : acls) {
    if (acl == nullptr) continue;
    text.append("\"").append(std::to_string(kind)).append("\" : ");
    text.append(ToJson(*acl)).append(" ");
  }
  text += " }";
  return text;
}

}  // namespace FSAcl
