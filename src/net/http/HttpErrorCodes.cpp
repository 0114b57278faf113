/*
 * Maps HTTP status numbers to their standard reason phrases for use in messages. HttpStatusText
 * looks the number up in one table shared by its callers and falls back to a text that carries the
 * number itself.
 */
#include "net/http/HttpErrorCodes.h"

#include <unordered_map>

namespace {

const std::unordered_map<uint32_t, const char*>& HttpReasonPhrases() {
  // The table is built once, on the first call, even when several threads arrive together, and it
  // is not deleted, so a lookup made while static objects are being destroyed still finds it.
  // Nothing may modify it afterwards, since lookups take no lock.
  static const auto* phrases = new std::unordered_map<uint32_t, const char*>{
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Content Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Content"},
      {423, "Locked"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
  };
  return *phrases;
}

}  // namespace

std::string HttpStatusText(uint32_t status) {
  const auto& phrases = HttpReasonPhrases();
  const auto found = phrases.find(status);
  if (found != phrases.end()) return found->second;
  // The cast prints a value above INT32_MAX as a negative number: 4294967295 gives "Unknown HTTP
  // code -1", while 299 gives "Unknown HTTP code 299".
  return "Unknown HTTP code " + std::to_string(static_cast<int32_t>(status));
}
