#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "util/ByteVector.h"

// The fixed vocabulary of the network code: HTTP content types and request
// methods, the texts of the embedded HTTP server, the UPnP service types and
// the SOCKS5 messages of the built-in relay server. Built before main and
// read-only afterwards: any thread, no lock.

// Body content types, named by value in outgoing messages.
enum class HttpContentType : int32_t {
  NONE = 0,
  OCTET_STREAM = 1,
  JSON = 2,
  FORM = 3,
  DIRECTORY = 4,
};

// The Content-Type text of a type ("" for NONE). A value outside the table
// is a non-fatal assertion and gives "".
const std::string& HttpContentTypeName(HttpContentType type);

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
// The method of a received request line's method token, matched whole and
// case-sensitively ("GETX" and "DEBUG" are no method): INVALID when the token
// names none of GET to PATCH.
HttpRequestType HttpRequestTypeFromName(const char* token, size_t length);

// The embedded HTTP server's fixed texts.
namespace HttpText {
inline constexpr const char kHeaderSeparator[] = ": ";
inline constexpr const char kLineEnd[] = "\r\n";
inline constexpr const char kStatusLineStart[] = "HTTP/1.1 ";
inline constexpr const char kVersionPrefix[] = "HTTP/1.";
inline constexpr const char kNameParameter[] = "name=";
inline constexpr const char kBoundaryParameter[] = "boundary=";
inline constexpr const char kContentDisposition[] = "content-disposition:";
inline constexpr const char kBasicScheme[] = "Basic";
inline constexpr const char kApiPathPrefix[] = "/api/";
inline constexpr const char kApiPath[] = "/api";
inline constexpr const char kRootPath[] = "/";
inline constexpr const char kFaviconPath[] = "/favicon.ico";
inline constexpr const char kGuiPath[] = "/gui";
}  // namespace HttpText

// The UPnP WAN connection service types, to which the port-mapping client
// appends the version number.
inline constexpr const char kUpnpWanPppServicePrefix[] =
    "urn:schemas-upnp-org:service:WANPPPConnection:";
inline constexpr const char kUpnpWanIpServicePrefix[] =
    "urn:schemas-upnp-org:service:WANIPConnection:";

// The SOCKS5 messages (RFC 1928) of the relay server's tunnel.
namespace Socks5 {
// Version 5, one method: no authentication.
const ByteVector& Greeting();
// Version 5, no authentication chosen.
const ByteVector& MethodReply();
// The rule set forbids the connection; bound address 0.0.0.0, port 0.
const ByteVector& ConnectionRefusedReply();
// Succeeded; bound address 0.0.0.0, port 0.
const ByteVector& SuccessReply();
// BIND for 0.0.0.0 port 0: the refused reply's bytes (command 2 is REP 2).
const ByteVector& BindRequest();
}  // namespace Socks5
