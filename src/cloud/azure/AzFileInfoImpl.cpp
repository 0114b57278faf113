/*
 * Finds out what a path in a blob container is: a file, a link, a folder or nothing. Refresh asks
 * the service through two probes, one for a blob of that name and one for a folder, which is
 * either a "name/" marker blob or implied by any blob below it. The other constructor fills the
 * same fields from a listing's entry and sends a request only for a link whose target is not
 * there. Results and error_ are members, so a Refresh replaces all of them.
 */
#include "cloud/azure/AzFileInfoImpl.h"

#include <memory>

#include "cloud/azure/AzDirectoryEnumImpl.h"
#include "cloud/azure/AzFSMetaImpl.h"
#include "cloud/azure/requests/AzGetBlobPropertiesRequest.h"
#include "cloud/azure/requests/AzGetBlobRequest.h"
#include "cloud/azure/requests/AzGetContainerPropertiesRequest.h"
#include "cloud/util/CloudPath.h"
#include "cloud/util/CloudResponse.h"
#include "cloud/util/CloudUtil.h"
#include "logging/Log.h"

namespace {

bool IsLinkMeta(const AzFSMetaImpl& meta) {
  return meta.GetFileTypeBits() == 0xA001;
}

}  // namespace

AzFileInfoImpl::AzFileInfoImpl(const std::string& path, uint32_t flags) : FileInfoImplBase(path) {
  Refresh(flags);
}

AzFileInfoImpl::AzFileInfoImpl(const std::string& parentPath, const AzBlobEntry& entry) {
  CloudPath path(parentPath, false);
  // The entry's name is the whole key, so it replaces the parent's key instead of being appended:
  // parent key "docs" and name "docs/a.txt" give "docs/a.txt". The parent supplies just the
  // account and container.
  path.SetKey(entry.name);
  path_ = path.ToString();
  finalPath_ = path_;
  etag_ = entry.etag;
  folder_ = entry.is_folder;
  size_ = entry.size > 0 ? static_cast<uint64_t>(entry.size) : 0;
  mtime_ = entry.last_modified;
  // 1 stands for a folder with a marker blob, 2 for one without; if the listing did not ask, the
  // default stays.
  if (entry.marker_looked_up) folderKind_ = entry.marker_exists ? 1 : 2;
  if (entry.metadata == nullptr) return;
  auto meta = std::make_shared<AzFSMetaImpl>(*entry.metadata);
  if (!folder_ && IsLinkMeta(*meta)) {
    if (entry.link_target) {
      linkTarget_ = *entry.link_target;
    } else if (entry.size > kMaxLinkSize) {
      error_ = ErrorInfo(SE_FS_INVALID_SYMLINK, "Link too long");
    } else {
      // A listing without link targets: read it, as a refresh would, rather
      // than report the link as a file holding its target.
      auto connection = std::make_shared<Connection>(path);
      // A failed read is not returned, but error_ holds it and the entry's other fields stay
      // filled.
      ReadLinkTarget(*connection, entry.name, entry.size);
    }
  }
  meta_ = FSMeta(std::move(meta));
}

bool AzFileInfoImpl::Refresh(uint32_t flags) {
  // Everything is reset first, so a failed refresh leaves no values of an earlier one; finalPath_
  // stays empty unless something is found.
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
  auto connection = std::make_shared<Connection>(path);
  Probe probe;
  // The flag changes only the order. A right guess saves a request, while a wrong one still
  // reaches the other probe.
  if ((flags & kFlagExpectFolder) != 0) {
    probe = ProbeFolder(*connection, key);
    if (!probe.decided) probe = ProbeObject(*connection, key);
  } else {
    probe = ProbeObject(*connection, key);
    if (!probe.decided) probe = ProbeFolder(*connection, key);
  }
  // A probe answers {decided, found}: {true, true} is a hit, {true, false} a real error kept in
  // error_, and {false, false} means "not this kind", which lets the other probe try. When neither
  // decides, the path does not exist.
  if (probe.decided) return probe.found;
  error_ = MakeErrorInfoFromHttpStatus(404);
  return false;
}

AzFileInfoImpl::Probe AzFileInfoImpl::ProbeObject(Connection& connection,
                                                  const std::string& key) {
  // An empty key is the container itself, which no blob request can name. It settles the matter
  // for an empty container too, where the folder probe lists nothing and stays undecided.
  if (key.empty()) {
    auto request = std::make_shared<AzGetContainerPropertiesRequest>();
    connection.Request(request);
    if (request->response.IsError()) {
      error_ = request->response.error;
      return {true, false};
    }
    finalPath_ = path_;
    etag_ = request->response.etag;
    mtime_ = request->response.last_modified;
    folder_ = true;
    folderKind_ = 1;
    return {true, true};
  }
  auto request = std::make_shared<AzGetBlobPropertiesRequest>(key);
  connection.Request(request);
  const AzGetBlobPropertiesResponse& reply = request->response;
  if (reply.IsError()) {
    // Only a 404 leaves room for a folder of this name; any other error says nothing about what
    // exists and ends the search.
    if (reply.error.http_code == 404) return {false, false};
    error_ = reply.error;
    return {true, false};
  }
  if (!CloudUtil::IsStatedSize(reply.size, CloudUtil::kLargestBlob)) {
    error_ = CloudUtil::StatedSizeError(static_cast<int64_t>(reply.size));
    return {true, false};
  }
  auto meta = std::make_shared<AzFSMetaImpl>(reply.metadata);
  // Read before the fields are filled, so a link whose content cannot be fetched is not reported
  // as found. One that is too long still is, with error_ set.
  if (IsLinkMeta(*meta) &&
      !ReadLinkTarget(connection, key, static_cast<int64_t>(reply.size))) {
    return {true, false};
  }
  finalPath_ = path_;
  etag_ = reply.etag;
  size_ = reply.size;
  mtime_ = reply.last_modified;
  meta_ = FSMeta(std::move(meta));
  folder_ = false;
  folderKind_ = 2;
  return {true, true};
}

AzFileInfoImpl::Probe AzFileInfoImpl::ProbeFolder(Connection& connection,
                                                  const std::string& key) {
  // The container's root has no marker blob and goes straight to the listing.
  if (!key.empty()) {
    auto request = std::make_shared<AzGetBlobPropertiesRequest>(key + "/");
    connection.Request(request);
    const AzGetBlobPropertiesResponse& reply = request->response;
    if (!reply.IsError()) {
      finalPath_ = path_;
      size_ = reply.size;
      mtime_ = reply.last_modified;
      meta_ = FSMeta(std::make_shared<AzFSMetaImpl>(reply.metadata));
      folder_ = true;
      folderKind_ = 1;
      return {true, true};
    }
    if (reply.error.http_code != 404) {
      error_ = reply.error;
      return {true, false};
    }
  }
  // An implied folder: any blob at any depth below it, one is enough.
  const AzDirectoryEnumImpl listing(
      path_, AzDirectoryEnumImpl::kFlagFlat | AzDirectoryEnumImpl::kFlagProbe);
  // Tested before GetError: a failed listing is active as well, so an inactive one really means
  // that nothing lies below.
  if (!listing.IsActive()) return {false, false};
  if (listing.GetError().IsError()) {
    error_ = listing.GetError();
    return {true, false};
  }
  // No single blob stands for this folder, so the time stays -1 and the metadata empty.
  finalPath_ = path_;
  folder_ = true;
  folderKind_ = 2;
  return {true, true};
}

bool AzFileInfoImpl::ReadLinkTarget(Connection& connection, const std::string& key,
                                    int64_t size) {
  // Returns true although error_ is set: callers take false as "could not be read", while here the
  // blob is known to exist.
  if (size > kMaxLinkSize) {
    // It exists, but as no link we could make.
    error_ = ErrorInfo(SE_FS_INVALID_SYMLINK, "Link too long");
    LogDebug(LogCategory::kFiles, "AZFILE_INFO[%s]: %s", path_.c_str(),
             error_.GetMessage().c_str());
    return true;
  }
  auto request = std::make_shared<AzGetBlobRequest>(key, 0, static_cast<uint64_t>(size));
  connection.Request(request);
  if (request->response.IsError()) {
    LogDebug(LogCategory::kFiles, "AZFILE_INFO[%s]: Unable to read link \"%s\" content: %s",
             path_.c_str(), key.c_str(), request->response.error.Format(true).c_str());
    error_ = request->response.error;
    return false;
  }
  linkTarget_.assign(reinterpret_cast<const char*>(request->response.data.data()),
                     request->response.data.size());
  return true;
}
