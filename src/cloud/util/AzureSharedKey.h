#pragma once

#include <string>
#include <utility>
#include <vector>

#include "net/util/parsed_url.h"

struct AzureAccountCredentials;
class HttpHeaderMap;
class HttpRequest;

// What the Azure storage services' requests share: their two URL forms and
// the pieces of the Shared Key signature. No state: any thread.
namespace AzureSharedKey {

// The display URL (account and token hidden) and the request URL of path
// (not encoded; empty for the share or container itself, or the account
// when the credentials name no container). The account is a host prefix on
// publicEndpoint and the first path segment anywhere else; a SAS token is
// appended as stored.
std::pair<std::string, std::string> BuildUrls(const AzureAccountCredentials& credentials,
                                              const char* publicEndpoint,
                                              const std::string& path);

// The method line and the eleven standard header lines of the string to
// sign; a request without a body signs its Content-Length as empty.
std::string StandardLines(const HttpRequest& request);

// The "x-ms-" headers as the service canonicalises them: names lower-cased,
// the lines "name:value\n" in order of name. Name order, not line order:
// "x-ms-meta-a" comes before "x-ms-meta-a-b".
std::string CanonicalizedHeaders(const HttpHeaderMap& headers);

// "/" account and the URL path as sent, then "\nname:value" for each query
// parameter, names lower-cased and decoded, in name order, a later
// duplicate winning.
std::string CanonicalizedResource(const std::string& account, const std::string& urlPath,
                                  const std::vector<parsed_url::QueryParam>& query);

// "SharedKey <account>:<signature>" of the string to sign with the Base64
// account key (a key that does not decode signs with an empty one).
std::string Authorization(const AzureAccountCredentials& credentials,
                          const std::string& stringToSign);

}  // namespace AzureSharedKey
