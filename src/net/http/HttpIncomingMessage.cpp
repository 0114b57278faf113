/*
 * Parses an HTTP/1.1 message fed in pieces and hands it to its completion once. Consume takes the
 * received bytes through the start line, the header lines and then one of three body forms: a
 * known length, chunks, or everything until the connection closes. A body's missing part can be
 * named to the transport as a region of body_, which it then fills directly. Finish checks
 * completeness and inflates a gzip body, on a worker if it is large, before Complete runs the
 * callback. HttpServerResponse adds the status line, the rule for replies without a body and a
 * masked log report.
 */
#include "net/http/HttpIncomingMessage.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "core/ErrorInfo.h"
#include "core/UnexpectedErrors.h"
#include "fs/WorkerPool.h"
#include "logging/Log.h"
#include "net/ConnectionPool.h"
#include "net/http/HttpClientConnection.h"
#include "net/http/HttpLogText.h"
#include "net/http/HttpRequest.h"
#include "util/BencEntity.h"
#include "util/BencJsonParser.h"
#include "util/BencMask.h"
#include "util/FormatArgs.h"
#include "util/Gunzip.h"
#include "util/ParseBounds.h"

namespace {

const std::string& HttpEmptyText() {
  static const std::string* empty = new std::string();
  return *empty;
}

// The run of hexadecimal digits at the start of line; false when there is
// none or it does not fit in 64 bits.
bool HttpChunkSize(const std::string& line, uint64_t* size) {
  uint64_t value = 0;
  size_t digits = 0;
  for (const char c : line) {
    if (!isxdigit(static_cast<unsigned char>(c))) break;
    // The top four bits must be free before the next shift: sixteen digits such as
    // "ffffffffffffffff" fit, a seventeenth is refused instead of wrapping to a smaller size.
    if (value >> 60 != 0) return false;
    const int digit = c <= '9' ? c - '0' : (tolower(static_cast<unsigned char>(c)) - 'a' + 10);
    value = value << 4 | static_cast<uint64_t>(digit);
    ++digits;
  }
  *size = value;
  return digits != 0;
}

// An empty line, or a chunk line as RFC 9112 writes it: hexadecimal
// digits, then nothing or (after optional blanks) ";" and the extensions.
bool IsStrictChunkLine(std::string_view line) {
  if (line.empty()) return true;
  const size_t end = line.find_first_not_of("0123456789abcdefABCDEF");
  if (end == 0) return false;
  if (end == std::string_view::npos) return true;
  const size_t extension = line.find_first_not_of(" \t", end);
  // In "1a ; name=x" end is 2 and extension 3, so the line passes; "1a " and "1a x" do not. The
  // view needs its explicit length because a plain literal would end at the NUL.
  return extension != std::string_view::npos && line[extension] == ';' &&
         line.find_first_of(std::string_view("\r\0", 2)) == std::string_view::npos;
}

// A header's value is one token, compared without regard to case (RFC 9110
// tokens are case-insensitive).
bool HttpTokenIs(const std::string& value, const char* token) {
  return strcasecmp(value.c_str(), token) == 0;
}

}  // namespace

HttpIncomingMessage::HttpIncomingMessage(Completion completion, ConnectionPool* pool,
                                         uint64_t bodyLimit)
    : completion_(std::move(completion)), pool_(pool), bodyLimit_(bodyLimit) {}

HttpIncomingMessage::HttpIncomingMessage(SYNC_ERROR code, std::string text)
    : error_(code), errorText_(std::move(text)) {}

HttpIncomingMessage::~HttpIncomingMessage() {
  // An inflation still pending here trips the assertion: it is to be finished or cancelled before
  // the message goes. Cancelling it all the same keeps its late result from reaching the destroyed
  // object.
  if (unzip_ != nullptr) {
    ASSERT_FAILED();
    CancelUnzip();
  }
}

void HttpIncomingMessage::RecordError(SYNC_ERROR code, std::string text) {
  // The first error wins, so a failure that follows from an earlier one cannot hide its cause.
  if (error_ != SE_NO_ERROR) return;
  error_ = code;
  errorText_ = std::move(text);
}

void HttpIncomingMessage::SetError(std::string text) {
  // The body has been received by the time it is being inflated, so a connection that fails now no
  // longer matters to the message.
  if (unzip_ != nullptr) return;
  RecordError(SE_HTTP_CLIENT_ERROR, std::move(text));
  Finish(false);
}

void HttpIncomingMessage::BodyTooLarge() {
  if (cutLimit_ == 0) {
    SetError("HTTP body too large");
    return;
  }
  // With a cut limit the message ends without an error, holding only what was stored before.
  // cutShort_ then keeps Finish from calling the body incomplete or inflating it, and IsKeepAlive
  // from reusing the connection.
  cutShort_ = true;
  Finish(true);
}

void HttpIncomingMessage::CancelUnzip() {
  if (unzip_ == nullptr) return;
  // The worker's callback tests message_ on the network thread before using it, so clearing it
  // drops the result; the worker itself is not waited for.
  unzip_->message_ = nullptr;
  unzip_.reset();
}

void HttpIncomingMessage::Complete() {
  if (!completion_) return;
  // The completion is moved out and completed_ set before the call, so a Finish or Complete from
  // inside it returns at once. The member is assigned null because a moved-from std::function need
  // not be empty.
  Completion completion = std::move(completion_);
  completion_ = nullptr;
  completed_ = true;
  completion(this);
}

bool HttpIncomingMessage::ReadLine(std::span<const uint8_t>* bytes) {
  // A line may arrive over several calls: without a line feed its bytes are kept in lineBuffer_
  // and false is returned. Once true comes back, the caller takes the line and clears the buffer.
  const uint8_t* feed = static_cast<const uint8_t*>(memchr(bytes->data(), '\n', bytes->size()));
  const size_t taken = feed == nullptr ? bytes->size() : static_cast<size_t>(feed - bytes->data());
  if (!headersComplete_) {
    // Counts the start line and the header lines together, over several calls and with their line
    // feeds, so many short lines meet the bound as well as one long line. Chunk lines are bounded
    // one at a time, by what lineBuffer_ has gathered.
    headerBytes_ += taken + (feed != nullptr ? 1 : 0);
    if (headerBytes_ > kMaxHeaderBytes) {
      *bytes = {};
      SetError("HTTP header block too large");
      return false;
    }
  } else if (lineBuffer_.size() + taken > kMaxHeaderBytes) {
    *bytes = {};
    SetError("invalid chunk size");
    return false;
  }
  lineBuffer_.append(reinterpret_cast<const char*>(bytes->data()), taken);
  if (feed == nullptr) {
    *bytes = {};
    return false;
  }
  *bytes = bytes->subspan(taken + 1);
  if (strictFraming_) {
    if (lineBuffer_.empty() || lineBuffer_.back() != '\r') {
      SetError("line not ended by CR LF");
      return false;
    }
    lineBuffer_.pop_back();
    return true;
  }
  while (!lineBuffer_.empty() && (lineBuffer_.back() == '\r' || lineBuffer_.back() == '\n')) {
    lineBuffer_.pop_back();
  }
  return true;
}

bool HttpIncomingMessage::Consume(std::span<const uint8_t>* bytes,
                                  SocketPipe::WriteContinue* next) {
  // A region named before is full by the time the transport calls again.
  if (regionPending_) {
    // For a known length the region was the last of the body, so the message ends. For chunks the
    // loop goes on with the line end that follows the data.
    regionPending_ = false;
    if (!chunked_ && !completed_ && error_ == SE_NO_ERROR) {
      *bytes = {};
      Finish(true);
      return false;
    }
  }
  while (!bytes->empty()) {
    // A server's request leaves the next request's bytes to its connection.
    if (completed_ && error_ == SE_NO_ERROR && keepsFollowingBytes_) return false;
    if (error_ != SE_NO_ERROR || completed_ || unzip_ != nullptr) {
      *bytes = {};
      return false;
    }
    if (ReadStartLine(bytes)) continue;
    if (!headersComplete_) {
      ReadHeaders(bytes);
    } else if (chunked_) {
      ReadChunks(bytes, next);
      // The transport fills the region first and offers the rest after.
      if (regionPending_) return false;
    } else if (untilClose_) {
      ReadUntilClose(bytes);
    } else {
      return ReadKnownLength(bytes, next);
    }
  }
  return false;
}

void HttpIncomingMessage::ReadHeaders(std::span<const uint8_t>* bytes) {
  while (!headersComplete_ && !completed_ && error_ == SE_NO_ERROR) {
    if (!ReadLine(bytes)) return;
    std::string line = std::move(lineBuffer_);
    lineBuffer_.clear();
    if (!ParseHeaderLine(line)) return;
  }
}

bool HttpIncomingMessage::ParseHeaderLine(const std::string& line) {
  if (!line.empty()) OnHeaderLine(line);
  const size_t colon = line.find(':');
  if (line.empty() || colon == std::string::npos) {
    OnHeadersComplete();
    return false;
  }
  size_t value = colon + 1;
  while (value < line.size() && line[value] == ' ') ++value;
  // "Content-Length:  42" is stored as "Content-Length" and "42". A repeated name replaces the
  // earlier value.
  headers_.Set(std::string_view(line).substr(0, colon), std::string_view(line).substr(value));
  return true;
}

void HttpIncomingMessage::OnHeadersComplete() {
  headersComplete_ = true;
  if (!AcceptHeaders()) return;
  // The order matters: ExpectsBody reads chunked_, the length flag and contentLength_, so they are
  // set before it is asked. Chunked framing takes precedence, and a Content-Length beside it is
  // ignored.
  chunked_ = HttpTokenIs(GetHeader("Transfer-Encoding"), "chunked");
  gzipPending_ = HttpTokenIs(GetHeader("Content-Encoding"), "gzip");
  hasContentLength_ = !chunked_ && headers_.Contains("Content-Length");
  if (hasContentLength_) {
    contentLength_ = strtoll(GetHeader("Content-Length").c_str(), nullptr, 10);
    // -1 is "unknown"; any other negative length, or one above the bound,
    // is not taken.
    if (contentLength_ < -1) {
      SetError("invalid HTTP Content-Length");
      return;
    }
    // A reply without a body (to HEAD, 204, 304) only names the length.
    if (ExpectsBody() && contentLength_ > 0 && static_cast<uint64_t>(contentLength_) > bodyLimit_) {
      BodyTooLarge();
      return;
    }
  }
  if (!ExpectsBody()) {
    Finish(true);
    return;
  }
  untilClose_ = !chunked_ && !hasContentLength_;
}

bool HttpIncomingMessage::ReadKnownLength(std::span<const uint8_t>* bytes,
                                          SocketPipe::WriteContinue* next) {
  const uint64_t wanted = contentLength_ > 0 ? static_cast<uint64_t>(contentLength_) : 0;
  // Never more than the length still lacks: with a length of 1000, 900 bytes held and 150 offered,
  // take is 100.
  const size_t take = static_cast<size_t>(std::min<uint64_t>(bytes->size(), wanted - body_.size()));
  // The length is known and within the limit: one block, never grown.
  if (body_.capacity() < wanted) body_.reserve(static_cast<size_t>(wanted));
  if (next != nullptr && body_.size() + take < wanted) {
    // The rest goes straight from the socket into the body.
    const size_t received = body_.size();
    // body_ gets its full size before the bytes are there: with 300 of 1000 received, the region
    // has offset 300 and length 700. Until it is filled body_ must not reallocate, because the
    // transport holds a pointer into it, and size() overstates what has arrived.
    body_.ResizeForOverwrite(static_cast<size_t>(wanted));
    std::copy_n(bytes->data(), take, body_.data() + received);
    *bytes = {};
    NameRegion(next, received + take, static_cast<size_t>(wanted) - received - take);
    return true;
  }
  body_.insert(body_.end(), bytes->data(), bytes->data() + take);
  // Bytes past the length are dropped, unless they are the next request's.
  *bytes = keepsFollowingBytes_ ? bytes->subspan(take) : std::span<const uint8_t>();
  if (body_.size() >= wanted) Finish(true);
  return false;
}

void HttpIncomingMessage::NameRegion(SocketPipe::WriteContinue* next, size_t offset,
                                     size_t length) {
  next->destination = std::span<uint8_t>(body_.data() + offset, length);
  next->continuation = nullptr;
  next->object = nullptr;
  regionPending_ = true;
  regionStart_ = offset;
  region_ = next;
}

uint64_t HttpIncomingMessage::BodyBytesReceived() const {
  // The transport moves the start of the destination forward as it writes, so its distance from
  // the region's first byte is what was added: a regionStart_ of 300 and a pointer 200 bytes on
  // give 500.
  if (!regionPending_ || region_ == nullptr) return body_.size();
  const uint8_t* filled = region_->destination.data();
  const uint8_t* start = body_.data() + regionStart_;
  return regionStart_ + (filled >= start ? static_cast<size_t>(filled - start) : 0);
}

void HttpIncomingMessage::ForgetRegion() {
  if (!regionPending_) return;
  // Unlike ReleaseRegion, this leaves the transport's WriteContinue untouched, so it works even
  // when that object no longer exists; bytes already written into the region are dropped.
  regionPending_ = false;
  region_ = nullptr;
  body_.resize(regionStart_);
}

void HttpIncomingMessage::ReleaseRegion() {
  if (!regionPending_) return;
  regionPending_ = false;
  // What the transport wrote so far stays; the rest was never received.
  const uint8_t* filled = region_->destination.data();
  const uint8_t* start = body_.data() + regionStart_;
  const size_t kept = filled >= start ? static_cast<size_t>(filled - start) : 0;
  body_.resize(regionStart_ + kept);
  // Takes the pointer into body_ away from the transport, since body_ may be moved or freed from
  // here on.
  region_->destination = {};
  region_->continuation = nullptr;
  region_->object = nullptr;
  region_ = nullptr;
}

void HttpIncomingMessage::ReserveBody(size_t needed) {
  if (needed <= body_.capacity()) return;
  // Doubling keeps repeated appends cheap. Once the doubled size would pass kDoublingBytes, room
  // for the whole body limit is reserved in one step, and no later append within the limit
  // reallocates.
  size_t room = std::max(needed, body_.capacity() * 2);
  if (room > kDoublingBytes) room = static_cast<size_t>(std::max<uint64_t>(needed, bodyLimit_));
  body_.reserve(room);
}

void HttpIncomingMessage::ReadUntilClose(std::span<const uint8_t>* bytes) {
  // The block that would pass the limit is dropped whole, so a body cut here can end short of the
  // limit.
  if (body_.size() + bytes->size() > bodyLimit_) {
    *bytes = {};
    BodyTooLarge();
    return;
  }
  ReserveBody(body_.size() + bytes->size());
  body_.insert(body_.end(), bytes->data(), bytes->data() + bytes->size());
  *bytes = {};
}

void HttpIncomingMessage::ReadChunks(std::span<const uint8_t>* bytes,
                                     SocketPipe::WriteContinue* next) {
  while (!bytes->empty() && !completed_ && error_ == SE_NO_ERROR && unzip_ == nullptr) {
    // chunkLeft_ is set only when the caller gave no next; otherwise the missing part of a chunk
    // arrives through a region.
    if (chunkLeft_ != 0) {
      const size_t take = static_cast<size_t>(std::min<uint64_t>(bytes->size(), chunkLeft_));
      ReserveBody(body_.size() + take);
      body_.insert(body_.end(), bytes->data(), bytes->data() + take);
      *bytes = bytes->subspan(take);
      chunkLeft_ -= take;
      continue;
    }
    if (!ReadLine(bytes)) return;
    std::string line = std::move(lineBuffer_);
    lineBuffer_.clear();
    // chunkEndDue_ and an empty line must go together: after the data of a chunk the empty line is
    // due, and the exchange clears the flag so that a size is expected next.
    if (strictFraming_) {
      // The line end after a chunk's data, and nothing else there; a size
      // where one is due.
      if (std::exchange(chunkEndDue_, false) != line.empty() || !IsStrictChunkLine(line)) {
        SetError("invalid chunk framing");
        return;
      }
      if (line.empty()) continue;
    }
    // The line end after each chunk's data.
    if (line.empty()) continue;
    uint64_t size = 0;
    if (!HttpChunkSize(line, &size)) {
      // A size that cannot be read leaves the rest unreadable: the body is
      // damaged, not complete.
      SetError("invalid chunk size");
      return;
    }
    if (size == 0) {
      Finish(true);
      return;
    }
    // A size near 2^64 is caught by the first test, where the sum in the second could wrap. With a
    // limit of 1000 and 600 bytes held, a chunk of 500 is too large.
    if (size > bodyLimit_ || body_.size() + size > bodyLimit_) {
      BodyTooLarge();
      return;
    }
    chunkEndDue_ = true;
    if (next == nullptr) {
      chunkLeft_ = size;
      continue;
    }
    const size_t received = body_.size();
    ReserveBody(received + static_cast<size_t>(size));
    body_.ResizeForOverwrite(received + static_cast<size_t>(size));
    // Bytes already at hand are copied and only the missing part becomes a region: a chunk of 4096
    // with 96 bytes here leaves 4000 for the transport.
    const size_t take = static_cast<size_t>(std::min<uint64_t>(bytes->size(), size));
    std::copy_n(bytes->data(), take, body_.data() + received);
    *bytes = bytes->subspan(take);
    if (take < size) {
      NameRegion(next, received + take, static_cast<size_t>(size) - take);
      return;
    }
  }
}

void HttpIncomingMessage::Finish(bool complete) {
  // Only the first ending counts, and none does while the body is being inflated; SetInflatedBody
  // clears unzip_ before it calls back in here.
  if (completed_ || unzip_ != nullptr) return;
  if (regionPending_) {
    // Ended from outside while the transport filled a region.
    ReleaseRegion();
    complete = false;
  }
  // An ending that comes too early becomes an error here: a Content-Length of 1000 with 600 bytes
  // received gives SE_HTTP_CLIENT_INCOMPLETE_BODY even if complete is true. An error recorded
  // before is left as it is.
  if (error_ == SE_NO_ERROR) {
    if (!headersComplete_) {
      RecordError(SE_HTTP_CLIENT_INCOMPLETE_HEADER, "Incomplete HTTP header");
      UnexpectedErrors::Check(UnexpectedErrors::kHttpIncompleteResponse);
    } else if (ExpectsBody() && !cutShort_ &&
               (!complete || (hasContentLength_ && contentLength_ > 0 &&
                              body_.size() < static_cast<uint64_t>(contentLength_)))) {
      RecordError(SE_HTTP_CLIENT_INCOMPLETE_BODY, "Incomplete HTTP response body");
      UnexpectedErrors::Check(UnexpectedErrors::kHttpIncompleteResponse);
    }
  }
  // A body cut short lacks the end of its gzip data and is passed on still compressed. When
  // InflateBody returns false a worker has the body, and the message stays open until
  // SetInflatedBody.
  if (error_ == SE_NO_ERROR && gzipPending_ && !cutShort_ && !body_.empty() &&
      !InflateBody(complete)) {
    return;
  }
  Complete();
  // A message without completion function is done all the same.
  completed_ = true;
}

bool HttpIncomingMessage::InflateBody(bool complete) {
  std::shared_ptr<WorkerPool> workers = workers_.lock();
  // A worker is used only for a large body, with the workers running and a pool to bring the
  // result back to the network thread; otherwise the inflation runs here, in the caller's thread.
  if (body_.size() >= kAsyncUnzipBytes && pool_ != nullptr && workers != nullptr &&
      workers->IsRunning()) {
    unzip_ = std::make_shared<Unzip>();
    unzip_->ProcessNT(std::move(body_), this, complete);
    return false;
  }
  gzipPending_ = false;
  ByteVector inflated;
  std::string text;
  if (InflateHttpBody(body_, bodyLimit_, &inflated, &text) != SE_NO_ERROR) {
    RecordError(SE_HTTP_CLIENT_ERROR, std::move(text));
    return true;
  }
  body_ = std::move(inflated);
  return true;
}

void HttpIncomingMessage::SetInflatedBody(ByteVector&& body, SYNC_ERROR code, std::string text,
                                          bool complete) {
  // Both are cleared before Finish, which would otherwise return at once because of unzip_ or
  // inflate the plain body again because of gzipPending_.
  gzipPending_ = false;
  unzip_.reset();
  if (code != SE_NO_ERROR) {
    RecordError(code, std::move(text));
  } else {
    body_ = std::move(body);
  }
  Finish(complete);
}

void HttpIncomingMessage::Unzip::ProcessNT(ByteVector&& body, HttpIncomingMessage* message,
                                           bool complete) {
  message_ = message;
  // The job owns the compressed bytes and holds the Unzip only weakly, so the message can be
  // cancelled or destroyed while it runs. body_ is empty until the result arrives.
  auto shared = std::make_shared<ByteVector>(std::move(body));
  message->body_ = ByteVector();
  std::weak_ptr<Unzip> self = weak_from_this();
  ConnectionPool* pool = message->pool_;
  const uint64_t limit = message->bodyLimit_;
  // Not null here: InflateBody, the caller, still holds a strong reference to the workers.
  std::shared_ptr<WorkerPool> workers = message->workers_.lock();
  workers->RunAsync(
      [self, shared, pool, limit, complete] {
        auto inflated = std::make_shared<ByteVector>();
        auto text = std::make_shared<std::string>();
        const SYNC_ERROR code = InflateHttpBody(*shared, limit, inflated.get(), text.get());
        pool->RunInNetworkThread([self, inflated, text, code, complete] {
          std::shared_ptr<Unzip> unzip = self.lock();
          if (unzip == nullptr || unzip->message_ == nullptr) return;
          unzip->message_->SetInflatedBody(std::move(*inflated), code, std::move(*text), complete);
        });
      },
      [] {});
}

SYNC_ERROR InflateHttpBody(const ByteVector& body, uint64_t limit, ByteVector* out,
                           std::string* text) {
  size_t deflateLength = 0;
  int64_t statedSize = 0;
  // Refuses by the size the gzip data states, before inflating anything. The format keeps that
  // size modulo 2^32, so a small one proves nothing, and GunzipInto gets the limit too.
  if (ParseGzipMember(body.data(), body.size(), &deflateLength, &statedSize) != nullptr &&
      statedSize >= 0 && static_cast<uint64_t>(statedSize) > limit) {
    *text = "HTTP body too large";
    return SE_HTTP_CLIENT_ERROR;
  }
  if (!GunzipInto(body.data(), body.size(), limit, out)) {
    *text = "invalid gzip body";
    return SE_HTTP_CLIENT_ERROR;
  }
  return SE_NO_ERROR;
}

const std::string& HttpIncomingMessage::GetHeader(std::string_view name) const {
  const std::string* value = headers_.Find(name);
  return value != nullptr ? *value : HttpEmptyText();
}

bool HttpIncomingMessage::HeaderEquals(const char* name, const char* value) const {
  // The name is matched without regard to case, the value exactly.
  return GetHeader(name) == value;
}

std::string HttpIncomingMessage::GetBodyString() const {
  return std::string(body_.begin(), body_.end());
}

bool HttpIncomingMessage::IsKeepAlive() const {
  // The rest of a body cut short is still on its way.
  if (error_ != SE_NO_ERROR || untilClose_ || cutShort_) return false;
  const std::string* connection = headers_.Find("Connection");
  return connection == nullptr || !HttpTokenIs(*connection, "close");
}

bool IsRetryableCloudError(int32_t status, SYNC_ERROR error, const std::set<int32_t>& further) {
  // A server certificate that failed verification, or a request the client
  // refused to send (a header holding a line break, an invalid URL), fails
  // again on the next attempt: retried, it only hid the cause behind
  // minutes of pauses.
  static const std::set<SYNC_ERROR> kFinal = {SE_SHUTTING_DOWN, SE_OBJECT_NOT_FOUND,
                                              SE_ENC_PEER_VERIFY_ERROR, SE_INVALID_PARAMETER_VALUE};
  static const std::set<int32_t> kStatuses = {408, 423, 429};
  // An error decides before the status does: SE_SHUTTING_DOWN with 503 is final. Without an error
  // 503 and 429 are retried, 404 only if further holds it.
  if (kFinal.count(error) != 0) return false;
  if (error != SE_NO_ERROR) return true;
  if (status >= 500 && status <= 599) return true;
  return kStatuses.count(status) != 0 || further.count(status) != 0;
}

// ---- HttpServerResponse

HttpServerResponse::HttpServerResponse(Completion completion, ConnectionPool* pool,
                                       uint64_t bodyLimit)
    : HttpIncomingMessage(std::move(completion), pool, bodyLimit) {}

HttpServerResponse::HttpServerResponse(Completion completion, const HttpRequest& request,
                                       HttpClientConnection* connection, uint64_t bodyLimit)
    : HttpIncomingMessage(std::move(completion),
                          connection != nullptr ? connection->GetPool() : nullptr, bodyLimit),
      noBody_(request.GetMethod() == HttpRequestType::HEAD),
      errorBodyLimit_(request.GetErrorBodyLimit()),
      log_(request.log),
      hideBody_(request.hide_response_body),
      display_(request.GetDisplay()),
      connection_(connection) {}

HttpServerResponse::HttpServerResponse(SYNC_ERROR code, const std::string& message)
    : HttpIncomingMessage(code, message) {}

HttpServerResponse::HttpServerResponse(int32_t status, const std::string& message)
    : HttpIncomingMessage(SE_NO_ERROR, message), status_(status), statusRead_(true) {}

bool HttpServerResponse::IsFailed(int32_t status, const ErrorInfo& error) {
  return error.IsError() || status < 200 || status > 299;
}

bool HttpServerResponse::IsStatusFailed() const {
  return GetError() != SE_NO_ERROR || status_ < 200 || status_ > 299;
}

void HttpServerResponse::SetFixedError() {
  OverrideError(SE_NET_REQUEST_RESTART);
}

bool HttpServerResponse::ExpectsBody() const {
  // A reply to HEAD may carry a Content-Length without a body, so noBody_ is tested before the
  // framing. With neither chunks nor a length a body is assumed and read until the connection
  // closes.
  if (noBody_ || status_ == 204 || status_ == 304) return false;
  if (chunked_) return true;
  if (!HasContentLength()) return true;
  return contentLength_ != 0 && contentLength_ != -1;
}

bool HttpServerResponse::ReadStartLine(std::span<const uint8_t>* bytes) {
  if (statusRead_) return false;
  if (!ReadLine(bytes)) return true;
  statusRead_ = true;
  std::string line = std::move(lineBuffer_);
  lineBuffer_.clear();
  // "HTTP/1.x NNN reason": the version's length is all that is checked.
  constexpr size_t kVersionLength = 8;
  // In "HTTP/1.1 404 Not Found" the blanks are at 8 and 12: strtoul skips the first and reads 404,
  // and the reason starts at 13. A line without the second blank, such as "HTTP/1.1 200", is
  // refused.
  const size_t second = line.find(' ', kVersionLength + 1);
  if (line.find(' ') != kVersionLength || line.size() <= kVersionLength + 1 ||
      second == std::string::npos) {
    SetError("invalid http reply");
    return true;
  }
  status_ = static_cast<int32_t>(strtoul(line.c_str() + kVersionLength, nullptr, 10));
  reason_ = line.substr(second + 1);
  if ((status_ < 200 || status_ > 299) && errorBodyLimit_ != 0) CutBodyAt(errorBodyLimit_);
  return true;
}

std::string HttpServerResponse::ReportText() const {
  std::string text;
  FormatString(text, "HTTP[%p][%S]: RESP_CODE: %d\n", static_cast<void*>(connection_),
               display_.c_str(), status_);
  for (const auto& [name, value] : GetHeaders().Fields()) {
    // A redirect's query can be the capability of a pre-authenticated URL.
    const size_t query =
        strcasecmp(name.c_str(), "Location") == 0 ? value.find('?') : std::string::npos;
    if (HttpLogText::IsCredentialHeader(name)) {
      text += name + ": ***\n";
    } else {
      text += name + ": " + (query == std::string::npos ? value : value.substr(0, query) + "?***") +
              "\n";
    }
  }
  const ByteVector& body = GetBody();
  const std::string& type = GetHeader("Content-Type");
  std::string shown;
  if (!hideBody_ && !body.empty()) {
    const std::string_view view(reinterpret_cast<const char*>(body.data()), body.size());
    if (type.find("application/xml") != std::string::npos) {
      // A service's XML can quote the request back (a signature error's
      // canonical request, its string to sign, the key id) and a listing
      // page can be of any size: the body is summed up, never shown.
      shown = HttpLogText::XmlSummary(view, status_);
    } else if (type.find("application/json") != std::string::npos &&
               body.size() <= kMaxLoggedJsonBytes) {
      // Only a body whose secrets can be found is shown, and as the service
      // wrote its texts: in hexadecimal an echoed credential would pass every
      // mask after this one.
      BencEntity parsed = JsonToBenc(view, ParseBounds::kHttpBody.treeBytes);
      // Text that does not parse leaves shown empty, as does a JSON body above the size bound, and
      // the report then gives only the size.
      if (parsed.GetKind() != BENC_NONE) {
        parsed.RemoveSensitiveInfo();
        MaskLoggedSecrets(parsed);
        shown = parsed.ToJsonString();
        HttpLogText::MaskQuotedCredentials(shown);
      }
    }
  }
  if (!shown.empty()) return text + "RESP_BODY: " + shown;
  FormatString(shown, "RESP_BODY: {...} size %z", static_cast<uint64_t>(body.size()));
  return text + shown;
}

void HttpServerResponse::Complete() {
  // The report comes before the base call, which empties completion_ and hands the message to a
  // callback free to change it.
  if (HasCompletion() && log_) {
    LogLineProducer producer = [this](char*, size_t) -> std::pair<const char*, size_t> {
      const std::string text = ReportText();
      return {strdup(text.c_str()), text.size()};
    };
    LogDebugProducer(LogCategory::kNetwork, producer);
  }
  HttpIncomingMessage::Complete();
}
