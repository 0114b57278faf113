// The bencoded form of an entry: the dictionary that peers of the dictionary
// merge, cluster requests and per-file torrents carry, and whose main
// dictionary hashing mode 1 signs and digests.

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/CoreClock.h"
#include "core/PeerID.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/acl/FSAcl.h"
#include "fs/storage/FSAclStorage.h"
#include "fs/storage/PeerIDStorage.h"
#include "fs/util/FileUtil.h"
#include "logging/Log.h"
#include "util/Bencoding.h"
#include "util/HashContainer.h"

std::vector<std::string_view> SyncFileEntry::GetPathNames() const {
  std::vector<std::string_view> names;
  if (!IsInTree()) {
    const SyncFileEntryRootDescriptor* descriptor = GetRootDescriptor();
    if (descriptor == nullptr) return names;
    for (size_t i = 0; i < descriptor->path.Size(); ++i) names.push_back(descriptor->path[i]);
    return names;
  }
  CollectChainNames(names);
  return names;
}

bool SyncFileEntry::IsLegalPathComponent(std::string_view name) {
  return IsValidNameComponent(name);
}

bool SyncFileEntry::IsKnownTypeAndState(uint32_t type, uint32_t state) {
  return type >= kTypeFile && type <= kTypeStream && state <= kStateDeleted;
}

bool SyncFileEntry::FinishRead(const ShareContext& share, FileEntryExtraBuilder& builder,
                               const std::vector<std::string_view>& names) {
  if (!builder.SetText(ExtraPart::Name, names.back())) {
    ASSERT_FAILED();
    return false;
  }
  ReserveDefaultExtraParts(share, builder);
  builder.Apply(*this);
  std::string joined;
  for (std::string_view name : names) {
    if (!joined.empty()) joined += '/';
    joined.append(name);
  }
  GetRootDescriptor()->path = PathVector::FromString(joined, '/');
  return true;
}

void SyncFileEntry::WriteMainDict(BencEntity& dict, const ShareContext& share) const {
  FileEntryExtra extra = Extra();
  const auto [kept, keptLength] = extra.GetView(ExtraPart::NetMainTail);
  if (kept != nullptr) {
    BencEntity parsed;
    if (Bencoding::ParseAll(reinterpret_cast<const char*>(kept), keptLength, parsed) &&
        parsed.IsDict()) {
      dict = std::move(parsed);
    }
  }
  // The entry's own values win over kept ones: a kept value would otherwise
  // undo a later local change (a rename, a new event id).
  BencodedDict& out = dict.AsDict();
  BencEntity path(BENC_LIST);
  const std::vector<std::string_view> names = GetPathNames();
  if (names.empty()) ASSERT_FAILED();
  for (std::string_view name : names) path.AsList().AppendString(name.data(), name.size());
  out.Replace("path", std::move(path));
  out.Replace("state", BencEntity(BENC_INT))->SetInt(static_cast<int32_t>(GetState()));
  out.Replace("time", BencEntity(BENC_INT))->SetInt64(GetTime());
  out.Replace("otime", BencEntity(BENC_INT))->SetInt64(static_cast<int64_t>(otime_));
  if (const PeerID* owner = GetOwnerPeerID(share)) {
    BencEntity id;
    id.SetString(reinterpret_cast<const char*>(owner->data()), PeerID::kSize);
    out.Replace("owner", std::move(id));
  }
  const uint32_t type = GetType();
  const uint32_t writtenType = type == kTypeEmpty ? kTypeFile : type;
  out.Replace("type", BencEntity(BENC_INT))->SetInt(static_cast<int32_t>(writtenType));
  auto putInt = [&out](const char* key, int64_t value) {
    out.Replace(key, BencEntity(BENC_INT))->SetInt64(value);
  };
  if (type == kTypeFile || type == kTypeEmpty) putInt("mtime", GetMTime());
  if (type == kTypeFile || type == kTypeEmpty || type == kTypeStream) {
    putInt("size", static_cast<int64_t>(size_));
    if (size_ != 0) {
      const auto [hash, hashLength] = extra.GetView(ExtraPart::Hash);
      BencEntity value;
      value.SetString(hash != nullptr ? reinterpret_cast<const char*>(hash) : "", hashLength);
      out.Replace("hash", std::move(value));
      putInt("npieces", totalPieces_);
    } else {
      // A peer's empty entry sent as type 4 keeps its "npieces"; written
      // beside a size of 0 it would make a form every reader refuses.
      out.Delete("npieces");
    }
  }
  if (type != kTypeStream) {
    if (ctime_ != kNoTime) putInt("ctime", ctime_);
  }
  if (GetWriteTimes() != 0) putInt("write_times", GetWriteTimes());
  if (type == kTypeSymlink) {
    const std::string_view target = GetLinkTarget();
    // Up to its first zero byte, as C-string users see it.
    const size_t end = std::min(target.size(), target.find('\0'));
    BencEntity link;
    link.SetString(target.data() != nullptr ? target.data() : "", end);
    out.Replace("link", std::move(link));
  } else if (type != kTypeStream) {
    putInt("perm", perm_);
  }
  if (extra.Has(ExtraPart::AclIds)) {
    BencEntity acls(BENC_LIST);
    for (uint32_t id : GetAclIds()) acls.AsList().Append(BencEntity(share.acls->GetAclDict(id)));
    out.Replace("acl", std::move(acls));
  }
  if (extra.Has(ExtraPart::ETag)) {
    const std::string_view tag = GetETag();
    BencEntity value;
    value.SetString(tag.data() != nullptr ? tag.data() : "", tag.size());
    out.Replace("etag", std::move(value));
  }
  const auto [renameOwner, renameOTime] = GetRenameInfo();
  if (renameOwner != 0 || renameOTime != 0) {
    putInt("rename_owner", static_cast<int64_t>(renameOwner));
    putInt("rename_otime", static_cast<int64_t>(renameOTime));
  }
}

void SyncFileEntry::SerializeToBencode(BencEntity& dict, const ShareContext& share) const {
  BencEntity main(BENC_DICT);
  WriteMainDict(main, share);
  dict.AsDict().Replace("main", std::move(main));
  if (const uint8_t* signature = GetSignature()) {
    dict.AsDict().InsertBytes("sig", signature, 64);
  }
  if (havePieces_ != 0) dict.AsDict().InsertInt64("have", havePieces_);
}

namespace {

// Takes key out of main and gives its integer, or defaultValue.
int64_t TakeInt(BencodedDict& main, const char* key, int64_t defaultValue) {
  const int64_t value = main.GetInt64(key, defaultValue);
  main.Delete(key);
  return value;
}

uint32_t TakeTime(BencodedDict& main, const char* key) {
  return ClampToUInt32(TakeInt(main, key, -1));
}

// The string under key, or null when there is none (or another kind).
const BencEntity* FindString(const BencodedDict& main, const char* key) {
  const BencEntity* value = main.AsEntity().FindKey(key);
  return value != nullptr && value->IsString() ? value : nullptr;
}

}  // namespace

bool SyncFileEntry::ConstructFromBencode(const ShareContext& share, BencEntity& dict) {
  const ByteVector* tag = &share.logTag;
  BencEntity* mainValue = dict.FindKey("main");
  if (mainValue == nullptr || !mainValue->IsDict()) {
    LogMessage(LogCategory::kFiles, "FC[%R]: SyncFileEntry: got dictionary without main part", tag);
    return false;
  }
  BencodedDict& main = mainValue->AsDict();

  const BencEntity* pathValue = mainValue->FindKey("path");
  if (pathValue == nullptr || !pathValue->IsList()) {
    LogMessage(LogCategory::kFiles, "FC[%R]: SyncFileEntry: got dictionary without path list", tag);
    return false;
  }
  std::vector<std::string> components;
  for (size_t i = 0; i < pathValue->AsList().GetCount(); ++i) {
    const std::string_view name = pathValue->AsList().ElementAt(i)->GetStringView();
    if (!IsLegalPathComponent(name)) {
      LogMessage(LogCategory::kFiles, "FC[%R]: SyncFileEntry: Got file with bad path component: %s",
                 tag, std::string(name).c_str());
      return false;
    }
    components.emplace_back(name);
  }
  if (components.empty()) {
    LogMessage(LogCategory::kFiles, "FC[%R]: SyncFileEntry: got dictionary without path list", tag);
    return false;
  }
  main.Delete("path");

  time_ = TakeTime(main, "time");
  const auto type = static_cast<uint32_t>(TakeInt(main, "type", 0)) & 0xF;
  SetType(type);
  otime_ = static_cast<uint64_t>(TakeInt(main, "otime", 0));

  const BencEntity* owner = FindString(main, "owner");
  if (owner == nullptr) {
    LogMessage(LogCategory::kFiles, "FC[%R]: SyncFileEntry: got dictionary without file owner",
               tag);
    return false;
  }
  const std::string_view ownerBytes = owner->GetStringView();
  if (ownerBytes.size() != PeerID::kSize) {
    LogMessage(LogCategory::kFiles,
               "FC[%R]: SyncFileEntry: got dictionary with bad file owner of %u bytes", tag,
               static_cast<uint32_t>(ownerBytes.size()));
    return false;
  }
  owner_ = share.peerIds->Add(PeerID::FromBytes(ownerBytes.data(), ownerBytes.size())).first;
  main.Delete("owner");

  if (type == kTypeFile || type == kTypeEmpty) {
    mtime_ = TakeTime(main, "mtime");
  } else if (type != kTypeStream) {
    mtime_ = ClampToUInt32(CachedWallClockSeconds());
  }
  if (time_ == kNoTime || (mtime_ == kNoTime && type != kTypeStream)) {
    LogMessage(LogCategory::kFiles, "FC[%R]: SyncFileEntry: got dictionary with bad time %u %u",
               tag, time_, mtime_);
    return false;
  }
  if (type != kTypeStream) ctime_ = TakeTime(main, "ctime");

  // Builder slots point at these until Apply.
  FileEntryExtraBuilder builder;
  std::string etag;
  if (const BencEntity* value = FindString(main, "etag"); value != nullptr) {
    etag = std::string(value->GetStringView());
    if (!etag.empty()) {
      if (!builder.SetText(ExtraPart::ETag, etag)) {
        ASSERT_FAILED();
        return false;
      }
      main.Delete("etag");
    }
  }

  SetWriteTimes(static_cast<uint32_t>(TakeInt(main, "write_times", 0)));
  const auto state = static_cast<uint32_t>(TakeInt(main, "state", 0)) & 0xF;
  SetState(state);
  // Nothing else may come of an unknown type or state: every rule on entries
  // takes them as one of the known values.
  if (!IsKnownTypeAndState(type, state)) {
    LogMessage(LogCategory::kFiles,
               "FC[%R]: SyncFileEntry: got dictionary with bad type %u or state %u", tag, type,
               state);
    SetType(kTypeUnknown);
    return false;
  }

  ByteVector hashBytes;
  std::string link;
  if (type == kTypeFile || type == kTypeStream) {
    size_ = static_cast<uint64_t>(TakeInt(main, "size", 0));
    totalPieces_ = static_cast<uint32_t>(TakeInt(main, "npieces", 0));
    const int64_t perm = TakeInt(main, "perm", 0);
    if (type == kTypeFile) perm_ = static_cast<uint32_t>(perm);
    if (size_ != 0) {
      const BencEntity* hashValue = main.AsEntity().FindKey("hash");
      HashContainer hash;
      const bool parsed = hashValue == nullptr ||
                          (hashValue->IsString() &&
                           hash.FromByteVector(ByteVector(hashValue->GetStringView().data(),
                                                          hashValue->GetStringView().size())));
      if (!parsed) {
        LogMessage(LogCategory::kFiles, "FC[%R]: SyncFileEntry: got dictionary with bad hash value",
                   tag);
        return false;
      }
      hashBytes = hash.ToByteVector();
      if (!hashBytes.empty() && !builder.SetBytes(ExtraPart::Hash, hashBytes)) {
        ASSERT_FAILED();
        return false;
      }
      main.Delete("hash");
    } else if (type == kTypeFile) {
      SetType(kTypeEmpty);
    }
  } else if (type == kTypeFolder) {
    perm_ = static_cast<uint32_t>(TakeInt(main, "perm", 0));
  } else if (type == kTypeSymlink) {
    if (const BencEntity* value = FindString(main, "link")) link = value->GetString();
    if (!builder.SetText(ExtraPart::LinkTarget, link)) {
      ASSERT_FAILED();
      return false;
    }
    main.Delete("link");
  }

  if (!HasConsistentPieceCount()) {
    ASSERT_FAILED();
    LogMessage(LogCategory::kFiles,
               "FC[%R]: SyncFileEntry: failed to parse size=%Lu and npieces=%d", tag, size_,
               static_cast<int32_t>(totalPieces_));
    return false;
  }

  std::vector<uint32_t> aclIds;
  if (const BencEntity* acls = main.AsEntity().FindKey("acl"); acls != nullptr && acls->IsList()) {
    std::map<int32_t, std::unique_ptr<FSAclBase>> byKind;
    for (size_t i = 0; i < acls->AsList().GetCount(); ++i) {
      const BencEntity& element = *acls->AsList().ElementAt(i);
      std::unique_ptr<FSAclBase> acl = FSAcl::Create(element);
      if (acl == nullptr) {
        ASSERT_FAILED();
        LogMessage(LogCategory::kFiles, "FC[%R]: SyncFileEntry: failed to parse acl dict: %s", tag,
                   element.ToJson().c_str());
        return false;
      }
      const int32_t kind = acl->GetType();
      byKind.emplace(kind, std::move(acl));
    }
    for (const auto& [kind, acl] : byKind) aclIds.push_back(share.acls->AddAcl(*acl));
    if (!aclIds.empty() && !builder.SetBytes(ExtraPart::AclIds, aclIds.data(), aclIds.size() * 4)) {
      ASSERT_FAILED();
      return false;
    }
    main.Delete("acl");
  }

  if (const BencEntity* signature = FindString(dict.AsDict(), "sig")) {
    const std::string_view bytes = signature->GetStringView();
    if (bytes.size() == 64) {
      builder.SetBytes(ExtraPart::Signature, bytes.data(), bytes.size());
    } else if (!bytes.empty()) {
      ASSERT_FAILED();
    }
  }
  havePieces_ = static_cast<uint32_t>(dict.AsDict().GetInt("have", 0));

  ByteVector keptBytes;
  if (!mainValue->GetMapUnchecked().empty()) {
    keptBytes = Bencoding::Serialize(*mainValue);
    if (!builder.SetBytes(ExtraPart::NetMainTail, keptBytes)) {
      ASSERT_FAILED();
      return false;
    }
  }
  std::vector<std::string_view> names(components.begin(), components.end());
  return FinishRead(share, builder, names);
}

SyncFileEntry SyncFileEntry::FromBencode(const ShareContext& share, BencEntity& dict) {
  SyncFileEntry entry;
  if (!entry.ConstructFromBencode(share, dict)) entry.SetState(kStateInvalid);
  return entry;
}
