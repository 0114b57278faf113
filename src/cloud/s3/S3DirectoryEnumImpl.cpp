#include "cloud/s3/S3DirectoryEnumImpl.h"

#include <future>

#include "cloud/s3/S3FSMetaImpl.h"
#include "cloud/s3/requests/S3GetObjectRequest.h"
#include "cloud/s3/requests/S3HeadObjectRequest.h"
#include "cloud/s3/requests/S3ListObjectsRequest.h"
#include "cloud/util/CloudPath.h"
#include "cloud/util/CloudUtil.h"
#include "fs/FSMeta.h"
#include "fs/SyncFileInfo.h"
#include "fs/util/FileUtil.h"
#include "logging/Log.h"

namespace {

bool HoldsControlByte(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return true;
  }
  return false;
}

bool IsLink(const std::vector<std::pair<std::string, std::string>>& pairs) {
  const std::optional<uint64_t> mode = S3FSMetaImpl(pairs).GetNumber("mode");
  return mode && FSMeta::EntryTypeFromMode(static_cast<uint32_t>(*mode)) == 3;
}

}  // namespace

S3DirectoryEnumImpl::S3DirectoryEnumImpl(const std::string& path, int32_t flags) : flags(flags) {
  const CloudPath cloudPath(path, false);
  prefix = cloudPath.GetKey();
  if (!prefix.empty()) prefix += '/';
  connection = std::make_shared<Connection>(cloudPath);
  MoveNext(true);
}

S3DirectoryEnumImpl::~S3DirectoryEnumImpl() = default;

int32_t S3DirectoryEnumImpl::PageSize() const {
  if ((flags & kFlagPageOfOne) != 0) return 1;
  if ((flags & kFlagAllMetadata) != 0) return 16;
  return 1000;
}

uint32_t S3DirectoryEnumImpl::GetEntryType() const {
  const S3DirectoryEntry& entry = buffered_entries.front();
  if (entry.etag.empty()) return SyncFileInfo::kTypeFolder;
  if (entry.link_target && !entry.link_target->empty()) return SyncFileInfo::kTypeSymlink;
  return SyncFileInfo::kTypeFile;
}

std::string S3DirectoryEnumImpl::GetName() const {
  const std::string& key = buffered_entries.front().key;
  const size_t slash = key.rfind('/');
  return slash == std::string::npos ? key : key.substr(slash + 1);
}

bool S3DirectoryEnumImpl::IsActive() const {
  return !buffered_entries.empty() || !next_marker.empty() || error.IsError();
}

bool S3DirectoryEnumImpl::MoveNext(bool first) {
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
    const bool fetched =
        (flags & (kFlagAllMetadata | kFlagFolderMetadata)) != 0 ? FetchPageWithMetadata()
                                                                 : FetchPage();
    if (!fetched) return IsActive();
    first = false;
    ++emptyPages;
  }
  return true;
}

// A child's key below the folder must be a name (each component of it, in a
// flat listing) without control bytes.
bool S3DirectoryEnumImpl::Acceptable(const std::string& key) const {
  bool good = key.size() > prefix.size() && key.compare(0, prefix.size(), prefix) == 0;
  if (good) {
    const std::string_view below = std::string_view(key).substr(prefix.size());
    good = !HoldsControlByte(below);
    if (good && (flags & kFlagFlat) == 0) {
      good = IsValidNameComponent(below);
    } else if (good) {
      size_t start = 0;
      while (good) {
        const size_t slash = below.find('/', start);
        good = IsValidNameComponent(below.substr(start, slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
      }
    }
  }
  if (!good) {
    LogDebug(LogCategory::kFiles, "S3 listing: key \"%s\" names nothing in \"%s\", skipped",
             CloudUtil::UriEncodePath(key).c_str(), CloudUtil::UriEncodePath(prefix).c_str());
  }
  return good;
}

bool S3DirectoryEnumImpl::List(std::vector<S3DirectoryEntry>& entries) {
  auto request = std::make_shared<S3ListObjectsRequest>(
      prefix, PageSize(), (flags & kFlagFlat) != 0 ? std::string() : std::string("/"),
      next_marker);
  connection->Request(request);
  next_marker.clear();
  if (request->result.IsError()) {
    error = request->result.error;
    return false;
  }
  for (S3ListObjectsEntry& listed : request->result.entries) {
    if (!prefix.empty() && listed.key == prefix) continue;  // the folder's own marker
    S3DirectoryEntry entry;
    entry.key = std::move(listed.key);
    entry.etag = std::move(listed.etag);
    if (!entry.key.empty() && entry.key.back() == '/') {
      entry.etag.clear();
      entry.key.pop_back();
    }
    if (!Acceptable(entry.key)) continue;
    entry.last_modified = listed.last_modified;
    entry.size = listed.size;
    entries.push_back(std::move(entry));
  }
  next_marker = std::move(request->result.next_marker);
  return true;
}

bool S3DirectoryEnumImpl::FetchPage() {
  std::vector<S3DirectoryEntry> entries;
  if (!List(entries)) return false;
  for (S3DirectoryEntry& entry : entries) buffered_entries.push_back(std::move(entry));
  return true;
}

bool S3DirectoryEnumImpl::FetchPageWithMetadata() {
  std::vector<S3DirectoryEntry> entries;
  if (!List(entries)) return false;
  const std::string marker = next_marker;

  // Every HeadObject of the page is in flight before the first is awaited.
  std::vector<std::future<std::shared_ptr<S3HeadObjectRequest>>> heads(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const bool folder = entries[i].etag.empty();
    if (!folder && (flags & kFlagAllMetadata) == 0) continue;
    heads[i] = connection->RequestAsync(
        std::make_shared<S3HeadObjectRequest>(folder ? entries[i].key + "/" : entries[i].key));
  }

  std::vector<S3DirectoryEntry> kept;
  std::vector<std::future<std::shared_ptr<S3GetObjectRequest>>> links;
  bool failed = false;
  for (size_t i = 0; i < entries.size(); ++i) {
    S3DirectoryEntry& entry = entries[i];
    if (!heads[i].valid()) {
      if (!failed) {
        kept.push_back(std::move(entry));
        links.emplace_back();
      }
      continue;
    }
    const std::shared_ptr<S3HeadObjectRequest> head = heads[i].get();
    if (failed) continue;
    const bool folder = entry.etag.empty();
    if (head->result.IsError()) {
      if (head->result.error.http_code == 404) {
        if (!folder) continue;  // gone since the listing
        entry.folder_object_exists = false;
        kept.push_back(std::move(entry));
        links.emplace_back();
        continue;
      }
      error = head->result.error;
      failed = true;
      continue;
    }
    entry.metadata = std::make_shared<std::vector<std::pair<std::string, std::string>>>(
        head->result.metadata);
    if (folder) entry.folder_object_exists = true;
    std::future<std::shared_ptr<S3GetObjectRequest>> link;
    if (!folder && entry.size <= kMaxLinkSize && IsLink(*entry.metadata)) {
      link = connection->RequestAsync(std::make_shared<S3GetObjectRequest>(entry.key, 0, 0));
    }
    kept.push_back(std::move(entry));
    links.push_back(std::move(link));
  }
  if (failed) {
    for (auto& link : links) {
      if (link.valid()) link.wait();
    }
    for (S3DirectoryEntry& entry : kept) buffered_entries.push_back(std::move(entry));
    next_marker.clear();
    return false;
  }

  bool linkFailed = false;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (!links[i].valid()) {
      buffered_entries.push_back(std::move(kept[i]));
      continue;
    }
    const std::shared_ptr<S3GetObjectRequest> get = links[i].get();
    if (linkFailed) continue;
    if (get->result.error.http_code == 404) continue;  // the link went away
    if (get->result.IsError()) {
      error = get->result.error;
      linkFailed = true;
    } else {
      kept[i].link_target = std::string(reinterpret_cast<const char*>(get->result.body.data()),
                                        get->result.body.size());
    }
    buffered_entries.push_back(std::move(kept[i]));
  }
  next_marker = marker;
  return true;
}
