#pragma once

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

#include "core/SyncError.h"
#include "util/StringSerializable.h"

// The agent's error value: operations return or fill one instead of throwing.
// A plain value, copied (not shared) between threads.
class ErrorInfo : public StringSerializable {
 public:
  ErrorInfo() = default;
  explicit ErrorInfo(SYNC_ERROR code, std::string text = {})
      : message(std::move(text)), sync_error(code) {}
  static ErrorInfo FromSystemError(int error) {
    ErrorInfo info;
    info.system_error = error;
    return info;
  }

  // A message alone is no error: the code, the system error or an HTTP status
  // outside 200-299 makes one.
  bool IsError() const {
    return sync_error != SE_NO_ERROR || system_error != 0 ||
           static_cast<uint32_t>(http_code - 200) > 99;
  }

  // The empty text for a value that is no error. The short form (detailed
  // false) is the message, or without one the code's name, and the system
  // error; the detailed form adds the code's name after a message and the
  // HTTP status.
  std::string Format(bool detailed) const;
  std::string ToString() const override { return Format(true); }

  // The system error says the path is missing or cannot name a file
  // (ENOENT, ENAMETOOLONG); the code and the HTTP status are not looked at.
  bool IsFileNotFound() const { return system_error == ENOENT || system_error == ENAMETOOLONG; }
  // HTTP 412, or a file that changed under the operation.
  bool IsPreconditionFailed() const { return http_code == 412 || sync_error == SE_FS_FILE_CHANGED; }

  // The text for the user: the message when there is one, else the code's
  // message, else the system error's text; empty for a value that is no
  // error, and for an HTTP failure without a message.
  std::string GetMessage() const;
  const char* GetCodeName() const { return SyncErrorToName(sync_error); }

  std::string message;
  SYNC_ERROR sync_error = SE_NO_ERROR;
  int32_t system_error = 0;  // errno of the failed system call
  int32_t http_code = 200;
};
