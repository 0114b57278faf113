#include "cloud/gs/requests/GSRequest.h"

#include <algorithm>

#include "cloud/gs/GSCredentials.h"
#include "cloud/util/CloudUtil.h"
#include "net/util/parsed_url.h"
#include "util/posix/Timestamp.h"

GSRequest::GSRequest(std::string objectPath) : path(std::move(objectPath)) {}

void GSRequest::AddQueryParam(const std::string& name, const std::string& value) {
  query.emplace_back(name, value);
  std::stable_sort(query.begin(), query.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
}

void GSRequest::RemoveQueryParam(const std::string& name) {
  std::erase_if(query, [&name](const auto& pair) { return pair.first == name; });
}

void GSRequest::SetHeader(const std::string& name, const std::string& value) {
  headers[name] = value;
}

std::string GSRequest::BuildUrl(const GSCredentials& credentials, const std::string& objectPath) {
  const std::string key = CloudUtil::UriEncodePath(objectPath);
  if (credentials.bucket.empty())
    return credentials.proto + "://" + credentials.endpoint + "/" + key;
  // An address takes no bucket label before it: path style.
  if (CloudUtil::IsAddressEndpoint(credentials.endpoint)) {
    return credentials.proto + "://" + credentials.endpoint + "/" + credentials.bucket + "/" + key;
  }
  return credentials.proto + "://" + credentials.bucket + "." + credentials.endpoint + "/" + key;
}

HttpRequest GSRequest::BuildHttpRequest(HttpRequestType method, ByteVector body,
                                        const GSCredentials& credentials) const {
  parsed_url url(BuildUrl(credentials, path));
  for (const auto& [name, value] : query) url.AddQueryParam(name, value, true);
  const std::string text = url.ToString();
  // An empty display text is made from the URL with its secret query
  // values (the upload id) masked.
  HttpRequest request(method, text, std::string(), log_exchange);

  const int64_t now = CloudUtil::WallNow();
  const std::string timestamp = Timestamp::Format(now, Timestamp::FormatKind::kSigningDateTime);
  const std::string date = Timestamp::Format(now, Timestamp::FormatKind::kDateStamp);
  const std::string payloadHash = CloudUtil::Sha256Hex(body.data(), body.size());

  request.headers.Set(header_prefix + "date", timestamp);
  if (header_prefix == kGoogPrefix)
    request.headers.Set(header_prefix + "project-id", credentials.project);
  request.headers.Set(header_prefix + "content-sha256", payloadHash);
  for (const auto& [name, value] : headers) request.headers.Set(name, value);
  request.headers.Set("Content-Length", std::to_string(body.size()));
  if (!body.empty()) request.SetBody(std::move(body), HttpContentType::OCTET_STREAM);
  if (range_length != 0) request.SetRange(range_offset, range_offset + range_length - 1);

  // An own "x-goog-date" header replaces the computed one; the scope then
  // follows it so that the signature covers what is sent.
  const std::string* sentDate = request.headers.Find(header_prefix + "date");
  const std::string signingTime = sentDate != nullptr ? *sentDate : timestamp;
  const std::string signingDate = signingTime.size() >= 8 ? signingTime.substr(0, 8) : date;

  std::string signedHeaders;
  const std::string canonical = CloudUtil::GetCanonicalRequest(request, payloadHash, signedHeaders);
  const std::string toSign =
      CloudUtil::GetStringToSign(signingTime, signingDate, canonical, kRegion);
  const std::string signature =
      CloudUtil::GetSignature(credentials.access_secret.Text(), toSign, signingDate, kRegion);
  request.headers.Set("Authorization",
                      CloudUtil::GetAuthorization(credentials.access_id.Text(), signingDate,
                                                  signature, signedHeaders, kRegion));
  return request;
}
