// The embedded server's request reader on arbitrary bytes, delivered in
// pieces whose sizes the input chooses, as a connection feeds it: each
// request ends complete or failed with a status, never both and never past
// the bytes it was given; what follows a whole one is read as the next.
// Everything a handler asks of a head and a body runs over what was read.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "net/http/Request.h"
#include "util/BencEntity.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

// What the gate and the handlers read of a head.
int32_t ReadHead(HttpServer::Request& request) {
  (void)request.GetUserName();
  (void)request.GetPassword();
  (void)request.GetParam("method");
  (void)request.GetParam("path", 1);
  (void)request.GetCookie("GUID");
  (void)request.GetPath();
  (void)request.AnnouncedBodyBytes();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte: the largest piece a read delivers (1 to 256 bytes).
  if (size == 0) return 0;
  const size_t piece = static_cast<size_t>(data[0]) + 1;
  std::span<const uint8_t> rest(data + 1, size - 1);
  // A few requests one after the other, as one connection reads them.
  for (int requests = 0; requests < 8 && !rest.empty(); ++requests) {
    bool completed = false;
    HttpServer::Request request([&completed](HttpIncomingMessage*) { completed = true; }, nullptr);
    request.SetHeadCheck(ReadHead);
    while (!rest.empty() && !completed) {
      std::span<const uint8_t> bytes = rest.subspan(0, std::min(piece, rest.size()));
      const size_t offered = bytes.size();
      request.Consume(&bytes);
      Check(bytes.size() <= offered);
      rest = rest.subspan(offered - bytes.size());
      // A reader that takes nothing of what it was offered is done with it.
      if (bytes.size() == offered && !completed) break;
    }
    if (!completed) return 0;
    if (request.GetError() != SE_NO_ERROR) {
      // A failed request is refused with a client's or server's status;
      // nothing after it is read.
      const int32_t status = request.GetStatus();
      Check(status == 0 || (status >= 400 && status <= 599));
      return 0;
    }
    Check(request.GetMethod() != HttpRequestType::INVALID);
    ReadHead(request);
    BencEntity params;
    std::string error;
    (void)request.ParseBody(params, &error);
  }
  return 0;
}
