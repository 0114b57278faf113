#include "net/http/HttpIncomingMessage.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <utility>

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
    if (value >> 60 != 0) return false;
    const int digit = c <= '9' ? c - '0' : (tolower(static_cast<unsigned char>(c)) - 'a' + 10);
    value = value << 4 | static_cast<uint64_t>(digit);
    ++digits;
  }
  *size = value;
  return digits != 0;
}

}  // namespace

HttpIncomingMessage::HttpIncomingMessage(Completion completion, uint64_t bodyLimit)
    : completion_(std::move(completion)), bodyLimit_(bodyLimit) {}

HttpIncomingMessage::HttpIncomingMessage(SYNC_ERROR code, std::string text)
    : error_(code), errorText_(std::move(text)) {}

void HttpIncomingMessage::RecordError(SYNC_ERROR code, std::string text) {
  if (error_ != SE_NO_ERROR) return;
  error_ = code;
  errorText_ = std::move(text);
}

void HttpIncomingMessage::SetError(std::string text) {
  RecordError(SE_HTTP_CLIENT_ERROR, std::move(text));
  Finish(false);
}

void HttpIncomingMessage::Complete() {
  if (!completion_) return;
  Completion completion = std::move(completion_);
  completion_ = nullptr;
  completed_ = true;
  completion(this);
}

bool HttpIncomingMessage::ReadLine(std::span<const uint8_t>* bytes) {
  const uint8_t* feed = static_cast<const uint8_t*>(memchr(bytes->data(), '\n', bytes->size()));
  const size_t taken = feed == nullptr ? bytes->size() : static_cast<size_t>(feed - bytes->data());
  if (!headersComplete_) {
    headerBytes_ += taken + (feed != nullptr ? 1 : 0);
    if (headerBytes_ > kMaxHeaderBytes) {
      *bytes = {};
      SetError("HTTP header block too large");
      return false;
    }
  } else if (lineBuffer_.size() + taken > kMaxHeaderBytes) {
    *bytes = {};
    SetError("HTTP chunk size line too long");
    return false;
  }
  lineBuffer_.append(reinterpret_cast<const char*>(bytes->data()), taken);
  if (feed == nullptr) {
    *bytes = {};
    return false;
  }
  *bytes = bytes->subspan(taken + 1);
  while (!lineBuffer_.empty() && (lineBuffer_.back() == '\r' || lineBuffer_.back() == '\n')) {
    lineBuffer_.pop_back();
  }
  return true;
}

void HttpIncomingMessage::Consume(std::span<const uint8_t>* bytes) {
  while (!bytes->empty()) {
    if (error_ != SE_NO_ERROR || completed_) {
      *bytes = {};
      return;
    }
    if (ReadStartLine(bytes)) continue;
    if (!headersComplete_) {
      ReadHeaders(bytes);
    } else if (chunked_) {
      ReadChunks(bytes);
    } else {
      ReadKnownLength(bytes);
    }
  }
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
  const size_t colon = line.find(':');
  if (line.empty() || colon == std::string::npos) {
    OnHeadersComplete();
    return false;
  }
  size_t value = colon + 1;
  while (value < line.size() && line[value] == ' ') ++value;
  headers_.Set(std::string_view(line).substr(0, colon), std::string_view(line).substr(value));
  return true;
}

void HttpIncomingMessage::OnHeadersComplete() {
  headersComplete_ = true;
  chunked_ = GetHeader("Transfer-Encoding") == "chunked";
  if (!chunked_ && headers_.Contains("Content-Length")) {
    contentLength_ = strtoll(GetHeader("Content-Length").c_str(), nullptr, 10);
    // -1 is "unknown"; any other negative length, or one above the bound,
    // is not taken.
    if (contentLength_ < -1) {
      SetError("invalid HTTP Content-Length");
      return;
    }
    if (contentLength_ > 0 && static_cast<uint64_t>(contentLength_) > bodyLimit_) {
      SetError("HTTP body too large");
      return;
    }
  }
  if (!ExpectsBody()) Finish(true);
}

void HttpIncomingMessage::ReadKnownLength(std::span<const uint8_t>* bytes) {
  const uint64_t wanted = contentLength_ > 0 ? static_cast<uint64_t>(contentLength_) : 0;
  const size_t take =
      static_cast<size_t>(std::min<uint64_t>(bytes->size(), wanted - body_.size()));
  body_.insert(body_.end(), bytes->data(), bytes->data() + take);
  // Bytes past the length are dropped.
  *bytes = {};
  if (body_.size() >= wanted) Finish(true);
}

void HttpIncomingMessage::ReadChunks(std::span<const uint8_t>* bytes) {
  while (!bytes->empty() && !completed_ && error_ == SE_NO_ERROR) {
    if (chunkLeft_ != 0) {
      const size_t take = static_cast<size_t>(std::min<uint64_t>(bytes->size(), chunkLeft_));
      body_.insert(body_.end(), bytes->data(), bytes->data() + take);
      *bytes = bytes->subspan(take);
      chunkLeft_ -= take;
      continue;
    }
    if (!ReadLine(bytes)) return;
    std::string line = std::move(lineBuffer_);
    lineBuffer_.clear();
    // The line end after each chunk's data.
    if (line.empty()) continue;
    uint64_t size = 0;
    if (!HttpChunkSize(line, &size)) {
      // Without its size the rest cannot be read as chunks: the body is cut
      // short, not complete.
      RecordError(SE_HTTP_CLIENT_INCOMPLETE_BODY, "Incomplete HTTP response body");
      Finish(false);
      return;
    }
    if (size == 0) {
      Finish(true);
      return;
    }
    if (size > bodyLimit_ || body_.size() + size > bodyLimit_) {
      SetError("HTTP body too large");
      return;
    }
    chunkLeft_ = size;
  }
}

void HttpIncomingMessage::Finish(bool complete) {
  if (completed_) return;
  if (error_ == SE_NO_ERROR) {
    if (!headersComplete_) {
      RecordError(SE_HTTP_CLIENT_INCOMPLETE_HEADER, "Incomplete HTTP header");
    } else if (ExpectsBody() && !chunked_ &&
               !(complete && contentLength_ >= 0 &&
                 body_.size() >= static_cast<uint64_t>(contentLength_))) {
      RecordError(SE_HTTP_CLIENT_INCOMPLETE_BODY, "Incomplete HTTP response body");
    }
  }
  Complete();
  // A message without completion function is done all the same.
  completed_ = true;
}

const std::string& HttpIncomingMessage::GetHeader(std::string_view name) const {
  const std::string* value = headers_.Find(name);
  return value != nullptr ? *value : HttpEmptyText();
}

bool HttpIncomingMessage::HeaderEquals(const char* name, const char* value) const {
  return GetHeader(name) == value;
}

std::string HttpIncomingMessage::GetBodyString() const {
  return std::string(body_.begin(), body_.end());
}

bool HttpIncomingMessage::IsKeepAlive() const {
  if (error_ != SE_NO_ERROR) return false;
  const std::string* connection = headers_.Find("Connection");
  return connection == nullptr || *connection != "close";
}

// ---- HttpServerResponse

bool HttpServerResponse::IsStatusFailed() const {
  return GetError() != SE_NO_ERROR || status_ < 200 || status_ > 299;
}

bool HttpServerResponse::ExpectsBody() const {
  if (noBody_ || status_ == 204) return false;
  if (chunked_) return true;
  return contentLength_ != 0 && contentLength_ != -1;
}

bool HttpServerResponse::ReadStartLine(std::span<const uint8_t>* bytes) {
  if (statusRead_) return false;
  if (!ReadLine(bytes)) return true;
  statusRead_ = true;
  std::string line = std::move(lineBuffer_);
  lineBuffer_.clear();
  // "HTTP/1.x NNN reason"
  const size_t space = line.find(' ');
  if (line.rfind("HTTP/", 0) != 0 || space == std::string::npos || line.size() < space + 4 ||
      !isdigit(static_cast<unsigned char>(line[space + 1])) ||
      !isdigit(static_cast<unsigned char>(line[space + 2])) ||
      !isdigit(static_cast<unsigned char>(line[space + 3]))) {
    SetError("invalid HTTP status line");
    return true;
  }
  status_ = atoi(line.c_str() + space + 1);
  reason_ = line.size() > space + 5 ? line.substr(space + 5) : std::string();
  return true;
}
