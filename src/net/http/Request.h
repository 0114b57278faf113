#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/http/CallerGate.h"
#include "net/http/HttpIncomingMessage.h"
#include "net/http/HttpRequestType.h"
#include "util/BencEntity.h"

class ConnectionPool;

namespace HttpServer {

// A request as the embedded server reads it from a connection: the request
// line (method, target, version), the query parameters, the Basic
// credentials and, on demand, parameters from the body. Query and form names
// and values are percent-decoded ("+" a blank), so that a folder path with a
// blank, "&" or "%" can be passed.
//
// A request-line failure records its status (400, 405, 505) and completes
// the message at once; the connection answers it and closes, since the rest
// of the stream cannot be trusted to start a request. So does a header block
// whose framing another reader could take differently (RFC 9112 6.3): a
// Transfer-Encoding other than one "chunked", a Content-Length that is not
// digits or repeated with another value, both together, a line without a
// colon or with blanks before it, a folded line, and an HTTP/1.1 request
// without exactly one Host: 400 before any body is read. Credentials that
// are not "user:password" are none.
//
// Threads: the network thread of its connection's pool. The password's
// storage is wiped when the request goes.
class Request : public HttpIncomingMessage {
 public:
  // A body above this fails the request (500 from the reader's failure).
  static constexpr uint64_t kMaxBodyBytes = 16 * 1048576;

  Request(Completion completion, ConnectionPool* pool);
  ~Request() override;

  // Decides, once the header block is read (the query and credentials
  // parsed) and before any body byte is, whether the request is taken: 0,
  // or the status that refuses it (the message fails with it, its body
  // unread, and the connection answers and closes). Asked of every request,
  // with a body or not.
  using HeadCheck = std::function<int32_t(Request& request)>;

  // Records status and fails the message with text, which completes it.
  void SetError(int32_t status, std::string text);
  void SetHeadCheck(HeadCheck check) { headCheck_ = std::move(check); }
  // Kept with the request and let go with it: what it holds of the server's
  // budget for bodies in flight.
  void HoldBodyBudget(std::shared_ptr<void> hold) { bodyBudget_ = std::move(hold); }
  // The body the header block announces: its Content-Length, or
  // kMaxBodyBytes for a chunked one, 0 for none. Once the headers are read.
  uint64_t AnnouncedBodyBytes() const;
  // Fills the user name and password from a "Basic" Authorization header.
  void ParseAuthorization();
  // The text of the parameter's value, or of its index-th value when it is
  // a list; empty when absent or not a text.
  std::string GetParam(std::string_view name, int32_t index = 0) const;
  bool IsModifying() const { return IsModifyingRequestType(method_); }
  // Parameters of the body by its content type (JSON object, form,
  // multipart) into target. False, target untouched and the parser's error
  // in error, for a JSON body that does not parse whole (cut short or
  // followed by more text); an empty body is no parameters.
  bool ParseBody(BencEntity& target, std::string* error = nullptr) const;
  // The value of the named cookie of the "Cookie" header, or empty.
  std::string GetCookie(std::string_view name) const;
  // The gate's verdict (CallerGate::Judge), kept from the head to the end.
  bool IsJudged() const { return judged_; }
  const CallerGate::Verdict& GetVerdict() const { return verdict_; }
  void SetVerdict(const CallerGate::Verdict& verdict) {
    verdict_ = verdict;
    judged_ = true;
  }

  const std::string& GetUrl() const { return url_; }
  // The target without its query.
  std::string_view GetPath() const;
  const std::string& GetRequestLine() const { return requestLine_; }
  // The status of a failure: the one recorded, else for a failure of the
  // reader of the bytes (chunks, lengths, lines; the client's fault) 400,
  // 413 for a body above the bound; 0 without a failure.
  int32_t GetStatus() const;
  bool HasOwnStatus() const { return status_ != 0; }
  int32_t GetMinorVersion() const { return minorVersion_; }
  HttpRequestType GetMethod() const { return method_; }
  const BencEntity& GetParams() const { return params_; }
  const std::string& GetUserName() const { return userName_; }
  const std::string& GetPassword() const { return password_; }

 protected:
  bool ReadStartLine(std::span<const uint8_t>* bytes) override;
  bool ExpectsBody() const override;
  void OnHeaderLine(std::string_view line) override;
  bool AcceptHeaders() override;

 private:
  void ParseRequestLine(std::span<const uint8_t>* bytes);
  bool FramingIsSound() const;

  // What the header lines said about the framing, as they came.
  struct Framing {
    bool malformedLine = false;
    bool contentLengthDiffers = false;
    int contentLengths = 0;
    int transferEncodings = 0;
    int hosts = 0;
    std::string contentLength;
  };
  Framing framing_;
  HeadCheck headCheck_;
  std::shared_ptr<void> bodyBudget_;
  CallerGate::Verdict verdict_;
  bool judged_ = false;

  std::string url_;
  std::string requestLine_;
  int32_t status_ = 0;
  int32_t minorVersion_ = 0;
  HttpRequestType method_ = HttpRequestType::INVALID;
  BencEntity params_;
  std::string userName_;
  std::string password_;
};

// The query (or form body) text "a=1&b=2" as a dictionary: names and values
// percent-decoded, "+" a blank; a pair without "=" or with an empty name is
// dropped; repeated names collect their values in a list.
BencEntity ParseQueryText(std::string_view text);

// Cut at every separator; with keepEmpty, n separators give n + 1 pieces.
std::vector<std::string> SplitByChar(std::string_view text, char separator, bool keepEmpty);
std::string TrimLeft(std::string_view text);
std::string TrimRight(std::string_view text);
std::string_view TrimLeftView(std::string_view text);
std::string_view TrimRightView(std::string_view text);

}  // namespace HttpServer
