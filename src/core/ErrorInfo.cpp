/*
 * Turns an error's message and codes into text: Format joins the parts that are set, GetMessage
 * picks one.
 */
#include "core/ErrorInfo.h"

#include <cstring>

#include "util/FormatArgs.h"

namespace {

std::string SystemErrorText(int error) {
  char buffer[256];
  // The GNU strerror_r may return a static text instead of filling buffer.
  return strerror_r(error, buffer, sizeof(buffer));
}

std::string SystemErrorPart(int error) {
  std::string part;
  FormatString(part, "%s(%d)", SystemErrorText(error).c_str(), error);
  return part;
}

}  // namespace

// Message "Open failed" with system error 2 gives "Open failed, system error: No such file or
// directory(2)" on Linux. The sync error's name stands in for an empty message.
std::string ErrorInfo::Format(bool detailed) const {
  if (!IsError()) return {};
  std::string text = message;
  if (sync_error != SE_NO_ERROR) {
    if (text.empty()) {
      text = SyncErrorToName(sync_error);
    } else if (detailed) {
      text += ", ";
      text += SyncErrorToName(sync_error);
    }
  }
  if (system_error != 0) {
    if (!text.empty()) text += ", system error: ";
    text += SystemErrorPart(system_error);
  }
  // The unsigned cast tests for 200 to 299 at once: 204 gives 4 and is left out, 404 gives 204 and
  // is shown, and 199 wraps to a huge value and is shown.
  if (detailed && static_cast<uint32_t>(http_code - 200) > 99) {
    if (!text.empty()) text += ", ";
    std::string part;
    FormatString(part, "http code: %d", http_code);
    text += part;
  }
  return text;
}

// The message wins, then the sync error's text, then the system error's.
std::string ErrorInfo::GetMessage() const {
  if (system_error != 0) {
    if (!message.empty()) return message;
    if (sync_error != SE_NO_ERROR) return SyncErrorToMessage(sync_error);
    return SystemErrorPart(system_error);
  }
  if (sync_error != SE_NO_ERROR) return message.empty() ? SyncErrorToMessage(sync_error) : message;
  return IsError() ? message : std::string();
}
