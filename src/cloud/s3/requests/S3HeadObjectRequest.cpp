/*
 * Fetches an object's properties with HEAD and fills result purely from the reply's headers.
 */
#include "cloud/s3/requests/S3HeadObjectRequest.h"

#include <cstdlib>

#include "cloud/azure-files/AfStringUtil.h"
#include "net/http/HttpIncomingMessage.h"
#include "util/posix/Timestamp.h"

S3HeadObjectRequest::S3HeadObjectRequest(std::string objectPath)
    : S3Request(std::move(objectPath)) {}

HttpRequest S3HeadObjectRequest::MakeHttpRequest(const S3Credentials& credentials) {
  return BuildHttpRequest(HttpRequestType::HEAD, ByteVector(), credentials);
}

// Headers are read whatever the status, so a caller checks IsError before relying on the fields.
bool S3HeadObjectRequest::ProcessResponse(const HttpServerResponse& response) {
  S3HeadObjectResponse reply(response);
  // strtoll gives 0 for a missing or non-numeric header, so size 0 alone does not prove an empty
  // object.
  reply.size = strtoll(response.GetHeader("Content-Length").c_str(), nullptr, 10);
  reply.etag = Trim(response.GetHeader("ETag"), "\"");
  reply.content_type = response.GetHeader("Content-Type");
  const std::string& modified = response.GetHeader("Last-Modified");
  if (!modified.empty()) {
    reply.last_modified = Timestamp::Parse(modified, Timestamp::ParseKind::kHttpDate, false);
  }
  reply.metadata = S3ObjectMetadata::Read(response);
  result = std::move(reply);
  return true;
}
