/*
 * Turns a list of uploaded parts into the XML body of a POST, and the XML reply into result. The
 * constructor puts the upload id into the query and keeps the parts, MakeHttpRequest writes them
 * out through MakeBody, and ProcessResponse builds a local reply that replaces result whole,
 * whether it succeeded or failed.
 */
#include "cloud/s3/requests/S3CompleteMultipartUploadRequest.h"

#include <memory>

#include "cloud/util/XmlWriter.h"
#include "net/http/HttpIncomingMessage.h"

S3CompleteMultipartUploadRequest::S3CompleteMultipartUploadRequest(
    std::string objectPath, const std::string& uploadId, std::vector<S3PartInfo> uploadParts)
    : S3Request(std::move(objectPath)), parts(std::move(uploadParts)) {
  AddQueryParameter("uploadId", uploadId);
}

ByteVector S3CompleteMultipartUploadRequest::MakeBody(const std::vector<S3PartInfo>& parts) {
  std::unique_ptr<rapidxml::xml_document> document = rapidxml::xml_document::create();
  rapidxml::xml_node* root =
      document->allocate_node(rapidxml::node_element, "CompleteMultipartUpload");
  for (const S3PartInfo& part : parts) {
    rapidxml::xml_node* element = document->allocate_node(rapidxml::node_element, "Part");
    // The number's text dies with this loop pass while the node keeps only a pointer, so it is
    // copied into the document's pool. Part 12 copies 3 bytes, terminator included, and gives 2 as
    // the value's length.
    const std::string number = std::to_string(part.part_number);
    element->append_node(document->allocate_node(
        rapidxml::node_element, "PartNumber",
        document->pool().allocate_string(number.c_str(), number.size() + 1), 0, number.size()));
    // No copy here: the node points into parts, which outlives the printing below.
    element->append_node(document->allocate_node(rapidxml::node_element, "ETag", part.etag.c_str(),
                                                 0, part.etag.size()));
    root->append_node(element);
  }
  document->append_node(root);
  ByteVector body;
  rapidxml::internal::print_node(body, document.get(), 0, 0);
  return body;
}

HttpRequest S3CompleteMultipartUploadRequest::MakeHttpRequest(const S3Credentials& credentials) {
  return BuildHttpRequest(HttpRequestType::POST, MakeBody(parts), credentials);
}

bool S3CompleteMultipartUploadRequest::ProcessResponse(const HttpServerResponse& response) {
  S3CompleteMultipartUploadResponse reply(response);
  if (!reply.IsError()) {
    // The parsed nodes refer to text, so body stays apart as the untouched reply for FailMissing.
    const std::string body = response.GetBodyString();
    std::string text(body.c_str());
    std::unique_ptr<rapidxml::xml_document> document = rapidxml::xml_document::create();
    if (rapidxml::xml_node* root =
            reply.ParseRoot(*document, text, "CompleteMultipartUploadResult")) {
      rapidxml::xml_node* etag = root->first_node("ETag");
      if (etag == nullptr) {
        reply.FailMissing("ETag", body);
      } else {
        reply.etag = etag->value_view();
        if (rapidxml::xml_node* key = root->first_node("Key")) reply.key = key->value_view();
      }
    }
  }
  result = std::move(reply);
  return true;
}
