#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

class BencEntity;
class SockAddr;

namespace HttpServer {

class IncomingConnection;
class Request;

// Who a routed request comes from, as the gate found it.
enum class Caller : uint8_t {
  kUnjudged,
  // The agent's own user or root by the kernel's socket owner, or a holder
  // of the REST token that only that user is handed.
  kOwner,
  // Someone who gave the web UI's password and is not the agent's user.
  kPasswordHolder,
};

// The face of the agent a request asks, and so the table its name is in.
enum class Face : uint8_t {
  kApiV1,   // "/api?method=<name>"
  kRestV3,  // "<METHOD> /api/v3/<route>"
  kWebUI,   // "/gui/?action=<name>"
  kPage,    // the web UI's files and redirects: no method
};

// What a web UI password holder may do with one method of a face.
enum class HolderRight : uint8_t {
  kServed,
  // Never: it hands the agent to someone else, runs code as its user, stops
  // or crashes it, or gives what only its user may know.
  kNever,
  // Served with every secret of the answer masked.
  kWithoutSecrets,
  // Served when each path parameter lies in the folders the holder may see.
  kPathsInside,
  // Served when none of the named parameters is given, at any depth: what
  // they change is as much the agent's user's alone as a kNever method.
  kServedWithout,
};

// One method's row of the password holder's table. detail is the reason of
// a kNever row, the path parameters of a kPathsInside row, or the
// parameters a kServedWithout row refuses (separated by ",").
struct HolderRow {
  Face face;
  const char* name;
  HolderRight right;
  const char* detail;
};

// The one gate of the local faces (the local API, REST v3, the web UI and
// its actions), asked by the server for every routed request once its head
// is read (request line with its query, every header, the socket's owner)
// and before any byte of its body is, whatever the method, body framing or
// "Expect"; the verdict is kept in the request, which the dispatch and the
// handlers read.
//
// Without a web UI password a request is served only to the agent's own
// user or root (the kernel's owner of the calling socket) or with the REST
// token; another local user gets 403, a client of another machine 401, as
// before. With a password the token and the right Basic login are served
// (a holder who is not the agent's user by its socket as kPasswordHolder,
// under the table), a wrong or missing login 401 at once; a wrong login of
// anyone but the agent's own user slows its address block (FailedLogins),
// whose logins are refused 429 unchecked while it waits. Refusals other
// than 401 are logged as one line a second with their count.
//
// Threads: the server's network thread; HolderMayAsk on the core
// thread under the core lock.
namespace CallerGate {

struct Verdict {
  // 0 when served, else the status of the refusal.
  int32_t status = 0;
  Caller caller = Caller::kUnjudged;
};

// The verdict for the request, judged once and kept in it.
Verdict Judge(Request& request, IncomingConnection& connection);

// The face and method name a request asks (REST: "<METHOD> <path>").
Face FaceOf(const Request& request, std::string* name);

// The table of what a password holder may do, every method of every face
// that a listener serves; a method with no row is refused to a holder.
std::span<const HolderRow> HolderRows();
// The row of a face's method (REST routes matched with their "{...}"
// segments); null when there is none.
const HolderRow* FindHolderRow(Face face, std::string_view name);

// Core thread, core lock held: whether a password holder may ask the row's
// method with these parameters, the one check of every holder's call:
// every path parameter of a kPathsInside row lies inside the folders a
// password holder may see (the directory root by its policy and list when
// one is set, else the default folders location), and every parameter that
// names a typed setting names one whose row a holder may set
// (TS_FLAG_HOLDER), whatever the method does with it; a kServedWithout
// row's parameters are given at no depth.
bool HolderMayAsk(const HolderRow& row, const BencEntity& params);
// Whether a password holder may set the typed setting of that name; false
// for a name that is no typed setting.
bool HolderMaySet(std::string_view name);

}  // namespace CallerGate

}  // namespace HttpServer
