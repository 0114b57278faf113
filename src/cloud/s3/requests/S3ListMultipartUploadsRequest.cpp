/*
 * Gathers the uploads in progress page by page. ProcessResponse appends each page to result and
 * returns false after putting the next markers into the query, so that the request is built and
 * sent again; true ends the run. The pages share result, the two stored markers and the query
 * parameters, which Reset clears for a fresh start.
 */
#include "cloud/s3/requests/S3ListMultipartUploadsRequest.h"

#include <memory>

#include "net/http/HttpIncomingMessage.h"

namespace {

constexpr const char* kKeyMarker = "key-marker";
constexpr const char* kUploadIdMarker = "upload-id-marker";

}  // namespace

S3ListMultipartUploadsRequest::S3ListMultipartUploadsRequest(const std::string& prefix)
    : S3Request(std::string()) {
  AddQueryParameter("uploads", "");
  AddQueryParameter("prefix", prefix);
}

HttpRequest S3ListMultipartUploadsRequest::MakeHttpRequest(const S3Credentials& credentials) {
  return BuildHttpRequest(HttpRequestType::GET, ByteVector(), credentials);
}

bool S3ListMultipartUploadsRequest::ProcessResponse(const HttpServerResponse& response) {
  S3ListMultipartUploadsResponse reply(response);
  if (reply.IsError()) {
    // Replacing result drops the uploads gathered from earlier pages, so a failure never leaves a
    // partial list.
    result = std::move(reply);
    return true;
  }
  const std::string body = response.GetBodyString();
  std::string text(body.c_str());
  std::unique_ptr<rapidxml::xml_document> document = rapidxml::xml_document::create();
  rapidxml::xml_node* root =
      reply.ParseRoot(*document, text, "ListMultipartUploadsResult", "IsTruncated");
  if (reply.IsError()) {
    result = std::move(reply);
    return true;
  }
  for (rapidxml::xml_node* upload = root->first_node("Upload"); upload != nullptr;
       upload = upload->next_sibling("Upload")) {
    // Entries go straight into result, since reply lasts for this page only.
    result.uploads.push_back({S3Response::ChildText(upload, "Key"),
                              S3Response::ChildText(upload, "UploadId"),
                              S3Response::ChildText(upload, "Initiated")});
  }
  // Only the exact text "false" ends the listing; any other value goes on to the marker check.
  if (S3Response::ChildText(root, "IsTruncated") == "false") return true;
  const std::string keyMarker = S3Response::ChildText(root, "NextKeyMarker");
  const std::string uploadIdMarker = S3Response::ChildText(root, "NextUploadIdMarker");
  // The same markers again would bring the same page for ever.
  if ((keyMarker.empty() && uploadIdMarker.empty()) ||
      (keyMarker == keyMarker_ && uploadIdMarker == uploadIdMarker_)) {
    S3ListMultipartUploadsResponse failed;
    failed.FailMissing("advancing NextKeyMarker and NextUploadIdMarker", body);
    result = std::move(failed);
    return true;
  }
  // Stored only after the comparison above, which needs the previous page's pair. After markers
  // "a" and "7", a truncated page giving "a" and "8" goes on, while "a" and "7" again fails.
  keyMarker_ = keyMarker;
  uploadIdMarker_ = uploadIdMarker;
  // The old pair goes first, so the query holds one value for each marker.
  RemoveQueryParameter(kKeyMarker);
  RemoveQueryParameter(kUploadIdMarker);
  AddQueryParameter(kKeyMarker, keyMarker);
  AddQueryParameter(kUploadIdMarker, uploadIdMarker);
  return false;
}

// The uploads and prefix parameters stay, as only the constructor adds them. Without this, another
// run would append to the old entries and start from the last marker.
void S3ListMultipartUploadsRequest::Reset() {
  result = S3ListMultipartUploadsResponse();
  keyMarker_.clear();
  uploadIdMarker_.clear();
  RemoveQueryParameter(kKeyMarker);
  RemoveQueryParameter(kUploadIdMarker);
}
