/*
 * Builds the server's answers and turns them into HTTP/1.1 bytes. The constructors all run through
 * the one taking a status, which sets the default headers and then the reason phrase; what a
 * caller sets afterwards comes on top of these. Serialize writes the fields as they stand, neither
 * checking them for line breaks nor working out Content-Length, so HasUnsafeHeader has to be asked
 * before the bytes are sent.
 */
#include "net/http/Response.h"

#include <time.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "logging/Log.h"
#include "util/FormatArgs.h"

namespace HttpServer {

namespace {

// Returns null for a status outside the table, such as 413 or 429, so callers must test the
// result. Status 0 reads as "OK".
const char* ResponseReasonOf(int32_t status) {
  switch (status) {
    case 0:
    case 200:
      return "OK";
    case 202:
      return "Accepted";
    case 301:
      return "Moved Permanently";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return nullptr;
  }
}

bool ResponseHasLineBreak(const std::string& text) {
  return text.find_first_of("\r\n") != std::string::npos;
}

}  // namespace

Response::Response(int32_t status) : status_(status) {
  SetDefaultHeaders();
  SetReasonFromStatus();
}

Response::Response(int32_t status, const char* reason) : Response(status) {
  if (reason != nullptr) reason_ = reason;
}

Response::Response(ByteVector&& body, const char* contentType) : Response(200) {
  headers.Set("Content-Type", contentType != nullptr ? contentType : "");
  // An empty body skips SetBody and keeps the default "Content-Length: 0".
  if (!body.empty()) SetBody(std::move(body), HttpContentType::NONE);
}

Response::Response(const std::string& body, const char* contentType)
    : Response(ByteVector(body.data(), body.size()), contentType) {}

void Response::SetDefaultHeaders() {
  headers.Set("Cache-Control", "no-cache, no-store, must-revalidate");
  headers.Set("Connection", "keep-alive");
  // On a connection kept alive, the length is what tells the client that an answer without a body
  // has ended.
  headers.Set("Content-Length", "0");
}

void Response::SetStatus(int32_t status, const char* reason) {
  status_ = status;
  if (reason != nullptr) {
    reason_ = reason;
  } else {
    SetReasonFromStatus();
  }
}

void Response::SetReasonFromStatus() {
  // A status with no phrase leaves reason_ as it was, which is empty during construction.
  if (const char* reason = ResponseReasonOf(status_)) reason_ = reason;
}

void Response::SetConnectionClose() {
  // Changes the header only; closing the connection is up to its owner.
  headers.Set("Connection", "close");
}

void Response::RemoveCacheControl() {
  headers.Remove("Cache-Control");
}

void Response::SetLogAttachment() {
  char stamp[80] = {};
  const time_t now = time(nullptr);
  struct tm local = {};
  // localtime_r fills the caller's struct, where localtime would share one buffer between threads.
  localtime_r(&now, &local);
  strftime(stamp, sizeof(stamp), "%Y%m%d%H%M%S", &local);
  std::string value;
  // The process id is padded to eight digits: 412 becomes 00000412.
  FormatString(value, "attachment; filename=\"VaromilentSync%s_%08d.log\"", stamp,
               static_cast<int>(getpid()));
  headers.Set("Content-Disposition", value);
}

bool Response::HasUnsafeHeader() const {
  if (ResponseHasLineBreak(reason_)) return true;
  for (const auto& [name, value] : headers.Fields()) {
    // A colon is refused in names only, where it would end the name early; values such as a
    // Location URL need it.
    if (ResponseHasLineBreak(name) || ResponseHasLineBreak(value) ||
        name.find(':') != std::string::npos) {
      return true;
    }
  }
  return false;
}

ByteVector Response::Serialize() const {
  if (status_ < 100 || status_ > 999) ASSERT_FAILED();
  const std::string status = std::to_string(status_);
  // In order: "HTTP/1.1 ", the status, a space, the reason, its line end, the blank line and the
  // body. A bare 404 "Not Found" takes 9 + 3 + 1 + 9 + 2 + 2 = 26 bytes before headers.
  size_t total = 9 + status.size() + 1 + reason_.size() + 2 + 2 + GetBody().size();
  // Each header adds four bytes for ": " and the line end, so "Connection: close" counts 19.
  for (const auto& [name, value] : headers.Fields()) total += name.size() + 2 + value.size() + 2;
  ByteVector bytes;
  bytes.reserve(total);
  const auto append = [&bytes](std::string_view text) {
    bytes.insert(bytes.end(), text.begin(), text.end());
  };
  append("HTTP/1.1 ");
  append(status);
  append(" ");
  append(reason_);
  append("\r\n");
  for (const auto& [name, value] : headers.Fields()) {
    append(name);
    append(": ");
    append(value);
    append("\r\n");
  }
  // The blank line ends the headers and is required even when no body follows.
  append("\r\n");
  bytes.insert(bytes.end(), GetBody().begin(), GetBody().end());
  return bytes;
}

}  // namespace HttpServer
