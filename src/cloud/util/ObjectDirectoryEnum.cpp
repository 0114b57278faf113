#include "cloud/util/ObjectDirectoryEnum.h"

#include <future>

#include "cloud/util/CloudFSMetaImpl.h"
#include "cloud/util/CloudPath.h"
#include "cloud/util/CloudUtil.h"
#include "fs/FSMeta.h"
#include "fs/SyncFileInfo.h"
#include "fs/util/FileUtil.h"
#include "logging/Log.h"

ObjectDirectoryEnum::ObjectDirectoryEnum(const ObjectStoreKind& kind, const std::string& path,
                                         int32_t flags)
    : kind(kind), flags(flags) {
  const CloudPath cloudPath(path, false);
  prefix = cloudPath.GetKey();
  if (!prefix.empty()) prefix += '/';
  enumeration.emplace(kind.tag, prefix, kind.lists_in_key_order);
  store = kind.connect(cloudPath);
  MoveNext(true);
}

ObjectDirectoryEnum::~ObjectDirectoryEnum() = default;

bool ObjectDirectoryEnum::IsLink(
    const std::vector<std::pair<std::string, std::string>>& pairs) const {
  const std::optional<uint64_t> mode = kind.read_meta(pairs)->GetNumber("mode");
  return mode && FSMeta::EntryTypeFromMode(static_cast<uint32_t>(*mode)) == 3;
}

int32_t ObjectDirectoryEnum::PageSize() const {
  if ((flags & kFlagPageOfOne) != 0) return 1;
  if ((flags & kFlagAllMetadata) != 0) return 16;
  return kLargestPage;
}

uint32_t ObjectDirectoryEnum::GetEntryType() const {
  const ObjectListingEntry& entry = buffered_entries.front();
  if (entry.etag.empty()) return SyncFileInfo::kTypeFolder;
  if (entry.link_target && !entry.link_target->empty()) return SyncFileInfo::kTypeSymlink;
  return SyncFileInfo::kTypeFile;
}

std::string ObjectDirectoryEnum::GetName() const {
  const std::string& key = buffered_entries.front().key;
  const size_t slash = key.rfind('/');
  return slash == std::string::npos ? key : key.substr(slash + 1);
}

bool ObjectDirectoryEnum::IsActive() const {
  return !buffered_entries.empty() || !next_marker.empty() || error.IsError();
}

bool ObjectDirectoryEnum::MoveNext(bool first) {
  if (!buffered_entries.empty()) buffered_entries.pop_front();
  int32_t emptyPages = 0;
  while (buffered_entries.empty()) {
    if (next_marker.empty() && !first) return IsActive();
    if (emptyPages >= kMaxEmptyPages) {
      // A listing that pages on without ever bringing a key would hold this
      // thread for ever.
      error = ErrorInfo(SE_FS_CLOUD_ERROR, "The listing brought no key in 100000 pages");
      next_marker.clear();
      return IsActive();
    }
    const bool fetched = (flags & (kFlagAllMetadata | kFlagFolderMetadata)) != 0
                             ? FetchPageWithMetadata()
                             : FetchPage();
    if (!fetched) return IsActive();
    first = false;
    ++emptyPages;
  }
  return true;
}

// A child's key below the folder must be a listed name (each component of
// it, in a flat listing).
bool ObjectDirectoryEnum::Acceptable(const std::string& key) const {
  bool good = key.size() > prefix.size() && key.compare(0, prefix.size(), prefix) == 0;
  if (good) {
    const std::string_view below = std::string_view(key).substr(prefix.size());
    good = (flags & kFlagFlat) == 0 ? CloudUtil::IsListedName(below, false)
                                    : CloudUtil::IsListedPath(below);
  }
  if (!good) {
    LogDebug(LogCategory::kFiles, "%s listing: key \"%.200s\" names nothing in \"%s\", skipped",
             kind.tag, CloudUtil::UriEncodePath(key).c_str(),
             CloudUtil::UriEncodePath(prefix).c_str());
  }
  return good;
}

bool ObjectDirectoryEnum::List(std::vector<ObjectListingEntry>& entries) {
  const std::string sent = std::move(next_marker);
  next_marker.clear();
  ObjectStore::Listing page = store->ListObjects(
      prefix, PageSize(), (flags & kFlagFlat) != 0 ? std::string() : std::string("/"), sent);
  if (page.IsError()) {
    error = page.error;
    return false;
  }
  for (const ObjectStore::Listing::Entry& listed : page.entries) {
    if (prefix.empty() || listed.key != prefix) enumeration->Key(listed.key);
  }
  if (!enumeration->EndPage(page.next_marker)) {
    error = enumeration->GetError();
    return false;
  }
  // A key marker that goes back or out of the folder names pages already
  // listed, or another folder's: the listing would loop or list elsewhere.
  if (page.marker_is_key && !page.next_marker.empty() &&
      ((!sent.empty() && page.next_marker <= sent) ||
       page.next_marker.compare(0, prefix.size(), prefix) != 0)) {
    error =
        ErrorInfo(SE_FS_CLOUD_ERROR, "The listing's next marker goes back or leaves the folder");
    LogMessage(LogCategory::kFiles,
               "%s listing of \"%s\": the next marker goes back or leaves the folder", kind.tag,
               CloudUtil::UriEncodePath(prefix).c_str());
    return false;
  }
  // A page far beyond what was asked for is no answer to this request.
  if (page.entries.size() > 2 * static_cast<size_t>(kLargestPage)) {
    error = ErrorInfo(SE_FS_CLOUD_ERROR, "The listing's page holds more keys than asked for");
    LogMessage(LogCategory::kFiles,
               "%s listing of \"%s\": a page of %z keys for %d asked at most, refused", kind.tag,
               CloudUtil::UriEncodePath(prefix).c_str(), page.entries.size(), PageSize());
    return false;
  }
  for (ObjectStore::Listing::Entry& listed : page.entries) {
    if (!prefix.empty() && listed.key == prefix) continue;  // the folder's own marker
    ObjectListingEntry entry;
    entry.key = std::move(listed.key);
    entry.etag = std::move(listed.etag);
    if (!entry.key.empty() && entry.key.back() == '/') {
      entry.etag.clear();
      entry.key.pop_back();
    }
    if (!Acceptable(entry.key)) continue;
    if (!CloudUtil::IsStatedSize(listed.size, kind.largest_object)) {
      CloudUtil::LogSizeSkipped(kind.tag, entry.key, static_cast<int64_t>(listed.size));
      continue;
    }
    entry.last_modified = listed.mtime;
    entry.size = listed.size;
    entries.push_back(std::move(entry));
  }
  next_marker = std::move(page.next_marker);
  return true;
}

bool ObjectDirectoryEnum::FetchPage() {
  std::vector<ObjectListingEntry> entries;
  if (!List(entries)) return false;
  for (ObjectListingEntry& entry : entries) buffered_entries.push_back(std::move(entry));
  return true;
}

bool ObjectDirectoryEnum::FetchPageWithMetadata() {
  std::vector<ObjectListingEntry> entries;
  if (!List(entries)) return false;
  const std::string marker = next_marker;

  // Every HEAD of the page is in flight before the first is awaited.
  std::vector<std::future<ObjectStore::Head>> heads(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const bool folder = entries[i].etag.empty();
    if (!folder && (flags & kFlagAllMetadata) == 0) continue;
    heads[i] = store->HeadObjectAsync(folder ? entries[i].key + "/" : entries[i].key);
  }

  std::vector<ObjectListingEntry> kept;
  std::vector<std::future<ObjectStore::Body>> links;
  bool failed = false;
  for (size_t i = 0; i < entries.size(); ++i) {
    ObjectListingEntry& entry = entries[i];
    if (!heads[i].valid()) {
      if (!failed) {
        kept.push_back(std::move(entry));
        links.emplace_back();
      }
      continue;
    }
    const ObjectStore::Head head = heads[i].get();
    if (failed) continue;
    const bool folder = entry.etag.empty();
    if (head.IsError()) {
      if (head.error.http_code == 404) {
        if (!folder) continue;  // gone since the listing
        entry.folder_object_exists = false;
        kept.push_back(std::move(entry));
        links.emplace_back();
        continue;
      }
      error = head.error;
      failed = true;
      continue;
    }
    entry.metadata =
        std::make_shared<std::vector<std::pair<std::string, std::string>>>(head.metadata);
    if (folder) entry.folder_object_exists = true;
    std::future<ObjectStore::Body> link;
    if (!folder && entry.size <= kMaxLinkSize && IsLink(*entry.metadata)) {
      link = store->GetObjectAsync(entry.key);
    }
    kept.push_back(std::move(entry));
    links.push_back(std::move(link));
  }
  if (failed) {
    for (auto& link : links) {
      if (link.valid()) link.wait();
    }
    for (ObjectListingEntry& entry : kept) buffered_entries.push_back(std::move(entry));
    next_marker.clear();
    return false;
  }

  bool linkFailed = false;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (!links[i].valid()) {
      buffered_entries.push_back(std::move(kept[i]));
      continue;
    }
    const ObjectStore::Body get = links[i].get();
    if (linkFailed) continue;
    if (get.error.http_code == 404) continue;  // the link went away
    if (get.IsError()) {
      error = get.error;
      linkFailed = true;
    } else {
      kept[i].link_target =
          std::string(reinterpret_cast<const char*>(get.body.data()), get.body.size());
    }
    buffered_entries.push_back(std::move(kept[i]));
  }
  next_marker = marker;
  return true;
}
