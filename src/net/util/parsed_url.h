#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// An absolute URL split into scheme, user information, host, port, path and
// an ordered list of query parameters, and written back. Nothing is decoded
// on the way in; encoding happens only where a caller asks for it. A value
// belongs to its user; parsing may run on any number of threads at once.
class parsed_url {
 public:
  struct QueryParam {
    std::string key;
    std::string value;
    bool noValue = false;  // written as the key alone
  };

  explicit parsed_url(std::string text);
  ~parsed_url();
  parsed_url(const parsed_url&) = default;
  parsed_url& operator=(const parsed_url&) = default;

  // The URL as text; a default port is not written.
  std::string ToString() const;
  // ToString with the password of the user information written as "***":
  // the form for log lines.
  std::string ToLogString() const;
  // Scheme, "://", user information and "@", host, an explicit port, and "/"
  // when there is a path.
  std::string BaseUrl() const;
  // The host, ":" and the port, always with the port.
  std::string HostAndPort() const;
  std::string PathAndQuery() const;
  std::string QueryString() const;

  // Replaces the path by the text before the first "?" or "#", whose
  // parameters are appended to those held. Empty text changes nothing.
  parsed_url& SetPathAndQuery(std::string_view text);
  // Appends the "&"-separated parameters of text, as they are.
  void ParseQuery(std::string_view text);
  // The value of the first parameter named key, URL-decoded when asked;
  // value is untouched when there is none.
  bool GetQueryParam(const char* key, std::string* value, bool decode) const;
  // Replaces the value of the parameter named key in place, or appends one.
  void AddQueryParam(const std::string& key, const std::string& value, bool encode);
  // Marks the parameter named key as written without value, or appends one.
  void AddQueryFlag(const std::string& key, bool encode);
  void SetEncodedUserInfo(std::string encoded);

  const std::string& GetPath() const { return path_; }
  const std::string& GetScheme() const { return scheme_; }
  const std::string& GetHost() const { return host_; }
  const std::string& GetUserInfo() const { return userInfo_; }
  const std::string& GetEncodedUserInfo() const { return encodedUserInfo_; }
  uint16_t GetPort() const { return port_; }
  bool HasExplicitPort() const { return explicitPort_; }
  bool IsHttps() const { return https_; }
  bool IsValid() const { return valid_; }
  bool HasUserInfo() const { return hasUserInfo_; }
  const std::vector<QueryParam>& GetQueryParams() const { return params_; }

 private:
  std::string ToString(bool maskPassword) const;
  void Parse(const std::string& text);

  std::string path_;
  std::string scheme_;
  std::string host_;
  std::string userInfo_;
  std::string encodedUserInfo_;
  // '0' until a query has been seen; written as '?'.
  char querySeparator_ = '0';
  uint16_t port_ = 0;
  bool explicitPort_ = false;
  bool https_ = false;
  bool valid_ = false;
  bool hasUserInfo_ = false;
  std::vector<QueryParam> params_;
};
