#include "net/http/Request.h"

#include <strings.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "crypto/Secrets.h"
#include "gui/desktop/WebUICredentials.h"
#include "gui/webui/ApiLogMasking.h"
#include "logging/LogSecrets.h"
#include "net/http/HttpErrorCodes.h"
#include "util/Base64.h"
#include "util/BencJsonParser.h"
#include "util/BencMask.h"
#include "util/BencodedDict.h"
#include "util/ParseBounds.h"
#include "util/UrlUtil.h"

namespace HttpServer {

namespace {

constexpr std::string_view kBasicScheme = "Basic";
constexpr std::string_view kDispositionHeader = "content-disposition:";

bool RequestStartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

std::string RequestDecoded(std::string_view text) {
  // An encoded NUL stays in the value: the decoder of C strings would end
  // the value there, and a handler would take the shorter text for what was
  // asked ("/a%00b" as "/a") instead of seeing the NUL and refusing it.
  std::string decoded;
  for (size_t start = 0;;) {
    const size_t nul = text.find("%00", start);
    std::string piece(text.substr(start, nul == std::string_view::npos ? nul : nul - start));
    UrlDecodeString(piece);
    decoded += piece;
    if (nul == std::string_view::npos) return decoded;
    decoded += '\0';
    start = nul + 3;
  }
}

// One part of a multipart body (the text between two boundaries): its
// "name" from the Content-Disposition line and its value after the first
// empty line, raw bytes kept.
void AddMultipartPart(std::string_view part, BencEntity& target) {
  part = TrimLeftView(part);
  std::string name;
  bool named = false;
  size_t lineStart = 0;
  while (lineStart <= part.size()) {
    const size_t feed = part.find('\n', lineStart);
    const size_t lineEnd = feed == std::string_view::npos ? part.size() : feed;
    const std::string_view line = TrimRightView(part.substr(lineStart, lineEnd - lineStart));
    const size_t next = feed == std::string_view::npos ? part.size() + 1 : feed + 1;
    if (named) {
      if (line.empty()) {
        if (next > part.size()) return;
        BencodedDict::AddQueryValue(target, std::move(name), std::string(part.substr(next)), true);
        return;
      }
    } else if (RequestStartsWithNoCase(line, kDispositionHeader) &&
               line.size() > kDispositionHeader.size()) {
      for (const std::string& field :
           SplitByChar(line.substr(kDispositionHeader.size()), ';', true)) {
        const std::string_view trimmed = TrimLeftView(field);
        if (trimmed.substr(0, 5) != "name=") continue;
        std::string_view value = trimmed.substr(5);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
          value = value.substr(1, value.size() - 2);
        }
        name.assign(value);
        named = true;
      }
      // A disposition line holds the name, or the part has none.
      if (named) {
        lineStart = next;
        // The empty line may be the very next one.
        continue;
      }
    }
    lineStart = next;
  }
}

void ParseMultipart(const std::string& contentType, const ByteVector& body, BencEntity& target) {
  std::string boundary;
  for (const std::string& piece : SplitByChar(contentType, ';', true)) {
    const std::string_view trimmed = TrimLeftView(piece);
    if (trimmed.substr(0, 9) == "boundary=") {
      boundary.assign(trimmed.substr(9));
      break;
    }
  }
  if (boundary.empty()) return;
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  size_t start = 0;
  while (start <= text.size()) {
    const size_t found = text.find(boundary, start);
    size_t end = found == std::string_view::npos ? text.size() : found;
    // The line break and "--" before a boundary belong to the delimiter.
    if (found != std::string_view::npos) {
      if (end >= start + 2 && text.substr(end - 2, 2) == "--") end -= 2;
      if (end >= start + 1 && text[end - 1] == '\n') --end;
      if (end >= start + 1 && text[end - 1] == '\r') --end;
    }
    AddMultipartPart(text.substr(start, end - start), target);
    if (found == std::string_view::npos) break;
    start = found + boundary.size();
  }
}

}  // namespace

BencEntity ParseQueryText(std::string_view text) {
  BencEntity parameters(BENC_DICT);
  while (!text.empty()) {
    const size_t ampersand = text.find('&');
    const std::string_view item = text.substr(0, ampersand);
    const size_t equals = item.find('=');
    if (equals != std::string_view::npos && equals != 0) {
      std::string name = RequestDecoded(item.substr(0, equals));
      if (!name.empty()) {
        BencodedDict::AddQueryValue(parameters, std::move(name),
                                    RequestDecoded(item.substr(equals + 1)), true);
      }
    }
    if (ampersand == std::string_view::npos) break;
    text.remove_prefix(ampersand + 1);
  }
  return parameters;
}

// The web UI password after a start is known only by its digest: a request
// that quotes it under any name (before any login gave it rightly) makes it
// known to the log before any line quotes the request. Each value tried
// costs a digest, so only those a line could show are: long enough to be
// registered, under a name the log does not hide already, and no more than
// fit in the part of the request a line quotes.
void HoldQuotedWebUIPassword(std::string_view query) {
  // Each takes its bytes, a one-byte name, "=" and "&" of the quote.
  constexpr size_t kMostTried = kMaxQuotedRequestBytes / (LogSecrets::kLeastLength + 3) + 1;
  std::vector<std::string> values;
  while (!query.empty() && values.size() < kMostTried) {
    const size_t ampersand = query.find('&');
    const std::string_view item = query.substr(0, ampersand);
    const size_t equals = item.find('=');
    if (equals != std::string_view::npos && item.size() - equals > LogSecrets::kLeastLength &&
        !Bencoding::IsSensitiveKey(item.substr(0, equals))) {
      std::string value = RequestDecoded(item.substr(equals + 1));
      if (value.size() >= LogSecrets::kLeastLength) {
        values.push_back(std::move(value));
      } else {
        Secrets::WipeMemory(value.data(), value.size());
      }
    }
    if (ampersand == std::string_view::npos) break;
    query.remove_prefix(ampersand + 1);
  }
  HoldWebUIPasswordQuoted(values);
  for (std::string& value : values) Secrets::WipeMemory(value.data(), value.size());
}

std::vector<std::string> SplitByChar(std::string_view text, char separator, bool keepEmpty) {
  std::vector<std::string> pieces;
  while (true) {
    const size_t at = text.find(separator);
    const std::string_view piece = text.substr(0, at);
    if (keepEmpty || !piece.empty()) pieces.emplace_back(piece);
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return pieces;
}

std::string_view TrimLeftView(std::string_view text) {
  while (!text.empty() && isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  return text;
}

std::string_view TrimRightView(std::string_view text) {
  while (!text.empty() && isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

std::string TrimLeft(std::string_view text) {
  return std::string(TrimLeftView(text));
}

std::string TrimRight(std::string_view text) {
  return std::string(TrimRightView(text));
}

Request::Request(Completion completion, ConnectionPool* pool)
    : HttpIncomingMessage(std::move(completion), pool, kMaxBodyBytes), params_(BENC_DICT) {
  SetStrictFraming();
  SetKeepsFollowingBytes();
}

Request::~Request() {
  Secrets::WipeMemory(password_.data(), password_.size());
}

int32_t Request::GetStatus() const {
  if (status_ != 0 || GetError() == SE_NO_ERROR) return status_;
  return GetErrorText() == "HTTP body too large" ? 413 : 400;
}

void Request::SetError(int32_t status, std::string text) {
  status_ = status;
  HttpIncomingMessage::SetError(std::move(text));
}

bool Request::ReadStartLine(std::span<const uint8_t>* bytes) {
  if (!url_.empty() || GetError() != SE_NO_ERROR) return false;
  ParseRequestLine(bytes);
  return true;
}

void Request::ParseRequestLine(std::span<const uint8_t>* bytes) {
  if (!ReadLine(bytes)) return;
  requestLine_ = std::move(lineBuffer_);
  lineBuffer_.clear();
  // Empty lines before a request line are skipped (RFC 9112): a client may
  // end a body with an extra line break.
  if (requestLine_.empty()) return;
  std::string_view rest(requestLine_);
  std::string_view words[3];
  int count = 0;
  while (count < 3) {
    const size_t blank = count < 2 ? rest.find(' ') : std::string_view::npos;
    words[count++] = rest.substr(0, blank);
    if (blank == std::string_view::npos) break;
    rest.remove_prefix(blank + 1);
  }
  if (count != 3 || words[1].empty()) {
    SetError(400, "Bad Request");
    return;
  }
  method_ = ParseHttpRequestType(words[0]);
  if (method_ == HttpRequestType::INVALID) {
    SetError(405, "Method Not Allowed");
    return;
  }
  url_ = std::string(words[1]);
  minorVersion_ = words[2].back() - '0';
  if (words[2] != "HTTP/1.1" && words[2] != "HTTP/1.0") {
    SetError(505, "HTTP Version Not Supported");
  }
}

void Request::OnHeaderLine(std::string_view line) {
  const size_t colon = line.find(':');
  // A folded line, a name with blanks around it or no colon at all: readers
  // disagree on where such a field belongs.
  // A NUL or a bare CR: some readers end the line or the value there.
  if (colon == std::string_view::npos || colon == 0 || line[0] == ' ' || line[0] == '\t' ||
      line[colon - 1] == ' ' || line[colon - 1] == '\t' ||
      line.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos) {
    framing_.malformedLine = true;
    return;
  }
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = TrimRightView(TrimLeftView(line.substr(colon + 1)));
  const auto is = [name](std::string_view wanted) {
    return name.size() == wanted.size() &&
           strncasecmp(name.data(), wanted.data(), wanted.size()) == 0;
  };
  if (is("Content-Length")) {
    if (framing_.contentLengths++ != 0 && value != framing_.contentLength) {
      framing_.contentLengthDiffers = true;
    }
    framing_.contentLength.assign(value);
  } else if (is("Transfer-Encoding")) {
    ++framing_.transferEncodings;
  } else if (is("Host")) {
    ++framing_.hosts;
  }
}

bool Request::FramingIsSound() const {
  if (framing_.malformedLine || framing_.hosts > 1) return false;
  if (minorVersion_ == 1 && framing_.hosts == 0) return false;
  if (framing_.transferEncodings != 0) {
    // An HTTP/1.0 reader knows no chunks (RFC 9112 6.1: faulty, close).
    return minorVersion_ == 1 && framing_.transferEncodings == 1 && framing_.contentLengths == 0 &&
           strcasecmp(TrimRight(GetHeader("Transfer-Encoding")).c_str(), "chunked") == 0;
  }
  if (framing_.contentLengths == 0) return true;
  const std::string& length = framing_.contentLength;
  return !framing_.contentLengthDiffers && !length.empty() &&
         length.find_first_not_of("0123456789") == std::string::npos;
}

uint64_t Request::AnnouncedBodyBytes() const {
  if (framing_.transferEncodings != 0) return kMaxBodyBytes;
  if (framing_.contentLengths == 0) return 0;
  // Digits only, by then; more than 18 of them is above any bound.
  if (framing_.contentLength.size() > 18) return UINT64_MAX;
  return strtoull(framing_.contentLength.c_str(), nullptr, 10);
}

bool Request::AcceptHeaders() {
  if (!FramingIsSound()) {
    SetError(400, "Bad Request");
    return false;
  }
  // The query and the credentials are the head's: whoever judges the head
  // sees them whole, whatever body follows.
  const size_t mark = url_.find('?');
  params_ = mark != std::string::npos ? ParseQueryText(std::string_view(url_).substr(mark + 1))
                                      : BencEntity(BENC_DICT);
  if (mark != std::string::npos) HoldQuotedWebUIPassword(std::string_view(url_).substr(mark + 1));
  ParseAuthorization();
  if (!headCheck_) return true;
  const int32_t refused = headCheck_(*this);
  if (refused == 0) return true;
  SetError(refused, HttpStatusText(static_cast<uint32_t>(refused)));
  return false;
}

bool Request::ExpectsBody() const {
  // A request without a length has no body: it cannot run to the end of a
  // stream that must carry the answer.
  return chunked_ || contentLength_ > 0;
}

std::string_view Request::GetPath() const {
  return std::string_view(url_).substr(0, url_.find('?'));
}

void Request::ParseAuthorization() {
  const std::string& header = GetHeader("Authorization");
  if (!RequestStartsWithNoCase(header, kBasicScheme)) return;
  const std::string encoded(TrimRightView(TrimLeftView(std::string_view(header).substr(5))));
  ByteVector decoded = DecodeBase64(encoded);
  // An empty or blank value decodes to nothing, whose data() may be null.
  if (decoded.empty()) return;
  const char* bytes = reinterpret_cast<const char*>(decoded.data());
  Secrets::String text(bytes, strnlen(bytes, decoded.size()));
  Secrets::WipeMemory(decoded.data(), decoded.size());
  // "user:password" and nothing else (RFC 7617): text without ":" carries
  // no credentials.
  const std::string_view view = text.Text();
  const size_t colon = view.find(':');
  if (colon == std::string_view::npos) return;
  userName_.assign(view.substr(0, colon));
  Secrets::WipeMemory(password_.data(), password_.size());
  password_.assign(view.substr(colon + 1));
}

std::string Request::GetParam(std::string_view name, int32_t index) const {
  const BencEntity* value = params_.IsDict() ? params_.FindKey(std::string(name)) : nullptr;
  if (value == nullptr) return std::string();
  if (value->IsList()) {
    const BencVector& list = value->GetVectorUnchecked();
    if (static_cast<uint32_t>(index) >= list.size()) return std::string();
    value = &list[static_cast<uint32_t>(index)];
  } else if (index > 0) {
    return std::string();
  }
  return value->GetKind() == BENC_STR ? value->GetStringRef() : std::string();
}

bool Request::ParseBody(BencEntity& target, std::string* error) const {
  const std::string& type = GetHeader("content-type");
  const ByteVector& body = GetBody();
  if (type == "application/json") {
    if (body.empty()) {
      target = BencEntity();
      return true;
    }
    BencJson::Parser parser(0, ParseBounds::kHttpBody.treeBytes);
    if (!parser.ParseText(reinterpret_cast<const char*>(body.data()), body.size())) {
      if (error != nullptr) *error = std::string(TrimRightView(parser.Error()));
      return false;
    }
    BencEntity& root = parser.Root();
    const BencEntity* first = root.IsList() && !root.GetVectorUnchecked().empty()
                                  ? &root.GetVectorUnchecked()[0]
                                  : nullptr;
    target = first != nullptr && first->IsDict() ? BencEntity(*first) : BencEntity();
    return true;
  }
  if (type == "application/x-www-form-urlencoded") {
    target =
        ParseQueryText(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    return true;
  }
  if (type.compare(0, 19, "multipart/form-data") == 0) {
    if (!target.IsDict()) target = BencEntity(BENC_DICT);
    ParseMultipart(type, body, target);
  }
  return true;
}

std::string Request::GetCookie(std::string_view name) const {
  for (const std::string& piece : SplitByChar(GetHeader("Cookie"), ';', false)) {
    const std::string_view pair = TrimRightView(TrimLeftView(piece));
    const size_t equals = pair.find('=');
    if (equals != std::string_view::npos && pair.substr(0, equals) == name) {
      return std::string(pair.substr(equals + 1));
    }
  }
  return std::string();
}

}  // namespace HttpServer
