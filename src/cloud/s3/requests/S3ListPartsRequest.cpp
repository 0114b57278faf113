#include "cloud/s3/requests/S3ListPartsRequest.h"

#include <cstdlib>
#include <memory>

#include "net/http/HttpIncomingMessage.h"
#include "util/ParseUtil.h"

namespace {

constexpr const char* kMarker = "part-number-marker";

}  // namespace

S3ListPartsRequest::S3ListPartsRequest(std::string objectPath, const std::string& uploadId)
    : S3Request(std::move(objectPath)) {
  AddQueryParameter("uploadId", uploadId);
}

HttpRequest S3ListPartsRequest::MakeHttpRequest(const S3Credentials& credentials) {
  return BuildHttpRequest(HttpRequestType::GET, ByteVector(), credentials);
}

bool S3ListPartsRequest::ProcessResponse(const HttpServerResponse& response) {
  S3ListPartsResponse reply(response);
  if (reply.IsError()) {
    result = std::move(reply);
    return true;
  }
  const std::string body = response.GetBodyString();
  std::string text(body.c_str());
  std::unique_ptr<rapidxml::xml_document> document = rapidxml::xml_document::create();
  rapidxml::xml_node* root = reply.ParseRoot(*document, text, "ListPartsResult", "IsTruncated");
  if (reply.IsError()) {
    result = std::move(reply);
    return true;
  }
  for (rapidxml::xml_node* part = root->first_node("Part"); part != nullptr;
       part = part->next_sibling("Part")) {
    S3PartInfo info;
    info.etag = S3Response::ChildText(part, "ETag");
    info.part_number =
        static_cast<uint64_t>(atoi(S3Response::ChildText(part, "PartNumber").c_str()));
    uint64_t size = 0;
    info.size = ParseUInt64(S3Response::ChildText(part, "Size").c_str(), &size) == kParseNumberOk
                    ? size
                    : 0;
    result.parts.push_back(std::move(info));
  }
  if (root->first_node("IsTruncated")->value_view() == "false") return true;
  const std::string next = S3Response::ChildText(root, "NextPartNumberMarker");
  // Asking with the same marker again would bring the same page for ever.
  if (next.empty() || next == marker_ ||
      (!marker_.empty() && atoll(next.c_str()) <= atoll(marker_.c_str()))) {
    reply.FailMissing("an advancing NextPartNumberMarker", body);
    result = std::move(reply);
    return true;
  }
  marker_ = next;
  RemoveQueryParameter(kMarker);
  AddQueryParameter(kMarker, next);
  return false;
}

void S3ListPartsRequest::Reset() {
  result = S3ListPartsResponse();
  marker_.clear();
  RemoveQueryParameter(kMarker);
}
