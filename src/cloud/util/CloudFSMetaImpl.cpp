/*
 * Converts file attributes to the name and value pairs kept with a cloud object, and back. One
 * constructor writes attributes and ACL owners through SetString, which enforces the layout's
 * budget; the other takes pairs read from a service and maps aliased names to the usual ones.
 * GetAttributes then rebuilds the attributes from the map and registers the ACLs it can form with
 * the share.
 */
#include "cloud/util/CloudFSMetaImpl.h"

#include <memory>

#include "cloud/util/CloudMetadata.h"
#include "cloud/util/CloudUtil.h"
#include "fs/FSMeta.h"
#include "fs/ShareContext.h"
#include "fs/acl/FSAcl.h"
#include "fs/acl/FSAclBase.h"
#include "fs/storage/FSAclStorage.h"
#include "logging/Log.h"
#include "util/BencEntity.h"

namespace {

constexpr uint32_t kTypeMask = 0xF000;
constexpr uint32_t kSymlinkType = 0xA000;

// The writer and the reader both walk these tables, so a name added here is stored and restored
// alike.
const char* const kPosixTexts[] = {"un", "gn"};
const char* const kDescriptorTexts[] = {"usid", "gsid", "sddl"};

// Copies the map for each lookup, in the form the shared metadata readers take.
CloudMetadataMap AsLookup(const std::map<std::string, std::string>& values) {
  return CloudMetadataMap(values.begin(), values.end());
}

}  // namespace

CloudFSMetaImpl::CloudFSMetaImpl(const Layout& layout, const Attributes& attributes,
                                 const ShareContext& share)
    : layout_(layout) {
  // The results of SetString are ignored: a value over the budget is left out and the rest go on.
  // The order is therefore a priority, with times and mode first and ACL texts last.
  if (attributes.ctime != kNoTime) SetString("ctime", std::to_string(attributes.ctime), false);
  if (attributes.mtime != kNoTime) SetString("mtime", std::to_string(attributes.mtime), false);
  if (attributes.mode != 0) SetString("mode", std::to_string(attributes.mode), false);
  if (!attributes.hash.empty()) SetHash(attributes.hash, attributes.pieceCount);
  AddAclPairs(attributes, share);
}

// Values of the same name overwrite each other, so with two ACLs of one type the later one's
// fields win where they fit.
void CloudFSMetaImpl::AddAclPairs(const Attributes& attributes, const ShareContext& share) {
  if (share.acls == nullptr) return;
  for (const uint32_t id : attributes.aclIds) {
    const BencEntity& dict = share.acls->GetAclDict(id);
    if (!dict.IsDict()) continue;
    const BencodedDict& acl = dict.AsDict();
    // A dictionary without a type is treated as type 0, the POSIX form.
    const int64_t type = acl.GetInt64("type", 0);
    if (type == 0) {
      const uint32_t perm = static_cast<uint32_t>(acl.GetInt64("perm", 0));
      // The reader rebuilds perm from the mode's low nine bits, so an ACL that differs could not
      // be restored. With mode 0100644, only perm 0644 is accepted.
      if (perm != (attributes.mode & 0x1FF)) {
        LogDebug(LogCategory::kFiles,
                 "%s metadata: POSIX ACL %u has perm %o, the mode %o: its owner is left out",
                 layout_.tag, id, perm, attributes.mode);
        continue;
      }
      for (const char* number : {"uid", "gid"}) {
        // Absent numbers are not written: the default 0 would otherwise be stored as the owner
        // root.
        if (acl.Find(number) != nullptr) {
          SetString(number, std::to_string(acl.GetInt64(number, 0)), false);
        }
      }
      for (const char* text : kPosixTexts) {
        if (acl.Find(text) != nullptr) SetString(text, std::string(acl.GetStringView(text)), true);
      }
    } else if (type == 1) {
      for (const char* text : kDescriptorTexts) {
        if (acl.Find(text) != nullptr) SetString(text, std::string(acl.GetStringView(text)), true);
      }
    } else {
      LogDebug(LogCategory::kFiles, "%s metadata: ACL %u of type %Ld is left out", layout_.tag, id,
               type);
    }
  }
}

CloudFSMetaImpl::CloudFSMetaImpl(const Layout& layout,
                                 const std::vector<std::pair<std::string, std::string>>& pairs)
    : layout_(layout) {
  for (const auto& [name, value] : pairs) {
    if (name.empty()) continue;
    if (layout_.aliases != nullptr) {
      const auto alias = layout_.aliases->find(name);
      if (alias != layout_.aliases->end()) {
        // emplace keeps the first value, so when an alias and its usual name both occur, the
        // earlier pair wins.
        values_.emplace(alias->second, value);
        continue;
      }
    }
    values_.emplace(name, value);
  }
}

std::string CloudFSMetaImpl::ToDebugString() const {
  std::string text = "{";
  for (const auto& [key, value] : values_) text += "\"" + key + "\": \"" + value + "\", ";
  // Drops the last ", "; an empty map has only the brace and gives "{}".
  if (text.size() > 1) text.resize(text.size() - 2);
  return text + "}";
}

std::optional<std::string> CloudFSMetaImpl::GetString(const std::string& key, bool decode) const {
  return GetMetadataString(AsLookup(values_), key, decode);
}

std::optional<uint64_t> CloudFSMetaImpl::GetNumber(const std::string& key) const {
  return GetMetadataNumber(AsLookup(values_), key);
}

ByteVector CloudFSMetaImpl::GetHexBytes(const std::string& key) const {
  std::optional<ByteVector> bytes = GetMetadataHexBytes(AsLookup(values_), key);
  // A missing value and an empty one both come back as an empty vector.
  return bytes ? std::move(*bytes) : ByteVector();
}

bool CloudFSMetaImpl::SetString(const std::string& key, const std::string& value, bool encode) {
  // Encoded before measuring, because the budget applies to the text as stored. Readers must pass
  // the matching decode flag to GetString.
  const std::string stored = encode ? CloudUtil::UriEncodePath(value) : value;
  size_t used = 0;
  for (const auto& [name, text] : values_) used += name.size() + text.size() + layout_.prefixLength;
  // A refusal leaves the map as it was, including an earlier value of this key.
  if (used + key.size() + stored.size() > layout_.budget) return false;
  values_[key] = stored;
  return true;
}

bool CloudFSMetaImpl::Remove(const std::string& key) {
  return values_.erase(key) != 0;
}

uint32_t CloudFSMetaImpl::GetFileTypeBits() const {
  const std::optional<uint64_t> mode = GetNumber("mode");
  if (!mode) return 0;
  const uint32_t type = static_cast<uint32_t>(*mode) & kTypeMask;
  // Symbolic links are reported one above their type bits: mode 0xA1FF gives 0xA001, while the
  // regular file mode 0x81A4 gives plain 0x8000.
  return type == kSymlinkType ? type + 1 : type;
}

FSMetaImplBase::Attributes CloudFSMetaImpl::GetAttributes(const ShareContext& share) const {
  Attributes attributes;
  if (auto mode = GetNumber("mode")) attributes.mode = static_cast<uint32_t>(*mode);
  if (auto ctime = GetNumber("ctime")) attributes.ctime = static_cast<uint32_t>(*ctime);
  // Needs the mode read above; for entry type 2 a stored mtime is ignored and the field keeps its
  // default.
  if (FSMeta::EntryTypeFromMode(attributes.mode) != 2) {
    if (auto mtime = GetNumber("mtime")) attributes.mtime = static_cast<uint32_t>(*mtime);
  }
  const std::optional<std::string> hash = GetString("vqzhash", false);
  if (hash && !hash->empty()) {
    FSMeta::HashParts parts = FSMeta::ParseHexParts(share, *hash);
    attributes.pieceCount = parts.pieceCount;
    // A hash text that yields no pieces leaves the hash empty and the piece count 0.
    if (parts.pieceCount != 0) attributes.hash = std::move(parts.hash);
  }
  if (share.acls == nullptr) return attributes;

  // Turns a dictionary into a registered ACL and notes its id; one that cannot be created or is
  // not valid for the share is dropped silently.
  auto store = [&](BencEntity dict) {
    std::unique_ptr<FSAclBase> acl = FSAcl::Create(std::move(dict));
    if (acl == nullptr || !acl->IsValid(share)) return;
    attributes.aclIds.push_back(share.acls->AddAcl(acl, share).first);
  };
  // Without a mode there is no perm to give a POSIX ACL, so stored owners are passed over.
  if (attributes.mode != 0) {
    BencEntity dict(BENC_DICT);
    bool any = false;
    dict.AsDict().InsertInt("perm", static_cast<int32_t>(attributes.mode & 0x1FF));
    dict.AsDict().InsertInt("type", 0);
    for (const char* number : {"uid", "gid"}) {
      if (auto value = GetNumber(number)) {
        dict.AsDict().InsertInt64(number, static_cast<uint32_t>(*value));
        any = true;
      }
    }
    for (const char* text : kPosixTexts) {
      if (auto value = GetString(text, true)) {
        dict.AsDict().InsertString(text, *value);
        any = true;
      }
    }
    // perm and type alone add nothing to the mode; at least one owner field must be present.
    if (any) store(std::move(dict));
  }
  // Independent of the mode: an object with both kinds of fields can yield two ids, the POSIX one
  // first.
  BencEntity descriptor(BENC_DICT);
  bool any = false;
  descriptor.AsDict().InsertInt("type", 1);
  for (const char* text : kDescriptorTexts) {
    if (auto value = GetString(text, true)) {
      descriptor.AsDict().InsertString(text, *value);
      any = true;
    }
  }
  if (any) store(std::move(descriptor));
  return attributes;
}
