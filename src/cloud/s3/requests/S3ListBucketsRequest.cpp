/*
 * Lists the account's buckets from a single GET. ProcessResponse checks the reply in stages,
 * status, XML, root, then Buckets, and the first stage to fail stores its error in result and ends
 * the request; only a reply that passes them all has its entries collected.
 */
#include "cloud/s3/requests/S3ListBucketsRequest.h"

#include <memory>

#include "net/http/HttpIncomingMessage.h"
#include "util/posix/Timestamp.h"

HttpRequest S3ListBucketsRequest::MakeHttpRequest(const S3Credentials& credentials) {
  return BuildHttpRequest(HttpRequestType::GET, ByteVector(), credentials);
}

bool S3ListBucketsRequest::ProcessResponse(const HttpServerResponse& response) {
  S3ListBucketsResponse reply(response);
  if (reply.IsError()) {
    result = std::move(reply);
    return true;
  }
  const std::string body = response.GetBodyString();
  std::string text(body.c_str());
  std::unique_ptr<rapidxml::xml_document> document = rapidxml::xml_document::create();
  ErrorInfo parseError;
  if (!ParseCloudXml(*document, text.data(), &parseError)) {
    reply.FailBody(parseError, body);
    result = std::move(reply);
    return true;
  }
  rapidxml::xml_node* root = document->first_node("ListAllMyBucketsResult");
  if (root == nullptr) {
    // A new response built from a made-up HTTP reply replaces the received one, so the caller sees
    // a client-side incomplete-body error instead of the 2xx status.
    result = S3ListBucketsResponse(
        HttpServerResponse(SE_HTTP_CLIENT_INCOMPLETE_BODY,
                           "ListAllMyBucketsResult is missing from S3ListBucketsRequest response"));
    return true;
  }
  rapidxml::xml_node* buckets = root->first_node("Buckets");
  // Only a missing element fails: a Buckets element without children is a valid, empty list.
  if (buckets == nullptr) {
    reply.FailMissing("Buckets", body);
    result = std::move(reply);
    return true;
  }
  for (rapidxml::xml_node* bucket = buckets->first_node("Bucket"); bucket != nullptr;
       bucket = bucket->next_sibling("Bucket")) {
    rapidxml::xml_node* name = bucket->first_node("Name");
    // With three buckets, the second lacking a name, the result holds the first and third.
    if (name == nullptr || name->value_size() == 0) continue;
    S3BucketEntry entry;
    entry.name = name->value_view();
    // Without a CreationDate the entry keeps its default of -1.
    if (rapidxml::xml_node* created = bucket->first_node("CreationDate")) {
      entry.creation_date =
          Timestamp::Parse(created->value_view(), Timestamp::ParseKind::kIso8601, false);
    }
    reply.buckets.push_back(std::move(entry));
  }
  result = std::move(reply);
  return true;
}
