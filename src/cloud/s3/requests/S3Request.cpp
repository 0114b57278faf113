#include "cloud/s3/requests/S3Request.h"

#include <algorithm>

#include "cloud/s3/S3Credentials.h"
#include "cloud/util/CloudEndpoints.h"
#include "cloud/util/CloudUtil.h"
#include "net/util/parsed_url.h"
#include "util/UrlUtil.h"
#include "util/posix/Timestamp.h"

namespace {

// The parent domain of the public service's regional hosts.
constexpr const char* kAwsDomain = "amazonaws.com";

}  // namespace

void S3Request::SetClock(WallClock clock) {
  CloudUtil::SetWallClock(clock);
}

int64_t S3Request::Now() {
  return CloudUtil::WallNow();
}

S3Request::S3Request(std::string objectPath) : path(std::move(objectPath)) {}

void S3Request::SetHeader(const std::string& name, const std::string& value) {
  headers[name] = value;
}

void S3Request::AddQueryParameter(const std::string& key, const std::string& value) {
  query_parameters.emplace_back(key, value);
  std::stable_sort(query_parameters.begin(), query_parameters.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
}

void S3Request::RemoveQueryParameter(const std::string& key) {
  std::erase_if(query_parameters, [&key](const auto& pair) { return pair.first == key; });
}

std::string S3Request::BuildUrl(const S3Credentials& credentials, const std::string& objectPath) {
  const std::string& bucket = credentials.bucket;
  const std::string key = CloudUtil::UriEncodePath(objectPath);
  // The bucket itself is "/bucket", as every client sends it (and as
  // emulators rebuild it for the signature).
  const std::string resource =
      bucket.empty() ? std::string() : (key.empty() ? bucket : bucket + "/" + key);
  if (credentials.endpoint != CloudEndpoints::kS3) {
    return credentials.proto + "://" + credentials.endpoint + "/" + resource;
  }
  // The public service: regions other than us-east-1 answer on their own
  // host ("s3." region, the form every region knows).
  const bool usEast = credentials.region == "us-east-1";
  const std::string serviceHost =
      usEast ? std::string(CloudEndpoints::kS3) : "s3." + credentials.region + "." + kAwsDomain;
  if (bucket.empty()) return credentials.proto + "://" + serviceHost + "/";
  // A dotted bucket name as a host label fails the service's wildcard
  // certificate: such buckets are addressed in path style.
  if (bucket.find('.') != std::string::npos) {
    return "https://" + serviceHost + "/" + resource;
  }
  return credentials.proto + "://" + bucket + "." + serviceHost + "/" + key;
}

HttpRequest S3Request::BuildHttpRequest(HttpRequestType method, ByteVector body,
                                        const S3Credentials& credentials) const {
  return BuildHttpRequest(
      method, body.empty() ? nullptr : std::make_shared<const ByteVector>(std::move(body)),
      credentials);
}

HttpRequest S3Request::BuildHttpRequest(HttpRequestType method,
                                        std::shared_ptr<const ByteVector> body,
                                        const S3Credentials& credentials) const {
  parsed_url url(BuildUrl(credentials, path));
  for (const auto& [key, value] : query_parameters) {
    url.AddQueryParam(UrlEncode(key), UrlEncode(value), false);
  }
  const std::string text = url.ToString();
  HttpRequest request(method, text);

  const int64_t now = Now();
  const std::string timestamp = Timestamp::Format(now, Timestamp::FormatKind::kSigningDateTime);
  const std::string date = Timestamp::Format(now, Timestamp::FormatKind::kDateStamp);
  const size_t size = body != nullptr ? body->size() : 0;
  const std::string payloadHash = CloudUtil::Sha256Hex(size != 0 ? body->data() : nullptr, size);

  if (!credentials.token.empty())
    request.headers.Set("x-amz-security-token", credentials.token.Text());
  request.headers.Set("x-amz-date", timestamp);
  request.headers.Set("x-amz-content-sha256", payloadHash);
  request.headers.Set("Content-Length", std::to_string(size));
  for (const auto& [name, value] : headers) request.headers.Set(name, value);
  if (size != 0) request.SetBody(std::move(body), HttpContentType::OCTET_STREAM);
  if (range_length != 0) request.SetRange(range_start, range_start + range_length - 1);

  std::string signedHeaders;
  const std::string canonical = CloudUtil::GetCanonicalRequest(request, payloadHash, signedHeaders);
  const std::string toSign =
      CloudUtil::GetStringToSign(timestamp, date, canonical, credentials.region);
  const std::string signature =
      CloudUtil::GetSignature(credentials.access_secret.Text(), toSign, date, credentials.region);
  request.headers.Set("Authorization",
                      CloudUtil::GetAuthorization(credentials.access_id.Text(), date, signature,
                                                  signedHeaders, credentials.region));
  return request;
}
