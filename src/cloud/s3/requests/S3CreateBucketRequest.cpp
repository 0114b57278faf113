/*
 * Creates a bucket with a PUT whose body names the region, and stores the reply's outcome without
 * reading its body. MakeHttpRequest takes both bucket and region from the credentials, as the
 * request itself holds no path.
 */
#include "cloud/s3/requests/S3CreateBucketRequest.h"

#include <memory>

#include "cloud/s3/S3Credentials.h"
#include "cloud/util/XmlWriter.h"
#include "logging/Log.h"
#include "net/http/HttpIncomingMessage.h"

ByteVector S3CreateBucketRequest::MakeBody(const std::string& region) {
  if (region == "us-east-1") return ByteVector();
  std::unique_ptr<rapidxml::xml_document> document = rapidxml::xml_document::create();
  rapidxml::xml_node* declaration = document->allocate_node(rapidxml::node_declaration);
  declaration->append_attribute(document->allocate_attribute("version", "1.0"));
  declaration->append_attribute(document->allocate_attribute("encoding", "UTF-8"));
  // An XML declaration is valid only at the very start, so it is appended before the root.
  document->append_node(declaration);
  rapidxml::xml_node* root =
      document->allocate_node(rapidxml::node_element, "CreateBucketConfiguration");
  root->append_attribute(
      document->allocate_attribute("xmlns", "http://s3.amazonaws.com/doc/2006-03-01/"));
  // The node points at region's characters without copying them; region must stay alive until
  // print_node has run.
  root->append_node(document->allocate_node(rapidxml::node_element, "LocationConstraint",
                                            region.c_str(), 0, region.size()));
  document->append_node(root);
  ByteVector body;
  rapidxml::internal::print_node(body, document.get(), 0, 0);
  return body;
}

HttpRequest S3CreateBucketRequest::MakeHttpRequest(const S3Credentials& credentials) {
  // The path is empty too, so without a bucket name the request would name nothing to create.
  if (credentials.bucket.empty()) ASSERT_FAILED();
  return BuildHttpRequest(HttpRequestType::PUT, MakeBody(credentials.region), credentials);
}

bool S3CreateBucketRequest::ProcessResponse(const HttpServerResponse& response) {
  result = S3CreateBucketResponse(response);
  return true;
}
