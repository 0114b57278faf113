/*
 * Splits an absolute URL with one PCRE2 match and writes it back from the stored pieces. Parse
 * runs once, from the constructor: it takes the groups of the match, fills in a default port and
 * hands the path group to SetPathAndQuery, which passes what follows the separator to ParseQuery.
 * Parameters stay in their stored spelling, so the writers only join strings. The compiled pattern
 * is the only state that objects share.
 */
#include "net/util/parsed_url.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "logging/Log.h"
#include "util/Base64.h"
#include "util/UrlUtil.h"

namespace {

// Groups: 1 scheme, 3 user information, 6 host, 8 port digits, 9 path with
// query and fragment.
// Neither the host nor the user information holds a "?" or "#": they start
// the query and the fragment, and an authority that took one would read
// back as another host once written out (or name the query's "@host").
constexpr char kUrlExpression[] =
    "([a-zA-z]+)://((([^/:\\x3f#]*):([^/:\\x3f#]*))@)?"
    "(\\[[a-fA-F0-9\\:]+\\]|[^/\\[\\] \\:\\x3f#]+)(\\:([0-9]+))?"
    "((/[^ #\\?]*)?(\\x3f([^ #]*))?(#([^ ]*))?)";
constexpr int kSchemeGroup = 1;
constexpr int kUserInfoGroup = 3;
constexpr int kHostGroup = 6;
constexpr int kPortGroup = 8;
constexpr int kPathGroup = 9;

// PCRE2 keeps its backtracking state on the heap, never on the stack, so no
// length of URL can exhaust the stack. Compiled once, kept until exit.
const pcre2_code* UrlCode() {
  static pcre2_code* code = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kUrlExpression), PCRE2_ZERO_TERMINATED,
                         PCRE2_ANCHORED | PCRE2_ENDANCHORED, &error, &offset, nullptr);
    if (code == nullptr) ASSERT_FAILED();
  });
  return code;
}

struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

parsed_url::parsed_url(std::string text) {
  Parse(text);
}

parsed_url::~parsed_url() = default;

void parsed_url::Parse(const std::string& text) {
  const pcre2_code* code = UrlCode();
  if (code == nullptr) return;
  // Match data is made for each parse, so parses on several threads share just the compiled code,
  // which matching only reads.
  const std::unique_ptr<pcre2_match_data, MatchDataDeleter> match(
      pcre2_match_data_create_from_pattern(code, nullptr));
  if (!match) return;
  // strlen ends the URL at the first zero byte, even when the string holds more after it.
  const size_t length = strlen(text.c_str());
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  // Anything but a match (no match, or a limit reached) leaves the value invalid.
  if (pcre2_match(code, subject, length, 0, 0, match.get(), nullptr) < 0) return;
  const PCRE2_SIZE* offsets = pcre2_get_ovector_pointer(match.get());
  const auto group = [&](int number) {
    const PCRE2_SIZE start = offsets[2 * number];
    // A group that took no part in the match has no offsets, and substr would throw on
    // PCRE2_UNSET.
    if (start == PCRE2_UNSET) return std::string();
    return text.substr(start, offsets[2 * number + 1] - start);
  };
  valid_ = true;
  scheme_ = Lower(group(kSchemeGroup));
  https_ = scheme_ == "https";
  const std::string port = group(kPortGroup);
  if (!port.empty()) {
    // Digits beyond a 16-bit port make no port, not another one.
    const long value = port.size() > 5 ? 0 : atol(port.c_str());
    // Five digits can still exceed the range: "70000" becomes 0 here, where a plain cast would
    // give 4464.
    port_ = value > 0xFFFF ? 0 : static_cast<uint16_t>(value);
    explicitPort_ = true;
    // Port 0, written as such or produced by the checks above, undoes valid_; host, user
    // information and path stay empty on this return.
    if (port_ == 0) {
      valid_ = false;
      return;
    }
  } else {
    port_ = https_ ? 443 : 80;
  }
  host_ = group(kHostGroup);
  userInfo_ = group(kUserInfoGroup);
  hasUserInfo_ = !userInfo_.empty();
  if (hasUserInfo_) encodedUserInfo_ = Base64EncodeString(userInfo_.data(), userInfo_.size());
  if (scheme_ == "http" || https_) host_ = Lower(host_);
  SetPathAndQuery(group(kPathGroup));
}

parsed_url& parsed_url::SetPathAndQuery(std::string_view text) {
  if (text.empty()) return *this;
  // Whichever of "?" and "#" comes first splits the text. "/a?x=1#f" gives the path "/a" and the
  // parameter x with value "1#f", so the fragment travels inside the last parameter and is written
  // back with it.
  const size_t separator = text.find_first_of("?#");
  if (separator == std::string_view::npos) {
    path_ = std::string(text);
    return *this;
  }
  querySeparator_ = text[separator];
  path_ = std::string(text.substr(0, separator));
  ParseQuery(text.substr(separator + 1));
  return *this;
}

void parsed_url::ParseQuery(std::string_view text) {
  size_t start = 0;
  // For "a=1&b&c=" this stores a with "1", b without value, and c with an empty value that is
  // written back as "c=". A trailing "&" adds nothing, since start then equals the size.
  while (start < text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(start, end - start);
    const size_t equals = piece.find('=');
    if (equals == std::string_view::npos) {
      params_.push_back({std::string(piece), std::string(), true});
    } else {
      params_.push_back(
          {std::string(piece.substr(0, equals)), std::string(piece.substr(equals + 1)), false});
    }
    start = end + 1;
  }
}

std::string parsed_url::QueryString() const {
  std::string query;
  bool first = true;
  for (const QueryParam& param : params_) {
    if (!first && !query.empty()) query += '&';
    first = false;
    query += param.key;
    if (!param.noValue) query += "=" + param.value;
  }
  return query;
}

std::string parsed_url::PathAndQuery() const {
  const std::string query = QueryString();
  if (query.empty()) return path_;
  if (path_.empty()) ASSERT_FAILED();
  // The separator is still '0' when, for instance, AddQueryParam gave parameters to a URL that had
  // no query.
  return path_ + (querySeparator_ == '0' ? '?' : querySeparator_) + query;
}

std::string parsed_url::ToString(bool maskPassword) const {
  std::string text = scheme_ + "://";
  if (hasUserInfo_) {
    const size_t colon = userInfo_.find(':');
    text += maskPassword && colon != std::string::npos ? userInfo_.substr(0, colon + 1) + "***"
                                                       : userInfo_;
    text += '@';
  }
  text += host_;
  // Piece by piece: GCC 12 at -O3 takes the concatenated temporary for an
  // overlapping copy.
  if (explicitPort_) {
    text += ':';
    text += std::to_string(port_);
  }
  return text + PathAndQuery();
}

std::string parsed_url::ToString() const {
  return ToString(false);
}

std::string parsed_url::ToLogString() const {
  return ToString(true);
}

std::string parsed_url::BaseUrl() const {
  std::string text = scheme_ + "://";
  if (hasUserInfo_) text += userInfo_ + "@";
  text += host_;
  // Piece by piece: GCC 12 at -O3 takes the concatenated temporary for an
  // overlapping copy.
  if (explicitPort_) {
    text += ':';
    text += std::to_string(port_);
  }
  if (!path_.empty()) text += '/';
  return text;
}

std::string parsed_url::HostAndPort() const {
  return host_ + ":" + std::to_string(port_);
}

bool parsed_url::GetQueryParam(const char* key, std::string* value, bool decode) const {
  for (const QueryParam& param : params_) {
    // Stored keys are compared as written, so a key that was encoded in the URL must be given in
    // that encoded form.
    if (strcmp(param.key.c_str(), key) != 0) continue;
    *value = param.value;
    if (decode) UrlDecodeString(*value);
    return true;
  }
  return false;
}

void parsed_url::AddQueryParam(const std::string& key, const std::string& value, bool encode) {
  if (key.empty()) return;
  const std::string name = encode ? UrlEncode(key) : key;
  const std::string text = encode ? UrlEncode(value) : value;
  // The name is already in stored form here, so it can match parsed keys. Only the first match
  // changes: setting a to 3 in "a=1&a=2" gives "a=3&a=2".
  for (QueryParam& param : params_) {
    if (param.key != name) continue;
    param.value = text;
    param.noValue = false;
    return;
  }
  params_.push_back({name, text, false});
}

void parsed_url::AddQueryFlag(const std::string& key, bool encode) {
  if (key.empty()) return;
  const std::string name = encode ? UrlEncode(key) : key;
  for (QueryParam& param : params_) {
    if (param.key != name) continue;
    param.noValue = true;
    return;
  }
  params_.push_back({name, std::string(), true});
}

void parsed_url::SetEncodedUserInfo(std::string encoded) {
  encodedUserInfo_ = std::move(encoded);
  hasUserInfo_ = true;
}
