/*
 * Supplies the shared helpers of the cloud back-ends: a replaceable wall clock, checks on names,
 * sizes and endpoints that come from outside, and AWS Signature Version 4 signing. A request is
 * signed in four steps: GetCanonicalRequest, GetStringToSign, GetSignature, GetAuthorization. The
 * first also yields the signed header list that the last one needs, and the same date and region
 * must go into the later three, or the service computes another signature. The checks answer with
 * a bool and leave it to the caller to skip or fail. The clock and the log throttle are the only
 * state kept between calls.
 */
#include "cloud/util/CloudUtil.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <utility>

#include "crypto/CryptoFactory.h"
#include "crypto/HMAC256.h"
#include "crypto/Secrets.h"
#include "fs/util/FileUtil.h"
#include "logging/Log.h"
#include "logging/LogThrottle.h"
#include "net/http/HttpRequest.h"
#include "util/UrlUtil.h"
#include "util/posix/Timestamp.h"

namespace CloudUtil {

std::string ToLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    // Only ASCII letters change, whatever the locale; bytes of UTF-8 sequences pass through
    // untouched.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

namespace {

constexpr char kHexLower[] = "0123456789abcdef";

int64_t SystemClock() {
  return GetTimeOfDay().seconds;
}

std::atomic<WallClock>& Clock() {
  // A local static is built on first use, so the clock also works when called during static
  // initialisation.
  static std::atomic<WallClock> clock{&SystemClock};
  return clock;
}

bool IsUnreservedOrSlash(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
         (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~' ||
         byte == '/';
}

std::string LowerHex(const unsigned char* bytes, size_t length) {
  std::string text;
  text.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) {
    // The high half goes first: byte 0x3f becomes "3f".
    text += kHexLower[bytes[i] >> 4];
    text += kHexLower[bytes[i] & 0xF];
  }
  return text;
}

ByteVector Bytes(std::string_view text) {
  return ByteVector(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

// Byte-string order, as strcmp compares.
struct ByteOrder {
  bool operator()(const std::string& a, const std::string& b) const {
    return std::strcmp(a.c_str(), b.c_str()) < 0;
  }
};

}  // namespace

void SetWallClock(WallClock clock) {
  // Null puts the system clock back, so the stored pointer is never null and WallNow can call it
  // unchecked.
  Clock().store(clock != nullptr ? clock : &SystemClock);
}

int64_t WallNow() {
  return Clock().load()();
}

// Puts a separator before each part and none for an empty a: with '/', "x" and "y" append "/x/y",
// while "" and "y" append "/y".
void AppendParts(std::string& out, char separator, std::string_view a, std::string_view b) {
  if (!a.empty()) {
    out += separator;
    out += a;
  }
  out += separator;
  out += b;
}

// Puts the separator only between the parts: "x" and "y" append "x/y", while "" and "y" append
// "y".
void JoinParts(std::string& out, char separator, std::string_view a, std::string_view b) {
  if (!a.empty()) {
    out += a;
    out += separator;
  }
  out += b;
}

bool IsListedName(std::string_view name, bool windowsName) {
  if (!IsValidNameComponent(name) || name.size() > kLongestListedName) return false;
  // Windows names get a tighter length limit, counted in bytes, and may not hold the characters
  // that Windows reserves.
  if (windowsName && (name.size() > 255 || name.find_first_of("\"*:<>?\\|") != name.npos)) {
    return false;
  }
  return std::none_of(name.begin(), name.end(), [](char c) {
    // Where char is signed, bytes from 0x80 up are negative and would count as control characters
    // without this cast.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

bool IsListedPath(std::string_view path) {
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    // For the last component slash is npos; the huge count that results is cut by substr to the
    // end of the text. "a/b" is checked as "a", then "b".
    if (!IsListedName(path.substr(start, slash - start), false)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool IsStatedSize(int64_t size, uint64_t largest) {
  // The sign is tested before the cast, since -1 would turn into the largest uint64_t and could
  // pass a high limit.
  return size >= 0 && static_cast<uint64_t>(size) <= largest;
}

bool IsStatedSize(uint64_t size, uint64_t largest) {
  return size <= largest;
}

void LogSizeSkipped(const char* tag, std::string_view name, int64_t size) {
  // One throttle serves all callers, so the logged count may include skips reported under other
  // tags.
  static LogThrottle throttle;
  const uint64_t count = throttle.Count();
  if (count == 0) return;
  LogMessage(LogCategory::kFiles,
             "%s listing: \"%s\" skipped, its stated size %Ld is no object's size (%Lu such "
             "since the last line)",
             tag, UriEncodePath(name).c_str(), size, count);
}

ErrorInfo StatedSizeError(int64_t size) {
  return ErrorInfo(SE_FS_CLOUD_ERROR,
                   "The service stated a size no object can have: " + std::to_string(size));
}

bool IsSafeName(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const unsigned char byte = static_cast<unsigned char>(c);
    const bool alnum = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                       (byte >= '0' && byte <= '9');
    if (!alnum && byte != '.' && byte != '_' && byte != '-') return false;
  }
  return true;
}

// Cuts the path first, then the port: "host:80/p" gives "host". A bracketed IPv6 host keeps its
// brackets, as its own colons would otherwise be taken for the port: "[::1]:443" gives "[::1]".
// Without a closing bracket, all text before the slash comes back, which IsEndpoint then refuses.
std::string_view EndpointHost(std::string_view endpoint) {
  endpoint = endpoint.substr(0, endpoint.find('/'));
  if (!endpoint.empty() && endpoint[0] == '[') {
    const size_t close = endpoint.find(']');
    return close == std::string_view::npos ? endpoint : endpoint.substr(0, close + 1);
  }
  return endpoint.substr(0, endpoint.find(':'));
}

bool IsAddressEndpoint(std::string_view endpoint) {
  std::string host(EndpointHost(endpoint));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    // inet_pton accepts no brackets, and it needs the zero-terminated copy that the string
    // provides.
    host = host.substr(1, host.size() - 2);
    in6_addr address6{};
    return inet_pton(AF_INET6, host.c_str(), &address6) == 1;
  }
  in_addr address{};
  return inet_pton(AF_INET, host.c_str(), &address) == 1;
}

bool IsEndpoint(std::string_view endpoint, bool path) {
  const size_t slash = endpoint.find('/');
  if (slash != std::string_view::npos) {
    if (!path) return false;
    // The slash itself is part of the checked text, so a bare trailing slash passes when a path is
    // allowed.
    for (const char c : endpoint.substr(slash)) {
      const unsigned char byte = static_cast<unsigned char>(c);
      if (!IsUnreservedOrSlash(byte)) return false;
    }
    endpoint = endpoint.substr(0, slash);
  }
  const std::string_view host = EndpointHost(endpoint);
  if (host.empty()) return false;
  if (host[0] == '[') {
    // At least one character must stand between the brackets, so "[]" fails. The loop below checks
    // characters only; IsAddressEndpoint is the one that parses the address.
    if (host.size() < 3 || host.back() != ']') return false;
    for (const char c : host.substr(1, host.size() - 2)) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    }
  } else if (!IsSafeName(host)) {
    return false;
  }
  // EndpointHost returns a prefix of its input, so the host's length marks where the port starts.
  // Text after a closing bracket that is no port, as in "[::1]x", fails the colon test.
  const std::string_view rest = endpoint.substr(host.size());
  if (rest.empty()) return true;
  // A colon with one to five digits is accepted: ":443" passes, ":" and ":123456" do not.
  if (rest[0] != ':' || rest.size() < 2 || rest.size() > 6) return false;
  return std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool IsLoopbackHost(std::string_view host) {
  // The host must come without a port, and the comparison is case-sensitive.
  if (host == "localhost" || host == "[::1]") return true;
  if (host.substr(0, 4) != "127.") return false;
  int dots = 0;
  for (const char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

std::string UriEncodePath(std::string_view text) {
  return UrlEncodePath(text);
}

std::string GetCanonicalRequest(const HttpRequest& request, std::string_view payloadHash,
                                std::string& signedHeaders) {
  std::string canonical = HttpRequestTypeName(request.GetMethod());
  canonical += '\n';
  canonical += request.GetUrl().GetPath();
  canonical += '\n';

  // A name given twice keeps its later value.
  std::map<std::string, std::string, ByteOrder> query;
  for (const parsed_url::QueryParam& param : request.GetUrl().GetQueryParams()) {
    // A parameter without a value is still written with its equals sign: "?uploads" becomes
    // "uploads=". Names and values are used as the URL holds them, with no encoding added here.
    query[param.key] = param.noValue ? std::string() : param.value;
  }
  bool first = true;
  for (const auto& [name, value] : query) {
    if (!first) canonical += '&';
    first = false;
    canonical += name;
    canonical += '=';
    canonical += value;
  }
  canonical += '\n';

  std::map<std::string, std::string, ByteOrder> headers;
  // Lowering the names before they enter the map gives the order that signing needs and joins
  // names that differ only in case, the later value winning. Every header present now is signed,
  // so set them all before this call.
  for (const auto& [name, value] : request.headers.Fields()) headers[ToLower(name)] = value;
  if (headers.empty()) ASSERT_FAILED();
  signedHeaders.clear();
  // Builds the header lines and the name list in one pass to keep their order the same: Host and
  // X-Amz-Date give "host;x-amz-date".
  for (const auto& [name, value] : headers) {
    canonical += name;
    canonical += ':';
    canonical += value;
    canonical += '\n';
    signedHeaders += name;
    signedHeaders += ';';
  }
  while (!signedHeaders.empty() && signedHeaders.back() == ';') signedHeaders.pop_back();
  // Each header line already ended with a newline, so this one makes the blank line that the
  // format requires before the name list.
  canonical += '\n';
  canonical += signedHeaders;
  canonical += '\n';
  canonical += payloadHash;
  return canonical;
}

std::string GetStringToSign(std::string_view timestamp, std::string_view date,
                            std::string_view canonicalRequest, std::string_view region) {
  std::string text = "AWS4-HMAC-SHA256\n";
  text += timestamp;
  text += '\n';
  // Date, region, service and terminator form the scope, which must match the one GetAuthorization
  // writes after the access id.
  text += date;
  text += '/';
  text += region;
  text += "/s3/aws4_request\n";
  text += Sha256Hex(canonicalRequest.data(), canonicalRequest.size());
  return text;
}

std::string GetSignature(std::string_view secret, std::string_view stringToSign,
                         std::string_view date, std::string_view region) {
  // Each HMAC result becomes the key of the next, in the fixed order date, region, service,
  // terminator; another order derives a different key.
  ByteVector key = Bytes("AWS4");
  key.insert(key.end(), secret.begin(), secret.end());
  key = HmacSha256(key, Bytes(date));
  key = HmacSha256(key, Bytes(region));
  key = HmacSha256(key, Bytes("s3"));
  key = HmacSha256(key, Bytes("aws4_request"));
  const ByteVector signature = HmacSha256(key, Bytes(stringToSign));
  // The derived keys sign for a whole day: none outlives the call in the
  // clear.
  Secrets::WipeMemory(key.data(), key.size());
  return LowerHex(signature.data(), signature.size());
}

std::string GetAuthorization(std::string_view accessId, std::string_view date,
                             std::string_view signature, std::string_view signedHeaders,
                             std::string_view region) {
  std::string text = "AWS4-HMAC-SHA256 Credential=";
  text += accessId;
  text += '/';
  text += date;
  text += '/';
  text += region;
  text += "/s3/aws4_request, SignedHeaders=";
  text += signedHeaders;
  text += ", Signature=";
  text += signature;
  return text;
}

ByteVector HmacSha256(const ByteVector& key, const ByteVector& data) {
  HMAC256 hmac(key);
  hmac.Update(data);
  ByteVector out;
  // Final writes into the buffer, so it must have its full size beforehand.
  out.resize(HMAC256::kDigestSize);
  hmac.Final(out.data(), out.size());
  return out;
}

std::string Sha256Hex(const void* data, size_t length) {
  const std::unique_ptr<BaseHash> sha = CreateSha2();
  sha->Update(static_cast<const unsigned char*>(data), length);
  unsigned char digest[32];
  sha->Final(digest, sizeof(digest));
  // The 32 digest bytes become 64 lower-case hex characters, the form the string to sign expects.
  return LowerHex(digest, sizeof(digest));
}

}  // namespace CloudUtil
