#include "cloud/azure-files/AfFileInfoImpl.h"

#include <memory>

#include "cloud/azure-files/AfNames.h"
#include "cloud/azure-files/requests/AfGetFilePropertiesRequest.h"
#include "cloud/azure-files/requests/AfListFilesRequest.h"
#include "cloud/util/CloudEnumeration.h"
#include "cloud/util/CloudPath.h"
#include "cloud/util/CloudUtil.h"
#include "logging/Log.h"

namespace {

using Connection = CloudConnection<AfRequest, AfCredentials>;

// A listing page of the exact-name check holds at most this many entries.
constexpr uint32_t kExactNamePage = 1;

}  // namespace

AfFileInfoImpl::AfFileInfoImpl(const std::string& path, uint32_t flags) : FileInfoImplBase(path) {
  Refresh(flags);
}

AfFileInfoImpl::AfFileInfoImpl(const std::string& parentPath,
                               const AfDirectoryEnumImpl::Entry& entry) {
  const std::string child = parentPath.empty() ? entry.name : parentPath + "/" + entry.name;
  CloudPath parsed(child, false);
  // Empty components (a parent given with a trailing "/") are no levels.
  std::string key;
  for (const std::string_view component : parsed.GetKeyPath()) {
    if (component.empty()) continue;
    if (!key.empty()) key += '/';
    key += component;
  }
  parsed.SetKey(key);
  path_ = parsed.ToString();
  finalPath_ = path_;
  type_ = entry.type;
  size_ = entry.size;
  lastWriteTime_ = entry.last_write_time;
  creationTime_ = entry.creation_time;
  etag_ = entry.etag;
  fileId_.id_low = entry.file_id;
}

bool AfFileInfoImpl::Refresh(uint32_t flags) {
  const CloudPath path(path_, false);
  type_ = 0;
  size_ = 0;
  error_ = ErrorInfo();
  lastWriteTime_ = -1;
  creationTime_ = -1;
  fileId_ = SyncFileId();
  etag_.clear();
  if ((flags & kFlagFinalPath) != 0) {
    error_.system_error = ENOSYS;
    return false;
  }

  auto connection = std::make_shared<Connection>(path);
  const std::string key = path.GetKey();
  if (key.empty()) {
    auto listing = std::make_shared<AfListFilesRequest>(std::string(), std::string(), 1,
                                                        std::string());
    connection->Request(listing);
    if (listing->result.IsError()) {
      error_ = listing->result.error;
      return false;
    }
    type_ = 2;
    lastWriteTime_ = 0;
    creationTime_ = 0;
    return true;
  }

  int32_t kind = 0;
  if ((flags & kFlagExactName) != 0) {
    kind = CheckExactName(key, *connection);
    if (kind == 0) return false;
  }
  auto properties = std::make_shared<AfGetFilePropertiesRequest>(key, kind == 0 ? 1 : kind);
  connection->Request(properties);
  int32_t found = kind == 0 ? 1 : kind;
  if (properties->result.IsError() && properties->result.error.http_code == 404 && kind == 0) {
    properties = std::make_shared<AfGetFilePropertiesRequest>(key, 2);
    connection->Request(properties);
    found = 2;
  }
  const AfGetFilePropertiesResponse& answer = properties->result;
  if (answer.IsError()) {
    error_ = answer.error;
    return false;
  }
  if (!CloudUtil::IsStatedSize(answer.size, CloudUtil::kLargestAzureFile)) {
    error_ = CloudUtil::StatedSizeError(answer.size);
    return false;
  }
  type_ = found;
  lastWriteTime_ = answer.last_write_time;
  creationTime_ = answer.creation_time;
  size_ = answer.size;
  fileId_.id_low = answer.file_id;
  if (found != 2) etag_ = answer.etag;
  return true;
}

int32_t AfFileInfoImpl::CheckExactName(const std::string& key, Connection& connection) {
  const size_t slash = key.rfind('/');
  const std::string parent = slash == std::string::npos ? std::string() : key.substr(0, slash);
  const std::string name = slash == std::string::npos ? key : key.substr(slash + 1);
  // The service promises no order, and longer names share the prefix: the
  // whole prefix listing is read until a name equal without regard to case
  // appears.
  std::string marker;
  CloudEnumeration enumeration("AF", key, false);
  do {
    auto listing = std::make_shared<AfListFilesRequest>(parent, name, kExactNamePage, marker);
    connection.Request(listing);
    const AfListFilesResponse& page = listing->result;
    if (page.IsError()) {
      error_ = page.error;
      return 0;
    }
    for (const AfListFilesResponse::Entry& entry : page.entries) enumeration.Key(entry.name);
    if (!enumeration.EndPage(page.next_marker)) {
      error_ = enumeration.GetError();
      return 0;
    }
    if (page.entries.size() > kExactNamePage) {
      error_ = ErrorInfo(SE_FS_CLOUD_ERROR, "The name check listed more entries than asked for");
      return 0;
    }
    for (const AfListFilesResponse::Entry& entry : page.entries) {
      if (entry.name == name) {
        finalPath_ = path_;
        return entry.kind;
      }
      if (AfNames::EqualIgnoringCase(entry.name, name)) {
        CloudPath stored(path_, false);
        stored.SetKey(parent.empty() ? entry.name : parent + "/" + entry.name);
        finalPath_ = stored.ToString();
        error_.system_error = ENOENT;
        return 0;
      }
    }
    marker = page.next_marker;
  } while (!marker.empty());
  error_.system_error = ENOENT;
  return 0;
}
