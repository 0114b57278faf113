#include "cloud/od/requests/ODListDriveItemsRequest.h"

#include <algorithm>

#include "logging/Log.h"
#include "net/http/HttpIncomingMessage.h"
#include "util/BencodedDict.h"

ODListDriveItemsResponse::ODListDriveItemsResponse(const HttpServerResponse& response)
    : ODResponse(response) {
  if (IsError()) return;
  const BencEntity document = ODJson::ParseObject(response);
  const BencEntity* value = document.AsDict().Find("value");
  if (value == nullptr || !value->IsList()) return;
  for (const BencEntity& element : value->GetVectorUnchecked()) {
    if (!element.IsDict()) continue;
    const BencodedDict& object = element.AsDict();
    if (object.Find("folder") == nullptr && object.Find("file") == nullptr) continue;
    items.push_back(ODJson::ReadDriveItem(object));
  }
  continuation = ODJson::NextSkipToken(document.AsDict());
}

ODListDriveItemsRequest::ODListDriveItemsRequest(const std::string& itemPath, int32_t pageSize,
                                                 const std::string& continuation)
    : ODRequest(itemPath, "children"),
      page_size_(pageSize),
      item_path_(itemPath),
      pages_("OD", itemPath, false, continuation) {
  if (pageSize != -1 && (pageSize < 1 || pageSize > kMaxPageSize)) ASSERT_FATAL();
  if (pageSize > 0) AddQueryParam("$top", std::to_string(pageSize));
  if (!continuation.empty()) AddQueryParam("$skiptoken", continuation);
  AddQueryParam("$select", "eTag,name,size,fileSystemInfo,folder,file");
}

HttpRequest ODListDriveItemsRequest::MakeHttpRequest(const ODCredentials& credentials) {
  return BuildHttpRequest(HttpRequestType::GET, ByteVector(), credentials, HttpContentType::NONE);
}

bool ODListDriveItemsRequest::ProcessResponse(const HttpServerResponse& response) {
  ODListDriveItemsResponse page(response);
  if (page.IsError()) {
    result = std::move(page);
    return true;
  }
  if (page_size_ == -1) {
    for (const ODDriveItem& item : page.items) pages_.Key(item.name);
    if (!pages_.EndPage(page.continuation)) {
      result = ODListDriveItemsResponse();
      result.error = pages_.GetError();
      return true;
    }
  }
  std::move(page.items.begin(), page.items.end(), std::back_inserter(result.items));
  result.continuation = page.continuation;
  if (result.continuation.empty() || page_size_ != -1) return true;
  AddQueryParam("$skiptoken", result.continuation);
  return false;
}

void ODListDriveItemsRequest::Reset() {
  result = ODListDriveItemsResponse();
  if (page_size_ != -1) return;
  // The pages already read are gone, so the retry starts at the first page.
  std::erase_if(query_params, [](const auto& pair) { return pair.first == "$skiptoken"; });
  pages_ = CloudEnumeration("OD", item_path_, false);
}
