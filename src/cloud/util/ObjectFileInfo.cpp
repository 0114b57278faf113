#include "cloud/util/ObjectFileInfo.h"

#include <memory>

#include "cloud/util/CloudFSMetaImpl.h"
#include "cloud/util/CloudPath.h"
#include "cloud/util/ObjectDirectoryEnum.h"
#include "cloud/util/CloudUtil.h"
#include "logging/Log.h"
#include "net/http/HttpOutgoingMessage.h"

ObjectFileInfo::ObjectFileInfo(const ObjectStoreKind& kind, const std::string& path,
                               uint32_t flags)
    : FileInfoImplBase(path), kind_(kind) {
  Refresh(flags);
}

ObjectFileInfo::ObjectFileInfo(const ObjectStoreKind& kind, const std::string& parentPath,
                               const ObjectListingEntry& entry)
    : kind_(kind) {
  CloudPath path(parentPath, false);
  path.SetKey(entry.key);
  path_ = path.ToString();
  finalPath_ = path_;
  etag_ = entry.etag;
  folder_ = entry.etag.empty();
  size_ = entry.size;
  mtime_ = entry.last_modified;
  if (entry.folder_object_exists) folderKind_ = *entry.folder_object_exists ? 1 : 2;
  if (entry.metadata != nullptr) {
    std::shared_ptr<CloudFSMetaImpl> meta = kind_.read_meta(*entry.metadata);
    if (IsLinkMeta(*meta)) {
      // The enumeration reads every link it can; one without its content is
      // over the size a link may have, or its read failed.
      if (entry.link_target) {
        linkTarget_ = *entry.link_target;
      } else {
        error_ = ErrorInfo(SE_FS_INVALID_SYMLINK, "Link too long");
      }
    }
    meta_ = FSMeta(std::move(meta));
  }
}

bool ObjectFileInfo::IsLinkMeta(const CloudFSMetaImpl& meta) const {
  const std::optional<uint64_t> mode = meta.GetNumber("mode");
  return mode && FSMeta::EntryTypeFromMode(static_cast<uint32_t>(*mode)) == 3;
}

bool ObjectFileInfo::Refresh(uint32_t flags) {
  linkTarget_.clear();
  finalPath_.clear();
  etag_.clear();
  meta_ = FSMeta();
  size_ = 0;
  mtime_ = -1;
  folder_ = false;
  folderKind_ = 2;
  error_ = ErrorInfo();

  const CloudPath path(path_, false);
  const std::string key = path.GetKey();
  std::shared_ptr<ObjectStore> store = kind_.connect(path);
  Probe probe;
  if ((flags & kFlagExpectFolder) != 0) {
    probe = ProbeFolder(*store, key);
    if (!probe.decided) probe = ProbeObject(*store, key);
  } else {
    probe = ProbeObject(*store, key);
    if (!probe.decided) probe = ProbeFolder(*store, key);
  }
  if (probe.decided) return probe.found;
  error_ = MakeErrorInfoFromHttpStatus(404);
  return false;
}

ObjectFileInfo::Probe ObjectFileInfo::ProbeObject(ObjectStore& store, const std::string& key) {
  if (key.empty()) {
    const CloudResponse reply = store.HeadBucket();
    if (reply.IsError()) {
      error_ = reply.error;
      return {true, false};
    }
    finalPath_ = path_;
    folder_ = true;
    folderKind_ = 1;
    return {true, true};
  }
  const ObjectStore::Head reply = store.HeadObject(key);
  if (reply.IsError()) {
    if (reply.error.http_code == 404) return {false, false};
    error_ = reply.error;
    return {true, false};
  }
  if (!CloudUtil::IsStatedSize(reply.size, kind_.largest_object)) {
    error_ = CloudUtil::StatedSizeError(reply.size);
    return {true, false};
  }
  std::shared_ptr<CloudFSMetaImpl> meta = kind_.read_meta(reply.metadata);
  if (IsLinkMeta(*meta) && !ReadLinkTarget(store, key, reply.size)) return {true, false};
  finalPath_ = path_;
  etag_ = reply.etag;
  size_ = static_cast<uint64_t>(reply.size);
  mtime_ = reply.mtime;
  meta_ = FSMeta(std::move(meta));
  folder_ = reply.content_type == HttpOutgoingMessage::GetContentTypeName(HttpContentType::DIRECTORY);
  folderKind_ = folder_ ? 1 : 2;
  return {true, true};
}

ObjectFileInfo::Probe ObjectFileInfo::ProbeFolder(ObjectStore& store, const std::string& key) {
  const std::string marker = key.empty() ? key : key + "/";
  {
    const ObjectStore::Head reply = store.HeadObject(marker);
    if (!reply.IsError()) {
      finalPath_ = path_;
      // A folder is sized by nothing: a marker's stated size is only shown.
      size_ = CloudUtil::IsStatedSize(reply.size, kind_.largest_object)
                  ? static_cast<uint64_t>(reply.size)
                  : 0;
      mtime_ = reply.mtime;
      meta_ = FSMeta(kind_.read_meta(reply.metadata));
      folder_ = true;
      folderKind_ = 1;
      return {true, true};
    }
    if (reply.error.http_code != 404) {
      error_ = reply.error;
      return {true, false};
    }
  }
  // An implied folder: any key at any depth below it, one key is enough.
  const ObjectDirectoryEnum listing(
      kind_, path_, ObjectDirectoryEnum::kFlagFlat | ObjectDirectoryEnum::kFlagPageOfOne);
  if (!listing.IsActive()) return {false, false};
  if (listing.GetError().IsError()) {
    error_ = listing.GetError();
    return {true, false};
  }
  finalPath_ = path_;
  folder_ = true;
  folderKind_ = 2;
  return {true, true};
}

bool ObjectFileInfo::ReadLinkTarget(ObjectStore& store, const std::string& key, int64_t size) {
  if (size > kMaxLinkSize) {
    // It exists, but as no link we could make.
    error_ = ErrorInfo(SE_FS_INVALID_SYMLINK, "Link too long");
    LogDebug(LogCategory::kFiles, "%sFILE_INFO[%s]: %s", kind_.tag, path_.c_str(),
             error_.GetMessage().c_str());
    return true;
  }
  const ObjectStore::Body reply = store.GetObject(key, 0, size);
  if (reply.IsError()) {
    LogDebug(LogCategory::kFiles, "%sFILE_INFO[%s]: Unable to read link \"%s\" content: %s",
             kind_.tag, path_.c_str(), key.c_str(), reply.error.Format(true).c_str());
    error_ = reply.error;
    return false;
  }
  linkTarget_.assign(reinterpret_cast<const char*>(reply.body.data()), reply.body.size());
  return true;
}
