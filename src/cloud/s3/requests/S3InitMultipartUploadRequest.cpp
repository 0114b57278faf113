/*
 * Opens a multipart upload and extracts the id that the complete and abort requests take as their
 * uploadId. User metadata has to be given here, since S3CompleteMultipartUploadRequest sends only
 * the parts.
 */
#include "cloud/s3/requests/S3InitMultipartUploadRequest.h"

#include <memory>

#include "net/http/HttpIncomingMessage.h"

S3InitMultipartUploadRequest::S3InitMultipartUploadRequest(std::string objectPath)
    : S3Request(std::move(objectPath)) {
  // The parameter has no value; its presence is what makes S3 treat the POST as the start of an
  // upload.
  AddQueryParameter("uploads", "");
}

S3InitMultipartUploadRequest::S3InitMultipartUploadRequest(std::string objectPath,
                                                           const S3MetadataMap& metadata)
    : S3InitMultipartUploadRequest(std::move(objectPath)) {
  S3ObjectMetadata::SetHeaders(*this, metadata);
}

HttpRequest S3InitMultipartUploadRequest::MakeHttpRequest(const S3Credentials& credentials) {
  return BuildHttpRequest(HttpRequestType::POST, ByteVector(), credentials);
}

bool S3InitMultipartUploadRequest::ProcessResponse(const HttpServerResponse& response) {
  S3InitMultipartUploadResponse reply(response);
  if (!reply.IsError()) {
    std::string text(response.GetBodyString().c_str());
    std::unique_ptr<rapidxml::xml_document> document = rapidxml::xml_document::create();
    if (rapidxml::xml_node* root =
            reply.ParseRoot(*document, text, "InitiateMultipartUploadResult")) {
      rapidxml::xml_node* id = root->first_node("UploadId");
      // An empty id fails like a missing one, because no later request could name the upload with
      // it.
      if (id == nullptr || id->value_size() == 0) {
        reply.FailMissing("UploadId", response.GetBodyString());
      } else {
        reply.upload_id = id->value_view();
      }
    }
  }
  result = std::move(reply);
  return true;
}
