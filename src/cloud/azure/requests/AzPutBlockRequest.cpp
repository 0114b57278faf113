#include "cloud/azure/requests/AzPutBlockRequest.h"

#include <utility>

#include "net/http/HttpIncomingMessage.h"
#include "util/Base64.h"

AzPutBlockRequest::AzPutBlockRequest(std::string blobPath, const ByteVector& blockId,
                                     ByteVector content)
    : AzRequest(std::move(blobPath)),
      data(std::move(content)),
      block_id(blockId),
      size(data.size()) {
  AddQueryParam("blockid", Base64EncodeString(block_id));
  AddQueryParam("comp", "block");
}

HttpRequest AzPutBlockRequest::MakeHttpRequest(const AzCredentials& credentials) {
  return BuildHttpRequest(HttpRequestType::PUT, data, credentials);
}

bool AzPutBlockRequest::ProcessResponse(const HttpServerResponse& reply) {
  AzPutBlockResponse outcome(reply);
  if (!outcome.IsError()) {
    outcome.block_id = block_id;
    outcome.size = size;
    outcome.content_md5 = AzResponse::ReadDigest(reply, "Content-MD5");
  }
  response = std::move(outcome);
  return true;
}
