#pragma once

#include <cstdint>
#include <string>

#include "cloud/azure-files/requests/AfRequest.h"
#include "cloud/azure-files/requests/AfResponse.h"

class AfCopyFileResponse : public AfResponse {
 public:
  using AfResponse::AfResponse;
  int64_t last_modified = -1;
  std::string etag;
};

// Copy File within the account: the service copies the source into the
// destination path. Only a copy finished within the call counts: an answer
// whose "x-ms-copy-status" is not "success" fails with that status.
class AfCopyFileRequest : public AfRequest {
 public:
  // sourceShare empty: the credentials' own share.
  AfCopyFileRequest(std::string destinationPath, std::string sourcePath,
                    std::string sourceShare = std::string());
  // The source URL it names is signed for this account, so the header is a
  // secret in logs (the HTTP client masks it).
  HttpRequest MakeHttpRequest(const AfCredentials& credentials) override;
  bool ProcessResponse(const HttpServerResponse& response) override;

  AfCopyFileResponse result;
  std::string source_path;
  std::string source_share;
};
