#include "cloud/gs/requests/GSInitMultipartUploadRequest.h"

#include <memory>

#include "cloud/util/XmlReader.h"
#include "net/http/HttpIncomingMessage.h"

GSInitMultipartUploadRequest::GSInitMultipartUploadRequest(std::string objectPath)
    : GSRequest(std::move(objectPath)) {
  AddQueryParam("uploads", "");
}

HttpRequest GSInitMultipartUploadRequest::MakeHttpRequest(const GSCredentials& credentials) {
  return BuildHttpRequest(HttpRequestType::POST, ByteVector(), credentials);
}

bool GSInitMultipartUploadRequest::ProcessResponse(const HttpServerResponse& answer) {
  GSInitMultipartUploadResponse reply(answer);
  if (!reply.IsError()) {
    const std::string body = answer.GetBodyString();
    std::string text(body.c_str());
    std::unique_ptr<rapidxml::xml_document> document = rapidxml::xml_document::create();
    if (rapidxml::xml_node* root =
            reply.ParseRoot(*document, text, "InitiateMultipartUploadResult")) {
      reply.upload_id = CloudResponse::ChildText(root, "UploadId");
      if (reply.upload_id.empty()) reply.FailMissing("UploadId", body);
    }
  }
  response = std::move(reply);
  return true;
}
