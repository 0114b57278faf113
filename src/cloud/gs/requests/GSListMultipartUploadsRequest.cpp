#include "cloud/gs/requests/GSListMultipartUploadsRequest.h"

#include <memory>

#include "cloud/util/XmlReader.h"
#include "net/http/HttpIncomingMessage.h"

namespace {

constexpr const char* kKeyMarker = "key-marker";
constexpr const char* kUploadIdMarker = "upload-id-marker";

}  // namespace

GSListMultipartUploadsRequest::GSListMultipartUploadsRequest(const std::string& prefix)
    : GSRequest(std::string()) {
  AddQueryParam("uploads", "");
  AddQueryParam("prefix", prefix);
}

HttpRequest GSListMultipartUploadsRequest::MakeHttpRequest(const GSCredentials& credentials) {
  return BuildHttpRequest(HttpRequestType::GET, ByteVector(), credentials);
}

bool GSListMultipartUploadsRequest::ProcessResponse(const HttpServerResponse& answer) {
  GSListMultipartUploadsResponse reply(answer);
  if (reply.IsError()) {
    response = std::move(reply);
    return true;
  }
  const std::string body = answer.GetBodyString();
  std::string text(body.c_str());
  std::unique_ptr<rapidxml::xml_document> document = rapidxml::xml_document::create();
  rapidxml::xml_node* root =
      reply.ParseRoot(*document, text, "ListMultipartUploadsResult", "IsTruncated");
  if (reply.IsError()) {
    response = std::move(reply);
    return true;
  }
  for (rapidxml::xml_node* item = root->first_node("Upload"); item != nullptr;
       item = item->next_sibling("Upload")) {
    GSListMultipartUploadsResponse::Upload upload;
    upload.key = CloudResponse::ChildText(item, "Key");
    upload.upload_id = CloudResponse::ChildText(item, "UploadId");
    upload.initiated = CloudResponse::ChildText(item, "Initiated");
    response.uploads.push_back(std::move(upload));
  }
  if (CloudResponse::ChildText(root, "IsTruncated") == "false") return true;
  const std::string nextKey = CloudResponse::ChildText(root, "NextKeyMarker");
  const std::string nextId = CloudResponse::ChildText(root, "NextUploadIdMarker");
  // Keys come in byte order: a page that ends before the last marker, or
  // on it with the same upload, would fetch itself again.
  const bool advances = !nextKey.empty() &&
                        (nextKey > key_marker_ || (nextKey == key_marker_ &&
                                                   nextId != upload_id_marker_ && !nextId.empty()));
  if (!advances) {
    reply.FailMissing("an advancing NextKeyMarker", body);
    response = std::move(reply);
    return true;
  }
  key_marker_ = nextKey;
  upload_id_marker_ = nextId;
  RemoveQueryParam(kKeyMarker);
  AddQueryParam(kKeyMarker, nextKey);
  RemoveQueryParam(kUploadIdMarker);
  AddQueryParam(kUploadIdMarker, nextId);
  return false;
}

void GSListMultipartUploadsRequest::Reset() {
  response = GSListMultipartUploadsResponse();
  key_marker_.clear();
  upload_id_marker_.clear();
  RemoveQueryParam(kKeyMarker);
  RemoveQueryParam(kUploadIdMarker);
}
