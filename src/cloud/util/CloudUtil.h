#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/ByteVector.h"

class HttpRequest;

// Text helpers of the cloud layer and the AWS Signature Version 4 pieces
// that the S3 and Google Cloud Storage back-ends sign every request with
// (service "s3", scope "aws4_request", lower-case hexadecimal output). No
// state, no locks: any thread.
namespace CloudUtil {

// The wall clock (seconds since 1970) that every back-end's requests read
// their signing date from when they are built. Tests fix it; nullptr
// restores the system's.
using WallClock = int64_t (*)();
void SetWallClock(WallClock clock);
int64_t WallNow();

// When a is not empty: separator and a; then always separator and b.
void AppendParts(std::string& out, char separator, std::string_view a, std::string_view b);
// a, separator and b when a is not empty; else b alone.
void JoinParts(std::string& out, char separator, std::string_view a, std::string_view b);

// Bucket, account, container and tenant names: one or more of A-Z, a-z,
// 0-9, ".", "_" and "-". Anything else could change which host or path a
// signed request goes to.
bool IsSafeName(std::string_view name);
// host[:port], the host a name (letters, digits, ".", "-", "_") or a
// bracketed IPv6 address, the port 1 to 5 digits; with path also
// host[:port]/path, the path of unreserved characters and "/".
bool IsEndpoint(std::string_view endpoint, bool path);
// The endpoint's host (without port and path).
std::string_view EndpointHost(std::string_view endpoint);
// The host is a loopback address: 127.0.0.0/8, [::1] or "localhost".
bool IsLoopbackHost(std::string_view host);

// A copy with the ASCII letters A-Z folded to lower case, whatever the
// process locale; every other byte unchanged.
std::string ToLower(std::string_view text);

// Every byte outside A-Z, a-z, 0-9, "-", ".", "_", "~" and "/" as "%" and
// two upper-case hexadecimal digits.
std::string UriEncodePath(std::string_view text);

// The canonical request of a finished request: method, the URL's path as
// built, the query ordered by name, every header lower-cased and ordered,
// the signed-header list (also stored into signedHeaders) and the payload
// hash.
std::string GetCanonicalRequest(const HttpRequest& request, std::string_view payloadHash,
                                std::string& signedHeaders);
std::string GetStringToSign(std::string_view timestamp, std::string_view date,
                            std::string_view canonicalRequest, std::string_view region);
// The key "AWS4" + secret, derived through the date, the region, "s3" and
// "aws4_request"; the HMAC of the string to sign, 64 hexadecimal digits.
std::string GetSignature(std::string_view secret, std::string_view stringToSign,
                         std::string_view date, std::string_view region);
std::string GetAuthorization(std::string_view accessId, std::string_view date,
                             std::string_view signature, std::string_view signedHeaders,
                             std::string_view region);
ByteVector HmacSha256(const ByteVector& key, const ByteVector& data);
// The SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string Sha256Hex(const void* data, size_t length);

}  // namespace CloudUtil
