#include "cloud/gs/requests/GSCopyObjectRequest.h"

#include <memory>

#include "cloud/azure-files/AfStringUtil.h"
#include "cloud/gs/GSCredentials.h"
#include "cloud/gs/requests/GSObjectMetadata.h"
#include "cloud/util/CloudUtil.h"
#include "cloud/util/XmlReader.h"
#include "net/http/HttpIncomingMessage.h"
#include "util/posix/Timestamp.h"

GSCopyObjectRequest::GSCopyObjectRequest(std::string destination, std::string source)
    : GSRequest(std::move(destination)), copy_source(std::move(source)) {}

GSCopyObjectRequest::GSCopyObjectRequest(std::string destination, std::string source,
                                         const CloudMetadataMap& metadata)
    : GSCopyObjectRequest(std::move(destination), std::move(source)) {
  GSObjectMetadata::SetHeaders(*this, metadata);
  SetHeader("x-amz-metadata-directive", "REPLACE");
}

GSCopyObjectRequest::GSCopyObjectRequest(std::string destination, std::string source,
                                         const CloudMetadataMap& metadata, int64_t notModifiedSince)
    : GSCopyObjectRequest(std::move(destination), std::move(source), metadata) {
  if (notModifiedSince != -1) {
    SetHeader("x-amz-copy-source-if-unmodified-since",
              Timestamp::Format(notModifiedSince, Timestamp::FormatKind::kHttpDate));
  }
}

HttpRequest GSCopyObjectRequest::MakeHttpRequest(const GSCredentials& credentials) {
  header_prefix = kAmzPrefix;
  SetHeader("x-amz-copy-source",
            "/" + credentials.bucket + "/" + CloudUtil::UriEncodePath(copy_source));
  return BuildHttpRequest(HttpRequestType::PUT, ByteVector(), credentials);
}

bool GSCopyObjectRequest::ProcessResponse(const HttpServerResponse& answer) {
  GSCopyObjectResponse reply(answer);
  if (!reply.IsError()) {
    const std::string body = answer.GetBodyString();
    std::string text(body.c_str());
    std::unique_ptr<rapidxml::xml_document> document = rapidxml::xml_document::create();
    // A 200 may still carry an Error document: the copy failed.
    if (rapidxml::xml_node* root = reply.ParseRoot(*document, text, "CopyObjectResult")) {
      if (rapidxml::xml_node* etag = root->first_node("ETag")) {
        reply.etag = Trim(etag->value_view(), "\"");
      }
      if (rapidxml::xml_node* modified = root->first_node("LastModified")) {
        reply.last_modified =
            Timestamp::Parse(modified->value_view(), Timestamp::ParseKind::kIso8601, false);
      }
    }
  }
  response = std::move(reply);
  return true;
}
