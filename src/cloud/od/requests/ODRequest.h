#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/util/CloudResponse.h"
#include "net/http/HttpRequest.h"
#include "net/http/HttpRequestType.h"
#include "util/BencEntity.h"
#include "util/ByteVector.h"

struct ODCredentials;
class BencodedDict;
class HttpServerResponse;

// The base of every OneDrive response: the cloud layer's error reading of
// Graph's JSON error bodies. A kept response starts as no error, status 200.
class ODResponse : public CloudResponse {
 public:
  ODResponse();
  explicit ODResponse(const HttpServerResponse& response) : CloudResponse(response) {}
};

// One drive item as Graph describes it: name, entry type (1 file, 2 folder),
// size, the file system's times (seconds since 1970, -1 when none) and eTag.
struct ODDriveItem {
  std::string name;
  int32_t entry_type = 0;
  int64_t size = 0;
  int64_t mtime = -1;
  int64_t ctime = -1;
  std::string etag;

  // The stated size is one the item can have: a file's within the largest
  // file, a folder's (its contents' total) not negative.
  bool HasStatedSize() const;
};

namespace ODJson {

// The top-level JSON object of a successful reply's body; an empty
// dictionary when the body holds no object.
BencEntity ParseObject(const HttpServerResponse& response);
BencEntity ParseObject(const std::string& text);
// An ISO 8601 UTC time text in seconds; -1 when it is none or unreadable.
int64_t ParseTime(const BencodedDict& object, const char* key);
// name, size, eTag, fileSystemInfo times; type 2 with a "folder" member,
// else 1.
ODDriveItem ReadDriveItem(const BencodedDict& object);
// "fileSystemInfo" with the times that are not -1; nothing when both are.
void InsertFileSystemInfo(BencodedDict& body, int64_t mtime, int64_t ctime);
// A site's or a drive's id as the service makes them, which goes into the
// path of every request and into log lines as it stands: at most
// kLongestId bytes of letters, digits and "!,.-_~" (a "/", "?" or "%" would
// address another resource, a long one would fill the log).
inline constexpr size_t kLongestId = 256;
bool IsServiceId(std::string_view id);
// The "$skiptoken" of an "@odata.nextLink", decoded; empty when none.
std::string NextSkipToken(const BencodedDict& object);
ByteVector ToBody(const std::string& text);

}  // namespace ODJson

// Whether a URL that the service handed out (download, upload, copy
// monitor) may be followed: https, or http to a loopback host.
bool IsFollowableServiceUrl(const std::string& url);
// What log lines show of such a URL: scheme, host and path, never its query.
std::string ServiceUrlForLog(const std::string& url);

// The base of every Microsoft Graph request: the addressed drive item (its
// path below the drive root) and the action after it, a byte range, query
// parameters and extra headers. BuildHttpRequest addresses the item in the
// credentials' site and drive by their resolved ids and adds the bearer
// token; it runs anew for every exchange, so a renewed token or id reaches
// the next attempt. Held by shared pointer; one thread at a time.
class ODRequest {
 public:
  ODRequest(const std::string& itemPath, std::string suffix);
  virtual ~ODRequest() = default;
  ODRequest(const ODRequest&) = delete;
  ODRequest& operator=(const ODRequest&) = delete;

  virtual HttpRequest MakeHttpRequest(const ODCredentials& credentials) = 0;
  // Keeps the typed reply; false asks for the next page at once.
  virtual bool ProcessResponse(const HttpServerResponse& response) = 0;
  // Before a further attempt.
  virtual void Reset() {}
  virtual bool UsesSite() const { return true; }
  virtual bool UsesDrive() const { return true; }
  // (display URL, request URL): the display names the site and drive where
  // the request URL has their ids.
  virtual std::pair<std::string, std::string> BuildUrl(const ODCredentials& credentials) const;
  virtual void ApplyRange(HttpRequest& request) const;

  // Sent once per key, with the value added last.
  void AddQueryParam(const std::string& key, const std::string& value);
  void SetHeader(const std::string& name, const std::string& value);
  HttpRequest BuildHttpRequest(HttpRequestType method, ByteVector body,
                               const ODCredentials& credentials, HttpContentType type) const;

  const std::string& GetItemPath() const { return item_path; }

  uint64_t range_offset = 0;
  // 0: no range.
  uint64_t range_length = 0;
  int64_t total_size = -1;
  bool log = true;
  bool hide_response_body = false;

 protected:
  // The token request goes to the identity platform, which must never see
  // a Graph token.
  bool send_token = true;
  std::string item_path;
  std::string suffix;
  std::vector<std::pair<std::string, std::string>> query_params;
  std::map<std::string, std::string> extra_headers;
};

// A request to a URL the service handed out: sent exactly as received and
// never with the bearer token. Log lines name it without its query, which
// carries the capability.
class ODPreAuthRequest : public ODRequest {
 public:
  explicit ODPreAuthRequest(std::string url);

  HttpRequest MakeHttpRequest(const ODCredentials& credentials) override;
  std::pair<std::string, std::string> BuildUrl(const ODCredentials& credentials) const override;
  virtual HttpRequest MakePreAuthHttpRequest() = 0;

  HttpRequest BuildPreAuthHttpRequest(HttpRequestType method, ByteVector body,
                                      HttpContentType type) const;
  const std::string& GetUrl() const { return url_; }

 private:
  std::string url_;
};
