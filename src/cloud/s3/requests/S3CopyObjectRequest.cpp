/*
 * Asks the service to copy an object and reads the new object's ETag and time from the XML reply.
 * Each longer constructor delegates to the shorter one and adds its headers, so the metadata and
 * condition headers are in place before MakeHttpRequest adds the source and builds the PUT.
 */
#include "cloud/s3/requests/S3CopyObjectRequest.h"

#include "cloud/azure-files/AfStringUtil.h"
#include "cloud/s3/S3Credentials.h"
#include "cloud/util/CloudUtil.h"
#include "net/http/HttpIncomingMessage.h"
#include "util/posix/Timestamp.h"

S3CopyObjectRequest::S3CopyObjectRequest(std::string destination, std::string source)
    : S3Request(std::move(destination)), source_path(std::move(source)) {}

S3CopyObjectRequest::S3CopyObjectRequest(std::string destination, std::string source,
                                         const S3MetadataMap& metadata)
    : S3CopyObjectRequest(std::move(destination), std::move(source)) {
  S3ObjectMetadata::SetHeaders(*this, metadata);
  // Without this directive S3 keeps the source's metadata and ignores the headers set above.
  SetHeader("x-amz-metadata-directive", "REPLACE");
}

S3CopyObjectRequest::S3CopyObjectRequest(std::string destination, std::string source,
                                         const S3MetadataMap& metadata, int64_t conditionTime)
    : S3CopyObjectRequest(std::move(destination), std::move(source), metadata) {
  // Only -1 means no condition; a time of 0 still sends the header.
  if (conditionTime != -1) {
    SetHeader("x-amz-copy-source-if-unmodified-since",
              Timestamp::Format(conditionTime, Timestamp::FormatKind::kHttpDate));
  }
}

HttpRequest S3CopyObjectRequest::MakeHttpRequest(const S3Credentials& credentials) {
  // The bucket is known only from the credentials, so this header waits until now. It must precede
  // BuildHttpRequest to be part of the request.
  SetHeader("x-amz-copy-source", credentials.bucket + "/" + CloudUtil::UriEncodePath(source_path));
  return BuildHttpRequest(HttpRequestType::PUT, ByteVector(), credentials);
}

bool S3CopyObjectRequest::ProcessResponse(const HttpServerResponse& response) {
  S3CopyObjectResponse reply(response);
  if (!reply.IsError()) {
    std::string text(response.GetBodyString().c_str());
    std::unique_ptr<rapidxml::xml_document> document = rapidxml::xml_document::create();
    if (rapidxml::xml_node* root = reply.ParseRoot(*document, text, "CopyObjectResult")) {
      rapidxml::xml_node* etag = root->first_node("ETag");
      if (etag == nullptr) {
        reply.FailMissing("ETag", response.GetBodyString());
      } else {
        // The surrounding quotes go, so "abc" in quotes is stored as abc, unlike the ETag of
        // S3CompleteMultipartUploadRequest.
        reply.etag = Trim(etag->value_view(), "\"");
        if (rapidxml::xml_node* modified = root->first_node("LastModified")) {
          reply.last_modified =
              Timestamp::Parse(modified->value_view(), Timestamp::ParseKind::kIso8601, false);
        }
      }
    }
  }
  result = std::move(reply);
  return true;
}
