/*
 * Walks the children of one folder by pulling List Blobs pages into a queue whose front is the
 * current entry. The constructor already fetches the first page, so a new object stands on its
 * first child, at the end or on an error. MoveNext drops the front and, once the queue is empty,
 * follows the continuation marker until an entry comes, the marker runs out or a request fails.
 * List requests and filters for both fetch paths; the detailed one then adds folder markers and
 * link targets with concurrent requests.
 */
#include "cloud/azure/AzDirectoryEnumImpl.h"

#include <future>
#include <utility>

#include "cloud/azure/AzFSMetaImpl.h"
#include "cloud/azure/requests/AzGetBlobPropertiesRequest.h"
#include "cloud/azure/requests/AzGetBlobRequest.h"
#include "cloud/azure/requests/AzListBlobsRequest.h"
#include "cloud/util/CloudPath.h"
#include "cloud/util/CloudUtil.h"
#include "fs/SyncFileInfo.h"
#include "fs/util/FileUtil.h"
#include "logging/Log.h"

namespace {

bool IsLink(const AzMetadataPairs& pairs) {
  return AzFSMetaImpl(pairs).GetFileTypeBits() == 0xA001;
}

}  // namespace

AzDirectoryEnumImpl::AzDirectoryEnumImpl(const std::string& path, int32_t flags) : flags_(flags) {
  const CloudPath cloudPath(path, false);
  prefix_ = cloudPath.GetKey();
  // Key "docs" becomes "docs/", so that a sibling such as "docs2/x" does not match; the
  // container's root keeps an empty prefix.
  if (!prefix_.empty()) prefix_ += '/';
  // The service's markers are its own tokens, compared for repeats only.
  enumeration_.emplace("Azure Blob", prefix_, false);
  connection_ = std::make_shared<Connection>(cloudPath);
  // Must come last: it sends the first request and needs the prefix, the enumeration check and the
  // connection.
  MoveNext(true);
}

AzDirectoryEnumImpl::~AzDirectoryEnumImpl() = default;

// Needs a current entry. A link is reported as one only when its target was read and is not empty;
// link_target is filled by the detailed fetch alone, so other listings report links as files.
uint32_t AzDirectoryEnumImpl::GetEntryType() const {
  const AzBlobEntry& entry = entries_.front();
  if (entry.is_folder) return SyncFileInfo::kTypeFolder;
  if (entry.link_target && !entry.link_target->empty()) return SyncFileInfo::kTypeSymlink;
  return SyncFileInfo::kTypeFile;
}

std::string AzDirectoryEnumImpl::GetName() const {
  const std::string& name = entries_.front().name;
  const size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// An error counts as active, so a loop that runs while the listing is active must check GetError,
// or it would take a failed listing for one that goes on.
bool AzDirectoryEnumImpl::IsActive() const {
  return !entries_.empty() || !marker_.empty() || error_.IsError();
}

bool AzDirectoryEnumImpl::MoveNext(bool first) {
  if (!entries_.empty()) entries_.pop_front();
  int32_t emptyPages = 0;
  while (entries_.empty()) {
    // An empty marker means both "not started" and "no more pages"; first tells the two apart.
    if (marker_.empty() && !first) return IsActive();
    if (emptyPages >= kMaxEmptyPages) {
      // A listing that pages on without ever bringing a name would hold
      // this thread for ever.
      error_ = ErrorInfo(SE_FS_CLOUD_ERROR, "The listing brought no name in 100000 pages");
      marker_.clear();
      return IsActive();
    }
    const bool fetched = (flags_ & kFlagDetailed) != 0 ? FetchDetailedPage() : FetchPage();
    if (!fetched) return IsActive();
    // Cleared only after a fetch that worked; from here an empty marker ends the loop even if the
    // page brought no entry.
    first = false;
    ++emptyPages;
  }
  return true;
}

// A child's name below the folder must be a listed name (each component of
// it, in a flat listing).
bool AzDirectoryEnumImpl::Acceptable(const std::string& name) const {
  // With prefix "docs/" (5 characters), "docs/a" passes with "a" below it. A blob "docs//" arrives
  // here as "docs/", is no longer than the prefix and is refused.
  bool good = name.size() > prefix_.size() && name.compare(0, prefix_.size(), prefix_) == 0;
  if (good) {
    const std::string_view below = std::string_view(name).substr(prefix_.size());
    good = (flags_ & kFlagFlat) == 0 ? CloudUtil::IsListedName(below, false)
                                     : CloudUtil::IsListedPath(below);
  }
  if (!good) {
    LogDebug(LogCategory::kFiles, "Azure Blob listing: \"%.200s\" names nothing in \"%s\", skipped",
             CloudUtil::UriEncodePath(name).c_str(), CloudUtil::UriEncodePath(prefix_).c_str());
  }
  return good;
}

bool AzDirectoryEnumImpl::List(std::vector<AzBlobEntry>& page) {
  // The bits of flags_ that pass the mask are handed on as the request's own include options, so
  // the two sets of values have to agree.
  auto request = std::make_shared<AzListBlobsRequest>(
      prefix_, (flags_ & kFlagProbe) != 0 ? 1 : 1000,
      (flags_ & kFlagFlat) != 0 ? std::string() : std::string("/"), marker_,
      flags_ & (AzListBlobsRequest::kIncludeMetadata | AzListBlobsRequest::kIncludeUncommitted));
  connection_->Request(request);
  // Cleared before the reply is judged: a failure below then leaves no marker, and MoveNext cannot
  // go on paging after it.
  marker_.clear();
  if (request->response.IsError()) {
    error_ = request->response.error;
    return false;
  }
  // Takes in every name the service sent, also those skipped further down, and has to run before
  // the loop that moves the names out.
  for (const AzBlobInfo& item : request->response.blobs) enumeration_->Key(item.name);
  if (!enumeration_->EndPage(request->response.next_marker)) {
    error_ = enumeration_->GetError();
    return false;
  }
  for (AzBlobInfo& item : request->response.blobs) {
    // Outside a probe, a blob without a modification time is left out; prefixes have none by
    // nature and stay.
    if ((flags_ & kFlagProbe) == 0 && !item.is_prefix && item.last_modified == -1) continue;
    if (!prefix_.empty() && item.name == prefix_) continue;  // the folder's own marker
    AzBlobEntry entry;
    entry.name = std::move(item.name);
    entry.is_folder = item.is_prefix;
    // A name ending in "/" is a folder marker blob, met as an item of its own in a flat listing.
    // "docs/sub/" becomes the folder "docs/sub", the same form a listed prefix gets.
    if (!entry.name.empty() && entry.name.back() == '/') {
      entry.is_folder = true;
      entry.name.pop_back();
    }
    if (!Acceptable(entry.name)) continue;
    if (!CloudUtil::IsStatedSize(item.size, CloudUtil::kLargestBlob)) {
      CloudUtil::LogSizeSkipped("AZ", entry.name, static_cast<int64_t>(item.size));
      continue;
    }
    if (!entry.is_folder) entry.etag = std::move(item.etag);
    entry.last_modified = item.last_modified;
    entry.size = static_cast<int64_t>(item.size);
    entry.metadata = std::move(item.metadata);
    page.push_back(std::move(entry));
  }
  // Set only once the whole page is accepted, as the sign that another page follows.
  marker_ = std::move(request->response.next_marker);
  return true;
}

bool AzDirectoryEnumImpl::FetchPage() {
  std::vector<AzBlobEntry> page;
  if (!List(page)) return false;
  for (AzBlobEntry& entry : page) entries_.push_back(std::move(entry));
  return true;
}

// Works in three passes: start the marker requests of all folders, collect them while starting the
// link reads, then collect the links. Results are taken in page order, so entries keep the
// service's order however the replies arrive.
bool AzDirectoryEnumImpl::FetchDetailedPage() {
  std::vector<AzBlobEntry> page;
  if (!List(page)) return false;
  // Held back until the whole page is done; if any request fails, marker_ stays empty and paging
  // stops.
  const std::string next = marker_;
  marker_.clear();

  // Every folder's marker request is in flight before the first is awaited.
  std::vector<std::future<std::shared_ptr<AzGetBlobPropertiesRequest>>> markers(page.size());
  for (size_t i = 0; i < page.size(); ++i) {
    if (!page[i].is_folder) continue;
    markers[i] = connection_->RequestAsync(
        std::make_shared<AzGetBlobPropertiesRequest>(page[i].name + "/"));
  }
  bool success = true;
  std::vector<AzBlobEntry> kept;
  std::vector<std::future<std::shared_ptr<AzGetBlobRequest>>> links;
  for (size_t i = 0; i < page.size(); ++i) {
    AzBlobEntry& entry = page[i];
    if (entry.is_folder) {
      // Taken even after a failure, so that no marker request is still running when this method
      // returns.
      const std::shared_ptr<AzGetBlobPropertiesRequest> marker = markers[i].get();
      if (!success) continue;
      const AzGetBlobPropertiesResponse& reply = marker->response;
      entry.marker_looked_up = true;
      if (reply.IsError() && reply.error.http_code != 404) {
        error_ = reply.error;
        success = false;
        continue;
      }
      if (!reply.IsError()) {
        entry.marker_exists = true;
        entry.metadata = std::make_shared<const AzMetadataPairs>(reply.metadata);
      } else {
        // A 404 is a normal answer: the folder exists only through the blobs below it and has no
        // metadata of its own.
        entry.metadata = nullptr;
      }
      kept.push_back(std::move(entry));
      // An empty future keeps links the same length as kept; the last pass pairs them by index and
      // tells entries without a link read by valid().
      links.emplace_back();
      continue;
    }
    if (!success) continue;
    std::future<std::shared_ptr<AzGetBlobRequest>> link;
    // Without metadata a link cannot be recognised. One of 1025 bytes or more stays in the listing
    // with no target.
    if (entry.metadata != nullptr && entry.size <= kMaxLinkSize && IsLink(*entry.metadata)) {
      link = connection_->RequestAsync(std::make_shared<AzGetBlobRequest>(entry.name, 0, 0));
    }
    kept.push_back(std::move(entry));
    links.push_back(std::move(link));
  }
  if (!success) {
    // Every future is waited for: the connection outlives its requests.
    for (auto& link : links) {
      if (link.valid()) link.wait();
    }
    return false;
  }
  // Entries queued ahead of a failing link stay in entries_, with error_ already set beside them;
  // those after it are dropped, but their reads are still waited for.
  for (size_t i = 0; i < kept.size(); ++i) {
    if (!links[i].valid()) {
      if (success) entries_.push_back(std::move(kept[i]));
      continue;
    }
    const std::shared_ptr<AzGetBlobRequest> get = links[i].get();
    if (!success) continue;
    if (get->response.error.http_code == 404) continue;  // the link went away
    if (get->response.IsError()) {
      error_ = get->response.error;
      success = false;
      continue;
    }
    kept[i].link_target = std::string(reinterpret_cast<const char*>(get->response.data.data()),
                                      get->response.data.size());
    entries_.push_back(std::move(kept[i]));
  }
  if (success) marker_ = next;
  return success;
}
