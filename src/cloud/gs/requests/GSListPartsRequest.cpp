#include "cloud/gs/requests/GSListPartsRequest.h"

#include <cstdlib>
#include <memory>

#include "cloud/util/XmlReader.h"
#include "net/http/HttpIncomingMessage.h"
#include "util/ParseUtil.h"

namespace {

constexpr const char* kMarker = "part-number-marker";

}  // namespace

GSListPartsRequest::GSListPartsRequest(std::string objectPath, const std::string& uploadId)
    : GSRequest(std::move(objectPath)) {
  AddQueryParam("uploadId", uploadId);
}

HttpRequest GSListPartsRequest::MakeHttpRequest(const GSCredentials& credentials) {
  return BuildHttpRequest(HttpRequestType::GET, ByteVector(), credentials);
}

bool GSListPartsRequest::ProcessResponse(const HttpServerResponse& answer) {
  GSListPartsResponse reply(answer);
  if (reply.IsError()) {
    response = std::move(reply);
    return true;
  }
  const std::string body = answer.GetBodyString();
  std::string text(body.c_str());
  std::unique_ptr<rapidxml::xml_document> document = rapidxml::xml_document::create();
  rapidxml::xml_node* root = reply.ParseRoot(*document, text, "ListPartsResult", "IsTruncated");
  if (reply.IsError()) {
    response = std::move(reply);
    return true;
  }
  for (rapidxml::xml_node* part = root->first_node("Part"); part != nullptr;
       part = part->next_sibling("Part")) {
    GSUploadPart info;
    info.etag = CloudResponse::ChildText(part, "ETag");
    info.part_number = static_cast<uint64_t>(
        static_cast<int64_t>(atoi(CloudResponse::ChildText(part, "PartNumber").c_str())));
    uint64_t size = 0;
    info.size = ParseUInt64(CloudResponse::ChildText(part, "Size").c_str(), &size) == kParseNumberOk
                    ? size
                    : 0;
    response.parts.push_back(std::move(info));
  }
  if (CloudResponse::ChildText(root, "IsTruncated") == "false") return true;
  const std::string next = CloudResponse::ChildText(root, "NextPartNumberMarker");
  if (next.empty() || atoll(next.c_str()) <= atoll(marker_.c_str())) {
    reply.FailMissing("an advancing NextPartNumberMarker", body);
    response = std::move(reply);
    return true;
  }
  marker_ = next;
  RemoveQueryParam(kMarker);
  AddQueryParam(kMarker, next);
  return false;
}

void GSListPartsRequest::Reset() {
  response = GSListPartsResponse();
  marker_.clear();
  RemoveQueryParam(kMarker);
}
