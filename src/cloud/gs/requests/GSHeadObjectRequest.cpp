#include "cloud/gs/requests/GSHeadObjectRequest.h"

#include <cstdlib>

#include "cloud/azure-files/AfStringUtil.h"
#include "net/http/HttpIncomingMessage.h"
#include "util/posix/Timestamp.h"

GSHeadObjectRequest::GSHeadObjectRequest(std::string objectPath)
    : GSRequest(std::move(objectPath)) {}

HttpRequest GSHeadObjectRequest::MakeHttpRequest(const GSCredentials& credentials) {
  return BuildHttpRequest(HttpRequestType::HEAD, ByteVector(), credentials);
}

bool GSHeadObjectRequest::ProcessResponse(const HttpServerResponse& answer) {
  GSHeadObjectResponse reply(answer);
  reply.size = strtoll(answer.GetHeader("Content-Length").c_str(), nullptr, 10);
  reply.etag = Trim(answer.GetHeader("ETag"), "\"");
  reply.content_type = answer.GetHeader("Content-Type");
  const std::string& modified = answer.GetHeader("Last-Modified");
  if (!modified.empty()) {
    reply.mtime = Timestamp::Parse(modified, Timestamp::ParseKind::kHttpDate, false);
  }
  reply.metadata = GSObjectMetadata::Read(answer);
  response = std::move(reply);
  return true;
}
