#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Request methods, as numbered on the request line's parse.
enum class HttpRequestType : int32_t {
  GET = 0,
  HEAD = 1,
  POST = 2,
  PUT = 3,
  LIST = 4,
  DELETE = 5,
  OPTIONS = 6,
  PATCH = 7,
  INVALID = 8,
};

// "GET" to "PATCH", and "!!INVALID!!" for INVALID. A value above INVALID is a
// non-fatal assertion and gives "!!INVALID!!".
const std::string& HttpRequestTypeName(HttpRequestType type);
// The method of a received request line's token, matched whole and
// case-sensitively ("GEX" and "DEBUG" are no method, so the server answers
// 405 rather than running a GET or a DELETE): INVALID when the token names
// none of GET to PATCH.
HttpRequestType ParseHttpRequestType(std::string_view token);
// POST, PUT, DELETE and PATCH.
bool IsModifyingRequestType(HttpRequestType type);
