#include "cloud/azure-files/AfDirectoryEnumImpl.h"

#include <future>
#include <vector>

#include "cloud/azure-files/AfNames.h"
#include "cloud/azure-files/requests/AfGetFilePropertiesRequest.h"
#include "cloud/azure-files/requests/AfListFilesRequest.h"
#include "cloud/util/CloudPath.h"
#include "cloud/util/CloudUtil.h"
#include "logging/Log.h"

AfDirectoryEnumImpl::AfDirectoryEnumImpl(const std::string& folderPath) {
  const CloudPath cloudPath(folderPath, false);
  path = cloudPath.GetKey();
  // The service promises no order: its markers are compared for repeats.
  enumeration.emplace("AF", path, false);
  connection = std::make_shared<Connection>(cloudPath);
  while (Fetch() && entries.empty() && !marker.empty()) {
  }
}

AfDirectoryEnumImpl::~AfDirectoryEnumImpl() = default;

bool AfDirectoryEnumImpl::IsActive() const {
  return !entries.empty() || !marker.empty() || error.IsError();
}

bool AfDirectoryEnumImpl::MoveNext() {
  if (!entries.empty()) entries.pop_front();
  while (entries.empty() && !marker.empty()) {
    if (!Fetch()) break;
  }
  return IsActive();
}

bool AfDirectoryEnumImpl::Fetch() {
  auto listing = std::make_shared<AfListFilesRequest>(path, std::string(), kPageSize, marker);
  connection->Request(listing);
  marker.clear();
  if (listing->result.IsError()) {
    error = listing->result.error;
    return false;
  }
  for (const AfListFilesResponse::Entry& item : listing->result.entries)
    enumeration->Key(item.name);
  if (!enumeration->EndPage(listing->result.next_marker)) {
    error = enumeration->GetError();
    return false;
  }

  struct Pending {
    const AfListFilesResponse::Entry* listed;
    std::future<std::shared_ptr<AfGetFilePropertiesRequest>> properties;
  };
  std::vector<Pending> pending;
  for (const AfListFilesResponse::Entry& item : listing->result.entries) {
    if (!CloudUtil::IsListedName(item.name, true)) {
      LogDebug(LogCategory::kFiles, "AF listing of \"%s\": name \"%.200s\" skipped", path.c_str(),
               AfNames::Printable(item.name).c_str());
      continue;
    }
    const std::string child = path.empty() ? item.name : path + "/" + item.name;
    pending.push_back({&item, connection->RequestAsync(
                                  std::make_shared<AfGetFilePropertiesRequest>(child, item.kind))});
  }

  // Every future is waited for, also after a failure: the requests hold
  // this page's listing entries and the connection.
  bool failed = false;
  for (Pending& item : pending) {
    const std::shared_ptr<AfGetFilePropertiesRequest> properties = item.properties.get();
    if (failed) continue;
    const AfGetFilePropertiesResponse& answer = properties->result;
    if (answer.IsError()) {
      if (answer.error.http_code == 404) {
        LogDebug(LogCategory::kFiles, "AF listing of \"%s\": \"%s\" gone since listed",
                 path.c_str(), item.listed->name.c_str());
        continue;
      }
      error = answer.error;
      failed = true;
      continue;
    }
    if (!CloudUtil::IsStatedSize(answer.size, CloudUtil::kLargestAzureFile)) {
      CloudUtil::LogSizeSkipped("AF", item.listed->name, answer.size);
      continue;
    }
    Entry entry;
    entry.type = item.listed->kind;
    entry.name = item.listed->name;
    entry.size = answer.size;
    entry.last_write_time = answer.last_write_time;
    entry.creation_time = answer.creation_time;
    entry.file_id = answer.file_id;
    if (entry.type != 2) entry.etag = answer.etag;
    entries.push_back(std::move(entry));
  }
  if (failed) return false;
  marker = listing->result.next_marker;
  return true;
}
