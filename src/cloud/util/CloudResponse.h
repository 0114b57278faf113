#pragma once

#include <cstdint>
#include <string>

#include "core/ErrorInfo.h"

class HttpServerResponse;

// The base of every cloud back-end's typed response: one received (or
// locally made) HTTP response in the agent's error vocabulary, with the
// service's own error code text from an XML or JSON error body. Built and
// read on the thread that processes its request.
class CloudResponse {
 public:
  // At most this much of an error body's code, and of its message, reaches
  // the log.
  static constexpr size_t kMaxLoggedDetail = 1024;

  explicit CloudResponse(const HttpServerResponse& response);
  virtual ~CloudResponse() = default;
  CloudResponse(const CloudResponse&) = default;
  CloudResponse& operator=(const CloudResponse&) = default;

  virtual bool IsError() const { return error.IsError(); }

  ErrorInfo error;
  // "Code" of an XML error body, "code" or "error" of a JSON one.
  std::string error_code;

 private:
  // Code and message of the XML "Error" root; false when the body is no XML.
  bool ReadXmlError(const std::string& body);
  void ReadJsonError(const std::string& body);
};

// 404: ENOENT, 403: EACCES, another status outside 200-299: SE_FS_CLOUD_ERROR;
// the HTTP status kept, no message.
ErrorInfo MakeErrorInfoFromHttpStatus(int32_t status);
