#include "cloud/azure-files/AfFolderHandle.h"

#include <future>
#include <utility>
#include <vector>

#include "cloud/azure-files/AfNames.h"
#include "cloud/azure-files/requests/AfCreateFileRequest.h"
#include "cloud/azure-files/requests/AfDeleteFileRequest.h"
#include "cloud/azure-files/requests/AfGetFilePropertiesRequest.h"
#include "cloud/azure-files/requests/AfListFilesRequest.h"
#include "cloud/azure-files/requests/AfSetFilePropertiesRequest.h"
#include "cloud/util/CloudUtil.h"
#include "logging/Log.h"

int64_t AfFolderHandle::GetMTime(IOResult* result) {
  ErrorInfo unsupported;
  unsupported.system_error = ENOSYS;
  SetError(unsupported, result != nullptr ? &result->error : nullptr);
  return -1;
}

bool AfFolderHandle::CreateItem(bool, const std::string*) {
  Connection connection(cloudPath_);
  const std::string key = cloudPath_.GetKey();
  auto create = std::make_shared<AfCreateFileRequest>(key, 2, 0, -1, -1);
  connection.Request(create);
  if (create->result.error.http_code == 409) {
    // 409 also answers a file of that name: only a directory counts.
    auto properties = std::make_shared<AfGetFilePropertiesRequest>(key, 2);
    connection.Request(properties);
    if (!properties->result.IsError()) return true;
    LogDebug(LogCategory::kFiles, "AF_HANDLE[%p][%s]: create answered 409, no directory there",
             this, path_.c_str());
  }
  return !SetErrorFromResponse(create->result, nullptr);
}

bool AfFolderHandle::SendProperties(int64_t lastWriteTime, int64_t creationTime,
                                    uint32_t attributes, ErrorInfo* err) {
  auto properties = std::make_shared<AfSetFilePropertiesRequest>(
      cloudPath_.GetKey(), 2, AfSetFilePropertiesRequest::kKeepSize, lastWriteTime, creationTime,
      attributes);
  Connection(cloudPath_).Request(properties);
  return !SetErrorFromResponse(properties->result, err);
}

bool AfFolderHandle::SetFileTimes(int64_t modificationTime, int64_t creationTime,
                                  ErrorInfo* err) {
  return SendProperties(modificationTime, creationTime, AfFileWire::kKeepAttributes, err);
}

bool AfFolderHandle::SetAttributes(uint32_t attributes, ErrorInfo* err) {
  return SendProperties(-1, -1, attributes, err);
}

bool AfFolderHandle::Delete(bool recursive, ErrorInfo* err) {
  LogDebug(LogCategory::kFiles, "AF_HANDLE[%p][%s]: delete folder request, recursive = %d", this,
           path_.c_str(), recursive ? 1 : 0);
  auto connection = std::make_shared<Connection>(cloudPath_);
  if (recursive) return DeleteTree(cloudPath_.GetKey(), *connection, err);
  const std::shared_ptr<AfDeleteFileRequest> remove = DeleteItem(cloudPath_.GetKey(), 2, *connection);
  return !SetErrorFromResponse(remove->result, err);
}

std::shared_ptr<AfDeleteFileRequest> AfFolderHandle::DeleteItem(const std::string& item,
                                                                int32_t kind,
                                                                Connection& connection) {
  auto remove = std::make_shared<AfDeleteFileRequest>(item, kind);
  connection.Request(remove);
  return remove;
}

bool AfFolderHandle::ClearReadOnlyAt(const std::string& item, int32_t kind,
                                     Connection& connection, ErrorInfo* err, bool* failed) {
  *failed = false;
  auto properties = std::make_shared<AfGetFilePropertiesRequest>(item, kind);
  connection.Request(properties);
  if (SetErrorFromResponse(properties->result, err)) {
    *failed = true;
    return false;
  }
  const uint32_t attributes = properties->result.attributes;
  if ((attributes & AfFileWire::kReadOnly) == 0) return false;
  auto writable = std::make_shared<AfSetFilePropertiesRequest>(
      item, kind, AfSetFilePropertiesRequest::kKeepSize, -1, -1,
      attributes & ~AfFileWire::kReadOnly);
  connection.Request(writable);
  if (SetErrorFromResponse(writable->result, err)) {
    *failed = true;
    return false;
  }
  return true;
}

bool AfFolderHandle::DeleteTree(const std::string& folder, Connection& connection,
                                ErrorInfo* err) {
  auto listing = std::make_shared<AfListFilesRequest>(folder, std::string(),
                                                      AfListFilesRequest::kAllPages, std::string());
  connection.Request(listing);
  if (SetErrorFromResponse(listing->result, err)) return false;

  std::vector<std::pair<std::string, std::future<std::shared_ptr<AfDeleteFileRequest>>>> pending;
  for (const AfListFilesResponse::Entry& entry : listing->result.entries) {
    if (!CloudUtil::IsListedName(entry.name, true)) {
      // Left on the share: the directory's own delete then fails, not
      // succeeds with a path outside it deleted.
      LogDebug(LogCategory::kFiles, "AF_HANDLE[%p][%s]: name \"%.200s\" skipped", this,
               path_.c_str(), AfNames::Printable(entry.name).c_str());
      continue;
    }
    const std::string child = folder.empty() ? entry.name : folder + "/" + entry.name;
    if (entry.kind == 2) {
      if (DeleteTree(child, connection, err)) continue;
      // The deletes started at this level are not looked at; the call
      // returns once they have ended, so none of it runs on afterwards.
      for (auto& started : pending) started.second.wait();
      return false;
    }
    pending.emplace_back(child, connection.RequestAsync(
                                    std::make_shared<AfDeleteFileRequest>(child, entry.kind)));
  }

  bool result = true;
  for (auto& [child, future] : pending) {
    std::shared_ptr<AfDeleteFileRequest> remove = future.get();
    if (!result) continue;
    if (remove->result.error.http_code == 409) {
      bool failed = false;
      if (ClearReadOnlyAt(child, 1, connection, err, &failed)) {
        remove = DeleteItem(child, 1, connection);
      } else if (failed) {
        result = false;
        continue;
      }
    }
    result = !SetErrorFromResponse(remove->result, err);
  }
  if (!result) return false;

  std::shared_ptr<AfDeleteFileRequest> remove = DeleteItem(folder, 2, connection);
  if (remove->result.error.http_code == 409) {
    bool failed = false;
    if (ClearReadOnlyAt(folder, 2, connection, err, &failed)) {
      remove = DeleteItem(folder, 2, connection);
    } else if (failed) {
      return false;
    }
  }
  return !SetErrorFromResponse(remove->result, err);
}
