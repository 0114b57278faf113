#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "util/ByteVector.h"

// The fixed vocabulary of the network code: the texts of the embedded HTTP
// server, the UPnP service types and the SOCKS5 messages of the built-in
// relay server. Built before main and read-only afterwards: any thread, no
// lock.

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
