#include "cloud/od/ODFileInfoImpl.h"

#include <memory>

#include "cloud/od/ODConnection.h"
#include "cloud/od/requests/ODGetDriveItemMetadataRequest.h"
#include "cloud/util/CloudPath.h"
#include "cloud/util/CloudUtil.h"

ODFileInfoImpl::ODFileInfoImpl(const std::string& path, uint32_t flags) : FileInfoImplBase(path) {
  Refresh(flags);
}

ODFileInfoImpl::ODFileInfoImpl(const std::string& parentPath, const ODDriveItem& entry) {
  const std::string joined = parentPath.empty() ? entry.name : parentPath + "/" + entry.name;
  path_ = CloudPath(joined, false).ToString();
  finalPath_ = path_;
  etag_ = entry.etag;
  size_ = entry.size;
  type_ = entry.entry_type;
  mtime_ = entry.mtime;
  ctime_ = entry.ctime;
}

bool ODFileInfoImpl::Refresh(uint32_t /*flags*/) {
  const CloudPath path(path_, false);
  auto connection = std::make_shared<ODConnection>(path);
  auto request = std::make_shared<ODGetDriveItemMetadataRequest>(path.GetKey());
  connection->Request(request);
  const ODGetDriveItemMetadataResponse& reply = request->result;
  if (reply.IsError()) {
    error_ = reply.error;
    return false;
  }
  if (!reply.item.HasStatedSize()) {
    error_ = CloudUtil::StatedSizeError(reply.item.size);
    return false;
  }
  finalPath_ = path_;
  etag_ = reply.item.etag;
  size_ = reply.item.size;
  mtime_ = reply.item.mtime;
  ctime_ = reply.item.ctime;
  type_ = reply.item.entry_type;
  return true;
}
