#include "cloud/s3/requests/S3UploadPartCopyRequest.h"

#include <memory>

#include "cloud/azure-files/AfStringUtil.h"
#include "cloud/s3/S3Credentials.h"
#include "cloud/util/CloudUtil.h"
#include "net/http/HttpIncomingMessage.h"
#include "util/posix/Timestamp.h"

S3UploadPartCopyRequest::S3UploadPartCopyRequest(std::string objectPath, uint64_t partNumber,
                                                 const std::string& uploadId, std::string source,
                                                 uint64_t offset, uint64_t partLength)
    : S3Request(std::move(objectPath)),
      part_number(partNumber),
      length(partLength),
      source_path(std::move(source)) {
  AddQueryParameter("partNumber", std::to_string(static_cast<int32_t>(partNumber)));
  AddQueryParameter("uploadId", uploadId);
  SetHeader("x-amz-copy-source-range",
            HttpRequest::FormatRange(static_cast<int64_t>(offset),
                                     static_cast<int64_t>(offset + partLength - 1)));
}

S3UploadPartCopyRequest::S3UploadPartCopyRequest(std::string objectPath, uint64_t partNumber,
                                                 const std::string& uploadId, std::string source,
                                                 uint64_t offset, uint64_t partLength,
                                                 int64_t conditionTime)
    : S3UploadPartCopyRequest(std::move(objectPath), partNumber, uploadId, std::move(source),
                              offset, partLength) {
  if (conditionTime != -1) {
    SetHeader("x-amz-copy-source-if-unmodified-since",
              Timestamp::Format(conditionTime, Timestamp::FormatKind::kHttpDate));
  }
}

HttpRequest S3UploadPartCopyRequest::MakeHttpRequest(const S3Credentials& credentials) {
  SetHeader("x-amz-copy-source", credentials.bucket + "/" + CloudUtil::UriEncodePath(source_path));
  return BuildHttpRequest(HttpRequestType::PUT, ByteVector(), credentials);
}

bool S3UploadPartCopyRequest::ProcessResponse(const HttpServerResponse& response) {
  S3UploadPartCopyResponse reply(response);
  if (!reply.IsError()) {
    const std::string body = response.GetBodyString();
    std::string text(body.c_str());
    std::unique_ptr<rapidxml::xml_document> document = rapidxml::xml_document::create();
    ErrorInfo parseError;
    if (!ParseCloudXml(*document, text.data(), &parseError)) {
      reply.FailBody(parseError, body);
    } else {
      rapidxml::xml_node* root = document->first_node("CopyPartResult");
      if (root == nullptr) root = document->first_node("CopyObjectResult");
      rapidxml::xml_node* etag = root != nullptr ? root->first_node("ETag") : nullptr;
      if (etag == nullptr) {
        reply.FailMissing(root == nullptr ? "CopyPartResult" : "ETag", body);
      } else {
        reply.part.part_number = part_number;
        reply.part.size = length;
        reply.part.etag = Trim(etag->value_view(), "\"");
      }
    }
  }
  result = std::move(reply);
  return true;
}
