#include "cloud/gs/requests/GSCompleteMultipartUploadRequest.h"

#include <memory>

#include "cloud/util/XmlReader.h"
#include "cloud/util/XmlWriter.h"
#include "net/http/HttpIncomingMessage.h"

GSCompleteMultipartUploadRequest::GSCompleteMultipartUploadRequest(
    std::string objectPath, const std::string& uploadId, std::vector<GSUploadPart> uploadParts)
    : GSRequest(std::move(objectPath)), parts(std::move(uploadParts)) {
  AddQueryParam("uploadId", uploadId);
}

ByteVector GSCompleteMultipartUploadRequest::MakeBody(const std::vector<GSUploadPart>& parts) {
  std::unique_ptr<rapidxml::xml_document> document = rapidxml::xml_document::create();
  rapidxml::xml_node* root =
      document->allocate_node(rapidxml::node_element, "CompleteMultipartUpload");
  for (const GSUploadPart& part : parts) {
    rapidxml::xml_node* element = document->allocate_node(rapidxml::node_element, "Part");
    const std::string number = std::to_string(part.part_number);
    element->append_node(document->allocate_node(
        rapidxml::node_element, "PartNumber",
        document->pool().allocate_string(number.c_str(), number.size() + 1), 0, number.size()));
    element->append_node(document->allocate_node(rapidxml::node_element, "ETag", part.etag.c_str(),
                                                 0, part.etag.size()));
    root->append_node(element);
  }
  document->append_node(root);
  ByteVector body;
  rapidxml::internal::print_node(body, document.get(), 0, 0);
  return body;
}

HttpRequest GSCompleteMultipartUploadRequest::MakeHttpRequest(const GSCredentials& credentials) {
  return BuildHttpRequest(HttpRequestType::POST, MakeBody(parts), credentials);
}

bool GSCompleteMultipartUploadRequest::ProcessResponse(const HttpServerResponse& answer) {
  GSCompleteMultipartUploadResponse reply(answer);
  if (!reply.IsError()) {
    const std::string body = answer.GetBodyString();
    std::string text(body.c_str());
    std::unique_ptr<rapidxml::xml_document> document = rapidxml::xml_document::create();
    if (rapidxml::xml_node* root =
            reply.ParseRoot(*document, text, "CompleteMultipartUploadResult")) {
      reply.key = CloudResponse::ChildText(root, "Key");
      reply.etag = CloudResponse::ChildText(root, "ETag");
    }
  }
  response = std::move(reply);
  return true;
}
