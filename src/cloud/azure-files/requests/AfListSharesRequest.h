#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cloud/azure-files/requests/AfRequest.h"
#include "cloud/azure-files/requests/AfResponse.h"

class AfListSharesResponse : public AfResponse {
 public:
  using AfResponse::AfResponse;
  std::vector<std::string> shares;
  // Empty after the last page.
  std::string next_marker;
};

// List Shares of the account (console actions). With a page size of
// 1-1000 one page and its marker; with kAllPages every page in one call.
class AfListSharesRequest : public AfRequest {
 public:
  static constexpr uint32_t kAllPages = 0xFFFFFFFF;
  static constexpr uint32_t kIncludeMetadata = 0x1;
  static constexpr uint32_t kIncludeSnapshots = 0x2;
  static constexpr uint32_t kIncludeDeleted = 0x4;

  // A page size outside 1-1000 and other than kAllPages is a caller's bug
  // (fatal).
  AfListSharesRequest(std::string prefix, uint32_t maxResults, std::string marker,
                      uint32_t includeFlags);
  HttpRequest MakeHttpRequest(const AfCredentials& credentials) override;
  bool ProcessResponse(const HttpServerResponse& response) override;
  // In all-pages mode each further page is asked for with its one marker,
  // and a page that names the marker it was asked with fails (else a
  // service repeating itself would be listed forever).
  // Forgets what was gathered and the markers this request added; the
  // marker it was made with stays.
  void Reset() override;

  uint32_t max_results;
  AfListSharesResponse result;

 private:
  std::vector<std::pair<std::string, std::string>> own_parameters_;
  std::string first_marker_;
  std::string current_marker_;
};
