#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/ErrorInfo.h"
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
// The endpoint's host is an IPv4 or a bracketed IPv6 address: no name a
// bucket's label can go before.
bool IsAddressEndpoint(std::string_view endpoint);
// The host is a loopback address: 127.0.0.0/8, [::1] or "localhost".
bool IsLoopbackHost(std::string_view host);

// One name of a listed folder's child: a valid name component without
// control bytes, of at most kLongestListedName bytes; where the service's
// names are Windows names (OneDrive, Azure Files) also at most 255 bytes
// without any of "\"*:<>?\\|", which those services never list (object keys
// may hold them). Every listing and every new name the agent or the console
// sends goes through it: other names would reach paths outside the folder,
// or make what no listing shows. An object store's whole key is at most
// 1,024 bytes: a longer name is no key's, and would be carried into every
// request, record and line about it.
constexpr size_t kLongestListedName = 1024;
bool IsListedName(std::string_view name, bool windowsName);
// Each "/"-separated component of a flat listing's key below its folder is
// a listed object-key name.
bool IsListedPath(std::string_view path);

// The largest object each service stores. A size that a listing or a reply
// states beyond it, or below 0, names no object: nothing is sized by it
// (a hasher's piece table, a buffer, a range), the item is skipped.
constexpr uint64_t kLargestS3Object = 50ull << 40;
constexpr uint64_t kLargestGSObject = 5ull << 40;
constexpr uint64_t kLargestBlob = 50000ull * (4000ull << 20);
constexpr uint64_t kLargestAzureFile = 4ull << 40;
constexpr uint64_t kLargestOneDriveFile = 250ull << 30;
bool IsStatedSize(int64_t size, uint64_t largest);
// The longest token or key a token service's reply may carry; a longer one
// is refused: it would be stored, and sent in every request's header.
constexpr size_t kLongestToken = 16384;
bool IsStatedSize(uint64_t size, uint64_t largest);
// The one line for a listed child skipped for its size (at most one a
// second over every listing, with the count since the last).
void LogSizeSkipped(const char* tag, std::string_view name, int64_t size);
// The error of a reply about one object whose stated size is no object's.
ErrorInfo StatedSizeError(int64_t size);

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
